/*
 * Hosts one scheme player view inside a black container that clips whatever sticks out. A new
 * child, scale or frame goes through layoutWithRect, which works out the child's frame from the
 * rect, gravity and scale, while a gravity change sets the full-size frame directly and without
 * animation. With no child, the setters still store their values, and layout and render calls do
 * nothing.
 */
#include "sdk/dv_core_player_view_internal.h"

#include "platform/ui/animator.h"

using platform::ui::Rect;

DVCorePlayerViewInternal::DVCorePlayerViewInternal() { setUp(); }

DVCorePlayerViewInternal::DVCorePlayerViewInternal(Rect frame) : View(frame) { setUp(); }

void DVCorePlayerViewInternal::setUp() {
  setBackgroundColor(platform::ui::Color{0, 0, 0, 1});
  setClipsToBounds(true);
}

void DVCorePlayerViewInternal::setSchemePlayerView(std::shared_ptr<DVCoreSchemePlayerView> view) {
  if (view == mSchemePlayerView_) return;
  if (mSchemePlayerView_) mSchemePlayerView_->removeFromSuperview();
  mSchemePlayerView_ = std::move(view);
  if (!mSchemePlayerView_) return;
  addSubview(mSchemePlayerView_);
  mSchemePlayerView_->setClipsToBounds(true);
  layoutWithRect(bounds(), true);
}

Rect DVCorePlayerViewInternal::playerViewRect() const {
  return mSchemePlayerView_ ? mSchemePlayerView_->eaglFrameRect() : Rect{};
}

void DVCorePlayerViewInternal::setGravity(uint64_t gravity) {
  if (gravity == mVideoGravity_) return;
  mVideoGravity_ = gravity;
  // A new gravity drops the earlier zoom, so the child goes back to filling the container.
  mScale_ = 1.0f;
  if (!mSchemePlayerView_) return;
  const Rect b = bounds();
  mSchemePlayerView_->setFrame(Rect{0, 0, b.size.width, b.size.height});
  mSchemePlayerView_->setGravity(gravity);
}

void DVCorePlayerViewInternal::setScale(float scale) {
  if (scale == mScale_) return;
  mScale_ = scale;
  layoutWithRect(bounds(), true);
}

void DVCorePlayerViewInternal::setFrame(Rect frame) {
  if (frame == this->frame()) return;
  // The base class has to take the new frame first, since the layout below reads bounds().
  View::setFrame(frame);
  layoutWithRect(bounds(), true);
}

void DVCorePlayerViewInternal::layoutWithRect(Rect rect, bool animated) {
  if (!mSchemePlayerView_) return;
  auto view = mSchemePlayerView_;
  if (mVideoGravity_ == 2) {
    // The picture is centred on the container's own middle: the frame is in the container's
    // coordinates, so the container's centre in its superview would shift it by the container's
    // origin.
    const double w = rect.size.width * mScale_;
    const double h = rect.size.height * mScale_;
    // A 400x200 rect at 0,0 with scale 1.5 gives a 600x300 frame at -100,-50, so the overflow is
    // cut evenly on opposite sides.
    const Rect target{rect.origin.x + (rect.size.width - w) / 2, rect.origin.y + (rect.size.height - h) / 2, w, h};
    // The closure holds its own shared_ptr, so the view stays alive for it even if the member is
    // replaced meanwhile.
    auto change = [view, target] { view->setFrame(target); };
    if (animated) {
      platform::ui::Animator::animate("Resize Player View With Scale", 0.2, change);
    } else {
      change();
    }
  } else {
    auto change = [view, rect] { view->setFrame(rect); };
    if (animated) {
      platform::ui::Animator::animate("Reset Player View's Frame", 0.2, change);
    } else {
      change();
    }
  }
}

void DVCorePlayerViewInternal::enableRender() {
  if (mSchemePlayerView_) mSchemePlayerView_->enableRender();
}

void DVCorePlayerViewInternal::disableRender() {
  if (mSchemePlayerView_) mSchemePlayerView_->disableRender();
}

void DVCorePlayerViewInternal::showAirplayLogo(bool, const std::optional<std::string>&) {}
