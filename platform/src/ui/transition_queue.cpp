#include "platform/ui/transition_queue.h"

#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/object.h"

namespace platform::ui {

namespace {

// A push, pop, present or dismiss takes at most a few tenths of a second; only a back-swipe held by
// a finger lasts longer. A request that finds one running for longer than this says what it waits
// behind, once per running transition: a transition that never ends leaves every later one waiting
// silently (a close button that closes nothing), and the line names it.
constexpr double kLongTransitionSeconds = 3;

}  // namespace

void TransitionQueue::request(std::string what, Step step) {
  PLATFORM_UI_ASSERT_MAIN();
  if (running_ && !toldLong_ && main_now() - started_ > kLongTransitionSeconds) {
    toldLong_ = true;
    log_plain("ui: \"%s\" waits behind the transition \"%s\", running for %.1f s", what.c_str(), current_.c_str(),
              main_now() - started_);
  }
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
    started_ = main_now();
    toldLong_ = false;
    step();
  }
  starting_ = false;
}

}  // namespace platform::ui
