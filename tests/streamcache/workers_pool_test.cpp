// Download slots and the work queue: tickets, eviction of a busy slot, time-outs of a task that
// will not stop, bodies outliving their pool, and the worker thread's order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "streamcache/error_tags.h"
#include "streamcache/thread_pool.h"
#include "streamcache/work_queue.h"

namespace streamcache {
namespace {
namespace workers_pool_test {

// Polls pred every 2 ms on the calling thread. The deadline is looked at only after a failed
// check, so pred runs at least once even with a timeout of 0. No lock is held around pred, so a
// predicate that reads shared data must take its own.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 20000) {
  const int64_t deadline = platform::now_ms() + timeout_ms;
  while (!pred()) {
    if (platform::now_ms() > deadline) return false;
    platform::sleep_ms(2);
  }
  return true;
}

// A body that runs until its slot tells it to stop (or, when stubborn, until released).
struct body_state_t {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_abort{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> stubborn{false};
  std::atomic<bool> release{false};
};

intptr_t polite_body(void* arg, std::atomic<int>* abort_flag) {
  auto* s = static_cast<body_state_t*>(arg);
  s->entered = true;
  // A stubborn body keeps looping even with the abort flag set; release ends either kind, so a
  // test can get its thread back.
  while (abort_flag->load() == 0 || s->stubborn) {
    if (s->release) break;
    platform::sleep_ms(1);
  }
  // saw_abort is stored before returned, so a test that has seen returned can read saw_abort
  // without a further wait.
  s->saw_abort = abort_flag->load() != 0;
  s->returned = true;
  return 0;
}

TEST(ThreadPool, TasksGetGrowingTicketsAndStopByTicket) {
  thread_pool_t pool(3, 2000);
  ASSERT_TRUE(pool.start());
  EXPECT_EQ(pool.slot_count(), 3);
  body_state_t s[3];
  int tickets[3];
  for (int i = 0; i < 3; ++i) {
    tickets[i] = pool.run(&polite_body, &s[i]);
    ASSERT_GE(tickets[i], 1);
    if (i > 0) {
      EXPECT_GT(tickets[i], tickets[i - 1]);
    }
    // run returns only once the body's thread exists.
    EXPECT_NE(pool.busy_count(), 0);
  }
  EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 3; }));
  pool.stop(tickets[1], /*no_wait=*/false);
  // These checks don't poll: a stop with no_wait false must come back only after the body has
  // returned. The no_wait stop further down promises no such thing, hence its wait_until.
  EXPECT_TRUE(s[1].returned);
  EXPECT_TRUE(s[1].saw_abort);
  EXPECT_FALSE(s[0].saw_abort);
  EXPECT_FALSE(s[2].saw_abort);
  pool.stop(tickets[0], /*no_wait=*/true);
  EXPECT_TRUE(wait_until([&] { return s[0].returned.load(); }));
  // A freed slot runs the next task.
  body_state_t next;
  int next_ticket = pool.run(&polite_body, &next);
  // Tickets aren't tied to slots: the new task gets a higher number than tickets[2] although it
  // runs in a slot that was used before.
  EXPECT_GT(next_ticket, tickets[2]);
  pool.stop(tickets[2], false);
  EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 1; }));
  pool.stop(next_ticket, false);
  EXPECT_TRUE(next.returned);
}

TEST(ThreadPool, ANinthTaskEvictsOneBusySlot) {
  thread_pool_t pool(8, 4000);
  ASSERT_TRUE(pool.start());
  // The atomics make body_state_t impossible to copy or move, so the vector is built at its full
  // size and must not grow.
  std::vector<body_state_t> s(9);
  for (int i = 0; i < 8; ++i) ASSERT_GE(pool.run(&polite_body, &s[i]), 1);
  ASSERT_TRUE(wait_until([&] { return pool.busy_count() == 8; }));
  int ticket = pool.run(&polite_body, &s[8]);
  // Eight growing tickets that begin at 1 or more put the ninth at 9 or above.
  EXPECT_GE(ticket, 9);
  int evicted = 0;
  // Counted straight after run, without polling, so the evicted body must have returned before run
  // hands out the ninth ticket.
  for (int i = 0; i < 8; ++i) evicted += s[i].returned ? 1 : 0;
  EXPECT_EQ(evicted, 1);
  EXPECT_TRUE(wait_until([&] { return s[8].entered.load(); }));
  EXPECT_EQ(pool.busy_count(), 8);
  for (int i = 0; i < 9; ++i) s[i].release = true;
  EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 0; }));
}

TEST(ThreadPool, ATaskThatWillNotStopGivesGSTO) {
  thread_pool_t pool(2, 100);
  ASSERT_TRUE(pool.start());
  body_state_t s[3];
  for (int i = 0; i < 2; ++i) {
    // Set before run, so the body can't see an abort flag while it is still polite.
    s[i].stubborn = true;
    ASSERT_GE(pool.run(&polite_body, &s[i]), 1);
  }
  EXPECT_EQ(pool.run(&polite_body, &s[2]), kGSTO);
  EXPECT_FALSE(s[2].entered);
  // s is declared after pool and so is destroyed first; releasing the bodies and waiting here
  // keeps them from using dead stack memory.
  for (auto& b : s) b.release = true;
  EXPECT_TRUE(wait_until([&] { return pool.busy_count() == 0; }));
}

TEST(ThreadPool, BodiesOutliveTheirPool) {
  // Lives outside the inner block because the body still reads it after the pool is gone.
  body_state_t s;
  {
    thread_pool_t pool(0, 100);  // 0 means one slot
    ASSERT_TRUE(pool.start());
    EXPECT_EQ(pool.slot_count(), 1);
    s.stubborn = true;
    ASSERT_GE(pool.run(&polite_body, &s), 1);
  }
  // The pool's destructor has finished while the body still loops, as only release can end a
  // stubborn one.
  EXPECT_FALSE(s.returned);
  s.release = true;
  EXPECT_TRUE(wait_until([&] { return s.returned.load(); }));
  // A missing body never starts.
  thread_pool_t pool(1, 100);
  ASSERT_TRUE(pool.start());
  EXPECT_EQ(pool.run(nullptr, nullptr), -1);
}

struct counting_item_t : work_item_t {
  counting_item_t(std::vector<int>* log, std::mutex* m, int id, bool own_thread,
                  std::atomic<int>* alive)
      : log_(log), mutex_(m), id_(id), own_thread_(own_thread), alive_(alive) {
    // alive goes up here and down in the destructor, so 0 means that the queue has freed each item
    // it was given.
    ++*alive_;
  }
  ~counting_item_t() override { --*alive_; }
  void execute() override {
    // The test thread reads the log's size while items are still being run, so both sides take
    // this mutex.
    std::lock_guard<std::mutex> lock(*mutex_);
    log_->push_back(id_);
  }
  bool needs_thread() override { return own_thread_; }
  std::vector<int>* log_;
  std::mutex* mutex_;
  int id_;
  bool own_thread_;
  std::atomic<int>* alive_;
};

TEST(WorkQueue, ItemsRunInOrderAndAreFreed) {
  std::vector<int> log;
  std::mutex m;
  std::atomic<int> alive{0};
  {
    work_queue_manager_t queue;
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(queue.start());  // a second start does nothing
    for (int i = 0; i < 5; ++i) {
      queue.post(std::make_unique<counting_item_t>(&log, &m, i, false, &alive));
    }
    queue.post(std::make_unique<counting_item_t>(&log, &m, 99, true, &alive));
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(m);
      return log.size() == 6;
    }));
    // An item logs its id inside execute and is destroyed later, so six log entries don't yet mean
    // that alive is 0.
    EXPECT_TRUE(wait_until([&] { return alive.load() == 0; }));
  }
  // No lock is needed now: all items are destroyed, so nothing can write to the log.
  EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(log.back(), 99);

  // The process-wide queue is made on first use, waits for work and can be dropped.
  work_queue_manager_t& q = work_queue_manager_t::instance();
  EXPECT_EQ(&q, &work_queue_manager_t::instance());
  EXPECT_TRUE(q.start());
  work_queue_manager_t::destroy_instance();
}

}  // namespace workers_pool_test
}  // namespace
}  // namespace streamcache
