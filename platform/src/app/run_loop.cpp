#include "platform/run_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace platform {
namespace {

struct MainQueue {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Task> tasks;
};

MainQueue& queue() {
  static MainQueue* q = new MainQueue;  // never destroyed: threads may post during exit
  return *q;
}

// Takes the next task, waiting up to `wait_ms` (0: no wait). Empty function when none came.
Task take(int64_t wait_ms) {
  MainQueue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.tasks.empty() && wait_ms > 0) {
    q.cond.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return !q.tasks.empty(); });
  }
  if (q.tasks.empty()) return {};
  Task t = std::move(q.tasks.front());
  q.tasks.pop_front();
  return t;
}

}  // namespace

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

void main_post(Task task) {
  if (!task) return;
  MainQueue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.tasks.push_back(std::move(task));
  }
  q.cond.notify_all();
}

void main_sync(const Task& task) {
  if (!task) return;
  if (is_main_thread()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable done_cond;
  bool done = false;
  main_post([&] {
    task();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    done_cond.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  done_cond.wait(lock, [&] { return done; });
}

bool run_main_until(const std::function<bool()>& done, int64_t timeout_ms) {
  if (!is_main_thread()) return false;
  const int64_t deadline = now_ms() + timeout_ms;
  while (true) {
    if (done && done()) return true;
    int64_t left = deadline - now_ms();
    if (left <= 0) return done ? done() : false;
    // Wake at least every 50 ms so that a condition changed by another thread is seen even when
    // nothing is posted.
    Task t = take(left < 50 ? left : 50);
    if (t) t();
  }
}

int drain_main_queue() {
  if (!is_main_thread()) return 0;
  int n = 0;
  while (Task t = take(0)) {
    t();
    ++n;
  }
  return n;
}

size_t main_queue_size() {
  MainQueue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.tasks.size();
}

}  // namespace platform
