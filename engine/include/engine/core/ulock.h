// Engine mutex: the platform mutex of a chosen kind (normal or recursive). Failures of the system
// calls are logged and the caller carries on.
#pragma once

#include <pthread.h>

class ULock {
 public:
  static constexpr int kNormal = PTHREAD_MUTEX_NORMAL;
  static constexpr int kRecursive = PTHREAD_MUTEX_RECURSIVE;

  explicit ULock(int kind = kNormal);
  ULock(const ULock&) = delete;
  ULock& operator=(const ULock&) = delete;
  ~ULock();

  void lock();
  void unlock();
  int kind() const { return mKind; }
  pthread_mutex_t* native() { return &mMutex; }

 private:
  int mKind;
  pthread_mutex_t mMutex;
};

// Scoped holder for a ULock.
class ULockGuard {
 public:
  explicit ULockGuard(ULock& lock) : mLock(lock) { mLock.lock(); }
  ~ULockGuard() { mLock.unlock(); }
  ULockGuard(const ULockGuard&) = delete;
  ULockGuard& operator=(const ULockGuard&) = delete;

 private:
  ULock& mLock;
};

// The process-wide lock that the playlist controller's constructor takes.
ULock& staticLock();
