// The engine's source of time for every interval it measures (timer periods, frame pacing). It is
// the monotonic clock unless a test installs its own, so that timer and pacing behaviour can be
// driven step by step instead of by waiting on real time.
#pragma once

#include <cstdint>

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual int64_t nowUs() = 0;
  // Blocks the caller for `us` microseconds of this clock's time.
  virtual void sleepUs(int64_t us) = 0;
  // Ends every sleep in progress early (a stopping timer thread must not wait for time that a test
  // clock may never advance). The monotonic clock's sleeps are short and end by themselves.
  virtual void interruptSleepers() {}
};

// The clock in use; the monotonic clock unless `setEngineClock` installed another.
EngineClock& engineClock();
// Installs `clock` (not owned; it must outlive its use); null restores the monotonic clock.
void setEngineClock(EngineClock* clock);
