// What a screen on the app's navigation controller may answer. Screens that allow the back-swipe
// switch it on when they are shown; screens that do not implement the show callback leave it off.
#pragma once

#include <optional>

#include "platform/ui/navigation_controller.h"

class NavigationShowHandler {
 public:
  virtual ~NavigationShowHandler() = default;
  virtual void navigationControllerWillShow(platform::ui::NavigationController&, platform::ui::ViewController&, bool) {}
  virtual void navigationControllerDidShow(platform::ui::NavigationController&, platform::ui::ViewController&, bool) {}
  // Whether the back-swipe may begin on this screen (none: no answer of its own).
  virtual std::optional<bool> backSwipeShouldBegin() { return std::nullopt; }
};
