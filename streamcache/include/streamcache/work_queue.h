// The stream library's work queue: one worker thread that runs queued work items in order, either
// on itself or, for items that ask for it, on a detached thread of their own.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/semaphore.h"

namespace streamcache {

class detached_thread_t;

class work_item_t {
 public:
  virtual ~work_item_t() = default;
  virtual void execute() = 0;
  // True: the item runs on a detached thread of its own instead of the worker.
  virtual bool needs_thread() = 0;
};

class work_queue_manager_t {
 public:
  // Made on first use (thread-safe), not started.
  static work_queue_manager_t& instance();
  // Stops and drops the process-wide instance (only when the library's set-up fails).
  static void destroy_instance();

  work_queue_manager_t();
  virtual ~work_queue_manager_t();
  work_queue_manager_t(const work_queue_manager_t&) = delete;
  work_queue_manager_t& operator=(const work_queue_manager_t&) = delete;

  // Starts the worker; a second call does nothing. False when the thread could not be made.
  bool start();
  bool started() const { return started_; }
  // Queues `item` (the manager owns it from now on and deletes it after it ran or at destruction).
  // False when the manager is stopping; the item is then deleted.
  bool post(std::unique_ptr<work_item_t> item);

 private:
  void worker_loop();

  std::deque<std::unique_ptr<work_item_t>> pending_;
  std::vector<std::unique_ptr<detached_thread_t>> threads_;
  std::mutex mutex_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  platform::Semaphore wake_;
};

}  // namespace streamcache
