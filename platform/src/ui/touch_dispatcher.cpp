/*
 * Carries one touch sequence from the first finger down until the recognizers have settled. A
 * touch event goes to the recognizers through feed(), then resolve() decides which requests are
 * granted, and then the hit view gets the event unless a winner has cancelled it. Recognizers can
 * also report a state change between touch events, which runs the same arbitration. The session
 * can outlive the last finger while a tap waits for more, and maybeEnd() closes it.
 */
#include "touch_dispatcher.h"

#include "platform/log.h"
#include "platform/ui/application.h"
#include "platform/ui/control.h"
#include "platform/ui/transition_queue.h"
#include "platform/ui/window.h"

namespace platform::ui {
namespace {

// States in which a recognizer still takes touches; one that has ended, failed or been cancelled
// gets nothing more in this sequence.
bool live(const GestureRecognizer& r) {
  return r.state() == GestureState::Possible || r.state() == GestureState::Began || r.state() == GestureState::Changed;
}

// The null check keeps two taps whose views are gone from counting as taps on the same view.
bool sameViewTaps(const GestureRecognizer& a, const GestureRecognizer& b) {
  return a.isTap() && b.isTap() && a.view() && a.view() == b.view();
}

}  // namespace

TouchDispatcher::~TouchDispatcher() {
  if (!session_) return;
  // The callbacks capture this dispatcher, while the recognizers are shared and may outlive it.
  for (auto& r : session_->candidates) r->on_state_change_ = nullptr;
}

TouchEvent TouchDispatcher::eventNow() const {
  TouchEvent ev;
  ev.timestamp = main_now();
  if (session_) {
    for (auto& [id, t] : session_->touches) ev.allTouches.push_back(t);
  }
  return ev;
}

void TouchDispatcher::down(int id, Point p) {
  if (!p.finite()) {
    log_error("ui: touch %d down at a point that is not finite; dropped", id);
    return;
  }
  if (session_ && session_->touches.count(id)) return;  // the same finger cannot go down twice
  // While screens slide (a push, pop, present or dismiss, or the end of a back-swipe) a new touch
  // goes nowhere: a second tap on a close button that lands while its screen slides away would
  // otherwise close the screen beneath it as well. Fingers already down go on to their end.
  if (!session_ && app_.transitions().running()) return;
  if (!session_) {
    session_ = std::make_unique<Session>();
    auto hit = app_.hitTest(p);
    session_->hit = hit;
    // Controls win: over an enabled control, the taps of the views around it do not take part.
    const View* control = nullptr;
    // Finds the nearest enabled control at or above the hit view; a disabled one does not shield
    // the views around it.
    for (auto v = hit; v && !control; v = v->superview()) {
      if (auto* c = dynamic_cast<const Control*>(v.get()); c && c->enabled()) control = c;
    }
    bool above_control = false;
    for (auto v = hit; v; v = v->superview()) {
      for (const auto& r : v->gestureRecognizers()) {
        if (!r->enabled()) continue;
        if (above_control && r->isTap()) continue;
        r->state_ = GestureState::Possible;
        r->requested_ = GestureState::Possible;
        r->touches_.clear();
        // The order matters: resolve() may cancel the view and drop its held ends, so it has to
        // run before they are released, and the session may close only after both.
        r->on_state_change_ = [this] {
          resolve();
          releaseHeldEnded();
          maybeEnd();
        };
        session_->candidates.push_back(r);
      }
      // Set after the control's own recognizers are collected, so its taps still take part. For a
      // label in a button in a card, taps of the label and button join, the card's taps are
      // skipped, and its other recognizers join.
      if (v.get() == control) above_control = true;
    }
  }
  auto t = std::make_shared<Touch>();
  t->id = id;
  t->phase = TouchPhase::Began;
  t->locationInWindow = t->previousLocationInWindow = p;
  t->timestamp = main_now();
  // Later fingers are not hit-tested: they belong to the view that the first one hit, wherever
  // they land.
  t->view = session_->hit;
  t->window = app_.keyWindow();
  session_->touches[id] = t;
  const TouchEvent ev = eventNow();
  feed(TouchPhase::Began, t, ev);
  resolve();
  if (!session_->view_cancelled) {
    if (auto v = session_->hit.lock()) v->touchesBegan({t}, ev);
  }
}

void TouchDispatcher::move(int id, Point p) {
  // Fingers whose down was dropped are unknown here, so the rest of their events are ignored too.
  if (!session_ || !session_->touches.count(id)) return;
  if (!p.finite()) {
    log_error("ui: touch %d moved to a point that is not finite; ignored", id);
    return;
  }
  auto t = session_->touches[id];
  t->previousLocationInWindow = t->locationInWindow;
  t->locationInWindow = p;
  t->timestamp = main_now();
  t->phase = TouchPhase::Moved;
  const TouchEvent ev = eventNow();
  feed(TouchPhase::Moved, t, ev);
  resolve();
  if (!session_->view_cancelled) {
    if (auto v = session_->hit.lock()) v->touchesMoved({t}, ev);
  }
}

void TouchDispatcher::up(int id, Point p) {
  if (!session_ || !session_->touches.count(id)) return;
  auto t = session_->touches[id];
  // A lift at a bad point still ends the touch, at its last good place; otherwise the finger would
  // stay in the session and keep it open.
  if (p.finite()) {
    t->previousLocationInWindow = t->locationInWindow;
    t->locationInWindow = p;
  }
  t->timestamp = main_now();
  t->phase = TouchPhase::Ended;
  // Taken before the finger is erased, so the event still lists it.
  const TouchEvent ev = eventNow();
  feed(TouchPhase::Ended, t, ev);
  session_->touches.erase(id);
  // Must be set before resolve(), since cancelView() needs it when a recognizer wins on this lift
  // and no finger is left.
  session_->lifted = t;
  resolve();
  if (!session_->view_cancelled && !session_->hit.expired()) {
    // While a tap may still fire, the view's touchesEnded waits. If the tap wins and cancels the
    // view's touches, the view gets touchesCancelled instead; if the tap fails, releaseHeldEnded()
    // delivers the end.
    if (tapPending()) {
      session_->held_ended.push_back({{t}, ev});
    } else if (auto v = session_->hit.lock()) {
      v->touchesEnded({t}, ev);
    }
  }
  maybeEnd();
}

void TouchDispatcher::cancel(int id) {
  if (!session_ || !session_->touches.count(id)) return;
  auto t = session_->touches[id];
  t->timestamp = main_now();
  t->phase = TouchPhase::Cancelled;
  const TouchEvent ev = eventNow();
  feed(TouchPhase::Cancelled, t, ev);
  session_->touches.erase(id);
  resolve();
  if (!session_->view_cancelled) {
    if (auto v = session_->hit.lock()) v->touchesCancelled({t}, ev);
  }
  maybeEnd();
}

void TouchDispatcher::feed(TouchPhase phase, const std::shared_ptr<Touch>& t, const TouchEvent& ev) {
  const Touches touches{t};
  // A copy, because a recognizer's callback may close the session and destroy its list during the
  // loop.
  const auto candidates = session_->candidates;
  for (const auto& r : candidates) {
    if (!live(*r)) continue;
    if (!r->view()) {  // its view went away during the sequence
      // A recognizer still waiting fails quietly, but one already under way is fired with
      // Cancelled, so that its gesture does not simply stop without an end.
      if (r->state_ == GestureState::Possible) {
        fail(*r);
      } else {
        r->state_ = GestureState::Cancelled;
        r->fire();
      }
      continue;
    }
    switch (phase) {
      case TouchPhase::Began:
        r->touches_[t->id] = t;
        r->touchesBegan(touches, ev);
        break;
      case TouchPhase::Moved:
      case TouchPhase::Stationary:
        // Later phases go only to recognizers that were given this finger's start; one that was no
        // longer live at that time does not have it in touches_.
        if (r->touches_.count(t->id)) r->touchesMoved(touches, ev);
        break;
      case TouchPhase::Ended:
        if (r->touches_.count(t->id)) {
          // Read while the finger is still in touches_, because it is erased right after
          // touchesEnded().
          r->last_location_ = r->locationInView(nullptr);
          r->touchesEnded(touches, ev);
          r->touches_.erase(t->id);
        }
        break;
      case TouchPhase::Cancelled:
        if (r->touches_.count(t->id)) {
          r->last_location_ = r->locationInView(nullptr);
          r->touchesCancelled(touches, ev);
          r->touches_.erase(t->id);
        }
        break;
    }
    if (!session_) return;
  }
}

void TouchDispatcher::fail(GestureRecognizer& r) {
  // Possible in requested_ means no request. Without this reset, resolve() would find the same
  // request on each pass and its loop would not stop.
  r.requested_ = GestureState::Possible;
  if (r.state_ == GestureState::Possible) r.state_ = GestureState::Failed;
}

// Grants waiting requests deepest first: a request waits while a deeper tap on another view may
// still recognize; once one recognizer won, the others fail, except further taps on the winner's view.
void TouchDispatcher::resolve() {
  // fire() or a delegate can lead back here. The nested call returns at once, and the outer loop
  // makes another pass after a grant, so new requests are still seen.
  if (!session_ || resolving_) return;
  resolving_ = true;
  bool changed = true;
  while (changed && session_) {
    changed = false;
    const auto candidates = session_->candidates;
    for (size_t i = 0; i < candidates.size(); ++i) {
      GestureRecognizer& r = *candidates[i];
      if (r.requested_ == GestureState::Possible) continue;
      if (r.state_ != GestureState::Possible || !r.view()) {
        fail(r);
        changed = true;
        continue;
      }
      if (session_->winner && !sameViewTaps(*session_->winner, r)) {
        fail(r);
        changed = true;
        continue;
      }
      bool blocked = false;
      // Only earlier candidates can block, and they are as deep or deeper. If a cell's tap at
      // index 0 is still Possible, the list's pan at index 1 keeps its request and waits. Blocking
      // does not set changed, so the loop can end and a later resolve() tries again.
      for (size_t j = 0; j < i && !blocked; ++j) {
        const GestureRecognizer& q = *candidates[j];
        blocked = q.isTap() && q.state_ == GestureState::Possible && q.view() != r.view();
      }
      if (blocked) continue;
      if (auto d = r.delegate(); d && !d->gestureRecognizerShouldBegin(r)) {
        fail(r);
        changed = true;
        continue;
      }
      // State, request and winner are settled before fire(), so code called from it sees the
      // finished decision. The view is cancelled first as well, so it has let go of the touch
      // before the recognizer's action runs.
      const GestureState granted = r.requested_;
      r.requested_ = GestureState::Possible;
      r.state_ = granted;
      if (!session_->winner) session_->winner = candidates[i];
      changed = true;
      if (r.cancels_touches_) cancelView();
      r.fire();
      if (!session_) break;
    }
    if (session_ && session_->winner) {
      for (const auto& c : session_->candidates) {
        if (c == session_->winner || c->state_ != GestureState::Possible) continue;
        // Taps on the winner's view stay open: after a single tap has fired, a double tap there
        // can still be granted.
        if (sameViewTaps(*session_->winner, *c)) continue;
        fail(*c);
        changed = true;
      }
    }
  }
  resolving_ = false;
}

void TouchDispatcher::cancelView() {
  if (session_->view_cancelled) return;
  // Set before the view is called, so the view is cancelled at most once per session, even if its
  // handler leads back here.
  session_->view_cancelled = true;
  session_->held_ended.clear();
  auto v = session_->hit.lock();
  if (!v) return;
  Touches all;
  for (auto& [id, t] : session_->touches) all.push_back(t);
  TouchEvent ev = eventNow();
  if (all.empty()) {
    // The recognizer won on the last touch-up: the touch the view saw begin is cancelled where it
    // lifted (a view reading its place, as a seek bar's thumb does, must not see the window's corner).
    auto t = session_->lifted ? session_->lifted : std::make_shared<Touch>();
    t->phase = TouchPhase::Cancelled;
    t->timestamp = ev.timestamp;
    t->view = v;
    all.push_back(t);
  }
  v->touchesCancelled(all, ev);
}

// A tap is pending if it has asked and waits for arbitration, waits for another tap, or still
// holds a finger.
bool TouchDispatcher::tapPending() const {
  if (!session_) return false;
  for (const auto& r : session_->candidates) {
    if (r->isTap() && r->state_ == GestureState::Possible &&
        (r->requested_ != GestureState::Possible || r->waitsForMore() || !r->touches_.empty()))
      return true;
  }
  return false;
}

void TouchDispatcher::releaseHeldEnded() {
  if (!session_ || session_->held_ended.empty() || tapPending()) return;
  // Moved out before delivery, so a handler that leads back here finds the list empty and no end
  // is delivered twice.
  auto held = std::move(session_->held_ended);
  session_->held_ended.clear();
  if (session_->view_cancelled) return;
  if (auto v = session_->hit.lock()) {
    for (auto& [touches, ev] : held) v->touchesEnded(touches, ev);
  }
}

void TouchDispatcher::maybeEnd() {
  if (!session_ || !session_->touches.empty()) return;
  // With every finger up, a tap that neither asked to recognize nor waits for another tap is done.
  bool failed = false;
  for (const auto& r : session_->candidates) {
    if (r->isTap() && r->state_ == GestureState::Possible && !r->waitsForMore() &&
        r->requested_ == GestureState::Possible) {
      fail(*r);
      failed = true;
    }
  }
  // A failed deeper tap may have been the one blocking an ancestor's request, which can now be
  // granted.
  if (failed) resolve();
  if (!session_) return;
  // The session stays open without fingers while a tap waits or a gesture is under way. A second
  // finger-down then joins it and reaches the same recognizers, which is how a double tap gets its
  // second touch.
  for (const auto& r : session_->candidates) {
    if (r->state_ == GestureState::Possible && (r->waitsForMore() || r->requested_ != GestureState::Possible)) return;
    if (r->state_ == GestureState::Began || r->state_ == GestureState::Changed) return;
  }
  releaseHeldEnded();
  // session_ becomes null before the recognizers are reset, and their callbacks are removed first,
  // so nothing that reset() sets off can act on the closing session.
  auto ended = std::move(session_);
  // Final states stay readable until the next sequence begins.
  for (auto& r : ended->candidates) {
    r->on_state_change_ = nullptr;
    r->touches_.clear();
    r->reset();
    r->requested_ = GestureState::Possible;
  }
}

}  // namespace platform::ui
