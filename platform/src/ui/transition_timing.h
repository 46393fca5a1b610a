// How the view controllers end a transition: at once, or after its animation on the main clock.
#pragma once

#include <functional>

namespace platform::ui {

// Runs `finish` now or, for an animated transition, after `duration` on the main clock (a timer
// that `settle` waits for; `label` names it in the timer log).
void finishAfter(double duration, std::function<void()> finish, const char* label);

}  // namespace platform::ui
