// Download slots of the stream library. The pool has a fixed number of slots; each slot owns one
// thread object that runs one task body at a time on a fresh detached thread and can be told to
// stop. When every slot is busy, a new task evicts a randomly chosen busy one.
//
// A task body is told to stop only through its abort flag: it must poll the flag (and return)
// at every loop and wait. Nothing is ever cancelled by force.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/semaphore.h"
#include "streamcache/shared_obj.h"

namespace streamcache {

// The body of a task: runs on the slot's thread with its argument and the slot's abort flag
// (nonzero: stop). Its result is the thread's result.
using thread_body_t = intptr_t (*)(void* argument, std::atomic<int>* abort_flag);

// One slot's thread object. A running thread holds its own reference, so destroying the slot or
// the pool while a body runs frees the object only when the body has returned.
class detached_thread_obj_t : public shared_base_t {
 public:
  // `abort_timeout_ms` < 0 reads the "Thread-Abort-Timeout" setting (4000 ms).
  explicit detached_thread_obj_t(int abort_timeout_ms = -1);

  bool prepare();
  // 0 once the new thread has begun running `body`; -1 when no thread could be made.
  int start(thread_body_t body, void* argument);
  // Sets the abort flag. With `no_wait` true at once; otherwise waits (10 ms polls) up to the
  // abort timeout for the body to return. True when idle afterwards.
  bool abort(bool no_wait);
  bool is_idle() const { return state_.load() == kIdle; }

  static constexpr int kIdle = 0;
  static constexpr int kStarting = 1;
  static constexpr int kRunning = 2;

 private:
  ~detached_thread_obj_t() override;
  static void thread_main(detached_thread_obj_t* self);

  thread_body_t body_ = nullptr;
  void* argument_ = nullptr;
  platform::Semaphore started_;
  std::atomic<int> state_{kIdle};
  std::atomic<int> abort_flag_{0};
  int abort_timeout_ms_;
  bool prepared_ = false;
};

// A slot: its thread object and the ticket of the task it ran last (the slot number at first).
class detached_thread_t {
 public:
  explicit detached_thread_t(int ticket, int abort_timeout_ms = -1);
  virtual ~detached_thread_t() = default;

  bool prepare() { return obj_ && obj_->prepare(); }
  int start(thread_body_t body, void* argument) { return obj_ ? obj_->start(body, argument) : -1; }
  bool abort(bool no_wait) { return obj_ ? obj_->abort(no_wait) : true; }
  bool is_idle() const { return !obj_ || obj_->is_idle(); }

  int ticket = 0;

 private:
  shared_obj_t<detached_thread_obj_t> obj_;
};

class thread_pool_t {
 public:
  // `slot_count` <= 0 gives one slot. `abort_timeout_ms` < 0 reads "Thread-Abort-Timeout".
  explicit thread_pool_t(int slot_count, int abort_timeout_ms = -1);
  virtual ~thread_pool_t();
  thread_pool_t(const thread_pool_t&) = delete;
  thread_pool_t& operator=(const thread_pool_t&) = delete;

  // Makes and prepares every slot; false (and no slots) when any fails.
  bool start();

  // Runs `body(argument)` on an idle slot, or evicts a randomly chosen busy slot (waiting up to the
  // abort timeout, with the pool locked). Returns the task's ticket (1 or more); 'GSTO' when the
  // evicted task did not stop in time (nothing runs and `argument` stays the caller's); -1 when no
  // thread could be started (likewise). `run` returns only once the body's thread exists.
  int run(thread_body_t body, void* argument);

  // Tells the slot running `ticket` to stop; waits for it unless `no_wait`.
  void stop(int ticket, bool no_wait);

  int slot_count() const { return slot_count_; }
  // Number of slots whose body is running or starting (for tests and statistics).
  int busy_count() const;

 private:
  const int slot_count_;
  const int abort_timeout_ms_;
  std::vector<std::unique_ptr<detached_thread_t>> slots_;
  mutable std::mutex mutex_;
};

}  // namespace streamcache
