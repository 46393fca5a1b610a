// A queue of operations run on worker threads, at most `maxConcurrent` at a time, in the order
// added. `cancelAll` drops the operations not yet started; `waitUntilAllFinished` blocks until the
// queue is empty and nothing runs. The destructor cancels and waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class OperationQueue {
 public:
  explicit OperationQueue(int maxConcurrent = 1);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void addOperation(std::function<void()> op);
  void cancelAll();
  void waitUntilAllFinished();
  void setMaxConcurrent(int n);
  int maxConcurrent() const;
  size_t operationCount() const;  // waiting plus running

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
  int max_ = 1;
  int running_ = 0;
  int workers_ = 0;  // threads inside work()
  bool closing_ = false;
  std::condition_variable wake_;
};

}  // namespace platform
