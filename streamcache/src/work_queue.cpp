/*
 * Runs posted work items in order on one worker thread, except that an item asking for its own
 * thread is handed to a detached one. post() queues an item and wakes the worker, which starts()
 * only on request; items posted before that wait in pending_. Ownership travels with the item,
 * from the caller through the queue to whoever executes it.
 */
#include "streamcache/work_queue.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "streamcache/settings.h"
#include "streamcache/thread_pool.h"

namespace streamcache {
namespace {

std::mutex g_instance_mutex;
std::unique_ptr<work_queue_manager_t> g_instance;

// Body of an item that asked for a thread of its own: runs it and frees it.
intptr_t run_item_on_thread(void* argument, std::atomic<int>* /*abort_flag*/) {
  std::unique_ptr<work_item_t> item(static_cast<work_item_t*>(argument));
  item->execute();
  return 0;
}

}  // namespace

work_queue_manager_t& work_queue_manager_t::instance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) {
    int unused_threads = 0;
    get_int(kDownloadThreads, unused_threads);
    g_instance = std::make_unique<work_queue_manager_t>();
  }
  return *g_instance;
}

void work_queue_manager_t::destroy_instance() {
  // Declared outside the locked block so that the destructor, which joins the worker, runs after
  // the lock is released; an item calling instance() would otherwise block that join.
  std::unique_ptr<work_queue_manager_t> doomed;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    doomed = std::move(g_instance);
  }
}

work_queue_manager_t::work_queue_manager_t() = default;

work_queue_manager_t::~work_queue_manager_t() {
  // The flag is set before the wake-up, so a worker sleeping in wait() sees it. The join lasts
  // until the current item has finished; queued items are then freed without running.
  if (started_) {
    stop_.store(true);
    wake_.post();
    if (worker_.joinable()) worker_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
  threads_.clear();
}

bool work_queue_manager_t::start() {
  if (started_) return true;
  for (int attempt = 0; attempt < 11; ++attempt) {
    if (attempt > 0) platform::sleep_ms(10);
    try {
      worker_ = platform::start_named_thread("rws-workqueue", [this] { worker_loop(); });
      started_ = true;
      return true;
    } catch (const std::system_error&) {
      // The system is short of threads for the moment; try again shortly.
    }
  }
  return false;
}

bool work_queue_manager_t::post(std::unique_ptr<work_item_t> item) {
  // A refused item is freed on return, as the caller has already given it up.
  if (!item || stop_.load()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(item));
  }
  wake_.post();
  return true;
}

void work_queue_manager_t::worker_loop() {
  while (!stop_.load()) {
    wake_.wait();
    std::unique_ptr<work_item_t> item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A wake-up without an item, such as the destructor's, goes back to the stop check.
      if (pending_.empty()) continue;
      item = std::move(pending_.front());
      pending_.pop_front();
    }
    if (stop_.load()) return;  // the item is freed on the way out
    if (item->needs_thread()) {
      auto thread = std::make_unique<detached_thread_t>(0);
      // Ownership passes to run_item_on_thread if the start succeeds. On failure no thread ever
      // saw the pointer, so it is deleted here.
      work_item_t* raw = item.release();
      if (thread->prepare() && thread->start(&run_item_on_thread, raw) == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::move(thread));
      } else {
        delete raw;
      }
    } else {
      item->execute();
    }
  }
}

}  // namespace streamcache
