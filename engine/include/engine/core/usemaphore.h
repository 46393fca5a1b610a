// Counting semaphore of the engine: a normal ULock, a condition variable and a count.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "engine/core/ulock.h"

class USemaphore {
 public:
  explicit USemaphore(int initial = 0);
  USemaphore(const USemaphore&) = delete;
  USemaphore& operator=(const USemaphore&) = delete;
  ~USemaphore();

  void wait();
  void post();
  // 0 when a count was taken, -1 when none was available.
  int tryWait();
  // Waits at most `timeoutMs` (monotonic); 0 when a count was taken, -1 on time-out.
  int timedWait(int64_t timeoutMs);
  int count();
  // Sets the count (owners that know their initial count only after validating it).
  void reset(int count);

 private:
  ULock mLock;
  pthread_cond_t mCond;
  bool mCondOk = false;
  int mCount;
};
