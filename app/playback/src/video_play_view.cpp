/*
 * Lays the playback controls over the video and decides when they are visible. A state joins two
 * facts, playing or paused and shown or hidden; taps, touches, play, pause and a timer all go
 * through setState, which shows or hides the controls together and restarts the timer when they
 * are shown. A loading ring is handled apart from that state and takes the play button's place
 * while it turns. State changes and taps belong to the main thread, while beginLoad and endLoad
 * post their work there. The view tree owns the controls; the members refer to them weakly.
 */
#include "app/playback/video_play_view.h"

#include <cmath>

#include "platform/run_loop.h"
#include "platform/ui/animator.h"
#include "platform/ui/image.h"
#include "platform/ui/layout.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Image;
using platform::ui::Label;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::View;
using platform::ui::make;
namespace layout = platform::ui::layout;

namespace {

std::shared_ptr<const Image> art(const char* name) { return Image::named(name, platform::ui::Screen::scale()); }

// The frame is empty because constraints give the size later. Clipping goes with the radius:
// without it the picture would draw over the rounded corners.
std::shared_ptr<Button> roundButton(double radius) {
  auto b = make<Button>(Rect{});
  if (radius > 0) {
    b->layer()->setCornerRadius(radius);
    b->setClipsToBounds(true);
  }
  return b;
}

}  // namespace

VideoPlayView::VideoPlayView() : View(Rect{}) {}

VideoPlayView::~VideoPlayView() = default;

// The setup happens here and not in the constructor because it needs a shared pointer to this
// view, which a running constructor cannot hand out. The first countdown starts at once, so
// untouched controls hide on their own.
void VideoPlayView::objectDidMake() {
  View::objectDidMake();
  setBackgroundColor(Color::clear());
  initSubViews();
  armAutoHide();
}

// Each block builds its control only if the weak member has expired, so a repeated call adds just
// what is gone. The order matters in two places: the title is anchored to the back button and the
// progress label to the slider, so those two must exist first.
void VideoPlayView::initSubViews() {
  auto self = this->self<VideoPlayView>();
  if (backButon.expired()) {
    auto b = roundButton(0);
    b->setImage(art("ic_close_white"), platform::ui::kControlStateNormal);
    addSubview(b);
    layout::setName(b, "backButon");
    layout::makeConstraints(b, [](layout::Maker& m) {
      m.top().equalToSuperview().offset(4);
      m.right().equalToSuperview().offset(-2);
      m.width().equalTo(44);
      m.height().equalTo(44);
    });
    backButon = b;
  }
  if (titleLabel.expired()) {
    auto back = backButon.lock();
    auto l = make<Label>(Rect{});
    l->setTextColor(Color::white());
    l->setFontSize(16);
    l->setNumberOfLines(2);
    addSubview(l);
    layout::setName(l, "titleLabel");
    // The title follows the back button's centre and height and ends 5 before its left edge, so
    // moving the button moves the title too.
    layout::makeConstraints(l, [&](layout::Maker& m) {
      m.centerY().equalTo(layout::anchor(back, layout::Attr::CenterY));
      m.left().equalToSuperview().offset(20);
      m.right().equalTo(layout::anchor(back, layout::Attr::Left)).offset(-5);
      m.height().equalTo(layout::anchor(back, layout::Attr::Height));
    });
    titleLabel = l;
  }
  if (favoriteBtn.expired()) {
    auto b = roundButton(20);
    b->setImage(art("ic_favorite_white"), platform::ui::kControlStateNormal);
    b->setImage(art("ic_favorite_pink"), platform::ui::kControlStateSelected);
    addSubview(b);
    layout::setName(b, "favoriteBtn");
    layout::makeConstraints(b, [](layout::Maker& m) {
      m.left().equalToSuperview().offset(5);
      m.bottom().equalToSuperview().offset(-5);
      m.width().equalTo(40);
      m.height().equalTo(40);
    });
    favoriteBtn = b;
  }
  if (vrButton.expired()) {
    auto b = roundButton(20);
    b->setImage(art("ic_vr_white"), platform::ui::kControlStateNormal);
    b->setImage(art("ic_vr_check"), platform::ui::kControlStateSelected);
    addSubview(b);
    layout::setName(b, "vrButton");
    layout::makeConstraints(b, [](layout::Maker& m) {
      m.centerX().equalToSuperview();
      m.bottom().equalToSuperview().offset(-5);
      m.width().equalTo(40);
      m.height().equalTo(40);
    });
    vrButton = b;
  }
  if (shareBtn.expired()) {
    auto b = roundButton(20);
    b->setImage(art("ic_share_white"), platform::ui::kControlStateNormal);
    b->setImage(art("ic_share_pink"), platform::ui::kControlStateHighlighted);
    addSubview(b);
    layout::setName(b, "shareBtn");
    layout::makeConstraints(b, [](layout::Maker& m) {
      m.right().equalToSuperview().offset(-5);
      m.bottom().equalToSuperview().offset(-5);
      m.width().equalTo(40);
      m.height().equalTo(40);
    });
    shareBtn = b;
  }
  if (playButton.expired()) {
    auto b = roundButton(20);
    // The normal picture is the pause sign and the selected one the play sign: the button must be
    // selected while the video is paused.
    b->setImage(art("ic_pause"), platform::ui::kControlStateNormal);
    b->setImage(art("ic_play"), platform::ui::kControlStateSelected);
    addSubview(b);
    layout::setName(b, "playButton");
    layout::makeConstraints(b, [](layout::Maker& m) {
      m.centerX().equalToSuperview();
      m.centerY().equalToSuperview().offset(-10);
      m.width().equalTo(96);
      m.height().equalTo(96);
    });
    playButton = b;
  }
  if (videoSlider.expired()) {
    auto s = make<VideoSlider>();
    s->delegate = std::static_pointer_cast<VideoSliderDelegate>(self);
    addSubview(s);
    layout::setName(s, "videoSlider");
    layout::makeConstraints(s, [](layout::Maker& m) {
      m.left().equalToSuperview().offset(13);
      m.right().equalToSuperview().offset(-86);
      m.bottom().equalToSuperview().offset(-50);
      m.height().equalTo(15);
    });
    videoSlider = s;
  }
  if (progressLabel.expired()) {
    auto slider = videoSlider.lock();
    auto l = make<Label>(Rect{});
    l->setTextColor(Color::white());
    l->setFontSize(11);
    l->setText("00:00/00:00");
    addSubview(l);
    layout::setName(l, "progressLabel");
    layout::makeConstraints(l, [&](layout::Maker& m) {
      m.left().equalTo(layout::anchor(slider, layout::Attr::Right)).offset(13);
      m.centerY().equalTo(layout::anchor(slider, layout::Attr::CenterY));
      m.height().equalTo(layout::anchor(slider, layout::Attr::Height));
      m.width().equalTo(80);
    });
    progressLabel = l;
  }
  if (topView.expired()) {
    auto v = make<View>(Rect{});
    v->layer()->setContents(art("topview_bg"));
    v->setBackgroundColor(Color::clear());
    addSubview(v);
    layout::setName(v, "topView");
    layout::makeConstraints(v, [](layout::Maker& m) {
      m.left().right().top().equalToSuperview();
      m.height().equalTo(80);
    });
    topView = v;
  }
  if (bottomView.expired()) {
    auto v = make<TouchView>(Rect{});
    v->layer()->setContents(art("buttom_bg"));
    v->setBackgroundColor(Color::clear());
    v->setUserInteractionEnabled(true);
    addSubview(v);
    layout::setName(v, "bottomView");
    layout::makeConstraints(v, [](layout::Maker& m) {
      m.left().right().bottom().equalToSuperview();
      m.height().equalTo(80);
    });
    bottomView = v;
  }
  // Both bars lie behind every other element.
  if (auto v = topView.lock()) sendSubviewToBack(v);
  // The bars are added last and would otherwise lie over the controls, hiding them and taking
  // their touches.
  if (auto v = bottomView.lock()) sendSubviewToBack(v);
}

void VideoPlayView::setTitle(const std::string& title) {
  if (auto l = titleLabel.lock()) l->setText(title);
}

void VideoPlayView::armAutoHide() {
  // The pending call keeps the overlay alive until it has fired, so the count is never lost.
  std::weak_ptr<VideoPlayView> weak = self<VideoPlayView>();
  // The view passed here is also the key under which setState cancels the request, so the two must
  // name the same object.
  platform::main_perform_after(kAutoHideDelay, self<VideoPlayView>(), [weak] {
    if (auto self = weak.lock()) self->autoHidden();
  });
}

void VideoPlayView::setControlsHidden(bool hidden) {
  // Locked once up front, with null for a control that is gone. The loading ring is left out on
  // purpose of this list's use: hiding the controls does not hide a running ring.
  const std::shared_ptr<View> controls[] = {backButon.lock(),  titleLabel.lock(), favoriteBtn.lock(),
                                            shareBtn.lock(),   vrButton.lock(),   playButton.lock(),
                                            videoSlider.lock(), progressLabel.lock(), topView.lock(),
                                            bottomView.lock()};
  // The block refers to locals, so it is valid only if animate calls it before this method
  // returns.
  platform::ui::Animator::animate("VideoPlayView.controls", kShowHideDuration, [&] {
    for (const auto& v : controls) {
      if (v) v->setHidden(hidden);
    }
  });
}

// The one place where the state changes. A state outside the four known ones is stored but leaves
// the controls and the timer alone.
void VideoPlayView::setState(int64_t state) {
  PLATFORM_UI_ASSERT_MAIN();
  state_ = state;
  if (state == OverlayStatePlayingShown || state == OverlayStatePausedShown) {
    setControlsHidden(false);
    // The old request goes first, or it would hide the controls before the new delay is over: a
    // touch one second before the end would gain only that second.
    platform::main_cancel_perform_requests(this);
    armAutoHide();
  } else if (state == OverlayStatePlayingHidden || state == OverlayStatePausedHidden) {
    // A request still pending is left to run; autoHidden then merely sets the hidden state once
    // more.
    setControlsHidden(true);
  }
}

// Hides the controls but keeps the playing or paused half of the state.
void VideoPlayView::autoHidden() {
  if (state_ == OverlayStatePlayingShown || state_ == OverlayStatePlayingHidden) {
    setState(OverlayStatePlayingHidden);
  } else if (state_ == OverlayStatePausedShown || state_ == OverlayStatePausedHidden) {
    setState(OverlayStatePausedHidden);
  }
}

// Expects the point in this view's coordinates, the same ones the bars' frames use. While the
// controls are shown, a tap in a bar sets the same state again, which restarts the countdown, and
// a tap elsewhere hides them. While they are hidden, a tap anywhere shows them, bars included.
void VideoPlayView::tapInterface(Point point) {
  PLATFORM_UI_ASSERT_MAIN();
  auto top = topView.lock();
  auto bottom = bottomView.lock();
  const bool inBars = (top && top->frame().contains(point)) || (bottom && bottom->frame().contains(point));
  switch (state_) {
    case OverlayStatePlayingShown:
      setState(inBars ? OverlayStatePlayingShown : OverlayStatePlayingHidden);
      break;
    case OverlayStatePlayingHidden:
      setState(OverlayStatePlayingShown);
      break;
    case OverlayStatePausedShown:
      setState(inBars ? OverlayStatePausedShown : OverlayStatePausedHidden);
      break;
    case OverlayStatePausedHidden:
      setState(OverlayStatePausedShown);
      break;
    default:
      break;
  }
}

// Changes paused to playing and keeps the controls as they are, shown or hidden. In a playing
// state it does nothing, so the countdown is not restarted.
void VideoPlayView::play() {
  if (state_ == OverlayStatePausedHidden) {
    setState(OverlayStatePlayingHidden);
  } else if (state_ == OverlayStatePausedShown) {
    setState(OverlayStatePlayingShown);
  }
}

// Unlike play, this brings hidden controls back, and it restarts the countdown.
void VideoPlayView::pasue() { setState(OverlayStatePausedShown); }

// A touch that begins shows the controls and restarts the countdown; its end is ignored, so the
// delay counts from the last beginning reported.
void VideoPlayView::isTouching(bool touching) {
  if (!touching) return;
  if (state_ == OverlayStatePlayingShown || state_ == OverlayStatePlayingHidden) {
    setState(OverlayStatePlayingShown);
  } else if (state_ == OverlayStatePausedShown || state_ == OverlayStatePausedHidden) {
    setState(OverlayStatePausedShown);
  }
}

// Weak, so a post still waiting does not keep a closed overlay alive.
void VideoPlayView::beginLoad() {
  std::weak_ptr<VideoPlayView> weak = self<VideoPlayView>();
  platform::main_post(
      [weak] {
        if (auto self = weak.lock()) self->startLoadingOnMain();
      },
      "overlay begin load");
}

void VideoPlayView::endLoad() {
  std::weak_ptr<VideoPlayView> weak = self<VideoPlayView>();
  platform::main_post(
      [weak] {
        if (auto self = weak.lock()) self->endLoadingOnMain();
      },
      "overlay end load");
}

void VideoPlayView::startLoadingOnMain() {
  // One ring at a time. Calls are not counted: after several begins, a single end removes it.
  if (!vrActivityIndicatorView.expired()) return;
  auto ring = make<VRActivityIndicatorView>(Rect{0, 0, 44, 44});
  ring->setImage(art("ic_loading"));
  addSubview(ring);
  layout::setName(ring, "vrActivityIndicatorView");
  layout::makeConstraints(ring, [](layout::Maker& m) {
    m.centerX().equalToSuperview();
    m.centerY().equalToSuperview().offset(-10);
    m.width().equalTo(36);
    m.height().equalTo(36);
  });
  ring->startAnimation();
  // Ring and play button share the same centre, 10 above the middle, so the button gives way.
  if (auto b = playButton.lock()) b->setHidden(true);
  vrActivityIndicatorView = ring;
  bringSubviewToFront(ring);
}

void VideoPlayView::endLoadingOnMain() {
  if (auto ring = vrActivityIndicatorView.lock()) {
    ring->stopAnimation();
    ring->removeFromSuperview();
  }
  vrActivityIndicatorView.reset();
  auto b = playButton.lock();
  auto bottom = bottomView.lock();
  // The play button returns only if the controls are shown at this moment. The bottom bar stands
  // for all of them, as setControlsHidden sets them together; showing the button regardless would
  // leave it alone on a hidden overlay.
  if (b && bottom) b->setHidden(bottom->hidden());
}

void VideoPlayView::updateProgress(double position, double buffered, double duration) {
  auto slider = videoSlider.lock();
  // A length that is zero, negative, infinite or not a number, as before the video is known, would
  // make the fractions meaningless, so the slider keeps its last values.
  if (!slider || !std::isfinite(duration) || duration <= 0) return;
  // The slider takes fractions of the length: at 30 s of 120 s with 60 s buffered it gets 0.5 and
  // 0.25. The values are not limited to 1 here.
  slider->bufferProgress(buffered / duration);
  slider->playedProgress(position / duration);
}
