/*
 * Wraps a pthread mutex whose kind is chosen at construction. Failing pthread calls are logged and
 * not returned to the caller.
 */
#include "engine/core/ulock.h"

#include "platform/log.h"

ULock::ULock(int kind) : mKind(kind) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) platform::log_error("ULock::ULock pthread_mutexattr_init failed");
  if (pthread_mutexattr_settype(&attr, kind) != 0)
    platform::log_error("ULock::ULock pthread_mutexattr_settype failed");
  if (pthread_mutex_init(&mMutex, &attr) != 0) platform::log_error("ULock::ULock pthread_mutex_init failed");
  if (pthread_mutexattr_destroy(&attr) != 0)
    platform::log_error("ULock::ULock pthread_mutexattr_destroy failed");
}

ULock::~ULock() {
  if (pthread_mutex_destroy(&mMutex) != 0) platform::log_error("ULock::ULock pthread_mutex_destroy failed");
}

void ULock::lock() {
  int rc = pthread_mutex_lock(&mMutex);
  if (rc != 0) platform::log_error("ULock::lock failed %d kind %d", rc, mKind);
}

void ULock::unlock() {
  int rc = pthread_mutex_unlock(&mMutex);
  if (rc != 0) platform::log_error("ULock::unlock failed %d kind %d", rc, mKind);
}

// Built on the first call and shared by all callers; C++ makes that first initialisation safe
// between threads.
ULock& staticLock() {
  static ULock lock(ULock::kNormal);
  return lock;
}
