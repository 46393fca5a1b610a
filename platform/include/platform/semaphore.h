// In-process counting semaphore (never a named POSIX semaphore: those outlive the process and
// collide between processes on Linux).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class Semaphore {
 public:
  explicit Semaphore(unsigned initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void post();
  void wait();
  bool try_wait();
  // Waits at most `timeout_ms` on the monotonic clock; true when a count was taken.
  bool timed_wait(int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  unsigned count_;
};

}  // namespace platform
