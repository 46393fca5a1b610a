// The screen that plays one 360-degree video: one `DVCorePlayer` drawing a panoramic sphere, turned
// by the device's attitude (each motion update becomes a 4 x 4 matrix for the player) and by finger
// drags, with split view for a head-mounted viewer and the overlay (`VideoPlayView`) on top. It starts
// at once on Wi-Fi, asks first on mobile data and starts nothing without a network; it posts the
// play log, toggles the favourite, shares the video and records usage events.
//
// Threads: the view life-cycle, buttons, taps, drags, alerts and every view change run on main.
// Motion updates run on the screen's own operation queue (one at a time, never an older one after a
// newer one); they read the drag angles and write the attitude angles through atomics and send the
// matrix to the player from there. An update without an attitude keeps the last matrix. Player
// callbacks arrive on the engine's event thread and queue their work on the main queue, holding the
// screen weakly, so nothing reaches a screen that is gone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/playback/playback_screen_host.h"
#include "app/playback/video_play_view.h"
#include "app/playback/vr_play_item.h"
#include "app/utils/object.h"
#include "platform/motion_manager.h"
#include "platform/operation_queue.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view_controller.h"
#include "sdk/dv_core_player.h"

// The argument of the screen's state command; the screen acts on it without storing it.
enum PlayScreenState : int64_t {
  PlayScreenStateLoading = 0,
  PlayScreenStatePlaying = 1,
  PlayScreenStatePaused = 2,
};

namespace appplayback {

// The matrix the player turns its sphere by, 16 values in row order (m11, m12, ..., m44).
//
// Convention, written down here once: `attitude` is the motion manager's rotation matrix R of the
// device's attitude (row i, column j; see `platform::Attitude`), or none when an update carries no
// attitude (R is then all zeros). M starts as the transpose of R widened to 4 x 4 with a 1 in the
// corner, each entry first rounded to single precision. Then, in this order, M becomes Rot(a, v) x M
// for (pi/2 about (1, 0, 0)), (pi/2 about (0, -1, 0)), (`angleX` about (0, -1, 0)) and (`angleY` about
// (0, 0, 1)), where Rot(a, v) is the row-vector rotation whose rows for a unit axis (x, y, z), with
// c = cos a, s = sin a and t = 1 - c, are (t x^2 + c, t x y + s z, t x z - s y, 0),
// (t x y - s z, t y^2 + c, t y z + s x, 0), (t x z + s y, t y z - s x, t z^2 + c, 0), (0, 0, 0, 1).
// Arithmetic is in double precision; each result entry is rounded to single precision.
// The identity attitude with no drag gives (0,-1,0,0, 0,0,1,0, -1,0,0,0, 0,0,0,1).
std::array<float, 16> playerRotationMatrix(const platform::RotationMatrix* attitude, double angleX, double angleY);

// One drag step of (dx, dy) points at yaw `yaw` (radians) added to the drag angles: 360 points turn
// the view by one radian, the step first turned by the yaw.
void addDragStep(double dx, double dy, double yaw, double& angleX, double& angleY);

// "%ld%ld:%ld%ld" of s / 600, (s / 60) mod 10, (s mod 60) / 10, s mod 10 for whole seconds `s`
// (truncated; negative and non-finite times count as 0), so 6000 seconds read "100:00".
std::string playTimeText(double seconds);

}  // namespace appplayback

class VideoPlayViewController : public platform::ui::ViewController, public DVCorePlayerDelegate {
 public:
  using MotionSourceFactory = std::function<std::shared_ptr<platform::MotionSource>()>;

  // The device-motion interval the screen asks for: 100 updates a second. The platform's motion
  // manager has no default rate of its own to fall back on.
  static constexpr double kDeviceMotionUpdateInterval = 0.01;
  // What a device with its own accelerometer would be set to; the platform's motion manager has
  // none apart from device motion, so nothing reads it there.
  static constexpr double kAccelerometerUpdateInterval = 0.1;
  // The player's scheme (software player) and quality ("hd2", falling back to "mp4", "flvhd").
  static constexpr uint64_t kPlayScheme = 1;
  static constexpr uint64_t kPlayQuality = 2;
  static constexpr const char* kWWANPromptMessage = "当前为非WiFi网络，播放视频将消耗移动流量，继续吗？";
  static constexpr const char* kNetworkFailedText = "网络请求失败-请检查网络设置";
  // Shown on the screen when the player stops with an error (an answer that did not decode, or
  // media that cannot be read): the screen stays open for the user to close.
  static constexpr const char* kCannotPlayText = "视频无法播放";

  // `videoInfo` is none when the play answer did not decode: the screen opens all the same.
  static std::shared_ptr<VideoPlayViewController> create(std::optional<apputils::Json> videoInfo, std::string videoID,
                                                         std::weak_ptr<PlaybackScreenHost> host);
  VideoPlayViewController(std::optional<apputils::Json> videoInfo, std::string videoID,
                          std::weak_ptr<PlaybackScreenHost> host);
  ~VideoPlayViewController() override;

  // Process-wide: where screens loaded from now on take device motion from. Without one (or when
  // it gives none) a screen gets a source that reports no motion, and nothing turns by attitude.
  static void setMotionSourceFactory(MotionSourceFactory factory);

  // The opener's settings, before the screen is pushed.
  void setVideoInfo(std::optional<apputils::Json> videoInfo);
  const std::optional<apputils::Json>& videoInfo() const { return videoInfo_; }
  void setVideoID(std::string videoID) { videoID_ = std::move(videoID); }
  const std::string& videoID() const { return videoID_; }
  void setHost(std::weak_ptr<PlaybackScreenHost> host) { host_ = std::move(host); }
  // Only the side-menu container that opened the screen: its flag is cleared when the screen leaves.
  void setSideController(std::weak_ptr<PlaybackScreenHost> side) { sideController_ = std::move(side); }

  // Life-cycle.
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  unsigned supportedInterfaceOrientations() const override { return platform::ui::kOrientationMaskPortrait; }
  bool shouldAutorotate() const override { return true; }
  bool prefersStatusBarHidden() const override { return true; }

  // The state command (`PlayScreenState`); other values do nothing. Main thread.
  void setState(int64_t state);
  // Stores the flag; true starts playback with the screen's item.
  void setCanWWANPlay(bool canPlay);
  bool canWWANPlay() const { return canWWANPlay_; }
  // The mobile-data prompt, shown only while the network is mobile data.
  void playVideo();
  // A tap on the overlay: its location goes to the overlay's tap rule.
  void tapEventGestureRecognizer(platform::ui::GestureRecognizer& recognizer);

  // Escape closes the screen as its close button does, when the screen is on top and nothing is
  // shown over it; during a slide it is taken and does nothing, as a tap is not heard then.
  bool performEscape() override;

  // Drags on the overlay's plain areas turn the view.
  void touchesBegan(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesMoved(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesEnded(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;

  // What the screen holds (tests, the demo).
  const std::shared_ptr<DVCorePlayer>& player() const { return mPlayer_; }
  const std::shared_ptr<VRPlayItem>& playItem() const { return mPlayerItem_; }
  std::shared_ptr<VideoPlayView> videoPlayView() const { return videoPlayView_.lock(); }
  const std::shared_ptr<platform::MotionManager>& motionManager() const { return motionManager_; }
  double angleX() const { return angleX_.load(); }
  double angleY() const { return angleY_.load(); }
  double roll() const { return roll_.load(); }
  double pitch() const { return pitch_.load(); }
  double yaw() const { return yaw_.load(); }
  // The last matrix sent to the player and how many were sent (any thread).
  std::array<float, 16> lastRotationMatrix() const;
  uint64_t rotationMatricesSent() const { return matricesSent_.load(); }
  // The motion sample (its sequence number) of the last matrix sent and when the player's
  // `setRotationMatrix` returned for it, on the steady clock in microseconds (benchmarks).
  uint64_t lastMatrixSequence() const { return lastMatrixSequence_.load(); }
  int64_t lastMatrixSentAtUs() const { return lastMatrixSentAtUs_.load(); }
  // Whether the item was ever handed to the player.
  bool playStarted() const { return playStarted_; }
  // Player callbacks that reached the screen on main (any thread may read).
  uint64_t playerCallbacksHandled() const { return callbacksHandled_.load(); }
  // Favourite answers handled (accepted or not, failures included) and the last stop code seen.
  int favoriteAnswers() const { return favoriteAnswers_; }
  std::optional<uint64_t> lastStopCode() const { return lastStopCode_; }

  // DVCorePlayerDelegate: engine thread; each queues its work on main.
  void corePlayerPrepareDone(DVCorePlayer& player) override;
  void corePlayerStopWithErrorCode(DVCorePlayer& player, uint64_t code, const DVCoreExtraInfo& info) override;
  void corePlayerStopAdWithType(DVCorePlayer& player, uint64_t showType, int64_t index, uint64_t code,
                                const DVCoreExtraInfo& info) override;
  void corePlayerUpdateNetworkSpeed(DVCorePlayer& player, int64_t speed) override;
  void corePlayerUpdateVideoLoadedTime(DVCorePlayer& player, double seconds) override;
  void corePlayerUpdateVideoCurrentTime(DVCorePlayer& player, double seconds) override;
  void corePlayerUpdateAdCutdownTime(DVCorePlayer& player, double seconds) override;
  void corePlayerBeginLoading(DVCorePlayer& player, uint64_t showType) override;
  void corePlayerEndLoading(DVCorePlayer& player) override;
  void corePlayerSeekDone(DVCorePlayer& player) override;
  void corePlayerPassiveSeekBegin(DVCorePlayer& player, bool ignore) override;
  void corePlayerSeekEnd(DVCorePlayer& player) override;
  void corePlayerWillSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) override;
  void corePlayerDidSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) override;
  void corePlayerFailSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) override;
  void corePlayerWillSwitchToScheme(DVCorePlayer& player, uint64_t scheme) override;
  void corePlayerDidSwitchToScheme(DVCorePlayer& player, uint64_t scheme) override;
  void corePlayerStartPlayVideoWithType(DVCorePlayer& player, uint64_t showType, int64_t index) override;
  void corePlayerFinishPlayVideoWithType(DVCorePlayer& player, uint64_t showType, int64_t index) override;
  void corePlayerStartVideoClip(DVCorePlayer& player, const std::string& clip, const std::string& index) override;
  void corePlayerAdConnectDelay(DVCorePlayer& player, int64_t ms) override;
  void corePlayerVideoConnectDelay(DVCorePlayer& player, int64_t ms) override;
  void corePlayerAdHttp302Delay(DVCorePlayer& player, int64_t ms) override;
  void corePlayerVideoHttp302Delay(DVCorePlayer& player, int64_t ms) override;

 protected:
  void objectDidMake() override;

 private:
  void startMotion();
  void stopMotion();
  void onDeviceMotion(const platform::DeviceMotion& motion);
  void initPlayer();
  void logPlayedVideo();
  void configInterface();
  void backButon();
  void vrButtonTapped();
  void playButtonTapped();
  void favoriteTapped();
  void shareTapped();
  void seekToFraction(double fraction);
  void updateTime(double position);
  void startPlayback();
  // Sends the last matrix again, on the motion queue (a playback just made has had none).
  void resendRotationMatrix();
  // Wi-Fi starts playback, mobile data asks first, no network starts nothing.
  void runStartRule();
  // Queues `work` on main with the screen held weakly; it runs only while the screen exists.
  void onMain(std::function<void(VideoPlayViewController&)> work);

  std::optional<apputils::Json> videoInfo_;
  // The item made on the play answer's worker from `videoInfo_`, until the player is made.
  std::shared_ptr<VRPlayItem> preparedItem_;
  std::string videoID_;
  std::weak_ptr<PlaybackScreenHost> host_;
  std::weak_ptr<PlaybackScreenHost> sideController_;

  std::shared_ptr<DVCorePlayer> mPlayer_;
  std::shared_ptr<VRPlayItem> mPlayerItem_;
  std::weak_ptr<VideoPlayView> videoPlayView_;
  std::shared_ptr<platform::MotionManager> motionManager_;
  std::shared_ptr<platform::OperationQueue> quene_;
  std::shared_ptr<platform::ui::TapGestureRecognizer> tapGestureRecognizer_;

  std::atomic<double> roll_{0}, pitch_{0}, yaw_{0};
  std::atomic<double> angleX_{0}, angleY_{0};
  bool canWWANPlay_ = false;
  bool playStarted_ = false;
  bool playLogged_ = false;
  int favoriteAnswers_ = 0;
  std::optional<uint64_t> lastStopCode_;

  mutable std::mutex matrixMutex_;  // the motion queue's view of the player and the last matrix
  std::weak_ptr<DVCorePlayer> motionPlayer_;
  std::array<float, 16> lastMatrix_{};
  std::atomic<uint64_t> matricesSent_{0};
  std::atomic<uint64_t> callbacksHandled_{0};
  std::atomic<bool> attitudeMissing_{false};
  std::atomic<uint64_t> lastMatrixSequence_{0};
  std::atomic<int64_t> lastMatrixSentAtUs_{0};
};
