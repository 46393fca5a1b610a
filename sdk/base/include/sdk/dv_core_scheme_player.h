// The contract between the internal player and every scheme player (software, platform,
// transcoding, AirPlay): what a scheme player offers, the events it reports back, the item it is
// given, and the base of every scheme player's view.
//
// Operations the internal player sends only after asking whether the player answers them return
// bool here: true "answered", false "not answered" (the default body). Getters the internal player
// reads that way return std::optional (nullopt: not answered). Every other operation is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"
#include "sdk/dv_core_codes.h"
#include "sdk/dv_core_player_item.h"
#include "sdk/dv_core_url_item.h"

// What a scheme player is given: the internal item.
using DVCoreSchemePlayerItem = DVCorePlayerItemInternal;

class DVCoreSchemePlayerFeature;
class DVCoreSchemePlayerView;

// The numbers that come with a stop code: the engine's message and its two parameters from the
// software player, the code and 0 from the platform player; nullopt when there are none.
using DVCoreExtraInfo = std::optional<std::vector<int64_t>>;

class DVCoreSchemePlayerDelegate {
 public:
  virtual ~DVCoreSchemePlayerDelegate() = default;
  virtual void schemePlayerPrepareDone(DVCoreSchemePlayerFeature& player) = 0;
  // `info` nullopt stands for no extra information.
  virtual void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature& player, uint64_t code,
                                             const DVCoreExtraInfo& info) = 0;
  virtual void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature& player, int64_t speed) = 0;
  virtual void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature& player, double seconds) = 0;
  virtual void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature& player, double seconds) = 0;
  virtual void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature& player, double seconds) = 0;
  virtual void schemePlayerBeginLoading(DVCoreSchemePlayerFeature& player, uint64_t showType) = 0;
  virtual void schemePlayerEndLoading(DVCoreSchemePlayerFeature& player) = 0;
  virtual void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature& player) = 0;
  virtual void schemePlayerSeekDone(DVCoreSchemePlayerFeature& player) = 0;
  virtual void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature& player, uint64_t type, int64_t index) = 0;
  virtual void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature& player, uint64_t type,
                                                   int64_t index) = 0;
  virtual void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature& player, const std::string& clip,
                                          const std::string& index) = 0;
  virtual void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature& player, int64_t ms) = 0;
  virtual void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature& player, int64_t ms) = 0;
  virtual void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature& player, int64_t ms) = 0;
  virtual void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature& player, int64_t ms) = 0;
  virtual void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature& player) = 0;
  virtual void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature& player) = 0;
  virtual void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature& player) = 0;
  // Sent only by the AirPlay player; false: the delegate does not answer.
  virtual bool schemeWirelessPlayerPreparePlay(DVCoreSchemePlayerFeature&) { return false; }
  virtual bool schemeWirelessPlayerStartPlay(DVCoreSchemePlayerFeature&) { return false; }
  virtual bool schemeWirelessPlayerEndPlay(DVCoreSchemePlayerFeature&) { return false; }
  virtual bool schemeWirelessPlayerDeviceUpdate(DVCoreSchemePlayerFeature&) { return false; }
  virtual bool schemeWirelessPlayerPausePlay(DVCoreSchemePlayerFeature&) { return false; }
  virtual bool schemeWirelessPlayerContinuePlay(DVCoreSchemePlayerFeature&) { return false; }
};

class DVCoreSchemePlayerFeature {
 public:
  virtual ~DVCoreSchemePlayerFeature() = default;

  // Device attitude; probed.
  virtual bool setGyroscopeRotationXAngle(float, float, float, int32_t) { return false; }
  virtual bool setRotationMatrix(const float*, int64_t) { return false; }
  // Creation is each player's own static create(item, scheme).
  virtual bool smoothSwitchQualityWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>&) { return false; }
  virtual bool cancelSmoothSwitch() { return false; }
  // May be sent twice.
  virtual void deinit() = 0;
  virtual void prepare() = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual bool pause2() { return false; }
  virtual bool isPlaying() = 0;
  virtual bool isSeeking() = 0;
  virtual bool isPausing() = 0;
  virtual void pauseVideoRender() = 0;
  virtual void continueVideoRender() = 0;
  virtual double duration() = 0;
  virtual double currentTime() = 0;
  virtual double loadedTime() = 0;
  virtual void seekToTime(double seconds) = 0;
  virtual void seekToTime(double seconds, std::function<void(bool)> completionHandler) = 0;
  virtual void setEnableLoadData(bool on) = 0;
  virtual bool appResignActiveNotify(const platform::Notification&) { return false; }
  virtual bool appBecomeActiveNotify(const platform::Notification&) { return false; }
  virtual void skipCurrentVideo() = 0;
  virtual bool addPostAdURLItems(const DVCoreSchemeURLItemList& items) = 0;
  virtual bool addMidAdURLItems(const DVCoreSchemeURLItemList& items) = 0;
  virtual void playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) = 0;
  virtual int64_t currentReadSize() = 0;
  virtual void setHttpUserAgent(const std::string& userAgent) = 0;
  virtual std::shared_ptr<DVCoreSchemePlayerView> view() = 0;
  virtual std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() = 0;
  virtual void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) = 0;
  virtual float rate() = 0;
  virtual void setRate(float rate) = 0;
  virtual float volume() = 0;
  virtual void setVolume(float volume) = 0;
  virtual bool spheer() = 0;
  virtual bool setSpheer(bool) { return false; }
  virtual std::optional<bool> gyroscope() { return std::nullopt; }
  virtual bool setGyroscope(bool) { return false; }
  virtual std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() = 0;
  virtual bool setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer>) { return false; }
  virtual bool spheerNormalized() = 0;
  virtual bool setSpheerNormalized(bool) { return false; }
  virtual bool lockScreen() = 0;
  virtual bool setLockScreen(bool) { return false; }
  // The setter is sent only when the getter answers.
  virtual std::optional<bool> spheerSplitSight() { return std::nullopt; }
  virtual void setSpheerSplitSight(bool) {}
  virtual bool needSightEnhance() = 0;
  virtual bool setNeedSightEnhance(bool) { return false; }
  virtual bool needSightEnhanceStatus() = 0;
  virtual bool setNeedSightEnhanceStatus(bool) { return false; }
  virtual bool yellowLine() = 0;
  virtual bool setYellowLine(bool) { return false; }
  virtual bool localPlay() = 0;
  virtual void setLocalPlay(bool on) = 0;
  virtual bool backgroundAudioPlaying() = 0;
  virtual void setBackgroundAudioPlaying(bool on) = 0;
  virtual uint64_t currentShowType() = 0;

  // Sent by the internal player to every scheme player besides the list above.
  virtual void stop() {}
  virtual void setCurrentShowType(uint64_t) {}
};

// The base of every scheme player's view. Main thread, like every view.
class DVCoreSchemePlayerView : public platform::ui::View {
 public:
  DVCoreSchemePlayerView() = default;
  explicit DVCoreSchemePlayerView(platform::ui::Rect frame) : View(frame) {}

  virtual bool needSightEnhance() const { return needSightEnhance_; }
  virtual void setNeedSightEnhance(bool on) { needSightEnhance_ = on; }
  virtual bool needSightEnhanceStatus() const { return needSightEnhanceStatus_; }
  virtual void setNeedSightEnhanceStatus(bool on) { needSightEnhanceStatus_ = on; }
  virtual bool spheer() const { return spheer_; }
  virtual void setSpheer(bool on) { spheer_ = on; }
  virtual bool gyroscope() const { return gyroscope_; }
  virtual void setGyroscope(bool on) { gyroscope_ = on; }
  bool spheerNormalized() const { return spheerNormalized_; }
  void setSpheerNormalized(bool on) { spheerNormalized_ = on; }
  bool lockScreen() const { return lockScreen_; }
  void setLockScreen(bool on) { lockScreen_ = on; }
  virtual bool yellowLine() const { return yellowLine_; }
  virtual void setYellowLine(bool on) { yellowLine_ = on; }
  virtual bool renderActive() const { return renderActive_; }
  bool localPlay() const { return localPlay_; }
  void setLocalPlay(bool on) { localPlay_ = on; }
  bool needStopRenderVideo() const { return needStopRenderVideo_; }
  void setNeedStopRenderVideo(bool on) { needStopRenderVideo_ = on; }
  virtual uint64_t gravity() const { return gravity_; }
  virtual void setGravity(uint64_t g) { gravity_ = g; }
  const std::shared_ptr<platform::ui::GestureRecognizer>& gestureRecognizer() const { return gestureRecognizer_; }
  void setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> r) { gestureRecognizer_ = std::move(r); }
  // The drawing area that the player reports as its view rectangle.
  virtual platform::ui::Rect eaglFrameRect() const { return eaglFrameRect_; }

  virtual void enableRender() {}
  virtual void disableRender() {}

  const char* kindName() const override { return "DVCoreSchemePlayerView"; }

 protected:
  bool needSightEnhance_ = false;
  bool needSightEnhanceStatus_ = false;
  bool spheer_ = false;
  bool gyroscope_ = false;
  bool spheerNormalized_ = false;
  bool lockScreen_ = false;
  bool yellowLine_ = false;
  bool renderActive_ = false;
  bool localPlay_ = false;
  bool needStopRenderVideo_ = false;
  uint64_t gravity_ = 0;
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer_;
  platform::ui::Rect eaglFrameRect_;
};
