// The player between the public player and the scheme players: one per playback. It creates the
// scheme player that the scheme number selects (0 and 1 software, 2 transcoding, 3 the platform
// player), shows that player's view in its container, gates play, pause and seek on the player
// being prepared, reports buffering as one begin and one end, pauses around the application going
// to the background, hands playback to the AirPlay player and back, runs an audio-only player for
// background audio, and passes every scheme-player event on to its delegate.
//
// Threads: operations come from the main thread. Scheme events arrive on the thread on which the
// scheme player reports them (the engine's message thread for the software player) and are passed
// on on that thread. The state is under one lock that is never held while a scheme player or the
// delegate is called, so either may call back into this player. The delegate is held weakly; after
// `deinit` returns no event reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ui/geometry.h"
#include "platform/ui/image.h"
#include "sdk/dv_core_player_view_internal.h"
#include "sdk/dv_core_scheme_player.h"
#include "sdk/dv_core_software_player.h"

class DVCoreAVPlayer;
class DVCorePlayerInternal;

namespace platform {
class PlayerLayer;
}

// What the internal player tells the public player. Every call names the internal player first.
class DVCorePlayerInternalDelegate {
 public:
  virtual ~DVCorePlayerInternalDelegate() = default;
  virtual void corePlayerPrepareDone(DVCorePlayerInternal& player) = 0;
  // `info` nullopt: no extra information.
  virtual void corePlayerStopWithErrorCode(DVCorePlayerInternal& player, uint64_t code,
                                           const DVCoreExtraInfo& info) = 0;
  virtual void corePlayerUpdateNetworkSpeed(DVCorePlayerInternal& player, int64_t speed) = 0;
  virtual void corePlayerUpdateVideoLoadedTime(DVCorePlayerInternal& player, double seconds) = 0;
  virtual void corePlayerUpdateVideoCurrentTime(DVCorePlayerInternal& player, double seconds) = 0;
  virtual void corePlayerUpdateAdCutdownTime(DVCorePlayerInternal& player, double seconds) = 0;
  virtual void corePlayerBeginLoading(DVCorePlayerInternal& player, uint64_t showType) = 0;
  virtual void corePlayerEndLoading(DVCorePlayerInternal& player) = 0;
  virtual void corePlayerSeekDone(DVCorePlayerInternal& player) = 0;
  virtual void corePlayerHardwareDecodeForegroundSeekBegin(DVCorePlayerInternal& player) = 0;
  virtual void corePlayerStartPlayVideoWithType(DVCorePlayerInternal& player, uint64_t showType, int64_t index) = 0;
  virtual void corePlayerFinishPlayVideoWithType(DVCorePlayerInternal& player, uint64_t showType, int64_t index) = 0;
  virtual void corePlayerFinishSwitchVideo(DVCorePlayerInternal& player) = 0;
  virtual void corePlayerFailedSwitchVideo(DVCorePlayerInternal& player) = 0;
  virtual void corePlayerStartVideoClip(DVCorePlayerInternal& player, const std::string& clip,
                                        const std::string& index) = 0;
  virtual void corePlayerAdConnectDelay(DVCorePlayerInternal& player, int64_t ms) = 0;
  virtual void corePlayerVideoConnectDelay(DVCorePlayerInternal& player, int64_t ms) = 0;
  virtual void corePlayerAdHttp302Delay(DVCorePlayerInternal& player, int64_t ms) = 0;
  virtual void corePlayerVideoHttp302Delay(DVCorePlayerInternal& player, int64_t ms) = 0;
  // AirPlay events; false: the delegate does not answer.
  virtual bool corePlayerAirPlayDeviceUpdate(DVCorePlayerInternal&) { return false; }
  virtual bool corePlayerAirPlayPausePlay(DVCorePlayerInternal&) { return false; }
  virtual bool corePlayerAirPlayContinuePlay(DVCorePlayerInternal&) { return false; }
  virtual bool corePlayerAirPlayPreparePlay(DVCorePlayerInternal&) { return false; }
  virtual bool corePlayerAirPlayStartPlay(DVCorePlayerInternal&) { return false; }
  virtual bool corePlayerAirPlayEndPlay(DVCorePlayerInternal&) { return false; }
};

// The AirPlay player as the internal player drives it: the scheme player that becomes current
// while a receiver plays, and the hand-over calls of the AirPlay library. The production one wraps
// `DVCoreWirelessPlayer`; a program or test may install another through `setAirPlayerFactory`.
class DVCoreInternalAirPlayer {
 public:
  virtual ~DVCoreInternalAirPlayer() = default;
  // The scheme player that plays on the receiver (never null).
  virtual std::shared_ptr<DVCoreSchemePlayerFeature> player() = 0;
  // `successBlock` is called once, with whether the receiver took the video.
  virtual void playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>& item,
                               const std::optional<std::string>& device, double start, double end,
                               std::function<void(bool)> successBlock) = 0;
  virtual void playWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                           int64_t port, double start, double total) = 0;
  virtual void sendAuthenticate(const std::string& password) = 0;
  virtual bool isAirPlaying() = 0;
};
using DVCoreInternalAirPlayerFactory = std::function<std::shared_ptr<DVCoreInternalAirPlayer>()>;

class DVCorePlayerInternal : public DVCoreSchemePlayerDelegate,
                             public std::enable_shared_from_this<DVCorePlayerInternal> {
  struct Key {};

 public:
  // The `playstate` flags.
  enum PlayState : uint32_t {
    kPausing = 1u << 0,
    kLoading = 1u << 1,
    kPrepared = 1u << 2,
    kBackgroundMode = 1u << 3,
    kAirplaying = 1u << 4,
    kPrepareNextSectionDone = 1u << 5,
    kBackgroundAudioMode = 1u << 6,
  };

  // A player for the item with the scheme player of `scheme` (none for a number above 3, or when
  // that player refuses the item: every operation then answers 0, false or nullptr). Main thread.
  static std::shared_ptr<DVCorePlayerInternal> create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                      uint64_t scheme);
  // No item, no scheme player, no container: for AirPlay started straight from an address.
  static std::shared_ptr<DVCorePlayerInternal> create();
  // With a scheme player made elsewhere (a program's own scheme); its delegate becomes this player.
  static std::shared_ptr<DVCorePlayerInternal> createWithSchemePlayer(
      const std::shared_ptr<DVCoreSchemePlayerItem>& item, std::shared_ptr<DVCoreSchemePlayerFeature> player,
      uint64_t scheme = 0);

  // Replaces how AirPlay players are made, process-wide (nullptr: `DVCoreWirelessPlayer`).
  static void setAirPlayerFactory(DVCoreInternalAirPlayerFactory factory);

  explicit DVCorePlayerInternal(Key);
  ~DVCorePlayerInternal() override;
  DVCorePlayerInternal(const DVCorePlayerInternal&) = delete;
  DVCorePlayerInternal& operator=(const DVCorePlayerInternal&) = delete;

  // Creation and set-up.
  void deinit();  // idempotent
  void prepare();
  // Replaces the scheme player (none for a scheme above 3); the container then shows the new one.
  void createPlayerWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme);
  void createAirPlayer();
  // The background-audio player (made once); nullptr without an item or an audio address.
  std::shared_ptr<DVCoreAVPlayer> createAudioPlayer();
  std::shared_ptr<DVCorePlayerInternalDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DVCorePlayerInternalDelegate> delegate);

  // Settings.
  bool isLivePlaying() const;
  void setIsLivePlaying(bool on);
  bool localPlay() const;
  void setLocalPlay(bool on);
  float volume();
  void setVolume(float volume);
  bool enableBackgroundPlayAudio() const;
  void setEnableBackgroundPlayAudio(bool on);
  // Whether the application is in the background (the `backgroundmode` flag).
  bool appActive() const;
  void setAppActive(bool background);
  void setCorePlayerInternalHttpUserAgent(const std::optional<std::string>& userAgent);

  // Items and advertisements.
  uint64_t currentShowType();
  void skipCurrentVideo();
  bool addPostAdURLItems(const DVCoreSchemeURLItemList& items);
  bool addMidAdURLItems(const DVCoreSchemeURLItemList& items);
  bool addStandarAdURLItems(const DVCoreSchemeURLItemList& items);
  void playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime);
  void playStandardAdVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime);
  int64_t readSize();
  bool cacheVideoAdWithFileID(const std::optional<std::string>& fileId, const std::optional<std::string>& path);
  // "min,max,average" download speed in kilobits per second; resets the figures.
  std::string coreplayerInternalNetworkSpeedInfo();
  bool smoothSwitchQualityWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item);
  bool cancelSmoothSwitch();

  // Playback.
  float rate();
  void setRate(float rate);
  void play();
  void pause();
  void pause2();
  void internalPlay();
  bool isPlaying();
  bool isSeeking();
  bool isPausing();

  // Time.
  double duration();
  double currentTime();
  double loadedTime();
  void seekToTime(double seconds);
  // The handler is called once: at once with false before the scheme player is prepared.
  void seekToTime(double seconds, std::function<void(bool)> completionHandler);
  void setEnableLoadData(bool on);

  // View.
  std::shared_ptr<DVCorePlayerViewInternal> view() const { return mView_; }
  platform::ui::Rect playerViewRect() const;
  uint64_t gravity() const;
  void setGravity(uint64_t gravity);
  float scale() const;
  void setScale(float scale);
  void disableRender();
  void enableRender();
  std::shared_ptr<platform::PlayerLayer> playerLayer();
  std::shared_ptr<const platform::ui::Image> captureVideoFrame(const DVCoreCaptureOptions& options);
  std::optional<std::map<std::string, int64_t>> getVideoInformation();
  void setGyroscopeRotationXAngle(float x, float y, float z, int32_t orientation);
  void setRotationMatrix(const float* matrix, int64_t length);
  bool spheer();
  void setSpheer(bool on);
  bool gyroscope();
  void setGyroscope(bool on);
  bool spheerSplitSight();
  void setSpheerSplitSight(bool on);
  bool spheerNormalized();
  void setSpheerNormalized(bool on);
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer();
  void setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer);
  bool lockScreen();
  void setLockScreen(bool on);
  bool needSightEnhance();
  void setNeedSightEnhance(bool on);
  bool needSightEnhanceStatus();
  void setNeedSightEnhanceStatus(bool on);
  bool yellowLine();
  void setYellowLine(bool on);

  // Application state.
  void appResignActiveNotify(const platform::Notification& notification);
  void appBecomeActiveNotify(const platform::Notification& notification);

  // AirPlay.
  static std::optional<std::string> currentPlayDevice();
  static std::vector<std::string> deviceList();
  static void beginSearchDevices();
  static void endSearchDevices();
  bool isAirPlaying();
  // `start` 0 or less: from the local position. `success` is called once with the outcome.
  void startAirPlayOnDevice(const std::optional<std::string>& device, double start,
                            std::function<void(bool)> success);
  void startAirplayWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                           int64_t port, double start, double total);
  // `returnToLocal`: play on locally from the receiver's position; otherwise a stop with 100.
  void stopAirplay(bool returnToLocal);
  void sendAuthenticate(const std::string& password);

  // Background audio.
  void prepareBackgroundAudio();
  void playBackgroundAudioWithDuration(double seconds);
  void resumePlayVideo();

  // The `playstate` flags now (for the public player's checks and tests).
  uint32_t playstate() const;
  uint64_t currentScheme() const;
  // The scheme player (nullptr: none) and the one playing now.
  std::shared_ptr<DVCoreSchemePlayerFeature> schemePlayer() const;
  std::shared_ptr<DVCoreSchemePlayerFeature> currentPlayer() const;

  // DVCoreSchemePlayerDelegate.
  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature& player, uint64_t code,
                                     const DVCoreExtraInfo& info) override;
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature& player, int64_t speed) override;
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature& player, double seconds) override;
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature& player, double seconds) override;
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature& player, double seconds) override;
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature& player, uint64_t showType) override;
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature& player, uint64_t type, int64_t index) override;
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature& player, uint64_t type, int64_t index) override;
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature& player, const std::string& clip,
                                  const std::string& index) override;
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature& player, int64_t ms) override;
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature& player, int64_t ms) override;
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature& player, int64_t ms) override;
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature& player, int64_t ms) override;
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature& player) override;
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerPreparePlay(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerStartPlay(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerEndPlay(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerDeviceUpdate(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerPausePlay(DVCoreSchemePlayerFeature& player) override;
  bool schemeWirelessPlayerContinuePlay(DVCoreSchemePlayerFeature& player) override;

 private:
  using FeaturePtr = std::shared_ptr<DVCoreSchemePlayerFeature>;

  void makeContainer();
  void installSchemePlayer(FeaturePtr player, uint64_t scheme);
  // The delegate to tell, or nullptr once de-initialised or when none is set.
  std::shared_ptr<DVCorePlayerInternalDelegate> liveDelegate() const;
  // The scheme player's view shown in the container (main thread; waits when called elsewhere).
  void showPlayerView(const FeaturePtr& player);
  bool flag(uint32_t bit) const;
  void setFlag(uint32_t bit, bool on);

  mutable std::recursive_mutex mutex_;
  // Under mutex_.
  std::shared_ptr<DVCoreSchemePlayerItem> mPlayerItem_;
  FeaturePtr mPlayer_;
  std::shared_ptr<DVCoreInternalAirPlayer> mAirPlayPlayer_;
  FeaturePtr mCurrentPlayer_;
  std::shared_ptr<DVCoreAVPlayer> mBackgroundAudioPlayer_;
  std::weak_ptr<DVCorePlayerInternalDelegate> mDelegate_;
  uint64_t mCurrentScheme_ = 0;
  bool isDisableRender_ = false;
  uint32_t playstate_ = 0;
  bool mIsLivePlaying_ = false;
  bool mLocalPlay_ = false;
  bool mAddedStanderAd_ = false;
  bool mEnableBackgroundPlayAudio_ = false;
  bool deinited_ = false;
  // Set at creation; the view itself is main-thread only.
  std::shared_ptr<DVCorePlayerViewInternal> mView_;
};
