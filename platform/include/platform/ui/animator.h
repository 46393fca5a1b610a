// Animations as the view layer runs them: the model values change at once (so layout, hit-testing
// and snapshots see the final values) and the completion runs on the main clock at start +
// duration. Each animation is recorded (name or key, duration, properties changed) for tests; the
// newest 256 are kept.
// A running animation keeps its completion (and what it captures) alive until it has run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"

namespace platform::ui {

struct AnimationRecord {
  std::string name;  // the block's name or the key
  double duration = 0;
  double start = 0;  // main clock
  std::vector<std::string> properties;
  bool finished = false;   // completion ran
  bool cancelled = false;  // replaced by another animation with the same key
};

class Animator {
 public:
  using Completion = std::function<void(bool finished)>;

  // Runs `changes` now, records the properties they changed, runs `completion(true)` after
  // `duration` seconds on the clock (a duration <= 0 still completes on the next turn).
  static void animate(const std::string& name, double duration, const std::function<void()>& changes,
                      Completion completion = nullptr);
  // Like `animate`, under a key on `owner`: a new animation with the same key replaces the running
  // one, whose completion runs at once with false.
  static void animateKeyed(const void* owner, const std::string& key, double duration,
                           const std::function<void()>& changes, Completion completion = nullptr);
  static bool isAnimating(const void* owner, const std::string& key);

  // Setters of animatable properties report here; outside an animation block nothing is recorded.
  static void noteChange(const char* property);

  // The newest animations first started, oldest first (at most the last 256).
  static std::vector<AnimationRecord> records();
  static void clearRecords();
  static size_t runningCount();
};

}  // namespace platform::ui
