// A rectangle on screen that draws, lays out its subviews and receives touches. The view's geometry
// is stored in its layer, so the render thread reads one source of truth. Main thread only, except
// `inWindow()`, which any thread may read.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/layer.h"
#include "platform/ui/responder.h"

namespace platform::ui {

class Window;
class GestureRecognizer;

enum Autoresizing : unsigned {
  kAutoresizeNone = 0,
  kFlexibleWidth = 1u << 1,
  kFlexibleHeight = 1u << 4,
};

namespace detail {
// Set by the constraint solver: runs at the start of a view's layout pass (before layoutSubviews).
extern void (*g_constraint_pass)(View& superview);
}  // namespace detail

class View : public Responder {
 public:
  View();
  explicit View(Rect frame);
  ~View() override;

  // Geometry (in the superview's coordinates for frame and centre).
  Rect frame() const { return layer_->frame(); }
  virtual void setFrame(Rect frame);
  Rect bounds() const { return layer_->bounds(); }
  void setBounds(Rect bounds);
  Point center() const { return frame().center(); }
  void setCenter(Point c);

  // Tree.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);
  void insertSubview(std::shared_ptr<View> view, size_t index);
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void sendSubviewToBack(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  bool isDescendantOf(const View* ancestor) const;
  std::shared_ptr<View> viewWithTag(long tag);

  // Appearance.
  bool hidden() const { return layer_->hidden(); }
  void setHidden(bool hidden);
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha);
  Color backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(Color c);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool v);
  long tag() const { return tag_; }
  void setTag(long tag);
  bool userInteractionEnabled() const { return interaction_; }
  void setUserInteractionEnabled(bool v);
  unsigned autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(unsigned mask);
  const std::shared_ptr<Layer>& layer() const { return layer_; }

  // Layout: `setNeedsLayout` marks the view; the pass runs at the next turn of the main queue, or
  // at once through `layoutIfNeeded`.
  virtual void layoutSubviews() {}
  void setNeedsLayout();
  void layoutIfNeeded();
  bool needsLayout() const { return needs_layout_; }

  // Window membership, set on main for the whole subtree; readable from any thread.
  bool inWindow() const { return in_window_.load(std::memory_order_acquire); }
  std::shared_ptr<Window> window() const { return window_.lock(); }
  virtual void didMoveToWindow() {}
  virtual void didMoveToSuperview() {}

  // Hit-testing, in this view's coordinates.
  virtual bool pointInside(Point p) const;
  virtual std::shared_ptr<View> hitTest(Point p);
  Point convertPoint(Point p, const View* to) const;    // to == nullptr: window coordinates
  Point convertPointFrom(Point p, const View* from) const;
  Rect convertRect(Rect r, const View* to) const;

  // Gesture recognizers, owned by the view.
  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> r);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& r);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

  // The controller whose root view this is (the responder after the view in the chain).
  void setViewController(std::weak_ptr<Responder> controller) { controller_ = std::move(controller); }
  std::shared_ptr<Responder> viewController() const { return controller_.lock(); }
  std::shared_ptr<Responder> nextResponder() const override;

  // Text that the driver reads off the screen (labels, buttons); empty for plain views.
  virtual std::string visibleText() const { return {}; }
  // A short name of the kind, for messages ("View", "Label").
  virtual const char* kindName() const { return "View"; }

 protected:
  explicit View(std::shared_ptr<Layer> layer);

 private:
  friend class Window;
  void setWindowRecursive(const std::shared_ptr<Window>& w);
  void resizeSubviews(Size old_size);

  std::shared_ptr<Layer> layer_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::weak_ptr<Window> window_;
  std::weak_ptr<Responder> controller_;
  std::atomic<bool> in_window_{false};
  long tag_ = 0;
  bool interaction_ = true;
  unsigned autoresizing_ = kAutoresizeNone;
  bool needs_layout_ = false;
  bool layout_posted_ = false;
};

}  // namespace platform::ui
