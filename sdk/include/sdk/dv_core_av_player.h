// Scheme 3: an item played on the platform's queue player instead of the engine. The player
// watches the queue player (key-value observation, item notifications, a periodic time observer and
// a repeating loading check) and turns what it sees into the engine's notification codes, which it
// passes to its scheme-player delegate. Advertisements are items of their own: pre-rolls and the
// video are known at creation, mid-rolls and post-rolls when they are added, and the player queues
// the next item itself when one ends.
//
// Threads: created and driven on the main thread; everything it observes arrives on the main run
// loop, so its state needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/queue_player.h"
#include "platform/run_loop.h"
#include "sdk/dv_core_scheme_player.h"

// The view of a scheme 3 player: its layer shows the queue player's current picture.
class DVCoreAVPlayerView : public DVCoreSchemePlayerView {
 public:
  DVCoreAVPlayerView() { doInit(); }
  explicit DVCoreAVPlayerView(platform::ui::Rect frame) : DVCoreSchemePlayerView(frame) { doInit(); }

  // 0 stretches the picture over the layer; any other value keeps its aspect ratio.
  void setGravity(uint64_t g) override;
  void setMPlayer(std::shared_ptr<platform::QueuePlayer> player);
  std::shared_ptr<platform::QueuePlayer> mPlayer() const { return mAVPlayer_; }
  const std::shared_ptr<platform::PlayerLayer>& playerLayer() const { return mAVPlayerLayer_; }

  void setPresentationSize(int, int) {}

  const char* kindName() const override { return "DVCoreAVPlayerView"; }

 private:
  void doInit();

  std::shared_ptr<platform::PlayerLayer> mAVPlayerLayer_;
  std::shared_ptr<platform::QueuePlayer> mAVPlayer_;
};

// The settings that shorten the loading check of players made without a timing of their own (the
// ones the internal player makes): the tick in seconds and the stalled ticks before giving up.
inline constexpr const char* kAVPlayerLoadingCheckIntervalSetting = "AVPlayerLoadingCheckInterval";
inline constexpr const char* kAVPlayerLoadingGiveUpTicksSetting = "AVPlayerLoadingGiveUpTicks";

// The cadences of the player's watching. Tests shorten the loading check; programs keep these.
struct DVCoreAVPlayerTiming {
  double periodicInterval = 1.0;     // seconds between position reports
  double loadingCheckInterval = 0.1; // seconds between two loading-check ticks
  int loadingGiveUpTicks = 600;      // stalled ticks in a row before giving up (60 s at 0.1 s)

  // The defaults above with the loading check taken from the two settings where they hold a
  // usable value (a tick above 0 and at most 10 s, at least one tick).
  static DVCoreAVPlayerTiming fromSettings();
  bool operator==(const DVCoreAVPlayerTiming&) const = default;
};

class DVCoreAVPlayer : public DVCoreSchemePlayerFeature, public std::enable_shared_from_this<DVCoreAVPlayer> {
  struct Key {};

 public:
  // Null when the item is null or yields no platform item (video segments without an "m3u8"
  // address and no pre-roll). The scheme is not used. Without a timing: the settings' one.
  static std::shared_ptr<DVCoreAVPlayer> create(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme,
                                                std::optional<DVCoreAVPlayerTiming> timing = std::nullopt);
  // Null for an empty list. The queue player starts with the first item only.
  static std::shared_ptr<DVCoreAVPlayer> createWithAVPlayerItems(
      const std::vector<std::shared_ptr<platform::PlayerItem>>& items,
      std::optional<DVCoreAVPlayerTiming> timing = std::nullopt);

  DVCoreAVPlayer(Key, DVCoreAVPlayerTiming timing);
  ~DVCoreAVPlayer() override;

  // DVCoreSchemePlayerFeature
  void deinit() override;
  void prepare() override {}
  void play() override;
  void pause() override;
  bool pause2() override;
  bool isPlaying() override;
  bool isSeeking() override { return (playstate_ & kSeeking) != 0; }
  bool isPausing() override { return (playstate_ & kPausing) != 0; }
  void pauseVideoRender() override {}
  void continueVideoRender() override {}
  double duration() override;
  double currentTime() override { return mCurrentTime_; }
  double loadedTime() override { return mLoadedTime_; }
  void seekToTime(double seconds) override;
  // As seekToTime(seconds); the handler is called once on the main loop: true when the queue player
  // is at the target, false when the seek is refused (during an advertisement, at or past the end,
  // not a number) or replaced by another seek, or when the player is ended first.
  void seekToTime(double seconds, std::function<void(bool)> completionHandler) override;
  void setEnableLoadData(bool) override {}
  void skipCurrentVideo() override;
  bool addPostAdURLItems(const DVCoreSchemeURLItemList& items) override;
  bool addMidAdURLItems(const DVCoreSchemeURLItemList& items) override;
  void playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) override;
  int64_t currentReadSize() override { return 0; }
  void setHttpUserAgent(const std::string&) override {}
  std::shared_ptr<DVCoreSchemePlayerView> view() override { return mPlayerView_; }
  std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() override { return mDelegate_.lock(); }
  void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) override { mDelegate_ = std::move(delegate); }
  float rate() override;
  void setRate(float rate) override;
  float volume() override;
  void setVolume(float volume) override;
  bool spheer() override { return false; }
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() override { return nullptr; }
  bool spheerNormalized() override { return false; }
  bool lockScreen() override { return false; }
  bool needSightEnhance() override { return false; }
  bool needSightEnhanceStatus() override { return false; }
  bool yellowLine() override { return false; }
  bool localPlay() override { return localPlay_; }
  void setLocalPlay(bool on) override { localPlay_ = on; }
  bool backgroundAudioPlaying() override { return backgroundAudioPlaying_; }
  void setBackgroundAudioPlaying(bool on) override { backgroundAudioPlaying_ = on; }
  uint64_t currentShowType() override { return mCurrentShowType_; }

  // As play, without asking whether the application is in the foreground; from any thread.
  void playBackgroundAudio();
  bool isDeinit() const { return mIsDeinit_; }
  const DVCoreAVPlayerTiming& timing() const { return timing_; }
  std::shared_ptr<platform::QueuePlayer> queuePlayer() const { return mQueuePlayer_; }
  // Index (from 0) of the current item in the list of a show type.
  int64_t curPlayerItemIndex(uint64_t showType);

 private:
  enum : uint32_t {
    kPlaying = 1u << 0,
    kPausing = 1u << 1,
    kSeeking = 1u << 2,
    kLoading = 1u << 3,
    kPending = 1u << 4,
    kChangeing = 1u << 5,
    kSeekingInternal = 1u << 6,
  };
  using ItemPtr = std::shared_ptr<platform::PlayerItem>;

  void initWithAVPlayerItems(const std::vector<ItemPtr>& items);
  std::vector<ItemPtr> p_AVPlayerItemsWithSchemePlayerItem(const DVCoreSchemePlayerItem& item);
  void p_addAVPlayerItems(std::vector<ItemPtr>& list, double& totalSeconds, int64_t& totalCount,
                          const DVCoreSchemeURLItemList& from, bool videoRule);

  // Notifications, through the one table.
  void playerNotifyWithMessage(uint64_t message, double info);
  void p_stopPlaybackWithCode(uint64_t code);
  void playerStopPlayBack(uint64_t code);
  void handleBufferEmptyEvent(bool empty);

  // Observation.
  void p_addQueuePlayerObserver();
  void p_removeQueuePlayerObserver();
  void p_addObserver(const ItemPtr& item);
  void p_removeObserver(const ItemPtr& item);
  void p_registerItemNotifications();
  void onItemChange(const ItemPtr& item, const platform::KeyChange& change);
  void onCurrentItemChange(const platform::KeyChange& change);
  void onItemStatus(const ItemPtr& item, int status);
  void p_addTimeObserver();
  void p_removeTimeObserver();

  // Time.
  void initTimeControl() { adTimeLeft_ = mPreAdTotalDuration_; }
  void setPreAdDuration(double seconds, int64_t number);
  void updateCurrentTime(double t);
  void updateLoadedTime();
  void updatePlayedBaseTime(uint64_t showType, const ItemPtr& item);

  // Loading check.
  void playerStartCheckLoading();
  void playerEndCheckLoading();
  void p_loadingTimeout();

  // Items.
  ItemPtr currentItem() const;
  const std::vector<ItemPtr>* listOf(uint64_t showType) const;
  int64_t p_curPlayerItemIndex(uint64_t showType);
  void p_updatePlayerShowType(const ItemPtr& item);
  void currentItemReadyToPlay(const ItemPtr& item);
  void currentItemReachEnd();
  void playInternal();
  void p_sendVideoStartMessage();
  ItemPtr p_prepareNextPlayerItem();
  void p_updateStatusWhenItemEnd(uint64_t showType);
  void moveTo(const ItemPtr& next);
  void playMidAd();
  // false when the seek is refused (nothing asked of the queue player).
  bool p_seekToTime(double t);
  void playerSeekToTime(double t);
  // Answers the handler of the seek under way (if any) on the main loop.
  void p_finishSeekHandler(bool finished);
  void p_resetVideoState();

  const DVCoreAVPlayerTiming timing_;
  uint32_t playstate_ = 0;
  std::shared_ptr<platform::QueuePlayer> mQueuePlayer_;
  std::shared_ptr<DVCoreAVPlayerView> mPlayerView_;
  std::weak_ptr<DVCoreSchemePlayerDelegate> mDelegate_;
  uint64_t mCurrentShowType_ = 0;
  std::vector<ItemPtr> mPreADItems_, mMidAdItems_, mVideoItems_, mPostADItems_;
  DVCoreSchemeURLItemList mRawVideoItems_;
  bool mVideoPrepared_ = false;
  bool mMidAdHasPlayed_ = false;
  double mMidAdPlayTime_ = 0;
  bool mPostAdWillPlay_ = false;
  double mCurrentTime_ = 0;
  double mPlayedBaseTime_ = 0;
  double mLoadedTime_ = 0;
  double mCurItemCurTime_ = 0;
  double adTimeLeft_ = 0;  // ad time of the group still to play at the start of the current ad
  double mADCutdown_ = 0;
  double mPreAdTotalDuration_ = 0, mVideoTotalDuration_ = 0, mPostAdTotalDuration_ = 0, mMidAdTotalDuration_ = 0;
  int64_t mPreAdTotalNumber_ = 0, mVideoTotalNumber_ = 0, mPostAdTotalNumber_ = 0, mMidAdTotalNumber_ = 0;
  std::shared_ptr<platform::Timer> mLoadingCheckTimer_;
  int loadingTicks_ = 0;  // this player's own: two players' stalls never add up
  bool mSendVideoStarted_ = false;
  int32_t mPreAdIndex_ = -1, mMidAdIndex_ = -1, mPostAdIndex_ = -1;
  ItemPtr mCurrentPlayerItem_;
  bool currentEndHandled_ = false;  // the current item's end ran (once per time it is current)
  double mSeekTime_ = 0, mSeekingTime_ = 0;
  // The handler of the last seek asked with one, until that seek completes or is replaced.
  std::function<void(bool)> mSeekHandler_;
  uint64_t mSeekSerial_ = 0;        // counts the seeks asked of the queue player
  uint64_t mSeekHandlerSerial_ = 0;  // the one of them that the handler belongs to
  bool mIsDeinit_ = false;
  bool backgroundAudioPlaying_ = false;
  bool localPlay_ = false;

  platform::ObservationId periodicObserver_ = 0;
  std::vector<platform::ObservationId> queueObservers_;
  std::map<platform::PlayerItem*, std::vector<platform::ObservationId>> itemObservers_;
};
