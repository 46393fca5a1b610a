/*
 * Draws a playback bar with buffered and played portions and a draggable thumb, and turns the
 * thumb's position back into a fraction of the video. The thumb handles its own touches, passing
 * each phase to the slider, which tells its delegate whether a touch is in progress. On release
 * the thumb hands its centre to the slider, which converts it and calls the block. Progress calls
 * place bars by frame, so they need the background bar laid out first.
 */
#include "app/playback/video_slider.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/layout.h"

using platform::ui::Color;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Touches;
using platform::ui::TouchEvent;
using platform::ui::View;

namespace {

// NaN or infinity, such as a position divided by a zero duration, becomes 0; std::clamp alone
// would let NaN through into the frames.
double clampFraction(double f) { return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0; }

}  // namespace

bool SliderThumb::pointInside(Point p) const {
  const Rect b = bounds();
  return p.x >= b.minX() - kTouchMargin && p.x <= b.maxX() + kTouchMargin && p.y >= b.minY() - kTouchMargin &&
         p.y <= b.maxY() + kTouchMargin;
}

void SliderThumb::touchesBegan(const Touches& touches, const TouchEvent& event) {
  if (auto slider = superview()) slider->touchesBegan(touches, event);
  if (touches.empty()) return;
  // Kept in the thumb's own coordinates, so it marks the spot on the thumb that the finger holds.
  beginPoint = touches.front()->locationInView(this);
  startPoint = center();
  isMoving = true;
}

void SliderThumb::moveTo(const Touches& touches) {
  if (touches.empty()) return;
  movedPoint = touches.front()->locationInView(this);
  Point c = center();
  // The thumb moves under the finger, so each difference is only the step still to make: held at 5
  // and now at 9, the centre shifts by 4.
  c.x += movedPoint.x - beginPoint.x;
  const double half = bounds().size.width / 2;
  const double width = superview() ? superview()->bounds().size.width : 0;
  if (c.x > width - half) c.x = width - half;
  // Checked last, so the left end wins when the slider is narrower than the thumb.
  if (c.x < half) c.x = half;
  setCenter(c);
}

void SliderThumb::touchesMoved(const Touches& touches, const TouchEvent& event) {
  if (auto slider = superview()) slider->touchesMoved(touches, event);
  moveTo(touches);
}

// The slider reports the end of the touch before the final centre is turned into a progress value.
// With no touches the centre stays put and is still reported.
void SliderThumb::endDrag(const Touches& touches, const TouchEvent& event) {
  if (auto slider = superview()) slider->touchesEnded(touches, event);
  moveTo(touches);
  isMoving = false;
  if (auto d = delegate.lock()) d->sliderThub(*this, center());
}

void SliderThumb::touchesEnded(const Touches& touches, const TouchEvent& event) { endDrag(touches, event); }

void SliderThumb::touchesCancelled(const Touches& touches, const TouchEvent& event) {
  isMoving = false;
  endDrag(touches, event);
}

VideoSlider::VideoSlider() : View(Rect{}) {}

VideoSlider::VideoSlider(Rect frame) : View(frame) {}

void VideoSlider::objectDidMake() {
  View::objectDidMake();
  initSubViews();
  setClipsToBounds(true);
}

// Each part is made only if its weak pointer has expired, so a repeated call adds no duplicates.
void VideoSlider::initSubViews() {
  namespace layout = platform::ui::layout;
  auto self = this->self<VideoSlider>();
  if (bgSlider.expired()) {
    auto bg = platform::ui::make<View>(Rect{});
    bg->setBackgroundColor(Color{0.5, 0.5, 0.5, 0.5});
    bg->layer()->setCornerRadius(2.5);
    bg->setClipsToBounds(true);
    addSubview(bg);
    layout::setName(bg, "bgSlider");
    layout::makeConstraints(bg, [](layout::Maker& m) {
      m.left().right().equalToSuperview();
      m.top().equalToSuperview().offset(5);
      m.bottom().equalToSuperview().offset(-5);
    });
    bgSlider = bg;
  }
  if (bufferSlider.expired()) {
    auto buffer = platform::ui::make<View>(Rect{});
    buffer->setBackgroundColor(Color{0.7, 0.7, 0.7, 0.7});
    buffer->layer()->setCornerRadius(2.5);
    buffer->setClipsToBounds(true);
    addSubview(buffer);
    bufferSlider = buffer;
  }
  if (playedSlider.expired()) {
    auto played = platform::ui::make<View>(Rect{});
    played->setBackgroundColor(Color{1, 0, 0, 1});
    played->layer()->setCornerRadius(2.5);
    played->setClipsToBounds(true);
    addSubview(played);
    playedSlider = played;
  }
  if (sliderThumb.expired()) {
    // Placed by `layoutSubviews` (size, and the left end at first) and afterwards through its
    // centre: a constraint would put it back at the left end on every layout pass.
    auto thumb = platform::ui::make<SliderThumb>(Rect{});
    thumb->setBackgroundColor(Color::white());
    thumb->layer()->setCornerRadius(7.5);
    thumb->layer()->setBorder(2, Color{1, 0, 0, 1});
    thumb->setClipsToBounds(true);
    thumb->delegate = std::static_pointer_cast<SliderThumbDelegate>(self);
    addSubview(thumb);
    sliderThumb = thumb;
  }
}

void VideoSlider::layoutSubviews() {
  auto thumb = sliderThumb.lock();
  if (!thumb) return;
  const double side = bounds().size.height;
  // A zero width means the thumb has never been sized; after that its centre x is kept, so a
  // layout pass does not undo progress or a drag.
  const bool placed = thumb->bounds().size.width > 0;
  const double x = placed ? thumb->center().x : side / 2;
  thumb->setFrame(Rect{x - side / 2, 0, side, side});
}

void VideoSlider::bufferProgress(double fraction) {
  auto bg = bgSlider.lock();
  auto buffer = bufferSlider.lock();
  if (!bg || !buffer) return;
  const Rect f = bg->frame();
  buffer->setFrame(Rect{f.origin.x, f.origin.y, f.size.width * clampFraction(fraction), f.size.height});
}

void VideoSlider::playedProgress(double fraction) {
  auto bg = bgSlider.lock();
  auto played = playedSlider.lock();
  auto thumb = sliderThumb.lock();
  if (!bg || !played || !thumb) return;
  const Rect f = bg->frame();
  const double T = thumb->bounds().size.width;
  // The thumb's centre travels from T/2 to width - T/2, and the played bar ends beneath it: width
  // 300, T 15 and fraction 0.5 give 285 * 0.5 + 7.5 = 150.
  const double width = std::max(0.0, (f.size.width - T) * clampFraction(fraction) + T / 2);
  played->setFrame(Rect{f.origin.x, f.origin.y, width, f.size.height});
  // During a drag the finger owns the thumb; only the played bar follows playback.
  if (!thumb->isMoving) thumb->setCenter(Point{width, played->frame().center().y});
}

void VideoSlider::sliderThub(SliderThumb& thumb, Point center) {
  auto bg = bgSlider.lock();
  const double W = bg ? bg->frame().size.width : 0;
  const double T = thumb.bounds().size.width;
  // Inverse of the mapping in playedProgress: centre 150 gives (150 - 7.5) / 285 = 0.5. A bar no
  // wider than the thumb gives 0, avoiding a division by zero.
  const double progress = W - T > 0 ? clampFraction((center.x - T / 2) / (W - T)) : 0.0;
  if (block_) block_(progress);
}

void VideoSlider::touchesBegan(const Touches&, const TouchEvent&) {
  if (auto d = delegate.lock()) d->isTouching(true);
}

void VideoSlider::touchesMoved(const Touches&, const TouchEvent&) {
  if (auto d = delegate.lock()) d->isTouching(true);
}

void VideoSlider::touchesEnded(const Touches&, const TouchEvent&) {
  if (auto d = delegate.lock()) d->isTouching(false);
}

void VideoSlider::touchesCancelled(const Touches&, const TouchEvent&) {}
