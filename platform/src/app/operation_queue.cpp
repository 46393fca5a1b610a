/*
 * Runs operations on worker threads, highest priority first, with a limit on how many run at once.
 * addOperation puts an operation in its place in the waiting list and may start a worker; the
 * workers loop in work, taking from the front. One mutex guards the lists, counts and settings,
 * and it is released while an operation's main runs.
 */
#include "platform/operation_queue.h"

#include <algorithm>

#include "platform/thread.h"

namespace platform {

namespace {

class FunctionOperation final : public Operation {
 public:
  explicit FunctionOperation(std::function<void()> fn) : fn_(std::move(fn)) {}
  void main() override {
    // Moved to a local so that what the function captured is released when main returns, even if
    // someone still holds the operation.
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

OperationQueue::OperationQueue(int maxConcurrent) : max_(std::max(1, maxConcurrent)) {}

// Drops what is waiting, asks running operations to cancel and then waits for them to end. It must
// not run on one of the queue's own workers, which would be joining itself.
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
  addOperation(std::make_shared<FunctionOperation>(std::move(op)));
}

void OperationQueue::addOperation(std::shared_ptr<Operation> op) {
  if (!op) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  // After every waiting operation of the same or a higher priority: equals keep their order.
  const int priority = op->queuePriority();
  // With 8, 4, 0 waiting, a new 4 goes before the 0 and behind the older 4. The place is chosen
  // once; a later change of priority does not move the operation.
  auto at = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& p) { return p->queuePriority() < priority; });
  pending_.insert(at, std::move(op));
  spawnWorkerLocked();
  wake_.notify_one();
}

void OperationQueue::spawnWorkerLocked() {
  // Threads are made on demand and stay until the queue goes; a queue never holds more than its
  // largest concurrency.
  if (workers_ < max_ && static_cast<int>(threads_.size()) < max_) {
    ++workers_;
    // Named after the queue, so that a look at the process's threads says whose each one is.
    std::string name = name_.empty() ? "operations" : name_;
    threads_.emplace_back([this, name = std::move(name)] {
      set_current_thread_name(name);
      work();
    });
  }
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
    // Listed while it runs so that cancelAll and operations can reach it.
    runningOps_.push_back(op);
    op->executing_.store(true);
    lock.unlock();
    // An operation cancelled while waiting still passes through here and is marked finished, but
    // its main is skipped.
    if (!op->isCancelled()) op->main();
    op->executing_.store(false);
    op->finished_.store(true);
    lock.lock();
    runningOps_.erase(std::find(runningOps_.begin(), runningOps_.end(), op));
    --running_;
    lock.unlock();
    // The operation may own the last references to what its main used: let it go off the lock.
    op.reset();
    lock.lock();
    wake_.notify_all();
    // Checked again after relocking, since an operation may have been added while the lock was
    // off.
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
  --workers_;
}

// Waiting operations are cancelled and removed; running ones are only told, and this does not wait
// for them. The dropped list outlives the lock, so operations are not destroyed under it.
void OperationQueue::cancelAll() {
  std::deque<std::shared_ptr<Operation>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(pending_);
    for (auto& op : runningOps_) op->cancel();
    for (auto& op : dropped) op->cancel();
    if (running_ == 0) idle_.notify_all();
  }
}

// Must not be called from an operation of this queue: it counts as running itself, so the wait
// would not end.
void OperationQueue::waitUntilAllFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return pending_.empty() && running_ == 0; });
}

// Values below 1 become 1. Lowering the limit interrupts nothing; workers just take no new
// operation until enough have finished.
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

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Operation>> all(runningOps_.begin(), runningOps_.end());
  all.insert(all.end(), pending_.begin(), pending_.end());
  return all;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::string OperationQueue::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

}  // namespace platform
