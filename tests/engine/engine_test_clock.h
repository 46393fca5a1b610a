// A clock for engine tests that moves only when the test says so. Sleepers wake when the test
// advances time past their deadline; the test can wait until a thread has gone back to sleep, so
// that every step of a timer thread is observed without relying on real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/core/engine_clock.h"

class ManualEngineClock : public EngineClock {
 public:
  int64_t nowUs() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
  }
  void sleepUs(int64_t us) override {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mSleepEntries;
    mCond.notify_all();
    int64_t deadline = mNow + us;
    uint64_t gen = mInterrupts;
    mCond.wait(lock, [&] { return mNow >= deadline || mInterrupts != gen; });
  }
  void interruptSleepers() override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mInterrupts;
    mCond.notify_all();
  }
  void advanceUs(int64_t us) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNow += us;
    mCond.notify_all();
  }
  uint64_t sleepEntries() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSleepEntries;
  }
  // True once at least `n` sleeps have begun (bounded by a generous real-time limit).
  bool waitForSleepEntries(uint64_t n, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return mSleepEntries >= n; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  int64_t mNow = 1000000000;
  uint64_t mSleepEntries = 0;
  uint64_t mInterrupts = 0;
};

// Installs a clock for the lifetime of the object.
class ScopedEngineClock {
 public:
  explicit ScopedEngineClock(EngineClock* clock) { setEngineClock(clock); }
  ~ScopedEngineClock() { setEngineClock(nullptr); }
};
