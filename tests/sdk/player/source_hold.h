// Holds a software player's source thread at chosen steps (DVCoreSoftwarePlayer's source step hook):
// the first player whose thread reaches its first step is the one held; every other player's thread
// passes, before and after. Released for good when the hold ends, so that a failing test never leaves a thread waiting
// for a join.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sdk/dv_core_software_player.h"

namespace playertest {

class SourceHold {
 public:
  using Step = DVCoreSoftwarePlayer::SourceStep;

  explicit SourceHold(std::set<Step> holdAt) : state_(std::make_shared<State>()) {
    state_->holdAt = std::move(holdAt);
    DVCoreSoftwarePlayer::setSourceStepHook(
        [state = state_](const DVCoreSoftwarePlayer& player, Step step) { state->arrive(&player, step); });
  }
  ~SourceHold() {
    DVCoreSoftwarePlayer::setSourceStepHook({});
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->done = true;
    state_->cv.notify_all();
  }
  SourceHold(const SourceHold&) = delete;
  SourceHold& operator=(const SourceHold&) = delete;

  // Until the held player's thread waits at `step` (false after `seconds`).
  bool waitHeldAt(Step step, double seconds = 60) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return state_->heldAt == step; });
  }
  // Until the held player's thread has passed (or waits at) `step`.
  bool waitReached(Step step, double seconds = 60) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::find(state_->reached.begin(), state_->reached.end(), step) != state_->reached.end();
    });
  }
  // Lets the held thread go on from the step it waits at.
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->heldAt.reset();
    state_->cv.notify_all();
  }
  std::vector<Step> reached() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->reached;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<Step> holdAt;
    // Others' threads pass without the lock: nothing of theirs is ordered with the test's thread.
    std::atomic<const DVCoreSoftwarePlayer*> held{nullptr};
    std::atomic<bool> over{false};
    std::optional<Step> heldAt;
    std::vector<Step> reached;
    bool done = false;

    void arrive(const DVCoreSoftwarePlayer* player, Step step) {
      // Once the held thread has ended, a later player made at its address is another one.
      if (over) return;
      const DVCoreSoftwarePlayer* first = nullptr;
      if (!held.compare_exchange_strong(first, player) && first != player) return;
      std::unique_lock<std::mutex> lock(mutex);
      if (step == Step::Done) over = true;
      reached.push_back(step);
      cv.notify_all();
      if (done) return;
      if (!holdAt.count(step)) return;
      heldAt = step;
      cv.notify_all();
      cv.wait(lock, [&] { return done || heldAt != step; });
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace playertest
