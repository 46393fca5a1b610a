// The main queue's clock and timers, other threads' run loops, notifications and operation queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "ui_test_support.h"

using namespace platform;

namespace {

// A count that threads raise and the test waits on, with a bound.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard<std::mutex> lock(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Installs a virtual clock for one test and leaves no timer behind.
class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = main_clock();
    clock_ = std::make_shared<VirtualClock>(100);
    set_main_clock(clock_);
  }
  void TearDown() override {
    main_advance(1e6);
    drain_main_queue();
    EXPECT_EQ(main_timer_count(), 0u) << "a test left timers running";
    set_main_clock(old_);
  }
  std::shared_ptr<Clock> old_;
  std::shared_ptr<VirtualClock> clock_;
};

TEST_F(VirtualTime, TimersDueTogetherRunInPostingOrderWithNowAtTheirFireTime) {
  std::vector<std::string> seen;
  auto note = [&](const char* name) {
    return [&, name] { seen.push_back(std::string(name) + "@" + std::to_string(static_cast<int>(std::lround((main_now() - 100) * 1000)))); };
  };
  main_post_after(0.5, note("c"));
  main_post_after(0.2, note("a"));
  main_post_after(0.5, note("d"));
  main_post_after(0.2, note("b"));
  main_post_after(0.2, [&] {
    // Work a timer posts runs before the next timer, at the same time.
    main_post(note("posted-by-b2"));
  });
  main_post_after(2.0, note("late"));
  main_advance(1.0);
  const std::vector<std::string> want{"a@200", "b@200", "posted-by-b2@200", "c@500", "d@500"};
  EXPECT_EQ(seen, want);
  EXPECT_DOUBLE_EQ(main_now(), 101.0);
  main_advance(1.0);
  EXPECT_EQ(seen.back(), "late@2000");
}

TEST_F(VirtualTime, RepeatingTimerStopsWhenRemovedInsideItsOwnRun) {
  int runs = 0;
  TimerId id = 0;
  TimerOptions o;
  o.interval = 0.25;
  id = main_post_after(0.25, [&] {
    if (++runs == 3) main_cancel_timer(id);
  }, o);
  main_advance(0.6);
  EXPECT_EQ(runs, 2);
  EXPECT_NEAR(*main_timer_fire_date(id), 100.75, 1e-9);
  main_advance(10);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(main_timer_fire_date(id).has_value());
}

TEST_F(VirtualTime, TimerObjectsLiveInTheQueueUntilTheyRanOrAreInvalidated) {
  int oneShot = 0, repeating = 0;
  std::weak_ptr<Timer> weakOnce = Timer::scheduled(0.5, false, [&](Timer&) { ++oneShot; });
  std::weak_ptr<Timer> weakRepeat = Timer::scheduled(0.1, true, [&](Timer& t) {
    if (++repeating == 4) t.invalidate();
  });
  EXPECT_FALSE(weakOnce.expired()) << "the queue keeps a scheduled timer";
  EXPECT_NEAR(*weakRepeat.lock()->fireDate(), 100.1, 1e-9);
  main_advance(1);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(repeating, 4);
  EXPECT_TRUE(weakOnce.expired());
  EXPECT_TRUE(weakRepeat.expired());
  auto later = Timer::scheduled(5, false, [&](Timer&) { ++oneShot; });
  later->setFireDate(main_now() + 0.2);
  main_advance(0.3);
  EXPECT_EQ(oneShot, 2);
  EXPECT_FALSE(later->valid());
}

TEST_F(VirtualTime, FireDateMovesATimer) {
  bool ran = false;
  const TimerId id = main_post_after(5, [&] { ran = true; });
  ASSERT_TRUE(main_set_timer_fire_date(id, main_now() + 0.1));
  main_advance(0.2);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(main_set_timer_fire_date(id, main_now() + 1));
}

TEST_F(VirtualTime, NegativeOrNaNDelaysRunAsZero) {
  const double delays[] = {-1, std::nan(""), -std::numeric_limits<double>::infinity(), 0};
  int ran = 0;
  for (double d : delays) main_post_after(d, [&] { ++ran; });
  main_advance(0);
  EXPECT_EQ(ran, 4);
  EXPECT_DOUBLE_EQ(main_now(), 100.0);
  main_advance(std::nan(""));  // counts as 0, moves nothing
  EXPECT_DOUBLE_EQ(main_now(), 100.0);
}

TEST_F(VirtualTime, PerformAfterKeepsItsTargetUntilItRunsOrIsCancelled) {
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> weak = target;
  int seen = 0;
  main_perform_after(1, target, [&seen, raw = target.get()] { seen = *raw; });
  target.reset();
  EXPECT_FALSE(weak.expired()) << "the request keeps its target alive";
  main_advance(1);
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(weak.expired());

  auto other = std::make_shared<int>(8);
  weak = other;
  main_perform_after(1, other, [&] { seen = -1; });
  main_perform_after(2, other, [&] { seen = -2; });
  EXPECT_EQ(main_cancel_perform_requests(other.get()), 2);
  other.reset();
  EXPECT_TRUE(weak.expired());
  main_advance(5);
  EXPECT_EQ(seen, 7);
}

TEST_F(VirtualTime, RunUntilTimeOutFailsWithThePendingTasksAndTimers) {
  platform::ui::testing::DriverOptions o = ui_test::options();
  std::vector<std::string> failures;
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  {
    platform::ui::testing::Driver d(o);
    TimerOptions t;
    t.label = "hide the hud";
    const TimerId id = main_post_after(3, [] {}, t);
    std::thread poster([] { main_post([] {}, "answer from the loader"); });
    poster.join();
    // The loader's answer arrives and runs; the timer does not, as virtual time stands still.
    EXPECT_FALSE(d.runUntil([] { return false; }, 0.2));
    main_post([] {}, "late answer");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("timer hide the hud at"), std::string::npos) << failures[0];
    main_cancel_timer(id);
    drain_main_queue();
  }
}

TEST_F(VirtualTime, SyncFromAnotherThreadCompletesUnderRunUntil) {
  platform::ui::testing::Driver d(ui_test::options());
  std::atomic<bool> done{false};
  int value = 0;
  std::thread worker([&] {
    main_sync([&] { value = 42; });
    done = true;
  });
  EXPECT_TRUE(d.runUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(value, 42);
}

// The main thread measures its own turns with the hook (how long one task holds it), so the hook
// runs on the main thread right before and right after every task and timer, however the queue is
// driven, and before the loop waits; set elsewhere it is ignored, and other threads' loops never
// call it.
TEST_F(VirtualTime, TheTurnHookRunsAroundEachTaskAndTimerOfTheMainQueueOnly) {
  std::string seen;
  bool hookOffMain = false;
  set_main_turn_hook([&] {
    seen += '|';
    hookOffMain = hookOffMain || !is_main_thread();
  });
  main_post([&] { seen += 'a'; });
  main_post([&] { seen += 'b'; });
  EXPECT_EQ(drain_main_queue(), 2);
  EXPECT_EQ(seen, "|a||b|");
  seen.clear();
  main_post_after(0.5, [&] {
    seen += 't';
    main_post([&] { seen += 'p'; });
  });
  main_advance(1);
  EXPECT_EQ(seen, "|t||p|");
  seen.clear();
  bool ran = false;
  main_post([&] { ran = true; });
  EXPECT_TRUE(run_main_until([&] { return ran; }, 30000));
  EXPECT_EQ(seen, "||");
  seen.clear();
  // A wait for more ends a turn too. (Given 1 ms, a loop that got no core for that long found its
  // time up before it ever waited.)
  EXPECT_FALSE(run_main_until([] { return false; }, 200));
  EXPECT_EQ(seen.substr(0, 1), "|");
  seen.clear();
  // Another thread can neither replace it nor have its own loop's tasks measured by it.
  std::thread([] { set_main_turn_hook(nullptr); }).join();
  RunLoop other;
  Counter done;
  std::thread worker([&] { other.run(); });
  other.post([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(1));
  other.stop();
  worker.join();
  main_post([&] { seen += 'c'; });
  drain_main_queue();
  EXPECT_EQ(seen, "|c|");
  EXPECT_FALSE(hookOffMain);
  // A hook may remove itself from its own call.
  seen.clear();
  set_main_turn_hook([&] {
    seen += '|';
    set_main_turn_hook(nullptr);
  });
  main_post([&] { seen += 'd'; });
  main_post([&] { seen += 'e'; });
  drain_main_queue();
  EXPECT_EQ(seen, "|de");
  set_main_turn_hook(nullptr);
}

TEST(RunLoop, OtherThreadsLoopRunsTasksAndTimersOnRealTimeAndDropsPostsAfterStop) {
  RunLoop loop;
  Counter ran;
  std::thread t([&] { loop.run(); });
  loop.post([&] { ran.add(); });
  loop.postAfter(0.01, [&] { ran.add(); });
  loop.postAfter(-5, [&] { ran.add(); });
  EXPECT_TRUE(ran.waitFor(3));
  loop.stop();
  t.join();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  loop.post([held] {});
  EXPECT_EQ(loop.postAfter(1, [held] {}), 0u);
  held.reset();
  EXPECT_TRUE(weak.expired()) << "a post after stop is dropped, not kept";
}

TEST(NotificationCenter, ObserversRemovedDuringAPostAreNotCalledAndPostsWorkFromAnyThread) {
  NotificationCenter c;
  std::vector<std::string> seen;
  NotificationCenter::ObserverId second = 0;
  const auto first = c.addObserver(&seen, "tick", [&](const Notification&) {
    seen.push_back("first");
    c.removeObserver(second);
  });
  second = c.addObserver(&seen, "tick", [&](const Notification&) { seen.push_back("second"); });
  c.addObserver(nullptr, "tick", [&](const Notification& n) {
    seen.push_back("third:" + n.userInfo.at("k"));
    c.removeObservers(&seen);
  });
  c.post(Notification{"tick", nullptr, {{"k", "v"}}});
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "third:v"}));
  (void)first;
  EXPECT_EQ(c.observerCount(), 1u);

  std::atomic<int> calls{0};
  c.addObserver(nullptr, "bg", [&](const Notification&) { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    for (int k = 0; k < 100; ++k) c.post("bg");
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 400);
}

TEST(OperationQueue, RunsAtMostMaxConcurrentAndCancelAllDropsWaitingOnes) {
  OperationQueue q(2);
  std::atomic<int> running{0}, peak{0}, done{0};
  Counter started;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  for (int i = 0; i < 6; ++i) {
    q.addOperation([&] {
      const int now = ++running;
      started.add();
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::unique_lock<std::mutex> lock(gate_mutex);
      gate.wait(lock, [&] { return open; });
      --running;
      ++done;
    });
  }
  // Two run and wait at the gate; the other four wait in the queue.
  EXPECT_TRUE(started.waitFor(2));
  q.cancelAll();
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  q.waitUntilAllFinished();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(q.operationCount(), 0u);
}

}  // namespace
