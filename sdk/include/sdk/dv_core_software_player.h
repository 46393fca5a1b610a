// The scheme player of schemes 0 (software decoding) and 1 (hardware H.264 decoding): the bridge
// between the SDK and the engine's playlist controller. It writes the internal playlist text from
// the item, owns one PeltoPlayer with its two listeners and the software player's view, answers
// every scheme-player operation by calling the engine, and turns each engine code into a delegate
// call or a stop code.
//
// Threads: created, driven and released on the main thread (the view needs it). Engine events come
// on the engine's message thread and are handled there, one at a time, under the player's lock;
// every delegate call is made on that thread. The engine is released without the player's lock
// held (its destructor joins the thread that may be waiting for that lock), so the last reference
// must not be dropped from inside a delegate call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/output/quvix_video_info.h"
#include "engine/pipeline/quvix_listener.h"
#include "platform/call_center.h"
#include "platform/motion_manager.h"
#include "platform/ui/geometry.h"
#include "platform/ui/image.h"
#include "sdk/dv_core_scheme_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/dv_core_special_effect.h"

class PeltoPlayer;
class DVCoreSoftwarePlayer;

// The engine's event listener. Clearing the owner waits for a delivery in progress, so that no
// event reaches the player once its deinit has returned.
class DVCoreNotifyInterface : public QuvixListener {
 public:
  explicit DVCoreNotifyInterface(DVCoreSoftwarePlayer* owner) : owner_(owner) {}
  ~DVCoreNotifyInterface() override { setOwner(nullptr); }
  void notify(int msg, int param1, int param2) override;
  void onFatal(int, int, const char*) override {}
  void setOwner(DVCoreSoftwarePlayer* owner);

 private:
  std::recursive_mutex mutex_;  // held while delivering; recursive: a delegate may deinit the player
  DVCoreSoftwarePlayer* owner_;
};

// Keys of captureVideoFrame's dictionary.
inline constexpr const char* KDVCoreVideoFrame_DestinationImagePath = "KDVCoreVideoFrame_DestinationImagePath";
inline constexpr const char* KDVCoreVideoFrame_DestinationImageWidth = "KDVCoreVideoFrame_DestinationImageWidth";
inline constexpr const char* KDVCoreVideoFrame_DestinationImageHeight = "KDVCoreVideoFrame_DestinationImageHeight";
inline constexpr const char* KDVCoreVideoFrame_LogoPath = "KDVCoreVideoFrame_LogoPath";
inline constexpr const char* KDVCoreVideoFrame_LogoWidth = "KDVCoreVideoFrame_LogoWidth";
inline constexpr const char* KDVCoreVideoFrame_LogoHeight = "KDVCoreVideoFrame_LogoHeight";
inline constexpr const char* KDVCoreVideoFrame_LogoPositionX = "KDVCoreVideoFrame_LogoPositionX";
inline constexpr const char* KDVCoreVideoFrame_LogoPositionY = "KDVCoreVideoFrame_LogoPositionY";
inline constexpr const char* KDVCoreVideoFrame_MultiMediaFormat = "KDVCoreVideoFrame_MultiMediaFormat";
inline constexpr const char* KDVCoreVideoFrame_MultiMediaFormatState = "KDVCoreVideoFrame_MultiMediaFormatState";

// A capture dictionary: numbers and texts under the keys above.
using DVCoreCaptureValue = std::variant<int64_t, std::string>;
using DVCoreCaptureOptions = std::map<std::string, DVCoreCaptureValue>;

class DVCoreSoftwarePlayer : public DVCoreSchemePlayerFeature,
                             public DVCoreSpecialEffectDelegate,
                             public std::enable_shared_from_this<DVCoreSoftwarePlayer> {
 public:
  // nullptr for a null item, an item without video segments, one the playlist text cannot be
  // written for, or a data source the engine refuses.
  static std::shared_ptr<DVCoreSoftwarePlayer> create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                      uint64_t scheme);
  ~DVCoreSoftwarePlayer() override;
  DVCoreSoftwarePlayer(const DVCoreSoftwarePlayer&) = delete;
  DVCoreSoftwarePlayer& operator=(const DVCoreSoftwarePlayer&) = delete;

  // DVCoreSchemePlayerFeature.
  bool setRotationMatrix(const float* matrix, int64_t length) override;
  bool smoothSwitchQualityWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item) override;
  bool cancelSmoothSwitch() override;
  void deinit() override;
  void prepare() override;
  void play() override;
  void pause() override;
  bool pause2() override;
  bool isPlaying() override { return false; }
  bool isSeeking() override { return false; }
  bool isPausing() override { return false; }
  void pauseVideoRender() override;
  void continueVideoRender() override;
  double duration() override;
  double currentTime() override;
  double loadedTime() override;
  void seekToTime(double seconds) override;
  // Completes with true at the engine's seek-done event; with false when the player is not
  // prepared, the seek fails, another seek replaces it, playback ends or stops first, or the
  // player is de-initialised.
  void seekToTime(double seconds, std::function<void(bool)> completionHandler) override;
  void setEnableLoadData(bool on) override;
  bool appResignActiveNotify(const platform::Notification&) override;
  bool appBecomeActiveNotify(const platform::Notification&) override;
  void skipCurrentVideo() override;
  // Starts listening to phone calls: an incoming call, and the end of a call, record the playing
  // position as the application resigning active does. Not part of the player's own set-up.
  void p_registerNotifications();
  // The position recorded by the last resign (or sought to), ms.
  int32_t recordedPosition() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return currentPosition_;
  }
  bool addPostAdURLItems(const DVCoreSchemeURLItemList& items) override;
  bool addMidAdURLItems(const DVCoreSchemeURLItemList& items) override;
  void playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) override;
  int64_t currentReadSize() override { return 0; }
  void setHttpUserAgent(const std::string& userAgent) override;
  std::shared_ptr<DVCoreSchemePlayerView> view() override { return view_; }
  std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() override;
  void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) override;
  float rate() override;
  void setRate(float rate) override;
  float volume() override;
  void setVolume(float volume) override;
  bool spheer() override;
  bool setSpheer(bool on) override;
  std::optional<bool> gyroscope() override;
  bool setGyroscope(bool on) override;
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() override;
  bool setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) override;
  bool spheerNormalized() override { return false; }
  bool setSpheerNormalized(bool on) override;
  bool lockScreen() override { return false; }
  std::optional<bool> spheerSplitSight() override;
  void setSpheerSplitSight(bool on) override;
  // The player keeps no copy of these three: they go to the view.
  bool needSightEnhance() override { return false; }
  bool setNeedSightEnhance(bool on) override;
  bool needSightEnhanceStatus() override { return false; }
  bool setNeedSightEnhanceStatus(bool on) override;
  bool yellowLine() override { return false; }
  bool setYellowLine(bool on) override;
  bool localPlay() override;
  void setLocalPlay(bool on) override;
  bool backgroundAudioPlaying() override;
  void setBackgroundAudioPlaying(bool on) override;
  uint64_t currentShowType() override;
  void stop() override;
  void setCurrentShowType(uint64_t type) override;

  // Video size in pixels (0 without a pipeline).
  double currentVideoWidth();
  double currentVideoHeight();
  // "VIDEO_WIDTH_INPIXEL" and "VIDEO_HEIGHT_INPIXEL".
  std::optional<std::map<std::string, int64_t>> getVideoInformation();
  // The written picture, loaded; nullptr when nothing was captured (or for the multi-frame
  // format, which writes its file later).
  std::shared_ptr<const platform::ui::Image> captureVideoFrame(const DVCoreCaptureOptions& options);

  // DVCoreSpecialEffectDelegate. Device motion: the attitude quaternion goes to the engine at each
  // gyroUpdate while the view draws.
  void gyroOpen(const std::shared_ptr<platform::MotionManager>& manager) override;
  void gyroUpdate() override;
  void gyroClose() override;
  void deviceOrientationChanged() override;

  bool isLivePlaying();
  void setIsLivePlaying(bool on);
  uint64_t currentScheme() const { return scheme_; }
  void switchDataSource(const std::string& text);

  // An engine event (the listener's path); public so that a delivering listener can reach it.
  void playerNotify(int msg, int param1, int param2);

  // The engine object, for the owner's process-wide calls and for tests.
  PeltoPlayer* peltoPlayer() const { return engine_.get(); }

  // The source thread's steps: before it writes the text, before it hands the text to the engine,
  // before it prepares the engine, and as it ends (whichever way).
  enum class SourceStep { Write, HandOver, Prepare, Done };
  using SourceStepHook = std::function<void(const DVCoreSoftwarePlayer&, SourceStep)>;
  // Test hook: run on every player's source thread at each step, outside every lock of the player
  // (a test holds the thread there while it stops or replaces the player). Empty: none.
  static void setSourceStepHook(SourceStepHook hook);

 protected:
  DVCoreSoftwarePlayer() = default;
  // Checks the item's text, builds the engine and the view; false when the item cannot be played.
  // The text itself is written and handed to the engine on a thread of its own (a long play's
  // runs to megabytes); `prepare` meanwhile waits for it there.
  bool setUp(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme);
  bool createPeltoPlayer(std::shared_ptr<const DVCoreSchemePlayerItem> item);
  // Runs once the engine object exists, before its listener is set.
  virtual void prepareEngine() {}
  virtual bool setupDataSource(std::string text);
  virtual void createPlayerView();
  void attachView(std::shared_ptr<DVCoreSoftwarePlayerView> view);
  std::recursive_mutex& lock() { return lock_; }
  // Set at creation, cleared only by the destructor: engine calls read it without a lock.
  std::unique_ptr<PeltoPlayer, void (*)(PeltoPlayer*)> engine_{nullptr, &deleteEngine};
  std::unique_ptr<DVCoreNotifyInterface> listener_;
  std::shared_ptr<DVCoreSoftwarePlayerView> view_;
  uint64_t scheme_ = 0;
  // Under lock().
  bool live_ = false;
  bool spheer_ = false;
  bool gyroscope_ = false;
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer_;

 private:
  static void deleteEngine(PeltoPlayer* p);
  void destroyPeltoPlayer();
  void destroPlayerView();
  void playerNotifyHandleWithMessage(int msg, int param1, int param2);
  void stopPlayback(uint64_t code, int msg, int param1, int param2);
  void finishSeek(bool done);
  void applyGesture(platform::ui::GestureRecognizer* recognizer);
  bool prepared();

  std::unique_ptr<DVCoreVideoInfoNotify> videoInfoListener_;

  // The source thread: writes `item`'s text, hands it to the engine, then prepares when asked;
  // none of it once the player is stopped (stop and deinit), which is final.
  void setSource(const std::shared_ptr<const DVCoreSchemePlayerItem>& item);
  void sourceStep(SourceStep step) const;
  void stopSource();
  std::thread sourceThread_;
  std::mutex readingMutex_;  // held by the source thread while it reads the item's records
  std::mutex sourceMutex_;
  enum class Source { Pending, Set, Failed };
  Source source_ = Source::Pending;  // under sourceMutex_
  bool prepareAsked_ = false;         // under sourceMutex_
  // Set under sourceMutex_; read without it by the text's writing, which gives up at it.
  std::atomic<bool> stopped_{false};

  // Everything below is under lock_.
  std::recursive_mutex lock_;
  std::weak_ptr<DVCoreSchemePlayerDelegate> delegate_;
  float rate_ = 1.0f;
  float volume_ = 1.0f;
  int32_t currentPosition_ = 0;  // ms
  uint64_t status_ = 0;          // 2 once prepared
  uint64_t showType_ = 0;
  int64_t adIndex_ = -1;
  int64_t videoIndex_ = -1;
  double currentTime_ = 0;
  double loadedTime_ = 0;
  int32_t adCutdown_ = 0;
  bool splitSight_ = false;
  bool localPlay_ = false;
  bool backgroundAudioPlaying_ = false;
  bool deinited_ = false;
  double zoomValue_ = 0;
  platform::ui::Point prevTouchPoint_;
  std::shared_ptr<platform::MotionManager> gyroscopeManager_;
  std::function<void(bool)> seekHandler_;
  std::shared_ptr<platform::CallCenter> callCenter_;
};
