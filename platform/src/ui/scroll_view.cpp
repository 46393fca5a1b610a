/*
 * Scrolls content by moving the origin of the view's bounds, and builds the status-bar tap and the
 * pull-to-refresh views on top of that. A pan, a timed motion or a direct call ends in one move
 * step, which places the refresh views and then tells the delegate. When the finger lifts, the pan
 * picks a target and a display timer carries the offset there; motions that finish outside the
 * content range go on to its edge. Refresh views measure the pull past an edge and widen the
 * content inset while they refresh, which shifts the range the scroll view settles into.
 */
#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/log.h"
#include "platform/ui/application.h"
#include "platform/ui/constants.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/window.h"

namespace platform::ui {

// The scroll view's own pan: it begins only after the pan-start distance along an axis the view
// can scroll, and fails when the finger first goes that far along an axis it cannot, so an outer
// pan (a side menu, a page swipe) gets the touch.
class ScrollPan : public PanGestureRecognizer {
 public:
  using PanGestureRecognizer::PanGestureRecognizer;
  std::weak_ptr<ScrollView> scroll;
  const char* kindName() const override { return "ScrollPan"; }

 protected:
  // Returns 1 to begin, -1 to fail and 0 to wait for more movement. The axes that can scroll are
  // tested first, so a diagonal drag past the distance on both axes begins the pan even if one of
  // them cannot scroll.
  int beginDecision(Point t) const override {
    auto s = scroll.lock();
    if (!s || !s->scrollEnabled()) return -1;
    const bool v = s->canScrollVertically(), h = s->canScrollHorizontally();
    if ((v && std::fabs(t.y) > kPanStart) || (h && std::fabs(t.x) > kPanStart)) return 1;
    if ((!v && std::fabs(t.y) > kPanStart) || (!h && std::fabs(t.x) > kPanStart)) return -1;
    return 0;
  }
  void touchesBegan(const Touches& touches, const TouchEvent& event) override {
    // A finger on moving content stops it, as a person catching a list expects.
    if (auto s = scroll.lock()) s->stopScrolling();
    PanGestureRecognizer::touchesBegan(touches, event);
  }
};

ScrollView::ScrollView() { setClipsToBounds(true); }
ScrollView::ScrollView(Rect frame) : View(frame) { setClipsToBounds(true); }

ScrollView::~ScrollView() {
  if (tick_timer_) main_cancel_timer(tick_timer_);
}

// The pan is made here because its callback needs a weak pointer to the finished view. The view
// holds the recognizer, so a strong pointer in the callback or in the scroll field would form a
// cycle and neither would be freed.
void ScrollView::objectDidMake() {
  View::objectDidMake();
  std::weak_ptr<ScrollView> weak = weakSelf<ScrollView>();
  auto pan = make<ScrollPan>([weak](GestureRecognizer& r) {
    if (auto s = weak.lock()) s->onPan(static_cast<PanGestureRecognizer&>(r));
  });
  pan->scroll = weak;
  pan_ = pan;
  addGestureRecognizer(pan_);
}

// The offset at rest at the top left. Insets push it below zero: a top inset of 20 lets the offset
// go to -20.
Point ScrollView::minOffset() const { return {-inset_.left, -inset_.top}; }

// Content 1000 high in a view 600 high with no insets gives 400. Content shorter than the view
// would give less than minOffset, so the result is raised to it; clampOffset relies on this,
// because std::clamp needs its low bound not above its high one.
Point ScrollView::maxOffset() const {
  const Rect b = bounds();
  return {std::max(-inset_.left, content_size_.width + inset_.right - b.width()),
          std::max(-inset_.top, content_size_.height + inset_.bottom - b.height())};
}

bool ScrollView::canScrollVertically() const {
  return always_v_ || content_size_.height + inset_.top + inset_.bottom > bounds().height();
}
bool ScrollView::canScrollHorizontally() const {
  return always_h_ || content_size_.width + inset_.left + inset_.right > bounds().width();
}

Point ScrollView::clampOffset(Point p) const {
  const Point lo = minOffset(), hi = maxOffset();
  return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

// Lets a drag past an edge follow the finger at a fraction of its travel. With a factor of 0.5, a
// raw offset of -80 against a minimum of 0 becomes -40; inside the range the raw value comes back
// unchanged.
Point ScrollView::rubberBand(Point raw) const {
  const Point c = clampOffset(raw);
  if (!bounces_) return c;
  return {c.x + (raw.x - c.x) * ScrollConstants::kRubberBand, c.y + (raw.y - c.y) * ScrollConstants::kRubberBand};
}

// Changes the range but leaves the offset where it is, even if that now lies outside. Negative
// sizes become 0.
void ScrollView::setContentSize(Size s) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!std::isfinite(s.width) || !std::isfinite(s.height)) {
    log_error("ui: %s content size is not finite; kept", kindName());
    return;
  }
  content_size_ = {std::max(0.0, s.width), std::max(0.0, s.height)};
}

// Does not move the content; a caller that narrows the range has to bring the offset back itself,
// as endRefreshing does.
void ScrollView::setContentInset(EdgeInsets e) {
  PLATFORM_UI_ASSERT_MAIN();
  inset_ = e;
}

void ScrollView::setScrollEnabled(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  scroll_enabled_ = v;
  // pan_ exists once objectDidMake has run, so this must not be called before then.
  pan_->setEnabled(v);
}

// Ends a running motion first, or its next tick would overwrite the new offset. The offset is not
// clamped, so a caller can place the content past an edge.
void ScrollView::setContentOffset(Point p) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!p.finite()) {
    log_error("ui: %s content offset is not finite; kept", kindName());
    return;
  }
  stopScrolling();
  moveTo(p);
}

void ScrollView::setContentOffset(Point p, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!animated) return setContentOffset(p);
  // The direct setter logs and rejects the value, so both paths handle it in one place.
  if (!p.finite()) return setContentOffset(p);
  stopScrolling();
  // Set after stopScrolling, which clears this flag; endMotion reads it to decide whether to
  // report the end of an animation.
  animating_ = true;
  startMotion(p, false, false);
}

// The single step through which drags, motions and direct calls change the offset. An unchanged
// offset returns early, so the delegate hears nothing about it.
void ScrollView::moveTo(Point p) {
  Rect b = bounds();
  if (b.origin == p) return;
  b.origin = p;
  setBounds(b);
  // The callbacks below may drop the last outside reference to this view; this one keeps it alive
  // until they return.
  auto keep = self<ScrollView>();
  offsetDidChange();
  if (header_) header_->scrollViewDidMove();
  if (footer_) footer_->scrollViewDidMove();
  if (auto d = delegate_.lock()) d->scrollViewDidScroll(*this);
}

void ScrollView::onPan(PanGestureRecognizer& pan) {
  auto keep = self<ScrollView>();
  const Point t = pan.translationInView(nullptr);
  const bool v = canScrollVertically(), h = canScrollHorizontally();
  switch (pan.state()) {
    case GestureState::Began: {
      dragging_ = true;
      // Later translations are measured from this offset. Adding them to the current offset would
      // count earlier movement twice and mix in the rubber-band reduction.
      drag_start_offset_ = contentOffset();
      if (auto d = delegate_.lock()) d->scrollViewWillBeginDragging(*this);
      // Falls through so that the distance travelled before the pan began is applied at once.
      [[fallthrough]];
    }
    case GestureState::Changed: {
      const Point raw{h ? drag_start_offset_.x - t.x : drag_start_offset_.x,
                      v ? drag_start_offset_.y - t.y : drag_start_offset_.y};
      moveTo(rubberBand(raw));
      break;
    }
    case GestureState::Ended:
    case GestureState::Cancelled: {
      // Cleared before the refresh views are asked, because beginRefreshing looks at the drag
      // state.
      dragging_ = false;
      // A cancelled pan carries no momentum, so its velocity counts as zero.
      const Point pv = pan.state() == GestureState::Ended ? pan.velocityInView(nullptr) : Point{};
      // Content moves against the finger; points per millisecond.
      const Point vel{h ? -pv.x / 1000 : 0, v ? -pv.y / 1000 : 0};
      const Point off = contentOffset();
      bool refreshing = false;
      if (header_) refreshing = header_->scrollViewDidRelease() || refreshing;
      // The footer is asked only if the header did not start refreshing, so one release starts at
      // most one of them.
      if (footer_ && !refreshing) refreshing = footer_->scrollViewDidRelease();
      Point target;
      bool exponential = true;
      // Must come after the refresh views, which may have widened the inset. If kHeight were 60
      // and the header was pulled to -80, the minimum is now -60 and the list settles there with
      // the header in view, not at 0.
      const Point clamped = clampOffset(off);
      if (paging_) {
        exponential = false;
        // A slow release goes to the nearest page, a fast one to the next page in its direction.
        // With pages of 320 and an offset of 400, slow gives round(1.25) = 1, so 320; fast forward
        // gives 2, so 640; fast backward gives ceil(1.25) - 1 = 1, so 320.
        auto pick = [](double o, double vel1, double page, double lo, double hi) {
          if (!(page > 0)) return o;
          double n = std::fabs(vel1) >= ScrollConstants::kPagingSpeed ? (vel1 > 0 ? std::floor(o / page) + 1
                                                                                    : std::ceil(o / page) - 1)
                                                                      : std::round(o / page);
          return std::clamp(n * page, lo, hi);
        };
        const Rect b = bounds();
        target = {pick(off.x, vel.x, b.width(), minOffset().x, maxOffset().x),
                  pick(off.y, vel.y, b.height(), minOffset().y, maxOffset().y)};
      } else if (!(clamped == off)) {
        exponential = false;  // past an edge: back to it
        target = clamped;
      } else {
        target = clampOffset({off.x + ScrollConstants::kTargetFactor * vel.x, off.y + ScrollConstants::kTargetFactor * vel.y});
      }
      // The delegate may rewrite the target. One past an edge is accepted, and endMotion then
      // brings the content back; one that is not finite is replaced by the clamped offset.
      if (auto d = delegate_.lock()) d->scrollViewWillEndDragging(*this, vel, &target);
      if (!target.finite()) target = clamped;
      // A target equal to the present offset needs no motion, so the delegate gets no deceleration
      // calls.
      const bool decelerate = !(target == off);
      if (auto d = delegate_.lock()) d->scrollViewDidEndDragging(*this, decelerate);
      if (decelerate) {
        decelerating_ = true;
        if (auto d = delegate_.lock()) d->scrollViewWillBeginDecelerating(*this);
        startMotion(target, exponential, true);
      }
      break;
    }
    default:
      break;
  }
}

// Replaces any running motion with one from the present offset to the target. It leaves the
// decelerating and animating flags alone, so endMotion can chain a second leg without losing what
// it still has to report.
void ScrollView::startMotion(Point target, bool exponential, bool) {
  motion_from_ = contentOffset();
  motion_to_ = target;
  motion_start_ = main_now();
  motion_exponential_ = exponential;
  motion_duration_ = ScrollConstants::kSettleDuration;
  if (exponential) {
    // Time until the decaying speed falls below the stop speed.
    const double dist = std::hypot(target.x - motion_from_.x, target.y - motion_from_.y);
    // Speed over the first millisecond in points. If the decay were 0.998 per millisecond and the
    // distance 500, v0 is 1; with a stop speed of 0.01 the time is ln(0.01) / ln(0.998), about
    // 2300 ms or 2.3 s. A v0 at or below the stop speed would make the logarithm give zero or
    // less, so such a motion lasts one tick.
    const double v0 = dist * (1 - ScrollConstants::kDecelerationPerMs);
    motion_duration_ = v0 > ScrollConstants::kStopSpeed
                           ? std::log(ScrollConstants::kStopSpeed / v0) / std::log(ScrollConstants::kDecelerationPerMs) / 1000
                           : ScrollConstants::kTick;
  }
  if (tick_timer_) main_cancel_timer(tick_timer_);
  std::weak_ptr<ScrollView> weak = weakSelf<ScrollView>();
  TimerOptions o;
  o.interval = ScrollConstants::kTick;
  o.settles = true;
  o.label = "scroll view display tick";
  tick_timer_ = main_post_after(
      ScrollConstants::kTick,
      [weak] {
        if (auto s = weak.lock()) s->tick();
      },
      o);
}

// Works out the position from the time elapsed, not from a count of ticks, so a late tick jumps
// ahead and the motion still ends on time.
void ScrollView::tick() {
  const double t = main_now() - motion_start_;
  // The small tolerance keeps a rounding error in the clock from costing an extra tick. The last
  // step lands on the exact target, which the exponential curve alone only approaches.
  if (t >= motion_duration_ - 1e-9) {
    moveTo(motion_to_);
    endMotion();
    return;
  }
  double f;
  if (motion_exponential_) {
    f = 1 - std::pow(ScrollConstants::kDecelerationPerMs, t * 1000);
  } else {
    const double u = t / motion_duration_;
    // Half the time covers 1 - 0.125 = 0.875 of the way.
    f = 1 - (1 - u) * (1 - u) * (1 - u);  // ease out
  }
  moveTo({motion_from_.x + (motion_to_.x - motion_from_.x) * f, motion_from_.y + (motion_to_.y - motion_from_.y) * f});
}

void ScrollView::endMotion() {
  if (tick_timer_) main_cancel_timer(std::exchange(tick_timer_, 0));
  auto keep = self<ScrollView>();
  // Nothing comes to rest outside the content range: a motion that ended past an edge (an animated
  // offset aimed there, or a range that shrank on the way, as when a refresh view gives its room
  // back) goes on to the edge; the delegate hears the end once, when it is there.
  const Point off = contentOffset(), inside = clampOffset(off);
  // While a finger is dragging, the content may stay past the edge, since the release will settle
  // it.
  if (!dragging_ && !(inside == off)) {
    startMotion(inside, false, false);
    return;
  }
  // Both flags are read and cleared before either callback, so a delegate that starts a new
  // animation in the first call keeps its own flag and gets no early end call for it.
  const bool was_decelerating = std::exchange(decelerating_, false);
  const bool was_animating = std::exchange(animating_, false);
  auto d = delegate_.lock();
  if (was_decelerating && d) d->scrollViewDidEndDecelerating(*this);
  if (was_animating && d) d->scrollViewDidEndScrollingAnimation(*this);
}

// Ends a motion where it stands without telling the delegate. With no timer running there is
// nothing to stop.
void ScrollView::stopScrolling() {
  if (!tick_timer_) return;
  main_cancel_timer(std::exchange(tick_timer_, 0));
  decelerating_ = false;
  animating_ = false;
}

void ScrollView::setRefreshHeader(std::shared_ptr<RefreshControl> header) {
  PLATFORM_UI_ASSERT_MAIN();
  if (header_) header_->removeFromSuperview();
  header_ = std::move(header);
  if (header_) header_->attach(self<ScrollView>());
}

void ScrollView::setRefreshFooter(std::shared_ptr<RefreshControl> footer) {
  PLATFORM_UI_ASSERT_MAIN();
  if (footer_) footer_->removeFromSuperview();
  footer_ = std::move(footer);
  if (footer_) footer_->attach(self<ScrollView>());
}

// --- the status-bar tap --------------------------------------------------------------------------

void Application::tapStatusBar() {
  PLATFORM_UI_ASSERT_MAIN();
  auto key = keyWindow();
  if (!key) return;
  std::vector<std::shared_ptr<ScrollView>> candidates;
  std::function<void(const std::shared_ptr<View>&)> walk = [&](const std::shared_ptr<View>& v) {
    // Skips the whole subtree, so a list inside a hidden parent is not a candidate.
    if (v->hidden() || v->alpha() < kMinVisibleAlpha) return;
    if (auto s = std::dynamic_pointer_cast<ScrollView>(v)) {
      // A view moved outside the window does not count, even if it is not hidden.
      if (s->scrollsToTop() && s->convertRect(s->bounds(), nullptr).intersects(key->bounds())) candidates.push_back(s);
    }
    for (const auto& sub : v->subviews()) walk(sub);
  };
  walk(key);
  if (candidates.size() != 1) {
    log_plain("status bar tap: %zu scroll views would scroll to the top; none does", candidates.size());
    return;
  }
  auto s = candidates.front();
  auto d = s->delegate();
  if (d && !d->scrollViewShouldScrollToTop(*s)) return;
  s->setContentOffset({s->contentOffset().x, s->minOffset().y}, true);
  if (d) d->scrollViewDidScrollToTop(*s);
}

// --- refresh views -------------------------------------------------------------------------------

RefreshControl::RefreshControl(Kind kind, std::function<void()> action) : kind_(kind), action_(std::move(action)) {
  if (kind_ == Kind::Header) setAlpha(0);
}

void RefreshControl::objectDidMake() {
  View::objectDidMake();
  indicator_ = make<ActivityIndicator>(Rect(0, 0, ActivityIndicator::kSide, ActivityIndicator::kSide));
  indicator_->setUserInteractionEnabled(false);
  addSubview(indicator_);
}

void RefreshControl::layoutSubviews() {
  if (!indicator_) return;
  const Rect b = bounds();
  indicator_->setFrame({b.center().x - ActivityIndicator::kSide / 2, b.center().y - ActivityIndicator::kSide / 2,
                        ActivityIndicator::kSide, ActivityIndicator::kSide});
}

// scroll_ has to be set first, because place() reads it.
void RefreshControl::attach(const std::shared_ptr<ScrollView>& scroll) {
  scroll_ = scroll;
  scroll->insertSubview(self<RefreshControl>(), 0);
  place();
}

// Sets the frame in content coordinates, so the view scrolls with the list: the header sits just
// above the content, the footer just below it.
void RefreshControl::place() {
  auto s = scroll_.lock();
  if (!s) return;
  const double w = s->bounds().width();
  if (kind_ == Kind::Header) {
    setFrame({0, -kHeight, w, kHeight});
  } else {
    // Short content would leave the footer in plain sight. With content 300 high, a view of 600
    // and a top inset of 20, y is 580, which is the bottom of the visible area at the resting
    // offset of -20.
    const double y = std::max(s->contentSize().height, s->bounds().height() - s->contentInset().top);
    setFrame({0, y, w, kHeight});
  }
  layoutSubviews();
  // The wheel turns as the list moves under the finger or on its own.
  if (indicator_) indicator_->advance();
}

// How far the content is past this view's edge; negative while the edge has not been reached. With
// a header minimum of 0, an offset of -30 is a pull of 30.
double RefreshControl::pull() const {
  auto s = scroll_.lock();
  if (!s) return 0;
  const double y = s->contentOffset().y;
  if (kind_ == Kind::Header) return s->minOffset().y - y;
  return y - s->maxOffset().y;
}

void RefreshControl::scrollViewDidMove() {
  place();
  // The header fades in with the pull and is opaque at a full kHeight; while refreshing it keeps
  // the alpha of 1 that beginRefreshing set.
  if (kind_ == Kind::Header && !refreshing_) setAlpha(std::clamp(pull() / kHeight, 0.0, 1.0));
}

bool RefreshControl::scrollViewDidRelease() {
  // The pull is measured on the offset after rubber-banding, so the finger has to travel farther
  // than kHeight.
  if (refreshing_ || pull() < kHeight) return false;
  beginRefreshing();
  return true;
}

// Makes room of kHeight in the inset and then runs the action. The refreshing_ guard pairs each
// addition with one subtraction in endRefreshing; without it, repeated calls would let the inset
// grow.
void RefreshControl::beginRefreshing() {
  PLATFORM_UI_ASSERT_MAIN();
  if (refreshing_) return;
  refreshing_ = true;
  setAlpha(1);
  if (auto s = scroll_.lock()) {
    // Starts from the current inset, so room set aside by others, such as the opposite refresh
    // view, is kept.
    EdgeInsets e = s->contentInset();
    (kind_ == Kind::Header ? e.top : e.bottom) += kHeight;
    s->setContentInset(e);
    place();
    if (kind_ == Kind::Header && !s->isDragging() && !s->isDecelerating()) {
      // Programmatic: show the header at once.
      s->setContentOffset({s->contentOffset().x, s->minOffset().y}, true);
    }
  }
  // The action runs last, with the state complete, so it may call endRefreshing directly; the
  // reference covers an action that releases this control.
  auto keep = self<RefreshControl>();
  if (action_) action_();
}

void RefreshControl::endRefreshing() {
  PLATFORM_UI_ASSERT_MAIN();
  if (!refreshing_) return;
  refreshing_ = false;
  if (auto s = scroll_.lock()) {
    EdgeInsets e = s->contentInset();
    (kind_ == Kind::Header ? e.top : e.bottom) -= kHeight;
    s->setContentInset(e);
    // Giving the room back can leave the offset outside the range. It is animated to the edge in
    // that case, and a list scrolled elsewhere stays put.
    const Point c = s->contentOffset();
    const Point lo = s->minOffset(), hi = s->maxOffset();
    const Point want{std::clamp(c.x, lo.x, hi.x), std::clamp(c.y, lo.y, hi.y)};
    if (!(want == c)) s->setContentOffset(want, true);
  }
  if (kind_ == Kind::Header) setAlpha(0);
}

}  // namespace platform::ui
