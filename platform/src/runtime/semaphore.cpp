#include "platform/semaphore.h"

#include <chrono>

namespace platform {

void Semaphore::post() {
  // Notify while holding the lock: a waiter may take the count and destroy the semaphore as soon as
  // the lock is free (a hand-over semaphore on the stack), so nothing may touch it after the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cond_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::try_wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool Semaphore::timed_wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                      [this] { return count_ > 0; }))
    return false;
  --count_;
  return true;
}

}  // namespace platform
