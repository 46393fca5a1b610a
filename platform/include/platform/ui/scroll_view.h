// A view whose bounds origin (the content offset) moves under a finger: drag, release with
// deceleration on display ticks (a 1/60 s timer that exists only while something moves), rubber
// band past the edges, paging, animated offsets. The delegate hears, on release,
// willEndDragging(v, &target) -> didEndDragging(decelerate) -> didScroll per tick ->
// didEndDecelerating; an animated offset gives ticks then didEndScrollingAnimation. On every offset
// change the subclass lays out first (`offsetDidChange`), then didScroll runs.
#pragma once

#include <memory>

#include "platform/run_loop.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace platform::ui {

class ScrollView;
class RefreshControl;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView&) {}
  virtual void scrollViewWillBeginDragging(ScrollView&) {}
  // `velocity` in points per millisecond (content direction); `target` may be changed.
  virtual void scrollViewWillEndDragging(ScrollView&, Point /*velocity*/, Point* /*target*/) {}
  virtual void scrollViewDidEndDragging(ScrollView&, bool /*decelerate*/) {}
  virtual void scrollViewWillBeginDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndDecelerating(ScrollView&) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
  virtual bool scrollViewShouldScrollToTop(ScrollView&) { return true; }
  virtual void scrollViewDidScrollToTop(ScrollView&) {}
};

struct ScrollConstants {
  static constexpr double kDecelerationPerMs = 0.998;  // velocity kept per millisecond
  static constexpr double kStopSpeed = 0.02;           // points per millisecond
  static constexpr double kTargetFactor = 499;         // target = offset + 499 * v (v in points per ms)
  static constexpr double kSettleDuration = 0.3;       // seconds for bounce-back and page settling
  static constexpr double kPagingSpeed = 0.3;          // points per millisecond
  static constexpr double kRubberBand = 0.5;           // content moves this much per finger point past an edge
  static constexpr double kTick = 1.0 / 60;            // seconds per display tick
};

class ScrollView : public View {
 public:
  ScrollView();
  explicit ScrollView(Rect frame);
  ~ScrollView() override;

  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point p);
  void setContentOffset(Point p, bool animated);
  Size contentSize() const { return content_size_; }
  void setContentSize(Size s);
  EdgeInsets contentInset() const { return inset_; }
  void setContentInset(EdgeInsets e);
  bool pagingEnabled() const { return paging_; }
  void setPagingEnabled(bool v) { paging_ = v; }
  bool bounces() const { return bounces_; }
  void setBounces(bool v) { bounces_ = v; }
  bool alwaysBounceVertical() const { return always_v_; }
  void setAlwaysBounceVertical(bool v) { always_v_ = v; }
  bool alwaysBounceHorizontal() const { return always_h_; }
  void setAlwaysBounceHorizontal(bool v) { always_h_ = v; }
  bool scrollsToTop() const { return scrolls_to_top_; }
  void setScrollsToTop(bool v) { scrolls_to_top_ = v; }
  bool scrollEnabled() const { return scroll_enabled_; }
  void setScrollEnabled(bool v);
  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  void setDelegate(std::weak_ptr<ScrollViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer() const { return pan_; }

  // The offsets that keep the content (with its insets) in view.
  Point minOffset() const;
  Point maxOffset() const;
  bool canScrollVertically() const;
  bool canScrollHorizontally() const;
  // Stops a deceleration or animated scroll where it is.
  void stopScrolling();

  // Pull-to-refresh views that follow this scroll view (see `RefreshControl`).
  void setRefreshHeader(std::shared_ptr<RefreshControl> header);
  void setRefreshFooter(std::shared_ptr<RefreshControl> footer);
  const std::shared_ptr<RefreshControl>& refreshHeader() const { return header_; }
  const std::shared_ptr<RefreshControl>& refreshFooter() const { return footer_; }

  const char* kindName() const override { return "ScrollView"; }

 protected:
  void objectDidMake() override;
  // Runs on every offset change before the delegate's didScroll (tables place their cells here).
  virtual void offsetDidChange() {}

 private:
  friend class ScrollPan;
  void onPan(PanGestureRecognizer& pan);
  void moveTo(Point p);  // sets the offset, lays out, tells the delegate
  void startMotion(Point target, bool exponential, bool fromDrag);
  void tick();
  void endMotion();
  Point clampOffset(Point p) const;
  Point rubberBand(Point raw) const;

  std::shared_ptr<PanGestureRecognizer> pan_;
  std::weak_ptr<ScrollViewDelegate> delegate_;
  Size content_size_;
  EdgeInsets inset_;
  bool paging_ = false, bounces_ = true, always_v_ = false, always_h_ = false;
  bool scrolls_to_top_ = true, scroll_enabled_ = true;
  bool dragging_ = false, decelerating_ = false, animating_ = false;
  Point drag_start_offset_;
  // The running motion: from, to, start time, and whether it decays (a fling) or eases (0.3 s).
  Point motion_from_, motion_to_;
  double motion_start_ = 0;
  bool motion_exponential_ = false;
  double motion_duration_ = 0;
  TimerId tick_timer_ = 0;
  std::shared_ptr<RefreshControl> header_, footer_;
};

}  // namespace platform::ui
