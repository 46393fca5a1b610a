#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/core/utimer.h"
#include "engine_test_clock.h"

namespace {

void countFire(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

struct Tick {
  ManualEngineClock& clock;
  uint64_t entries;
  // One 50 ms wake-up of the timer thread, observed to its end (the thread is asleep again).
  void step() {
    clock.advanceUs(UTimer::kTickUs);
    ASSERT_TRUE(clock.waitForSleepEntries(++entries));
  }
};

TEST(EngineTimer, FiresOnTheFirstWakeUpAfterItsPeriod) {
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  struct Case {
    unsigned periodUs;
    int fires;  // after 20 wake-ups of 50 ms
  };
  const Case cases[] = {{50000, 0}, {50001, 10}, {55000, 10}, {100000, 10}, {500000, 2}, {120000, 6}};
  std::atomic<int> counts[std::size(cases)] = {};
  std::vector<std::unique_ptr<UTimer>> timers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    timers.push_back(std::make_unique<UTimer>(countFire, &counts[i], cases[i].periodUs));
    timers.back()->start();
  }
  ASSERT_TRUE(clock.waitForSleepEntries(1));
  Tick tick{clock, clock.sleepEntries()};
  for (int i = 0; i < 20; ++i) tick.step();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(counts[i].load(), cases[i].fires) << "period " << cases[i].periodUs;
  timers.clear();
  EXPECT_FALSE(UTimer::threadRunning());
}

TEST(EngineTimer, StoppedTimerStaysQuietAndRestartsFromNow) {
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  std::atomic<int> fired{0};
  UTimer timer(countFire, &fired, 100000);
  timer.start();
  ASSERT_TRUE(clock.waitForSleepEntries(1));
  Tick tick{clock, clock.sleepEntries()};
  tick.step();
  tick.step();
  EXPECT_EQ(fired.load(), 1);
  timer.stop();
  for (int i = 0; i < 6; ++i) tick.step();
  EXPECT_EQ(fired.load(), 1);
  timer.start();  // re-armed: the period counts from now
  tick.step();
  EXPECT_EQ(fired.load(), 1);
  tick.step();
  EXPECT_EQ(fired.load(), 2);
}

TEST(EngineTimer, LastTimerEndsTheThreadAndANewTimerStartsAnother) {
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  std::atomic<int> fired{0};
  {
    UTimer timer(countFire, &fired, 60000);
    timer.start();
    EXPECT_TRUE(UTimer::threadRunning());
  }
  EXPECT_FALSE(UTimer::threadRunning());
  UTimer again(countFire, &fired, 60000);
  uint64_t before = clock.sleepEntries();
  again.start();
  EXPECT_TRUE(UTimer::threadRunning());
  ASSERT_TRUE(clock.waitForSleepEntries(before + 1));
  Tick tick{clock, clock.sleepEntries()};
  tick.step();
  tick.step();
  EXPECT_EQ(fired.load(), 1);
}

TEST(EngineTimer, TimerWithTooShortPeriodNeverStartsTheThread) {
  std::atomic<int> fired{0};
  UTimer timer(countFire, &fired, 50000);
  timer.start();
  EXPECT_FALSE(UTimer::threadRunning());
}

}  // namespace
