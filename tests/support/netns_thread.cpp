/*
 * Runs callables one at a time, in order, on a thread that has moved to its own network namespace.
 * The constructor waits for the outcome of that move; run() then queues a task and blocks until it
 * is done. Queue and flags are guarded by one mutex.
 */
#include "support/netns_thread.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include "support/media.h"

namespace testsupport {

NetnsThread::NetnsThread() {
  thread_ = std::thread([this] { body(); });
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return started_; });
}

NetnsThread::~NetnsThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NetnsThread::body() {
  // Namespaces belong to the thread: only this one moves, the process stays where it is.
  const bool ok = unshare(CLONE_NEWNET) == 0;
  const std::string why = ok ? "" : std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  std::unique_lock<std::mutex> lock(mutex_);
  ok_ = ok;
  error_ = why;
  started_ = true;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // Tasks queued before quit_ still run; the thread leaves only once the queue is empty.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released during the task, so other threads can queue work meanwhile.
    lock.unlock();
    task();
    lock.lock();
  }
}

// Must not be called from within a task: the thread would wait for itself.
void NetnsThread::run(const std::function<void()>& fn) {
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Capturing locals by reference works because run() does not return before the task has
    // finished with them.
    tasks_.push_back([&] {
      fn();
      std::lock_guard<std::mutex> l(doneMutex);
      done = true;
      // Notifies while holding doneMutex, so run() cannot return and destroy doneCv during the
      // call.
      doneCv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock<std::mutex> l(doneMutex);
  doneCv.wait(l, [&] { return done; });
}

std::string NetnsThread::sh(const std::string& command, int* status) {
  std::string out;
  int st = -1;
  run([&] { out = run_command(command + " 2>&1", &st); });
  if (status) *status = st;
  return out;
}

}  // namespace testsupport
