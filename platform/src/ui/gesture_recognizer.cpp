/*
 * Recognizes taps, pans and pinches from the touches given to each recognizer. The subclasses
 * measure movement and ask for a state through setState, which is the gate: it notes the first
 * recognition as a request, refuses moves out of a final state, and fires the actions on other
 * accepted changes except failure. The tracked touches already include new fingers at touchesBegan
 * and still include lifted ones at touchesEnded, and the counting relies on that. reset clears a
 * subclass's measurements for the next gesture.
 */
#include "platform/ui/gesture_recognizer.h"

#include <cmath>

#include "platform/ui/constants.h"
#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Fingers still down after the ones in `ended` go up.
size_t remainingAfter(const std::map<int, std::shared_ptr<Touch>>& tracked, const Touches& ended) {
  // With three fingers tracked and two of them ending, the result is 1. Touches that are not
  // tracked do not count.
  size_t n = tracked.size();
  for (const auto& t : ended) {
    if (tracked.count(t->id)) --n;
  }
  return n;
}

}  // namespace

void GestureRecognizer::addTarget(Action action) {
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::setEnabled(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  enabled_ = v;
}

Point GestureRecognizer::locationInView(const View* v) const {
  // With no finger down, the last known location answers.
  if (touches_.empty()) return v ? v->convertPointFrom(last_location_, nullptr) : last_location_;
  Point sum;
  for (const auto& [id, t] : touches_) {
    sum.x += t->locationInWindow.x;
    sum.y += t->locationInWindow.y;
  }
  // The centroid of all fingers: (10, 0) and (30, 20) give (20, 10).
  const Point c{sum.x / touches_.size(), sum.y / touches_.size()};
  return v ? v->convertPointFrom(c, nullptr) : c;
}

void GestureRecognizer::touchesBegan(const Touches&, const TouchEvent&) {}
void GestureRecognizer::touchesMoved(const Touches&, const TouchEvent&) {}
void GestureRecognizer::touchesEnded(const Touches&, const TouchEvent&) {}
void GestureRecognizer::touchesCancelled(const Touches&, const TouchEvent&) {
  if (state_ == GestureState::Began || state_ == GestureState::Changed) {
    setState(GestureState::Cancelled);
  } else if (state_ == GestureState::Possible) {
    setState(GestureState::Failed);
  }
}

void GestureRecognizer::setState(GestureState s) {
  // Leaving Possible by beginning or recognizing is only noted in requested_; state_ stays the
  // same and no action fires here.
  if (state_ == GestureState::Possible && (s == GestureState::Began || s == GestureState::Ended)) {
    requested_ = s;
    return;
  }
  if (state_ == GestureState::Failed || state_ == GestureState::Cancelled || state_ == GestureState::Ended) return;
  // Changed or Cancelled means nothing for a gesture that has not begun.
  if (state_ == GestureState::Possible && s != GestureState::Failed) return;  // must begin first
  state_ = s;
  requested_ = GestureState::Possible;
  if (s != GestureState::Failed) fire();
}

// For state changes that happen outside touch delivery, such as a timer running out.
void GestureRecognizer::resolveLater() {
  if (on_state_change_) on_state_change_();
}

void GestureRecognizer::fire() {
  auto keep = self<GestureRecognizer>();  // an action may remove the recognizer from its view
  const auto actions = actions_;
  for (const auto& a : actions) a(*this);
}

// --- tap ---

void TapGestureRecognizer::touchesBegan(const Touches& touches, const TouchEvent&) {
  // A second finger at the same time rules out a tap.
  if (trackedTouches().size() > 1) {
    setState(GestureState::Failed);
    return;
  }
  // A live timer means an earlier tap is waiting for its successor, which must land close to where
  // that one began.
  if (wait_timer_ != 0 && distance(start_, touches.front()->locationInWindow) > kTapSlop) {
    setState(GestureState::Failed);
    return;
  }
  cancelWait();
  start_ = touches.front()->locationInWindow;
}

void TapGestureRecognizer::touchesMoved(const Touches& touches, const TouchEvent&) {
  for (const auto& t : touches) {
    if (distance(start_, t->locationInWindow) > kTapSlop) {
      setState(GestureState::Failed);
      return;
    }
  }
}

void TapGestureRecognizer::touchesEnded(const Touches& touches, const TouchEvent&) {
  if (state() != GestureState::Possible || remainingAfter(trackedTouches(), touches) != 0) return;
  // With two taps required, the first lift makes taps_ 1 and starts the wait below; the second
  // makes it 2 and recognizes.
  if (++taps_ >= numberOfTapsRequired) {
    setState(kRecognized);
    return;
  }
  // Weak, so a pending timer does not keep the recognizer alive.
  std::weak_ptr<TapGestureRecognizer> weak = std::static_pointer_cast<TapGestureRecognizer>(weak_from_this().lock());
  TimerOptions o;
  o.settles = true;
  o.label = "tap waits for the next tap";
  wait_timer_ = main_post_after(
      kMultiTapInterval,
      [weak] {
        auto r = weak.lock();
        if (!r) return;
        // The timer has fired, so its id is forgotten before anything can try to cancel it.
        r->wait_timer_ = 0;
        r->setState(GestureState::Failed);
        r->resolveLater();
      },
      o);
}

void TapGestureRecognizer::touchesCancelled(const Touches&, const TouchEvent&) { setState(GestureState::Failed); }

void TapGestureRecognizer::cancelWait() {
  if (wait_timer_ != 0) main_cancel_timer(wait_timer_);
  wait_timer_ = 0;
}

void TapGestureRecognizer::reset() {
  cancelWait();
  taps_ = 0;
}

// --- pan ---

void PanGestureRecognizer::touchesBegan(const Touches& touches, const TouchEvent& event) {
  // Equal counts mean that no finger was down before these.
  if (trackedTouches().size() == touches.size()) {  // first finger(s)
    start_ = locationInView(nullptr);
    last_ = start_;
    last_time_ = event.timestamp;
    translation_ = {};
    velocity_ = {};
    if (!acceptsStart(touches.front()->locationInWindow)) setState(GestureState::Failed);
    return;
  }
  // Another finger moves the centroid without moving the pan.
  const Point c = locationInView(nullptr);
  // Shifts the start by the centroid's jump. With start 0 and last 10, a finger that moves the
  // centroid to 30 makes the start 20, so the distance travelled is still 10.
  start_ = {start_.x + c.x - last_.x, start_.y + c.y - last_.y};
  last_ = c;
}

void PanGestureRecognizer::touchesMoved(const Touches&, const TouchEvent& event) {
  const Point p = locationInView(nullptr);
  const double dt = event.timestamp - last_time_;
  const Point step{p.x - last_.x, p.y - last_.y};
  translation_ = {translation_.x + step.x, translation_.y + step.y};
  // Two events with the same timestamp keep the previous velocity and avoid dividing by zero.
  if (dt > 0) velocity_ = {step.x / dt, step.y / dt};
  last_ = p;
  last_time_ = event.timestamp;
  if (state() == GestureState::Possible) {
    // The decision uses the whole distance from the start, not the last step: positive begins,
    // negative fails, and 0 waits for more movement.
    const int decision = beginDecision({p.x - start_.x, p.y - start_.y});
    if (decision > 0) setState(GestureState::Began);
    if (decision < 0) setState(GestureState::Failed);
  } else {
    setState(GestureState::Changed);
  }
}

void PanGestureRecognizer::touchesEnded(const Touches& touches, const TouchEvent&) {
  // The pan goes on until the last finger lifts.
  if (remainingAfter(trackedTouches(), touches) != 0) return;
  if (state() == GestureState::Began || state() == GestureState::Changed) {
    setState(GestureState::Ended);
  } else {
    setState(GestureState::Failed);
  }
}

void PanGestureRecognizer::touchesCancelled(const Touches& t, const TouchEvent& e) { GestureRecognizer::touchesCancelled(t, e); }

void PanGestureRecognizer::reset() {
  translation_ = {};
  velocity_ = {};
}

int PanGestureRecognizer::beginDecision(Point t) const { return std::hypot(t.x, t.y) > kPanStart ? 1 : 0; }

Point PanGestureRecognizer::translationInView(const View*) const { return translation_; }
// Later moves add to this value, so a caller that sets zero after each change reads increments.
void PanGestureRecognizer::setTranslation(Point t, const View*) { translation_ = t; }
Point PanGestureRecognizer::velocityInView(const View*) const { return velocity_; }

bool ScreenEdgePanGestureRecognizer::acceptsStart(Point p) const { return p.x >= 0 && p.x < kEdgeWidth; }

// --- pinch ---

double PinchGestureRecognizer::span() const {
  const auto& t = trackedTouches();
  if (t.size() < 2) return 0;
  // The map is ordered by touch id, so the two lowest ids are measured and further fingers are
  // ignored.
  auto a = t.begin();
  auto b = std::next(a);
  return distance(a->second->locationInWindow, b->second->locationInWindow);
}

void PinchGestureRecognizer::touchesBegan(const Touches&, const TouchEvent& event) {
  if (trackedTouches().size() == 2 && state() == GestureState::Possible) {
    // At least 1, so fingers on the same spot cannot cause a division by zero in touchesMoved.
    start_span_ = std::max(1.0, span());
    base_scale_ = 1;
    scale_ = 1;
    last_time_ = event.timestamp;
  }
}

void PinchGestureRecognizer::touchesMoved(const Touches&, const TouchEvent& event) {
  if (trackedTouches().size() < 2 || start_span_ <= 0) return;
  const double s = span();
  // A start span of 100 that grows to 150 with base 1 gives a scale of 1.5.
  const double next = base_scale_ * s / start_span_;
  const double dt = event.timestamp - last_time_;
  if (dt > 0) velocity_ = (next - scale_) / dt;
  last_time_ = event.timestamp;
  if (state() == GestureState::Possible) {
    // The span must change by more than kPinchStart, either way, before the pinch begins; until
    // then scale_ stays as it was.
    if (std::fabs(s - start_span_) > kPinchStart) {
      scale_ = next;
      setState(GestureState::Began);
    }
  } else {
    scale_ = next;
    setState(GestureState::Changed);
  }
}

void PinchGestureRecognizer::touchesEnded(const Touches& touches, const TouchEvent&) {
  const size_t left = remainingAfter(trackedTouches(), touches);
  if (state() == GestureState::Began || state() == GestureState::Changed) {
    // A pinch that has begun ends as soon as fewer than two fingers remain. One that has not begun
    // fails only when all are up.
    if (left < 2) setState(GestureState::Ended);
  } else if (left == 0) {
    setState(GestureState::Failed);
  }
}

void PinchGestureRecognizer::touchesCancelled(const Touches& t, const TouchEvent& e) { GestureRecognizer::touchesCancelled(t, e); }

void PinchGestureRecognizer::setScale(double s) {
  if (!std::isfinite(s)) return;
  base_scale_ = s;
  scale_ = s;
  // Measures from the current span on: after setting 1 at a span of 150, a span of 300 gives 2.
  start_span_ = std::max(1.0, span());
}

void PinchGestureRecognizer::reset() {
  start_span_ = 0;
  base_scale_ = 1;
  scale_ = 1;
  velocity_ = 0;
}

}  // namespace platform::ui
