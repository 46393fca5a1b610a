#include "platform/mutex.h"

namespace platform {

void RwLock::lock_shared() {
  std::unique_lock<std::mutex> lock(mutex_);
  readers_cv_.wait(lock, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool RwLock::try_lock_shared() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

// Wake-ups are sent under the lock so that a woken thread may destroy the lock at once.
void RwLock::unlock_shared() {
  std::lock_guard<std::mutex> lock(mutex_);
  --readers_;
  if (readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

void RwLock::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++writers_waiting_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RwLock::try_lock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  writer_ = false;
  // Queued writers go first; readers are woken when the last of them leaves.
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

}  // namespace platform
