// One finger on the screen, and the event that carries the fingers that changed.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/geometry.h"

namespace platform::ui {

class View;
class Window;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

class Touch {
 public:
  int id = 0;
  TouchPhase phase = TouchPhase::Began;
  Point locationInWindow;
  Point previousLocationInWindow;
  double timestamp = 0;  // main clock, seconds
  int tapCount = 1;
  std::weak_ptr<View> view;  // the hit view at touch-down
  std::weak_ptr<Window> window;

  // Location in `view`'s coordinates (window coordinates when null).
  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
};

struct TouchEvent {
  double timestamp = 0;
  std::vector<std::shared_ptr<Touch>> allTouches;  // every finger now down
};

using Touches = std::vector<std::shared_ptr<Touch>>;

}  // namespace platform::ui
