/*
 * A counting semaphore made from a mutex and a condition variable: takers sleep while mCount is
 * zero, post and reset change it and wake them, and after construction mCount is touched only
 * under mLock.
 */
#include "engine/core/usemaphore.h"

#include <time.h>

#include <cerrno>

#include "platform/log.h"

USemaphore::USemaphore(int initial) : mLock(ULock::kNormal), mCount(initial) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits measure on the monotonic clock, never the wall clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(&mCond, &attr) != 0) {
    platform::log_error("USemaphore::USemaphore:pthread_cond_init failed");
  } else {
    mCondOk = true;
  }
  pthread_condattr_destroy(&attr);
}

USemaphore::~USemaphore() {
  if (mCondOk && pthread_cond_destroy(&mCond) != 0)
    platform::log_error("USemaphore::~USemaphore:pthread_cond_destroy failed");
}

void USemaphore::wait() {
  ULockGuard guard(mLock);
  // Tested again after each wakeup, since a wakeup may be spurious or another taker may have used
  // the count first.
  while (mCount == 0) {
    if (pthread_cond_wait(&mCond, mLock.native()) != 0)
      platform::log_error("USemaphore::wait:pthread_cond_wait failed");
  }
  --mCount;
}

int USemaphore::timedWait(int64_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (timeoutMs < 0) timeoutMs = 0;
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += (timeoutMs % 1000) * 1000000L;
  // With the clock at 0.7 s, 1,500 ms gives 1 s and 1,200,000,000 ns, carried to 2 s and
  // 200,000,000 ns; tv_nsec must stay below one second.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  ULockGuard guard(mLock);
  while (mCount == 0) {
    int rc = pthread_cond_timedwait(&mCond, mLock.native(), &deadline);
    // A post that lands just as the time runs out still wins: only a zero count makes this a
    // timeout.
    if (rc == ETIMEDOUT && mCount == 0) return -1;
  }
  --mCount;
  return 0;
}

void USemaphore::post() {
  ULockGuard guard(mLock);
  ++mCount;
  if (pthread_cond_signal(&mCond) != 0) platform::log_error("USemaphore::posts:pthread_cond_signal failed");
}

int USemaphore::tryWait() {
  ULockGuard guard(mLock);
  if (mCount > 0) {
    --mCount;
    return 0;
  }
  return -1;
}

int USemaphore::count() {
  ULockGuard guard(mLock);
  return mCount;
}

void USemaphore::reset(int count) {
  ULockGuard guard(mLock);
  mCount = count;
  // The new count may admit several waiters, and a signal is only sure to wake one.
  if (count > 0) pthread_cond_broadcast(&mCond);
}
