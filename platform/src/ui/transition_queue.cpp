#include "platform/ui/transition_queue.h"

#include "platform/ui/object.h"

namespace platform::ui {

void TransitionQueue::request(std::string what, Step step) {
  PLATFORM_UI_ASSERT_MAIN();
  queue_.emplace_back(std::move(what), std::move(step));
  if (!running_) startNext();
}

void TransitionQueue::end() {
  PLATFORM_UI_ASSERT_MAIN();
  running_ = false;
  current_.clear();
  if (!starting_) startNext();
}

// A step that ends inside its own call (not animated) would start the next one from inside itself;
// the loop below runs them one after another instead, so callbacks never nest.
void TransitionQueue::startNext() {
  if (starting_) return;
  starting_ = true;
  while (!running_ && !queue_.empty()) {
    auto [what, step] = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    current_ = what;
    step();
  }
  starting_ = false;
}

}  // namespace platform::ui
