/*
 * Gives the engine one replaceable time source: the clock passed to setEngineClock, or a default
 * on the platform clock while the pointer is null. The pointer is borrowed, so an installed clock
 * must outlive its use.
 */
#include "engine/core/engine_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace {

class MonotonicEngineClock : public EngineClock {
 public:
  int64_t nowUs() override { return platform::now_us(); }
  void sleepUs(int64_t us) override { platform::sleep_us(us); }
};

MonotonicEngineClock& monotonicClock() {
  static MonotonicEngineClock clock;
  return clock;
}

std::atomic<EngineClock*> g_clock{nullptr};

}  // namespace

EngineClock& engineClock() {
  EngineClock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : monotonicClock();
}

void setEngineClock(EngineClock* clock) { g_clock.store(clock, std::memory_order_release); }
