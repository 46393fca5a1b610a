// The short text HUD every screen uses for its messages, and callback actions on buttons and views
// in place of target and action pairs. Main thread only.
//
// A stored callback belongs to its view: it is replaced by the next store and dropped once the view
// is gone (looked up by the view's identity, never by a recycled address).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/text_hud.h"

namespace Addition {

// A text-only HUD over `view` that lets touches through, hidden after `afterDelayHide` seconds of
// the main clock (never when the delay is 0 or less). A null view shows nothing and answers null.
std::shared_ptr<platform::ui::TextHud> showTextHudAddTo(const std::shared_ptr<platform::ui::View>& view,
                                                        const std::string& title, bool animated,
                                                        double afterDelayHide = platform::ui::TextHud::kDefaultDelay);

}  // namespace Addition

namespace Event {

using ButtonBlock = std::function<void(platform::ui::Button&)>;

// Stores the callback (replacing the previous one) and makes the button's own touch-up-inside run it.
void addUIControlEventTouchUpInsideBlock(platform::ui::Button& button, ButtonBlock block);
// Runs the stored callback with the button, as a tap would; nothing when none is stored.
void eventTouchUpInside(platform::ui::Button& button);
ButtonBlock eventTouchUpInsideBlock(const platform::ui::Button& button);
void setEventTouchUpInsideBlock(platform::ui::Button& button, ButtonBlock block);

}  // namespace Event

namespace GestureRecognizer {

using TapBlock = std::function<void(platform::ui::GestureRecognizer&)>;

// Stores the callback (replacing the previous one) and adds one more tap recognizer that runs it.
// The view's user interaction is left as it is.
void addUITapGestureRecognizerBlock(platform::ui::View& view, TapBlock block);
// Runs the stored callback with the recognizer; nothing when none is stored.
void tapGestureRecognizer(platform::ui::View& view, platform::ui::GestureRecognizer& recognizer);
TapBlock tapGestureRecognizerBlock(const platform::ui::View& view);
void setTapGestureRecognizerBlock(platform::ui::View& view, TapBlock block);

}  // namespace GestureRecognizer
