#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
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

// 50,000 us is the thread's own tick: a timer that short never starts the thread nor fires;
// 50,001 us does both.
TEST(EngineTimer, TimerWithTooShortPeriodNeverStartsTheThread) {
  ManualEngineClock clock;
  ScopedEngineClock scoped(&clock);
  ASSERT_FALSE(UTimer::threadRunning()) << "a timer of another test is still registered";
  std::atomic<int> shortFired{0}, boundaryFired{0};
  {
    UTimer tooShort(countFire, &shortFired, 50000);
    tooShort.start();
    EXPECT_FALSE(UTimer::threadRunning());
    UTimer boundary(countFire, &boundaryFired, 50001);
    boundary.start();
    EXPECT_TRUE(UTimer::threadRunning());
    tooShort.start();  // started again next to a running thread: still never served
    ASSERT_TRUE(clock.waitForSleepEntries(1));
    Tick tick{clock, clock.sleepEntries()};
    for (int i = 0; i < 4; ++i) tick.step();
    EXPECT_EQ(shortFired.load(), 0);
    EXPECT_EQ(boundaryFired.load(), 2);  // due at every second 50 ms wake-up
  }
  EXPECT_FALSE(UTimer::threadRunning());
}

// What a callback may do to timers: stop or destroy its own timer or another one, or start
// another. Each is served on the timer thread without hanging it, and the other timers go on.
TEST(EngineTimer, CallbackMayStopOrDestroyItsOwnTimerOrAnother) {
  enum What { StopSelf, DestroySelf, StopOther, DestroyOther, DestroySelfLast, StartOther };
  struct Case {
    const char* name;
    What what;
    int selfFires;   // after 6 wake-ups of 50 ms; self fires every 100 ms
    int otherFires;  // other fires every 150 ms unless stopped or destroyed by self (started by
                     // self at 100 ms, it first fires at 250 ms)
  };
  const Case cases[] = {
      {"stop self", StopSelf, 1, 2},           {"destroy self", DestroySelf, 1, 2},
      {"stop other", StopOther, 3, 0},         {"destroy other", DestroyOther, 3, 0},
      {"destroy the last timer", DestroySelfLast, 1, 0}, {"start other", StartOther, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualEngineClock clock;
    ScopedEngineClock scoped(&clock);
    struct Actor {
      What what;
      std::unique_ptr<UTimer> self, other;
      std::atomic<int> selfFires{0}, otherFires{0};
    } a;
    a.what = c.what;
    auto act = [](void* p) {
      auto* a = static_cast<Actor*>(p);
      ++a->selfFires;
      switch (a->what) {
        case StopSelf: a->self->stop(); break;
        case DestroySelf:
        case DestroySelfLast: a->self.reset(); break;
        case StopOther: a->other->stop(); break;
        case DestroyOther: a->other.reset(); break;
        case StartOther: a->other->start(); break;
      }
    };
    a.self = std::make_unique<UTimer>(act, &a, 100000);
    if (c.what != DestroySelfLast) a.other = std::make_unique<UTimer>(countFire, &a.otherFires, 150000);
    // Started other first: self is the newer timer and is served first in a wake-up.
    if (a.other && c.what != StartOther) a.other->start();
    a.self->start();
    ASSERT_TRUE(clock.waitForSleepEntries(1));
    if (c.what == DestroySelfLast) {
      // The thread ends after the callback destroyed the last timer.
      clock.advanceUs(2 * UTimer::kTickUs);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (UTimer::threadRunning() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      ASSERT_FALSE(UTimer::threadRunning());
      EXPECT_EQ(a.self, nullptr);
      EXPECT_EQ(a.selfFires.load(), 1);
      // A timer started afterwards gets a new thread (the old one is collected).
      std::atomic<int> later{0};
      UTimer again(countFire, &later, 60000);
      const uint64_t before = clock.sleepEntries();
      again.start();
      ASSERT_TRUE(clock.waitForSleepEntries(before + 1));
      Tick tick{clock, clock.sleepEntries()};
      tick.step();
      tick.step();
      EXPECT_EQ(later.load(), 1);
      continue;
    }
    Tick tick{clock, clock.sleepEntries()};
    for (int i = 0; i < 6; ++i) tick.step();
    EXPECT_EQ(a.selfFires.load(), c.selfFires);
    EXPECT_EQ(a.otherFires.load(), c.otherFires);
    if (c.what == DestroySelf) {
      EXPECT_EQ(a.self, nullptr);
    }
    if (c.what == DestroyOther) {
      EXPECT_EQ(a.other, nullptr);
    }
    a.self.reset();
    a.other.reset();
    EXPECT_FALSE(UTimer::threadRunning());
  }
}

}  // namespace
