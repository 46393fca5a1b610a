/*
 * Keeps a layer's geometry, appearance and place in the layer tree, and counts changes so that a
 * reader can compare two counts to see whether something was altered in between. Geometry is read
 * and written under geometry_mutex_ with no main-thread assertion, while the tree and the other
 * appearance setters assert the main thread. A setter stores its value first and bumps the
 * process-wide counter afterwards, so whoever sees the new count can also find the new value.
 */
#include "platform/ui/layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/ui/image.h"
#include "platform/ui/object.h"

namespace platform::ui {

namespace {
std::atomic<uint64_t> g_display_changes{0};
}

uint64_t displayChangeCount() { return g_display_changes.load(std::memory_order_acquire); }
void noteDisplayChange() { g_display_changes.fetch_add(1, std::memory_order_acq_rel); }

// Returns a copy taken under the lock. A caller that needs several fields to agree should call
// this once, since separate frame() and bounds() calls can straddle a change.
LayerGeometry Layer::geometry() const {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return geometry_;
}
Rect Layer::frame() const { return geometry().frame; }
Rect Layer::bounds() const { return geometry().bounds; }
bool Layer::hidden() const { return geometry().hidden; }
double Layer::contentsScale() const { return geometry().contentsScale; }

void Layer::setFrame(Rect frame) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    // Both are compared because bounds.size must follow frame.size; the bounds origin is left as
    // it was.
    if (geometry_.frame == frame && geometry_.bounds.size == frame.size) return;
    geometry_.frame = frame;
    geometry_.bounds.size = frame.size;
  }
  noteDisplayChange();
}

void Layer::setBounds(Rect bounds) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    // The centre stays fixed while the size changes: a frame of (0, 0, 100, 100) given bounds of
    // 50 by 20 becomes (25, 40, 50, 20).
    const Point c = geometry_.frame.center();
    const Rect frame(c.x - bounds.size.width / 2, c.y - bounds.size.height / 2, bounds.size.width, bounds.size.height);
    if (geometry_.bounds == bounds && geometry_.frame == frame) return;
    geometry_.bounds = bounds;
    geometry_.frame = frame;
  }
  noteDisplayChange();
}

void Layer::setHidden(bool hidden) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    if (geometry_.hidden == hidden) return;
    geometry_.hidden = hidden;
  }
  noteDisplayChange();
}

void Layer::setContentsScale(double scale) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    geometry_.contentsScale = scale;
  }
  noteDisplayChange();
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, size_t index) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!layer || layer.get() == this) return;
  // Detaching first keeps a layer under one parent. It can also shorten this very list, so the
  // index is clamped afterwards: re-adding a child of three passes 3, finds two left and goes in
  // at 2.
  layer->removeFromSuperlayer();
  layer->superlayer_ = weak_from_this();
  sublayers_.insert(sublayers_.begin() + static_cast<long>(std::min(index, sublayers_.size())), std::move(layer));
  noteDisplayChange();
}

void Layer::removeFromSuperlayer() {
  PLATFORM_UI_ASSERT_MAIN();
  auto parent = superlayer_.lock();
  superlayer_.reset();
  if (!parent) return;
  auto& v = parent->sublayers_;
  v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& l) { return l.get() == this; }), v.end());
  noteDisplayChange();
}

void Layer::setOpaque(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  opaque_ = v;
  noteDisplayChange();
}
void Layer::setOpacity(double v) {
  PLATFORM_UI_ASSERT_MAIN();
  // NaN and infinities count as fully opaque; clamp alone would let NaN through.
  const double o = std::clamp(std::isfinite(v) ? v : 1.0, 0.0, 1.0);
  if (o == opacity_) return;
  opacity_ = o;
  noteDisplayChange();
}
void Layer::setBackgroundColor(Color c) {
  PLATFORM_UI_ASSERT_MAIN();
  if (c == background_) return;
  background_ = c;
  noteDisplayChange();
}
void Layer::setMasksToBounds(bool v) {
  PLATFORM_UI_ASSERT_MAIN();
  masks_ = v;
  noteDisplayChange();
}
void Layer::setCornerRadius(double r) {
  PLATFORM_UI_ASSERT_MAIN();
  corner_radius_ = std::max(0.0, r);
  noteDisplayChange();
}
void Layer::setBorder(double width, Color color) {
  PLATFORM_UI_ASSERT_MAIN();
  border_width_ = std::max(0.0, width);
  border_color_ = color;
  noteDisplayChange();
}
void Layer::setShadow(const Shadow& s) {
  PLATFORM_UI_ASSERT_MAIN();
  shadow_ = s;
  noteDisplayChange();
}
void Layer::setContentMode(ContentMode m) {
  PLATFORM_UI_ASSERT_MAIN();
  content_mode_ = m;
  noteDisplayChange();
}
void Layer::setContents(std::shared_ptr<const Image> image) {
  PLATFORM_UI_ASSERT_MAIN();
  contents_ = std::move(image);
  noteDisplayChange();
}
std::shared_ptr<const Image> Layer::contentsImage() const { return contents_; }

}  // namespace platform::ui
