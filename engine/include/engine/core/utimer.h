// Periodic callbacks served by one process-wide timer thread. The thread wakes every 50 ms (engine
// clock) and fires each enabled timer whose period has passed since it last fired. Callbacks run
// on that thread outside the registry's lock, so a callback may start, stop or destroy any timer,
// its own included; destroying a timer on another thread waits for its running callback to end.
#pragma once

#include <cstdint>

class UTimer {
 public:
  using Callback = void (*)(void* opaque);

  // A period of 50,000 us or less never fires (the thread cannot serve it).
  UTimer(Callback callback, void* opaque, unsigned periodUs);
  UTimer(const UTimer&) = delete;
  UTimer& operator=(const UTimer&) = delete;
  ~UTimer();

  void start();
  void stop();

  // Test hook: whether the shared timer thread currently runs.
  static bool threadRunning();

  // Wake-up interval of the timer thread, microseconds.
  static constexpr int64_t kTickUs = 50000;

 private:
  friend struct UTimerRegistry;
  Callback mCallback = nullptr;
  void* mOpaque;
  unsigned mPeriodUs;
  bool mEnabled = false;
  int64_t mLastFireUs = 0;
  UTimer* mNext = nullptr;
};
