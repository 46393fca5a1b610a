/*
 * Turns touches into control events and keeps the enabled, selected and highlighted flags that
 * subclasses draw from. A touch on an enabled control starts tracking; moves then update the
 * highlight, and the end or cancellation clears it and sends the matching event to the targets.
 * Touches that are not tracked go on to View. Flag setters call stateDidChange only when the value
 * really changes.
 */
#include "platform/ui/control.h"

#include <algorithm>

namespace platform::ui {

void Control::setEnabled(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  if (enabled_ == v) return;
  enabled_ = v;
  // Cleared directly and not through setHighlighted, so stateDidChange runs once for both flags.
  if (!v) highlighted_ = false;
  stateDidChange();
}

void Control::setSelected(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  if (selected_ == v) return;
  selected_ = v;
  stateDidChange();
}

void Control::setHighlighted(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  if (highlighted_ == v) return;
  highlighted_ = v;
  stateDidChange();
}

// The flags combine as bits, so a selected control under a finger reports both Highlighted and
// Selected.
unsigned Control::state() const {
  unsigned s = kControlStateNormal;
  if (highlighted_) s |= kControlStateHighlighted;
  if (!enabled_) s |= kControlStateDisabled;
  if (selected_) s |= kControlStateSelected;
  return s;
}

void Control::setContentHorizontalAlignment(ContentHorizontalAlignment a) {
  PLATFORM_UI_ASSERT_MAIN();
  h_align_ = a;
  setNeedsLayout();
}

int Control::addTarget(Action action, unsigned events) {
  PLATFORM_UI_ASSERT_MAIN();
  // An id of 0 tells the caller that nothing was added.
  if (!action || events == 0) return 0;
  targets_.push_back({next_id_, events, std::move(action)});
  return next_id_++;
}

void Control::removeTarget(int id) {
  PLATFORM_UI_ASSERT_MAIN();
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [id](const Target& t) { return t.id == id; }),
                 targets_.end());
}

void Control::sendActions(unsigned events) {
  PLATFORM_UI_ASSERT_MAIN();
  // An action may remove targets or release the control's screen: run over a copy, keep self.
  auto keep = self<Control>();
  // Because of the copy, a target removed by an earlier action still runs in this round.
  const auto targets = targets_;
  for (const auto& t : targets) {
    if (t.events & events) t.action(*this);
  }
}

bool Control::touchInside(const Touches& touches) const {
  if (touches.empty()) return false;
  const Point p = touches.front()->locationInView(this);
  const Rect b = bounds();
  // The margin goes on all four sides, hence twice in width and height, so a finger may stray
  // slightly without losing the press.
  const Rect slop(b.minX() - kTouchSlop, b.minY() - kTouchSlop, b.width() + 2 * kTouchSlop, b.height() + 2 * kTouchSlop);
  return slop.contains(p);
}

void Control::touchesBegan(const Touches& touches, const TouchEvent& event) {
  // tracking_ stays false, so the rest of this touch goes to View as well.
  if (!enabled_) return View::touchesBegan(touches, event);
  tracking_ = true;
  setHighlighted(true);
  sendActions(kControlEventTouchDown);
}

void Control::touchesMoved(const Touches& touches, const TouchEvent& event) {
  if (!tracking_) return View::touchesMoved(touches, event);
  setHighlighted(touchInside(touches));
}

void Control::touchesEnded(const Touches& touches, const TouchEvent& event) {
  if (!tracking_) return View::touchesEnded(touches, event);
  // Tracking and highlight end before the actions run, so an action sees the control at rest.
  tracking_ = false;
  setHighlighted(false);
  sendActions(touchInside(touches) ? kControlEventTouchUpInside : kControlEventTouchUpOutside);
}

void Control::touchesCancelled(const Touches& touches, const TouchEvent& event) {
  if (!tracking_) return View::touchesCancelled(touches, event);
  tracking_ = false;
  setHighlighted(false);
  sendActions(kControlEventTouchCancel);
}

}  // namespace platform::ui
