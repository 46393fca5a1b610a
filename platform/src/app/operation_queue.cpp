#include "platform/operation_queue.h"

#include <algorithm>

namespace platform {

OperationQueue::OperationQueue(int maxConcurrent) : max_(std::max(1, maxConcurrent)) {}

OperationQueue::~OperationQueue() {
  cancelAll();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void OperationQueue::addOperation(std::function<void()> op) {
  if (!op) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  pending_.push_back(std::move(op));
  // Threads are made on demand and stay until the queue goes; a queue never holds more than its
  // largest concurrency.
  if (workers_ < max_ && static_cast<int>(threads_.size()) < max_) {
    ++workers_;
    threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

void OperationQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return closing_ || (!pending_.empty() && running_ < max_); });
    if (closing_ && pending_.empty()) break;
    if (pending_.empty() || running_ >= max_) continue;
    auto op = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    lock.unlock();
    op();
    op = nullptr;
    lock.lock();
    --running_;
    wake_.notify_all();
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
  --workers_;
}

void OperationQueue::cancelAll() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(pending_);
    if (running_ == 0) idle_.notify_all();
  }
}

void OperationQueue::waitUntilAllFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return pending_.empty() && running_ == 0; });
}

void OperationQueue::setMaxConcurrent(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_ = std::max(1, n);
  wake_.notify_all();
}

int OperationQueue::maxConcurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size() + static_cast<size_t>(running_);
}

}  // namespace platform
