/*
 * Keeps a tree of views, each with a layer that stores its geometry and look. A parent owns its
 * subviews, and they point back weakly. A change of size stretches the flexible subviews and posts
 * a layout pass, while a change in the tree passes the window down the subtree and then tells the
 * views. Hit-testing and point conversion use the same shift between a view's frame and its
 * bounds. Most changes must be made on the main thread.
 */
#include "platform/ui/view.h"

#include <algorithm>

#include "platform/ui/animator.h"
#include "platform/ui/constants.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/window.h"

namespace platform::ui {

View::View() : View(std::make_shared<Layer>()) {}

// The layer is set directly. View::setFrame() could call setNeedsLayout(), whose weak pointer is
// still empty in a constructor: the posted pass would find no view and layout_posted_ would stay
// set, blocking later passes.
View::View(Rect frame) : View(std::make_shared<Layer>()) { layer_->setFrame(frame); }

View::View(std::shared_ptr<Layer> layer) : layer_(layer ? std::move(layer) : std::make_shared<Layer>()) {}

View::~View() {
  for (auto& r : recognizers_) r->view_.reset();
}

void View::setFrame(Rect frame) {
  PLATFORM_UI_ASSERT_MAIN();
  // The old size has to be read before the layer changes, since subviews are resized by the
  // difference. A pure move skips both the resizing and the layout.
  const Size old = layer_->bounds().size;
  layer_->setFrame(frame);
  Animator::noteChange("frame");
  if (!(old == frame.size)) {
    resizeSubviews(old);
    setNeedsLayout();
  }
}

void View::setBounds(Rect bounds) {
  PLATFORM_UI_ASSERT_MAIN();
  const Size old = layer_->bounds().size;
  layer_->setBounds(bounds);
  Animator::noteChange("bounds");
  if (!(old == bounds.size)) {
    resizeSubviews(old);
    setNeedsLayout();
  }
}

void View::setCenter(Point c) {
  const Rect f = frame();
  // The size is kept: a 40 by 20 view centred on (100, 50) gets its origin at (80, 40).
  setFrame(Rect(c.x - f.size.width / 2, c.y - f.size.height / 2, f.size.width, f.size.height));
}

// A flexible subview takes the whole change in size and keeps its origin, so its margins stay
// fixed. When the parent grows from 320 to 480, a 300-wide child becomes 460. Sizes stop at 0, and
// setFrame() carries the change on to deeper views.
void View::resizeSubviews(Size old) {
  const Size now = layer_->bounds().size;
  const double dw = now.width - old.width, dh = now.height - old.height;
  for (auto& v : subviews_) {
    if (!(v->autoresizing_ & (kFlexibleWidth | kFlexibleHeight))) continue;
    Rect f = v->frame();
    if (v->autoresizing_ & kFlexibleWidth) f.size.width = std::max(0.0, f.size.width + dw);
    if (v->autoresizing_ & kFlexibleHeight) f.size.height = std::max(0.0, f.size.height + dh);
    v->setFrame(f);
  }
}

void View::addSubview(std::shared_ptr<View> view) { insertSubview(std::move(view), subviews_.size()); }

void View::insertSubview(std::shared_ptr<View> view, size_t index) {
  PLATFORM_UI_ASSERT_MAIN();
  // Refuses a view that is this one or one of its ancestors, which would make the tree a loop.
  if (!view || view.get() == this || isDescendantOf(view.get())) return;
  auto self_view = self<View>();
  // Reordering within the same parent skips removeFromSuperview(), so the view does not leave its
  // window and return.
  if (view->superview().get() == this) {
    subviews_.erase(std::find(subviews_.begin(), subviews_.end(), view));
  } else {
    view->removeFromSuperview();
  }
  // Taking out an existing child shortens the list: re-adding one of three asks for index 3, but 2
  // is now the end.
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<long>(index), view);
  // Superview and window are set before didMoveToSuperview(), so an override sees the finished
  // position in the tree.
  view->superview_ = self_view;
  view->setWindowRecursive(window());
  view->didMoveToSuperview();
  view->setNeedsLayout();
  noteDisplayChange();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  PLATFORM_UI_ASSERT_MAIN();
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // Moves one view and keeps the order of the others: A, B, C with A brought forward becomes B, C,
  // A.
  std::rotate(it, it + 1, subviews_.end());
  noteDisplayChange();
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  PLATFORM_UI_ASSERT_MAIN();
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  std::rotate(subviews_.begin(), it, it + 1);
  noteDisplayChange();
}

void View::removeFromSuperview() {
  PLATFORM_UI_ASSERT_MAIN();
  auto parent = superview_.lock();
  if (!parent) return;
  auto keep = self<View>();  // the parent's reference may be the last one
  auto& v = parent->subviews_;
  v.erase(std::remove(v.begin(), v.end(), keep), v.end());
  superview_.reset();
  setWindowRecursive(nullptr);
  didMoveToSuperview();
  noteDisplayChange();
}

// A view counts as a descendant of itself.
bool View::isDescendantOf(const View* ancestor) const {
  if (!ancestor) return false;
  for (const View* v = this; v; v = v->superview_.lock().get()) {
    if (v == ancestor) return true;
  }
  return false;
}

// Depth first, starting with this view; the first match wins where tags repeat.
std::shared_ptr<View> View::viewWithTag(long tag) {
  if (tag_ == tag) return self<View>();
  for (auto& v : subviews_) {
    if (auto hit = v->viewWithTag(tag)) return hit;
  }
  return nullptr;
}

void View::setHidden(bool hidden) {
  PLATFORM_UI_ASSERT_MAIN();
  layer_->setHidden(hidden);
  Animator::noteChange("hidden");
}

void View::setAlpha(double alpha) {
  PLATFORM_UI_ASSERT_MAIN();
  layer_->setOpacity(alpha);
  Animator::noteChange("alpha");
}

void View::setBackgroundColor(Color c) {
  PLATFORM_UI_ASSERT_MAIN();
  layer_->setBackgroundColor(c);
  Animator::noteChange("backgroundColor");
}

void View::setClipsToBounds(bool v) { layer_->setMasksToBounds(v); }

void View::setTag(long tag) {
  PLATFORM_UI_ASSERT_MAIN();
  tag_ = tag;
}

void View::setUserInteractionEnabled(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  interaction_ = v;
}

void View::setAutoresizingMask(unsigned mask) {
  PLATFORM_UI_ASSERT_MAIN();
  autoresizing_ = mask;
}

void View::setNeedsLayout() {
  PLATFORM_UI_ASSERT_MAIN();
  needs_layout_ = true;
  // Many requests before the next pass share one posted call. The weak pointer lets the view go
  // away in the meantime.
  if (layout_posted_) return;
  layout_posted_ = true;
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(weak_from_this().lock());
  main_post(
      [weak] {
        if (auto v = weak.lock()) {
          // Cleared before the layout, so a request made during it can post another pass.
          v->layout_posted_ = false;
          v->layoutIfNeeded();
        }
      },
      "layout pass");
}

namespace detail {
// Optional step run before a view's layoutSubviews(), which can then start from the frames it set;
// null skips it.
void (*g_constraint_pass)(View& superview) = nullptr;
}

void View::layoutIfNeeded() {
  PLATFORM_UI_ASSERT_MAIN();
  if (needs_layout_) {
    // Cleared first, so a setNeedsLayout() from inside the layout is kept for the next pass.
    // Subviews are visited even when this view needs no layout itself.
    needs_layout_ = false;
    if (detail::g_constraint_pass) detail::g_constraint_pass(*this);
    layoutSubviews();
  }
  const auto children = subviews_;  // layout may change the tree
  for (auto& v : children) v->layoutIfNeeded();
}

void View::setWindowRecursive(const std::shared_ptr<Window>& w) {
  const bool on = w && w->in_window_.load(std::memory_order_acquire);
  // Compared before the new values are stored, so didMoveToWindow() is called just for views whose
  // window or on-window state differs. Subviews are updated and told before their parent.
  const bool changed = window_.lock() != w || in_window_.load() != on;
  window_ = w;
  // A window's own flag is the source that the others copy, so it is not overwritten here.
  if (w.get() != this) in_window_.store(on, std::memory_order_release);
  for (auto& v : subviews_) v->setWindowRecursive(w);
  if (changed) didMoveToWindow();
}

bool View::pointInside(Point p) const { return bounds().contains(p); }

std::shared_ptr<View> View::hitTest(Point p) {
  // These tests rule out the whole subtree, as does a point outside the bounds: a subview reaching
  // past its parent cannot be hit there.
  if (hidden() || alpha() < kMinVisibleAlpha || !interaction_ || !p.finite()) return nullptr;
  if (!pointInside(p)) return nullptr;
  // The last subview is in front, so the search runs backwards and the frontmost hit wins.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    const Rect f = sub->frame(), b = sub->bounds();
    // Into the subview's own space: with frame origin (20, 100) and bounds origin (0, 50), the
    // point (30, 120) becomes (10, 70).
    const Point local{p.x - f.origin.x + b.origin.x, p.y - f.origin.y + b.origin.y};
    if (auto hit = sub->hitTest(local)) return hit;
  }
  return self<View>();
}

namespace {

// Undoes the shift made in hitTest(), one level at a time. The topmost view's frame is not
// applied, so the result is in that view's own coordinates.
Point toRoot(const View* v, Point p) {
  while (v && v->superview()) {
    const Rect f = v->frame(), b = v->bounds();
    p = {p.x - b.origin.x + f.origin.x, p.y - b.origin.y + f.origin.y};
    v = v->superview().get();
  }
  return p;
}

// Recurses to the top first, because the shifts must be applied from the root downwards. A null
// view means root coordinates.
Point fromRoot(const View* v, Point p) {
  if (!v || !v->superview()) return p;
  p = fromRoot(v->superview().get(), p);
  const Rect f = v->frame(), b = v->bounds();
  return {p.x - f.origin.x + b.origin.x, p.y - f.origin.y + b.origin.y};
}

}  // namespace

Point View::convertPoint(Point p, const View* to) const { return fromRoot(to, toRoot(this, p)); }

Point View::convertPointFrom(Point p, const View* from) const { return fromRoot(this, toRoot(from, p)); }

Rect View::convertRect(Rect r, const View* to) const {
  // Conversion only shifts, so the size carries over unchanged.
  const Point o = convertPoint(r.origin, to);
  return {o.x, o.y, r.size.width, r.size.height};
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> r) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!r) return;
  // A recognizer belongs to one view at a time; adding it elsewhere takes it from its old view.
  if (auto old = r->view()) old->removeGestureRecognizer(r);
  r->view_ = self<View>();
  recognizers_.push_back(std::move(r));
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& r) {
  PLATFORM_UI_ASSERT_MAIN();
  auto it = std::find(recognizers_.begin(), recognizers_.end(), r);
  if (it == recognizers_.end()) return;
  (*it)->view_.reset();
  recognizers_.erase(it);
}

std::shared_ptr<Responder> View::nextResponder() const {
  // The controller comes first and then passes events on to this view's superview, so it sits
  // between the two in the chain.
  if (auto c = controller_.lock()) return c;
  return superview_.lock();
}

}  // namespace platform::ui
