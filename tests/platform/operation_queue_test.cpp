// Operation queues: waiting operations start by priority, and cancelling reaches the running one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/operation_queue.h"

namespace {

// A latch the test opens; bounded so that a fault fails the test instead of hanging it.
struct Gate {
  // The flag stays set, so a wait that comes after the opening returns at once.
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    cv.notify_all();
  }
  // Gives false if 30 seconds pass unopened; the predicate keeps a spurious wakeup from counting
  // as an opening.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return opened; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool opened = false;
};

// Logs its name when run, so the log shows the order of execution. Log and mutex are held by
// reference and must outlive the run.
struct Recorded : platform::Operation {
  Recorded(std::string n, std::vector<std::string>& log, std::mutex& m, int priority)
      : name(std::move(n)), out(log), mutex(m) {
    setQueuePriority(priority);
  }
  void main() override {
    std::lock_guard<std::mutex> lock(mutex);
    out.push_back(name);
  }
  std::string name;
  std::vector<std::string>& out;
  std::mutex& mutex;
};

// Holds a queue's slot under the test's control: it reports that it runs, then stays until
// released. The cancel flag is read only after the release, so a cancel made in between is seen.
struct Blocking : platform::Operation {
  void main() override {
    started.open();
    release.wait();
    sawCancel = isCancelled();
  }
  Gate started;
  Gate release;
  std::atomic<bool> sawCancel{false};
};

TEST(OperationQueue, WaitingOperationsStartByPriorityThenInOrder) {
  platform::OperationQueue queue(1);
  std::vector<std::string> log;
  std::mutex mutex;
  auto first = std::make_shared<Blocking>();
  queue.addOperation(first);
  // With one slot, the others must be added only once this one runs; otherwise a high priority one
  // could start first and the order would prove nothing.
  ASSERT_TRUE(first->started.wait());
  using platform::Operation;
  const std::pair<const char*, int> adds[] = {{"low1", Operation::kPriorityLow},
                                              {"high1", Operation::kPriorityHigh},
                                              {"normal", Operation::kPriorityNormal},
                                              {"high2", Operation::kPriorityHigh},
                                              {"low2", Operation::kPriorityLow}};
  for (const auto& [name, priority] : adds) queue.addOperation(std::make_shared<Recorded>(name, log, mutex, priority));
  // The running operation counts too: one blocked and five waiting.
  EXPECT_EQ(queue.operations().size(), 6u);
  first->release.open();
  queue.waitUntilAllFinished();
  // Priority goes first, then order of adding: high1 and high2 pass low1, which was added before
  // them, and low1 still precedes low2.
  EXPECT_EQ(log, (std::vector<std::string>{"high1", "high2", "normal", "low1", "low2"}));
  EXPECT_TRUE(first->isFinished());
}

TEST(OperationQueue, CancelAllMarksTheRunningOperationAndDropsTheWaiting) {
  platform::OperationQueue queue(1);
  queue.setName("org.zizezer.test.queue");
  EXPECT_EQ(queue.name(), "org.zizezer.test.queue");
  std::vector<std::string> log;
  std::mutex mutex;
  auto running = std::make_shared<Blocking>();
  auto waiting = std::make_shared<Recorded>("waiting", log, mutex, platform::Operation::kPriorityHigh);
  queue.addOperation(running);
  ASSERT_TRUE(running->started.wait());
  queue.addOperation(waiting);
  queue.cancelAll();
  EXPECT_TRUE(running->isCancelled());
  EXPECT_TRUE(waiting->isCancelled());
  // Cancelling only sets a flag on the running operation, which still sits at its gate and has to
  // be let go before the queue can finish.
  running->release.open();
  queue.waitUntilAllFinished();
  EXPECT_TRUE(running->sawCancel);
  // The waiting operation would have logged its name, so an empty log shows that its main never
  // ran.
  EXPECT_TRUE(log.empty());
  // The queue goes on with what comes next.
  queue.addOperation(std::make_shared<Recorded>("after", log, mutex, 0));
  queue.waitUntilAllFinished();
  EXPECT_EQ(log, std::vector<std::string>{"after"});
}

}  // namespace
