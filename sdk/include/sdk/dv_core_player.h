// The public player: the one class through which the application plays every video. For each
// playback it builds the internal item from the application's item, creates one internal player
// (which creates the scheme player), shows that player's view in its own container, keeps the play
// state and the times, applies the head and tail rules, turns the internal player's events into
// DVCorePlayerDelegate calls, and recovers from failed advertisements by playing the item again
// without them.
//
// Threads: the application calls from the main thread (`setRotationMatrix` and the gyroscope call
// also from its motion queue, `releaseCorePlayer` from anywhere). Events arrive on the thread on
// which the scheme player reports them (the engine's message thread) and the delegate is called on
// that thread. The state is under one lock that is never held while the internal player or the
// delegate is called: either may call back. The internal player is held shared, so a call from
// another thread keeps the one it read alive while the main thread replaces it. The delegate is
// held weakly and read under the lock; `deinit` clears it there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ui/geometry.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"
#include "sdk/dv_core_codes.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/dv_core_player_item.h"
#include "sdk/dv_core_player_rules.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_url_item.h"

class DVCorePlayer;

namespace platform {
class PlayerLayer;
}

// What the player tells the application. Every call names the player first. The AirPlay and
// background-audio calls are optional: false means the delegate does not answer.
class DVCorePlayerDelegate {
 public:
  virtual ~DVCorePlayerDelegate() = default;
  virtual void corePlayerPrepareDone(DVCorePlayer& player) = 0;
  virtual void corePlayerStopWithErrorCode(DVCorePlayer& player, uint64_t code, const DVCoreExtraInfo& info) = 0;
  virtual void corePlayerStopAdWithType(DVCorePlayer& player, uint64_t showType, int64_t index, uint64_t code,
                                        const DVCoreExtraInfo& info) = 0;
  virtual void corePlayerUpdateNetworkSpeed(DVCorePlayer& player, int64_t speed) = 0;
  virtual void corePlayerUpdateVideoLoadedTime(DVCorePlayer& player, double seconds) = 0;
  virtual void corePlayerUpdateVideoCurrentTime(DVCorePlayer& player, double seconds) = 0;
  virtual void corePlayerUpdateAdCutdownTime(DVCorePlayer& player, double seconds) = 0;
  // Told one at a time, in the order the loading began and ended; an end follows every begin by the
  // time the playback stopped. The player waits for these two: they must not wait for another
  // thread that uses the player.
  virtual void corePlayerBeginLoading(DVCorePlayer& player, uint64_t showType) = 0;
  virtual void corePlayerEndLoading(DVCorePlayer& player) = 0;
  virtual void corePlayerSeekDone(DVCorePlayer& player) = 0;
  virtual void corePlayerPassiveSeekBegin(DVCorePlayer& player, bool ignore) = 0;
  virtual void corePlayerSeekEnd(DVCorePlayer& player) = 0;
  virtual void corePlayerWillSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) = 0;
  virtual void corePlayerDidSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) = 0;
  virtual void corePlayerFailSwitchToQuality(DVCorePlayer& player, uint64_t quality, uint64_t switchType) = 0;
  virtual void corePlayerWillSwitchToScheme(DVCorePlayer& player, uint64_t scheme) = 0;
  virtual void corePlayerDidSwitchToScheme(DVCorePlayer& player, uint64_t scheme) = 0;
  virtual void corePlayerStartPlayVideoWithType(DVCorePlayer& player, uint64_t showType, int64_t index) = 0;
  virtual void corePlayerFinishPlayVideoWithType(DVCorePlayer& player, uint64_t showType, int64_t index) = 0;
  // The CDN's address and the segment index, as the scheme player gives them.
  virtual void corePlayerStartVideoClip(DVCorePlayer& player, const std::string& clip, const std::string& index) = 0;
  virtual void corePlayerAdConnectDelay(DVCorePlayer& player, int64_t ms) = 0;
  virtual void corePlayerVideoConnectDelay(DVCorePlayer& player, int64_t ms) = 0;
  virtual void corePlayerAdHttp302Delay(DVCorePlayer& player, int64_t ms) = 0;
  virtual void corePlayerVideoHttp302Delay(DVCorePlayer& player, int64_t ms) = 0;
  virtual bool corePlayerAirPlayDeviceUpdate(DVCorePlayer&) { return false; }
  virtual bool corePlayerAirPlayPausePlay(DVCorePlayer&) { return false; }
  virtual bool corePlayerAirPlayContinuePlay(DVCorePlayer&) { return false; }
  virtual bool corePlayerAirPlayPreparePlay(DVCorePlayer&) { return false; }
  virtual bool corePlayerAirPlayStartPlay(DVCorePlayer&) { return false; }
  virtual bool corePlayerAirPlayEndPlay(DVCorePlayer&) { return false; }
  virtual bool corePlayerWillActiveBackgroundAudioMode(DVCorePlayer&) { return false; }
  virtual bool corePlayerDidResignBackgroundAudioMode(DVCorePlayer&) { return false; }
};


class DVCorePlayer : public DVCorePlayerInternalDelegate, public std::enable_shared_from_this<DVCorePlayer> {
  struct Key {};

 public:
  // The `playstate` flags.
  enum PlayState : uint32_t {
    kPausing = 1u << 0,
    kSeeking = 1u << 1,
    kLoading = 1u << 2,
    kStoping = 1u << 3,
    kQualityChanging = 1u << 4,
    kHeadSkiping = 1u << 5,
    kVideoStarting = 1u << 6,
    kBackgroundMode = 1u << 7,
    kAirplayPausing = 1u << 8,
    kBackgroundAudio = 1u << 9,
  };

  // An idle player with its own view; starts the AirPlay device search. Main thread.
  static std::shared_ptr<DVCorePlayer> create();
  explicit DVCorePlayer(Key);
  ~DVCorePlayer() override;
  DVCorePlayer(const DVCorePlayer&) = delete;
  DVCorePlayer& operator=(const DVCorePlayer&) = delete;

  // Sets up the engine and the process's stream download cache in `dir` with the given sizes in
  // megabytes (the cache bounds them itself) and marks the cache as configured, so that the first
  // play does not set up its default cache. Every call sets the cache up again.
  static void configPeltoFileCacheSystem(const std::string& dir, int64_t diskSize, int64_t memorySize);
  // Whether the stream cache has been set up in this process (never cleared once set).
  static bool peltoFileCacheConfigured();

  // How internal players are made, process-wide (nullptr: by scheme number). A program with scheme
  // players of its own (the tests) installs one; it answers nullptr for an item it cannot play.
  using InternalPlayerFactory = std::function<std::shared_ptr<DVCorePlayerInternal>(
      const std::shared_ptr<DVCorePlayerItemInternal>& item, uint64_t scheme)>;
  static void setInternalPlayerFactory(InternalPlayerFactory factory);

  // Drops the delegate, stops observing the application and ends the internal player. Idempotent.
  void deinit();
  std::shared_ptr<DVCorePlayerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DVCorePlayerDelegate> delegate);
  float volume() const;
  void setVolume(float volume);
  uint64_t scheme() const;
  void setScheme(uint64_t) {}  // the scheme is set only by the play operation
  uint64_t status() const { return 0; }
  bool videoStart() const;

  // Item control. Both blocks are called at most once; `success` with true when playing, false when
  // prepared but paused; `failure` with the stop code of a playback that ended before it was
  // prepared.
  void playWithItem(std::shared_ptr<DVCorePlayerItem> item, uint64_t scheme, uint64_t quality, bool wantPreAd,
                    bool isLivePlay, bool isLocalPlay, std::function<void(bool)> success,
                    std::function<void(uint64_t)> failure);
  uint64_t currentShowType();
  uint64_t quality() const;
  void setQuality(uint64_t quality);
  bool enableSkip() const;
  void setEnableSkip(bool on);
  // 1: every segment of the current quality plays from its peer-to-peer address, anything else
  // from its CDN address (an absent or empty alternative keeps the address); then plays on from
  // the same point with a new internal player.
  void setPlayerSourceType(uint32_t type);
  void skipCurrentAd();
  bool addPostAdURLItems(const DVCoreURLItemList& items);
  bool addMidAdURLItems(const DVCoreURLItemList& items);
  bool addStandarAdURLItems(const DVCoreURLItemList& items);
  void playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime);
  void playStandardAdVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime);
  int64_t readSize();
  void setCorePlayerHttpUserAgent(const std::optional<std::string>& userAgent);

  // View.
  std::shared_ptr<platform::ui::View> view() const { return mPlayerView_; }
  platform::ui::Rect playerViewRect();
  uint64_t gravity() const;
  void setGravity(uint64_t gravity);
  float scale() const;
  void setScale(float scale);
  std::shared_ptr<platform::PlayerLayer> playerLayer();
  // Angles in degrees; the player hands the engine the attitude as a rotation.
  void setGyroscopeRotationXAngle(float x, float y, float z, uint64_t orientation);
  // A 4 x 4 matrix in row order (16 values). Any thread.
  void setRotationMatrix(const float* matrix, int64_t length);
  bool spheer() const;
  void setSpheer(bool on);
  bool gyroscope() const;
  void setGyroscope(bool on);
  bool spheerSplitSight() const { return false; }
  void setSpheerSplitSight(bool on);
  bool spheerNormalized() const { return false; }
  void setSpheerNormalized(bool on);
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() const { return nullptr; }
  void setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer);
  bool lockScreen() const { return false; }
  void setLockScreen(bool on);
  bool needSightEnhance() const;
  void setNeedSightEnhance(bool on);
  bool needSightEnhanceStatus() const;
  void setNeedSightEnhanceStatus(bool on);
  bool yellowLine() const;
  void setYellowLine(bool on);
  std::shared_ptr<const platform::ui::Image> captureVideoFrame(const DVCoreCaptureOptions& options);
  std::optional<std::map<std::string, int64_t>> getVideoInformation();
  bool cacheVideoAdWithFileID(const std::optional<std::string>& fileId, const std::optional<std::string>& path);
  std::optional<std::string> coreplayerNetworkSpeedInfo();
  void setCorePlayerBuffer(int32_t) {}  // no internal player takes a buffer size

  // Playback control.
  float rate() const;
  void setRate(float rate);
  void play();
  void pause();
  void pause2();
  void stop();
  void releaseCorePlayer();
  void stopAndKeepingLastFrame();
  bool isPlaying();
  bool isSeeking() const;
  bool isPausing();
  bool isLoading() const;
  bool isBackgroundAudioMode() const;
  bool isQualityChanging() const;

  // Time control.
  double duration() const;
  double currentTime() const;
  double loadedTime() const;
  double tailDuration() const;
  void seekToTime(double seconds);
  // The handler is called once when the seek completes; a target past the end ends the playback
  // instead and the handler is dropped.
  void seekToTime(double seconds, std::function<void(bool)> completionHandler);
  void setEnableLoadData(bool on);

  // AirPlay.
  static std::optional<std::string> currentPlayDevice();
  static std::vector<std::string> deviceList();
  static void beginSearchDevices();
  static void endSearchDevices();
  // Whether making a player starts the device search (on unless switched off). Tests and the demo
  // switch it off, so that nothing browses the machine's own network.
  static void setSearchDevicesOnCreate(bool on);
  bool isAirPlaying() const;
  void startAirPlayOnDevice(const std::optional<std::string>& device);
  void stopAirPlayBackToPlayer();
  void sendAuthenticate(const std::string& password);
  void startAirplayWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                           int64_t port, double start, double total);

  // Background audio.
  bool enableBackgroundAudioMode() const;
  void setEnableBackgroundAudioMode(bool on);
  void prepareBackgroundAudio();
  void playBackgroundAudioWithDuration(double seconds);

  // The `playstate` flags now, and the internal player of the current playback (tests, the demo).
  uint32_t playstate() const;
  std::shared_ptr<DVCorePlayerInternal> internalPlayer() const;

  // DVCorePlayerInternalDelegate.
  void corePlayerPrepareDone(DVCorePlayerInternal& player) override;
  void corePlayerStopWithErrorCode(DVCorePlayerInternal& player, uint64_t code, const DVCoreExtraInfo& info) override;
  void corePlayerUpdateNetworkSpeed(DVCorePlayerInternal& player, int64_t speed) override;
  void corePlayerUpdateVideoLoadedTime(DVCorePlayerInternal& player, double seconds) override;
  void corePlayerUpdateVideoCurrentTime(DVCorePlayerInternal& player, double seconds) override;
  void corePlayerUpdateAdCutdownTime(DVCorePlayerInternal& player, double seconds) override;
  void corePlayerBeginLoading(DVCorePlayerInternal& player, uint64_t showType) override;
  void corePlayerEndLoading(DVCorePlayerInternal& player) override;
  void corePlayerSeekDone(DVCorePlayerInternal& player) override;
  void corePlayerHardwareDecodeForegroundSeekBegin(DVCorePlayerInternal& player) override;
  void corePlayerStartPlayVideoWithType(DVCorePlayerInternal& player, uint64_t showType, int64_t index) override;
  void corePlayerFinishPlayVideoWithType(DVCorePlayerInternal& player, uint64_t showType, int64_t index) override;
  void corePlayerFinishSwitchVideo(DVCorePlayerInternal& player) override;
  void corePlayerFailedSwitchVideo(DVCorePlayerInternal& player) override;
  void corePlayerStartVideoClip(DVCorePlayerInternal& player, const std::string& clip,
                                const std::string& index) override;
  void corePlayerAdConnectDelay(DVCorePlayerInternal& player, int64_t ms) override;
  void corePlayerVideoConnectDelay(DVCorePlayerInternal& player, int64_t ms) override;
  void corePlayerAdHttp302Delay(DVCorePlayerInternal& player, int64_t ms) override;
  void corePlayerVideoHttp302Delay(DVCorePlayerInternal& player, int64_t ms) override;
  bool corePlayerAirPlayDeviceUpdate(DVCorePlayerInternal& player) override;
  bool corePlayerAirPlayPausePlay(DVCorePlayerInternal& player) override;
  bool corePlayerAirPlayContinuePlay(DVCorePlayerInternal& player) override;
  bool corePlayerAirPlayPreparePlay(DVCorePlayerInternal& player) override;
  bool corePlayerAirPlayStartPlay(DVCorePlayerInternal& player) override;
  bool corePlayerAirPlayEndPlay(DVCorePlayerInternal& player) override;

 private:
  using InternalPtr = std::shared_ptr<DVCorePlayerInternal>;
  using DelegatePtr = std::shared_ptr<DVCorePlayerDelegate>;

  void setUp();
  void resetPlayState();
  void stopInternalPlayer();
  void releaseInternalPlayerAsync();
  void registerSystemEvents();
  void deregisterSystemEvents();
  void appBecomeActive(const platform::Notification& n);
  void appResignActive(const platform::Notification& n);
  void internalPlay();
  void seekToEnd();
  void processM3U8Url(const std::shared_ptr<DVCorePlayerItem>& item);
  void p_playWithItem(const std::shared_ptr<DVCorePlayerItem>& item, uint64_t scheme, uint64_t quality,
                      bool wantPreAd, bool isLivePlay);
  // False when nothing could be created (the reason is in `why`).
  bool p_createInternalPlayerWithItem(const std::shared_ptr<DVCorePlayerItem>& item, uint64_t scheme, bool wantAd,
                                      uint64_t quality, uint64_t* why);
  void p_createPlayerAndPrepare();
  double p_startTimeFromPlayerItem(const std::shared_ptr<DVCorePlayerItem>& item);
  void p_processOnVideoStart(const InternalPtr& internal);
  void p_stopHandling(uint64_t code, const DVCoreExtraInfo& info);
  void p_endOfPlayback(uint64_t code, const DVCoreExtraInfo& info);
  void p_replayOnMain(bool fromCurrentTime);
  void p_seek(double seconds, std::optional<std::function<void(bool)>> handler);
  void p_endLoading(bool tell);
  // Tells the delegate the loading reports queued so far, in order, with no lock held; when another
  // thread is telling them, it tells these too, after those before them.
  void tellLoadingReports();
  // The internal player when `from` is the current one and its playback has not ended (events of a
  // replaced player, and of one whose end was reported, are dropped).
  bool isCurrent(const DVCorePlayerInternal& from) const;

  InternalPtr current() const;
  DelegatePtr liveDelegate() const;
  bool flag(uint32_t bit) const;
  void setFlag(uint32_t bit, bool on);

  mutable std::recursive_mutex mutex_;
  // Under mutex_.
  // The loading reports not yet told, queued with the change of the loading flag they report, so
  // that the reports of the engine's threads and of a stop reach the delegate in the order of the
  // changes; told outside every lock (tellLoadingReports), by one thread at a time.
  struct LoadingReport {
    bool begin = false;
    uint64_t showType = 0;
  };
  std::deque<LoadingReport> loadingReports_;
  bool tellingLoadingReports_ = false;
  InternalPtr mInternalPlayer_;
  // The internal player whose playback ended with its stop report. It stays the current one until
  // the main queue drops it, and the engine plays on meanwhile: what it reports then (a position,
  // the end of the piece, the speed) would reach the delegate after the stop.
  std::weak_ptr<DVCorePlayerInternal> mEndedInternalPlayer_;
  uint32_t playstate_ = 0;
  std::shared_ptr<DVCorePlayerItem> mPlayerItem_;
  std::weak_ptr<DVCorePlayerDelegate> mDelegate_;
  float mVolume_ = 1.0f;
  uint64_t mCurrentScheme_ = 0;
  uint64_t mQuality_ = 0;
  uint64_t mPreloadQuality_ = 0;
  uint64_t mQualitySwitchType_ = 0;
  std::function<void(bool)> mPlaySucces_;
  std::function<void(uint64_t)> mPlayFailed_;
  float mRate_ = 1.0f;
  bool mEnableSkip_ = false;
  bool mEnableBackgroundPlayAudio_ = false;
  bool hasPostAd_ = false;
  bool mLocalPlay_ = false;
  int64_t mAdIndex_ = -1;
  double mDuration_ = 0;
  double mCurrentTime_ = 0;
  double mLoadedTime_ = 0;
  uint64_t mGravity_ = 2;
  float mScale_ = 1.0f;
  bool isAirPlaying_ = false;
  std::optional<std::string> mCurrentDevice_;
  bool mIsLivePlaying_ = false;
  bool mDisableLoading_ = false;
  bool mSpheer_ = false;
  bool mGyroscope_ = true;
  bool mLockScreen_ = false;
  bool mSpheerSplitSight_ = false;
  bool mNeedSightEnhance_ = false;
  bool mNeedSightEnhanceStatus_ = false;
  bool mYellowLine_ = false;
  bool deinited_ = false;
  bool observing_ = false;
  // Made at creation; the view itself is main-thread only.
  std::shared_ptr<platform::ui::View> mPlayerView_;
};
