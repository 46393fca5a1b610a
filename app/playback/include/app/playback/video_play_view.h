// The playback screen's control layer, laid over the whole player view: close button and title on
// top, favourite, split view and share at the bottom, the seek bar with its time text, a large
// play/pause button, and a loading ring while the player loads. It shows and hides its controls on
// taps and hides them by itself 5 seconds after they were last shown. It holds no playback logic:
// the screen attaches the actions and feeds it times and events. Main thread only, except
// `beginLoad` and `endLoad`, which queue their work on the main queue in call order.
#pragma once

#include <cstdint>
#include <memory>

#include "app/playback/touch_view.h"
#include "app/playback/video_slider.h"
#include "app/playback/vr_activity_indicator_view.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

enum OverlayState : int64_t {
  OverlayStatePlayingShown = 0,
  OverlayStatePlayingHidden = 1,
  OverlayStatePausedShown = 2,
  OverlayStatePausedHidden = 3,
};

class VideoPlayView : public platform::ui::View, public VideoSliderDelegate {
 public:
  static constexpr double kAutoHideDelay = 5.0;   // seconds after the controls were last shown
  static constexpr double kShowHideDuration = 0.3;

  VideoPlayView();
  ~VideoPlayView() override;

  void setTitle(const std::string& title);
  // A tap at this point (the overlay's coordinates): the tap rule.
  void tapInterface(platform::ui::Point point);
  void play();
  void pasue();
  void beginLoad();  // any thread
  void endLoad();    // any thread
  void setState(int64_t state);
  int64_t state() const { return state_; }
  void autoHidden();
  void isTouching(bool touching) override;

  // The screen's time report: the fractions go to the seek bar only while the duration is known
  // (positive and finite); a duration of 0 or less leaves the bar as it is.
  void updateProgress(double position, double buffered, double duration);

  std::weak_ptr<platform::ui::Button> backButon;
  std::weak_ptr<platform::ui::Label> titleLabel;
  std::weak_ptr<platform::ui::Button> favoriteBtn;
  std::weak_ptr<platform::ui::Button> vrButton;
  std::weak_ptr<platform::ui::Button> shareBtn;
  std::weak_ptr<platform::ui::Button> playButton;
  std::weak_ptr<VideoSlider> videoSlider;
  std::weak_ptr<platform::ui::Label> progressLabel;
  std::weak_ptr<platform::ui::View> topView;
  std::weak_ptr<TouchView> bottomView;
  std::weak_ptr<VRActivityIndicatorView> vrActivityIndicatorView;

  const char* kindName() const override { return "VideoPlayView"; }

 protected:
  void objectDidMake() override;

 private:
  void initSubViews();
  void armAutoHide();
  void setControlsHidden(bool hidden);
  void startLoadingOnMain();
  void endLoadingOnMain();

  int64_t state_ = OverlayStatePlayingShown;
};
