// A queue of operations run on worker threads, at most `maxConcurrent` at a time. Waiting operations
// start in priority order (higher first), in the order added among equals. `cancelAll` drops the
// operations not yet started and marks the running ones cancelled (they see it through
// `isCancelled`); `waitUntilAllFinished` blocks until the queue is empty and nothing runs. The
// destructor cancels and waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// One unit of work for an `OperationQueue`. The flags are atomic because the queue's thread, the
// thread that cancels and the operation's own `main` read them at any time.
class Operation {
 public:
  static constexpr int kPriorityLow = -4;
  static constexpr int kPriorityNormal = 0;
  static constexpr int kPriorityHigh = 4;

  virtual ~Operation() = default;
  virtual void main() = 0;
  // Marks the operation cancelled; a waiting one never starts, a running one sees the flag.
  virtual void cancel() { cancelled_.store(true); }

  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const { return executing_.load(); }
  bool isFinished() const { return finished_.load(); }
  int queuePriority() const { return priority_.load(); }
  // Counts only while the operation waits in a queue; set it before adding.
  void setQueuePriority(int priority) { priority_.store(priority); }

 private:
  friend class OperationQueue;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> priority_{kPriorityNormal};
};

class OperationQueue {
 public:
  explicit OperationQueue(int maxConcurrent = 1);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void addOperation(std::function<void()> op);
  void addOperation(std::shared_ptr<Operation> op);
  void cancelAll();
  void waitUntilAllFinished();
  void setMaxConcurrent(int n);
  int maxConcurrent() const;
  size_t operationCount() const;  // waiting plus running
  // The waiting and the running operations (running first), for callers that cancel some of them.
  std::vector<std::shared_ptr<Operation>> operations() const;
  void setName(std::string name);
  std::string name() const;

 private:
  void work();
  void spawnWorkerLocked();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Operation>> pending_;
  std::vector<std::shared_ptr<Operation>> runningOps_;
  std::vector<std::thread> threads_;
  std::string name_;
  int max_ = 1;
  int running_ = 0;
  int workers_ = 0;  // threads inside work()
  bool closing_ = false;
  std::condition_variable wake_;
};

}  // namespace platform
