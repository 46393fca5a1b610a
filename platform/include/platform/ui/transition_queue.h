// Keeps screen transitions serial: a push, pop, present or dismiss asked for while another one runs
// (or from inside an appearance callback, which runs during one) waits and runs in the order asked
// once the running one ends. One queue per application.
#pragma once

#include <deque>
#include <functional>
#include <string>

namespace platform::ui {

class TransitionQueue {
 public:
  using Step = std::function<void()>;

  // Runs `step` now when nothing runs, else queues it. `step` must call `end()` once, possibly later.
  void request(std::string what, Step step);
  // The running transition is over: the next queued one starts.
  void end();
  bool running() const { return running_; }
  size_t queued() const { return queue_.size(); }
  const std::string& current() const { return current_; }

 private:
  void startNext();

  bool running_ = false;
  bool starting_ = false;
  std::string current_;
  double started_ = 0;        // main clock time the running transition began
  bool toldLong_ = false;     // a request behind it has said it waits
  std::deque<std::pair<std::string, Step>> queue_;
};

}  // namespace platform::ui
