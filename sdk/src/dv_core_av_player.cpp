/*
 * Plays a sequence of pre-rolls, video, mid-rolls and post-rolls on one queue player that is given
 * a single item at a time. When an item ends, currentItemReachEnd picks the next one, reports the
 * end and lets moveTo swap it in. Observers on the queue player and on its current item keep the
 * bits of playstate_ up to date, and a repeating timer reads those bits to report stalls and
 * finally give up. Reports to the delegate go through the numbered messages of
 * playerNotifyWithMessage, except the finish sent when the video is skipped. A stop code drops the
 * delegate, so nothing is reported after it. The callbacks hold the player weakly, and
 * p_resetVideoState undoes the whole set-up for deinit and the destructor.
 */
#include "sdk/dv_core_av_player.h"

#include <cmath>
#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings_store.h"
#include "platform/ui/application.h"

using platform::KeyChange;
using platform::NotificationCenter;
using platform::PlayerItem;
using platform::PlayerStatus;
using platform::QueuePlayer;

namespace {

// Without an application object this answers false, so play and pause then act as in the
// foreground.
bool inBackground() {
  auto app = platform::ui::Application::shared();
  return app && app->state() == platform::ui::ApplicationState::Background;
}

}  // namespace

// --- view ----------------------------------------------------------------------------------------

void DVCoreAVPlayerView::doInit() {
  mAVPlayerLayer_ = std::make_shared<platform::PlayerLayer>();
  // Zero makes the stored value differ from the 2 set next; otherwise the early return in
  // setGravity could leave the new layer without its mode.
  gravity_ = 0;
  setGravity(2);
}

void DVCoreAVPlayerView::setGravity(uint64_t g) {
  if (g == gravity_) return;
  gravity_ = g;
  // Only 0 stretches the picture to the layer; any other value keeps the aspect.
  mAVPlayerLayer_->setVideoGravity(g == 0 ? platform::VideoGravity::kResize : platform::VideoGravity::kResizeAspect);
}

// Null is a valid argument: p_resetVideoState passes it to detach the layer before the queue
// player is let go.
void DVCoreAVPlayerView::setMPlayer(std::shared_ptr<QueuePlayer> player) {
  if (player == mAVPlayer_) return;
  mAVPlayer_ = std::move(player);
  mAVPlayerLayer_->setPlayer(mAVPlayer_);
}

// --- creation ------------------------------------------------------------------------------------

DVCoreAVPlayerTiming DVCoreAVPlayerTiming::fromSettings() {
  // The two values together give the patience of the loading check: an interval of 0.5 s with 60
  // ticks gives up after about 30 s of unbroken stall.
  DVCoreAVPlayerTiming t;
  auto store = platform::SettingsStore::standard();
  if (!store) return t;
  // A broken value would make the check spin or never give up: such values keep the default.
  if (auto interval = store->double_value(kAVPlayerLoadingCheckIntervalSetting)) {
    if (std::isfinite(*interval) && *interval > 0 && *interval <= 10) t.loadingCheckInterval = *interval;
  }
  if (auto ticks = store->integer_value(kAVPlayerLoadingGiveUpTicksSetting)) {
    if (*ticks >= 1 && *ticks <= 1000000) t.loadingGiveUpTicks = static_cast<int>(*ticks);
  }
  return t;
}

DVCoreAVPlayer::DVCoreAVPlayer(Key, DVCoreAVPlayerTiming timing) : timing_(timing) {}

// The player has to be owned by a shared_ptr before initWithAVPlayerItems runs, because the
// observers set there take weak_from_this. Sorting the item's records into the lists comes first,
// and when they yield nothing playable the half-made player is dropped and null returned.
std::shared_ptr<DVCoreAVPlayer> DVCoreAVPlayer::create(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t,
                                                       std::optional<DVCoreAVPlayerTiming> timing) {
  if (!item) return nullptr;
  auto player = std::make_shared<DVCoreAVPlayer>(Key{}, timing ? *timing : DVCoreAVPlayerTiming::fromSettings());
  auto items = player->p_AVPlayerItemsWithSchemePlayerItem(*item);
  if (items.empty()) return nullptr;
  player->initWithAVPlayerItems(items);
  return player;
}

// The items bypass the lists of pre-rolls and video segments, which stay empty here, so a lookup
// of the playing item in those lists finds nothing.
std::shared_ptr<DVCoreAVPlayer> DVCoreAVPlayer::createWithAVPlayerItems(const std::vector<ItemPtr>& items,
                                                                        std::optional<DVCoreAVPlayerTiming> timing) {
  if (items.empty() || !items.front()) return nullptr;
  auto player = std::make_shared<DVCoreAVPlayer>(Key{}, timing ? *timing : DVCoreAVPlayerTiming::fromSettings());
  player->initWithAVPlayerItems(items);
  return player;
}

void DVCoreAVPlayer::initWithAVPlayerItems(const std::vector<ItemPtr>& items) {
  // Just the first item enters the queue. The later ones are inserted by moveTo when their turn
  // comes, which leaves room to choose mid-rolls and post-rolls that are added after creation.
  mQueuePlayer_ = QueuePlayer::create({items.front()});
  p_addQueuePlayerObserver();
  mPlayerView_ = std::make_shared<DVCoreAVPlayerView>(platform::ui::Rect{});
  mPlayerView_->setMPlayer(mQueuePlayer_);
  p_registerItemNotifications();
  p_addTimeObserver();
  initTimeControl();
  playerStartCheckLoading();
}

DVCoreAVPlayer::~DVCoreAVPlayer() {
  // The delegate goes first so that the teardown cannot call out with a half-destroyed sender.
  // After a deinit the state is already reset and is not reset again.
  mDelegate_.reset();
  if (!mIsDeinit_) p_resetVideoState();
  NotificationCenter::defaultCenter().removeObservers(this);
}

// Rebuilds the lists from the records and returns the pre-rolls followed by the video items. The
// reset must come first: it clears the lists and sets the played time to 0, which setPreAdDuration
// reads to choose the first show type.
std::vector<DVCoreAVPlayer::ItemPtr> DVCoreAVPlayer::p_AVPlayerItemsWithSchemePlayerItem(
    const DVCoreSchemePlayerItem& item) {
  p_resetVideoState();
  double seconds = 0;
  int64_t count = 0;
  p_addAVPlayerItems(mPreADItems_, seconds, count, item.preAdURLs(), false);
  // The pre-roll sums have to be stored here, since the next call reuses both variables for the
  // video.
  setPreAdDuration(seconds, count);
  p_addAVPlayerItems(mVideoItems_, seconds, count, item.videoURLs(), true);
  mVideoTotalDuration_ = seconds;
  mVideoTotalNumber_ = count;
  std::vector<ItemPtr> all = mPreADItems_;
  all.insert(all.end(), mVideoItems_.begin(), mVideoItems_.end());
  return all;
}

// Turns records into player items and sums them up; a record that is null or has no address is
// passed over. With `videoRule` each remaining record is kept as a raw segment, but only one with
// an `m3u8URL` becomes an item. Three segments of 60 s with a playlist on the first alone give one
// item, a count of 1 and 180 seconds.
void DVCoreAVPlayer::p_addAVPlayerItems(std::vector<ItemPtr>& list, double& totalSeconds, int64_t& totalCount,
                                        const DVCoreSchemeURLItemList& from, bool videoRule) {
  totalSeconds = 0;
  totalCount = 0;
  for (const auto& segment : from) {
    if (!segment || !segment->url()) continue;
    if (videoRule) {
      mRawVideoItems_.push_back(segment);
      if (segment->m3u8URL()) {
        if (auto made = PlayerItem::create(*segment->m3u8URL())) {
          list.push_back(made);
          ++totalCount;
        }
      }
    } else if (auto made = PlayerItem::create(*segment->url())) {
      list.push_back(made);
      ++totalCount;
    }
    // Added whether or not an item was made, so the total covers the segments that play through
    // another segment's playlist. A NaN or infinite length would spoil the whole sum and is left
    // out.
    if (std::isfinite(segment->seconds())) totalSeconds += segment->seconds();
  }
}

// --- operations ----------------------------------------------------------------------------------

void DVCoreAVPlayer::play() {
  // The wish to play is recorded even when the queue player is not ready or the application is in
  // the background, because currentItemReadyToPlay and the countdown message consult these bits
  // later.
  playstate_ = (playstate_ | kPlaying) & ~kPausing;
  if (mQueuePlayer_ && mQueuePlayer_->status() == PlayerStatus::kReadyToPlay && !inBackground()) {
    playInternal();
    // Checked again because playInternal may call the delegate, which can end the player and
    // release the queue player.
    if (mQueuePlayer_) mQueuePlayer_->play();
  }
}

// Does what play does without the background test, so it can start sound while the application is
// in the background. A call from another thread is posted to main, and does nothing if the player
// is gone by then.
void DVCoreAVPlayer::playBackgroundAudio() {
  if (!platform::is_main_thread()) {
    std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
    platform::main_post([weak] {
      if (auto self = weak.lock()) self->playBackgroundAudio();
    }, "background audio play");
    return;
  }
  playstate_ = (playstate_ | kPlaying) & ~kPausing;
  if (mQueuePlayer_ && mQueuePlayer_->status() == PlayerStatus::kReadyToPlay) {
    playInternal();
    if (mQueuePlayer_) mQueuePlayer_->play();
  }
}

void DVCoreAVPlayer::pause() {
  // Recorded in all cases, so an item that becomes ready later does not report a start; the queue
  // player itself is left alone while not ready or in the background.
  playstate_ = (playstate_ | kPausing) & ~kPlaying;
  if (mQueuePlayer_ && mQueuePlayer_->status() == PlayerStatus::kReadyToPlay && !inBackground()) mQueuePlayer_->pause();
}

bool DVCoreAVPlayer::pause2() {
  // Unlike pause, this leaves kPlaying set and stops the queue player whatever its status and
  // wherever the application is.
  playstate_ |= kPausing;
  if (mQueuePlayer_) mQueuePlayer_->pause();
  return true;
}

bool DVCoreAVPlayer::isPlaying() {
  // A seek or a starved buffer counts as not playing even though the queue player may still hold a
  // non-zero rate.
  if (playstate_ & (kSeeking | kPending)) return false;
  return mQueuePlayer_ && mQueuePlayer_->rate() != 0;
}

// The sum of the segments' seconds wins when there is one. Otherwise the current item is asked,
// and a finite positive answer is kept for later calls; an unknown length gives 0.
double DVCoreAVPlayer::duration() {
  if (mVideoTotalDuration_ > 0) return mVideoTotalDuration_;
  auto item = currentItem();
  const double d = item ? item->duration() : NAN;
  if (std::isfinite(d) && d > 0) mVideoTotalDuration_ = d;
  return std::isfinite(d) ? d : 0;
}

float DVCoreAVPlayer::rate() { return mQueuePlayer_ ? mQueuePlayer_->rate() : 0.0f; }
void DVCoreAVPlayer::setRate(float rate) {
  if (mQueuePlayer_) mQueuePlayer_->setRate(rate);
}
float DVCoreAVPlayer::volume() { return mQueuePlayer_ ? mQueuePlayer_->volume() : 0.0f; }
void DVCoreAVPlayer::setVolume(float volume) {
  if (mQueuePlayer_) mQueuePlayer_->setVolume(volume);
}

bool DVCoreAVPlayer::addPostAdURLItems(const DVCoreSchemeURLItemList& items) {
  if (items.empty()) return false;
  double seconds = 0;
  int64_t count = 0;
  p_addAVPlayerItems(mPostADItems_, seconds, count, items, false);
  mPostAdTotalDuration_ = seconds;
  mPostAdTotalNumber_ = count;
  return count > 0 && seconds > 0 && !mPostADItems_.empty();
}

bool DVCoreAVPlayer::addMidAdURLItems(const DVCoreSchemeURLItemList& items) {
  // Cleared before the empty check, so passing an empty list cancels the mid-rolls set earlier.
  // Clearing the flag lets a new set play even if an earlier one already has.
  mMidAdItems_.clear();
  mMidAdHasPlayed_ = false;
  if (items.empty()) return false;
  double seconds = 0;
  int64_t count = 0;
  p_addAVPlayerItems(mMidAdItems_, seconds, count, items, false);
  mMidAdTotalDuration_ = seconds;
  mMidAdTotalNumber_ = count;
  // Records whose seconds add up to 0 answer false even when items were made, as the countdown
  // starts from that sum.
  return count > 0 && seconds > 0 && !mMidAdItems_.empty();
}

void DVCoreAVPlayer::playMidAdFromVideoPlayedTime(double, int64_t) {
  if (!mMidAdHasPlayed_) playMidAd();
}

void DVCoreAVPlayer::skipCurrentVideo() {
  const uint64_t type = mCurrentShowType_;
  // Taken before the queue is emptied: once the current item is gone, curPlayerItemIndex would
  // stop the playback with 1002 instead of giving the index.
  const int64_t index = curPlayerItemIndex(type);
  auto d = mDelegate_.lock();
  if (type == DVCoreShowTypeVideo) {
    if (mQueuePlayer_) mQueuePlayer_->removeAllItems();
    if (d) d->schemePlayerFinishPlayVideoWithType(*this, 1, index);
    return;
  }
  // An advertisement's finish is reported by its end, once and with its own show type: a finish
  // of its own here came on top of that one (and a mid-roll's came as a pre-roll's).
  currentItemReachEnd();
}

void DVCoreAVPlayer::deinit() {
  if (mIsDeinit_) return;
  // Set before anything is torn down. It makes a second call harmless, and currentItemReachEnd
  // tests it after calling the delegate.
  mIsDeinit_ = true;
  mDelegate_.reset();
  p_resetVideoState();
}

// --- notification table --------------------------------------------------------------------------

void DVCoreAVPlayer::p_stopPlaybackWithCode(uint64_t code) {
  // Locked before the member is cleared, so the delegate still gets this one call, while anything
  // it triggers in its answer finds no delegate. Code 1007 arrives with the information {1007, 0}.
  auto d = mDelegate_.lock();
  mDelegate_.reset();  // one stop code per player
  if (d) d->schemePlayerStopWithErrorCode(*this, code, std::vector<int64_t>{static_cast<int64_t>(code), 0});
}

void DVCoreAVPlayer::playerStopPlayBack(uint64_t code) {
  // During the post-rolls the video is over: whatever stops them is an ordinary end.
  if (mCurrentShowType_ == DVCoreShowTypePostAd) playerNotifyWithMessage(1019, 0);
  playerNotifyWithMessage(code, 0);
}

void DVCoreAVPlayer::playerNotifyWithMessage(uint64_t message, double info) {
  auto d = mDelegate_.lock();
  // Handlers that take a number see it as a 32-bit integer: positions go out in whole seconds.
  const int32_t number = std::isfinite(info) ? static_cast<int32_t>(info) : 0;
  // Message numbers are internal and not always the stop code the delegate sees: 1005 and 2004
  // arrive as 1008, 1010 and 2005 as 1007, and 1019 as 100.
  switch (message) {
    case 4: if (d) d->schemePlayerSeekDone(*this); break;
    case 1000: if (d) d->schemePlayerPrepareDone(*this); break;
    case 1002: p_stopPlaybackWithCode(1002); break;
    case 1003: if (d) d->schemePlayerBeginLoading(*this, 1); break;
    case 1004: if (d) d->schemePlayerEndLoading(*this); break;
    case 1005: p_stopPlaybackWithCode(1008); break;
    case 1006: p_stopPlaybackWithCode(1006); break;
    case 1007: p_stopPlaybackWithCode(1007); break;
    case 1008: p_stopPlaybackWithCode(1008); break;
    case 1009: p_stopPlaybackWithCode(1009); break;
    case 1010: p_stopPlaybackWithCode(1007); break;
    case 1011:
    case 1012: {
      // Type and index are read at the moment of sending, so a caller that reports an end must do
      // so before it changes the show type or the current item.
      const uint64_t type = mCurrentShowType_;
      const int64_t index = curPlayerItemIndex(type);
      if (!d) break;
      if (message == 1011) d->schemePlayerStartPlayVideoWithType(*this, type, index);
      else d->schemePlayerFinishPlayVideoWithType(*this, type, index);
      break;
    }
    case 1013:
    case 1014: {
      // Looked up in the mid-roll list whatever the current show type is.
      const int64_t index = curPlayerItemIndex(DVCoreShowTypeMidAd);
      if (!d) break;
      if (message == 1013) d->schemePlayerStartPlayVideoWithType(*this, 3, index);
      else d->schemePlayerFinishPlayVideoWithType(*this, 3, index);
      break;
    }
    case 1017: if (d) d->schemePlayerStartPlayVideoWithType(*this, 1, 0); break;
    case 1018:
      // The index counts raw segments, not player items: a video of three segments played through
      // one playlist finishes with index 2.
      if (d) d->schemePlayerFinishPlayVideoWithType(*this, 1, static_cast<int64_t>(mRawVideoItems_.size()) - 1);
      break;
    case 1019: p_stopPlaybackWithCode(100); break;
    case 1020: if (d) d->schemePlayerBeginLoading(*this, 3); break;
    case 1031: if (d) d->schemePlayerUpdateVideoLoadedTime(*this, number); break;
    case 1040:
      // The time observer ticks while paused as well; the countdown is passed on only while
      // playing is wanted.
      if (!(playstate_ & kPlaying)) break;
      // Drops repeats within the same second. Zero is exempt because mADCutdown_ is itself reset
      // to 0, and a real 0 would otherwise be taken for a repeat.
      if (number > 0 && number == mADCutdown_) break;
      mADCutdown_ = number;
      if (d) d->schemePlayerUpdateAdCutdownTime(*this, number);
      break;
    case 1120: if (d) d->schemePlayerPrepareNextVideoDone(*this); break;
    case 2000: if (d) d->schemePlayerUpdateVideoCurrentTime(*this, number); break;
    case 2004: p_stopPlaybackWithCode(1008); break;
    case 2005: p_stopPlaybackWithCode(1007); break;
    case 2006: if (d) d->schemePlayerUpdateNetworkSpeed(*this, number); break;
    case 2101: if (d) d->schemePlayerBeginLoading(*this, 2); break;
    case 2102: if (d) d->schemePlayerEndLoading(*this); break;
    case 2200:
    case 2201:
      // A mid-roll fault is the advertisement's, not the playback's: the delegate stays set.
      if (d) d->schemePlayerStopWithErrorCode(*this, 2201, std::nullopt);
      break;
    default: break;
  }
}

// Turns a stall into the loading message of the current show type: the delegate sees kind 1 for
// the video, 2 for pre-rolls and post-rolls and 3 for mid-rolls, with the same end call for each.
// After a reset the show type is 0 and nothing is sent.
void DVCoreAVPlayer::handleBufferEmptyEvent(bool empty) {
  switch (mCurrentShowType_) {
    case DVCoreShowTypeVideo: playerNotifyWithMessage(empty ? 1003 : 1004, 0); break;
    case DVCoreShowTypePreAd:
    case DVCoreShowTypePostAd: playerNotifyWithMessage(empty ? 2101 : 2102, 0); break;
    case DVCoreShowTypeMidAd: playerNotifyWithMessage(empty ? 1020 : 2102, 0); break;
    default: break;
  }
}

// --- observation ---------------------------------------------------------------------------------

void DVCoreAVPlayer::p_addQueuePlayerObserver() {
  // Weak, because this player owns the queue player that keeps the callbacks; a strong reference
  // would keep both alive for good.
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  queueObservers_.push_back(mQueuePlayer_->addObserver("currentItem", [weak](const KeyChange& c) {
    if (auto self = weak.lock()) self->onCurrentItemChange(c);
  }, true));
  // "rate" and "status" of the queue player are watched but change nothing.
  queueObservers_.push_back(mQueuePlayer_->addObserver("rate", [](const KeyChange&) {}));
  queueObservers_.push_back(mQueuePlayer_->addObserver("status", [](const KeyChange&) {}));
}

void DVCoreAVPlayer::p_removeQueuePlayerObserver() {
  if (mQueuePlayer_) {
    for (auto id : queueObservers_) mQueuePlayer_->removeObserver(id);
  }
  queueObservers_.clear();
}

void DVCoreAVPlayer::p_addObserver(const ItemPtr& item) {
  // The map entry marks an item as watched, so a second call for the same item adds no second set
  // of observers.
  if (!item || itemObservers_.count(item.get())) return;
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  // The item stores this callback, so a strong reference to itself would keep it from ever being
  // freed.
  std::weak_ptr<PlayerItem> weakItem = item;
  auto& ids = itemObservers_[item.get()];
  for (const char* key : {"loadedTimeRanges", "playbackBufferEmpty", "presentationSize", "playbackLikelyToKeepUp", "status"}) {
    ids.push_back(item->addObserver(key, [weak, weakItem](const KeyChange& c) {
      auto self = weak.lock();
      auto it = weakItem.lock();
      if (self && it) self->onItemChange(it, c);
    }));
  }
}

void DVCoreAVPlayer::p_removeObserver(const ItemPtr& item) {
  if (!item) return;
  auto found = itemObservers_.find(item.get());
  if (found == itemObservers_.end()) return;
  for (auto id : found->second) item->removeObserver(id);
  // The key is a bare address. Left behind, it could match a later item allocated at the same
  // place, and p_addObserver would then skip that item.
  itemObservers_.erase(found);
}

void DVCoreAVPlayer::p_registerItemNotifications() {
  auto& center = NotificationCenter::defaultCenter();
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  // Only the end of the item that plays now counts: an end posted for an item that has been
  // replaced meanwhile (a seek past the end moved on already) would otherwise end the next one.
  center.addObserver(this, platform::kPlayerItemDidPlayToEndTimeNotification, [weak](const platform::Notification& n) {
    auto self = weak.lock();
    if (!self || !self->mQueuePlayer_) return;
    auto current = self->currentItem();
    // The sender is compared by address with the current item, and an end already dealt with by a
    // skip or a seek past the end is not taken twice.
    if (!current || n.sender != current.get() || self->currentEndHandled_) return;
    self->currentItemReachEnd();
  });
  center.addObserver(this, platform::kPlayerItemFailedToPlayToEndTimeNotification, [weak](const platform::Notification& n) {
    auto self = weak.lock();
    if (!self || !self->mQueuePlayer_) return;
    auto current = self->currentItem();
    if (!current || n.sender != current.get()) return;
    self->playerStopPlayBack(1005);
  });
  center.addObserver(this, platform::ui::kApplicationWillEnterForeground, [weak](const platform::Notification&) {
    auto self = weak.lock();
    // A position above 0 here belongs to a seek that has not finished, since completion sets it
    // back to 0. Such a seek is started again on return to the foreground.
    if (self && self->mQueuePlayer_ && self->mSeekingTime_ > 0) self->seekToTime(self->mSeekingTime_);
  });
}

void DVCoreAVPlayer::onCurrentItemChange(const KeyChange& c) {
  if (c.oldItem) p_removeObserver(c.oldItem);
  // The mark belongs to the item that has just left; the new one may end in its own right.
  currentEndHandled_ = false;
  if (!c.newItem) {
    mCurrentPlayerItem_.reset();
    return;
  }
  p_addObserver(c.newItem);
  mCurrentPlayerItem_ = c.newItem;
  // Stays set until onItemStatus sees the new item. Until then time ticks are dropped and the
  // loading check counts the player as stalled.
  playstate_ |= kChangeing;
  // An item that comes back (the video after the mid-rolls) is ready already and posts no new
  // status: take its status as it stands.
  if (c.newItem->status() != PlayerStatus::kUnknown) {
    std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
    std::weak_ptr<PlayerItem> weakItem = c.newItem;
    platform::main_post([weak, weakItem] {
      auto self = weak.lock();
      auto item = weakItem.lock();
      // Another change may have happened before this ran, and the status of an item no longer
      // current must not move the state.
      if (self && item && item == self->currentItem()) self->onItemStatus(item, static_cast<int>(item->status()));
    }, "av player item status");
  }
}

// Routes the watched keys: the status and the loaded ranges go to their handlers, and the keep-up
// flag drives kPending, which the loading check reads as a stall. Changes of the other two keys
// have no effect.
void DVCoreAVPlayer::onItemChange(const ItemPtr& item, const KeyChange& c) {
  if (c.keyPath == "status") {
    onItemStatus(item, static_cast<int>(c.number));
  } else if (c.keyPath == "loadedTimeRanges") {
    updateLoadedTime();
  } else if (c.keyPath == "playbackLikelyToKeepUp") {
    if (c.flag) playstate_ &= ~kPending;
    else playstate_ |= kPending;
  }
}

void DVCoreAVPlayer::onItemStatus(const ItemPtr& item, int status) {
  // Any status ends the change of item, a failure included. A seek still marked is then reported
  // as done before the failure or readiness itself.
  playstate_ &= ~(kPending | kChangeing);
  if (playstate_ & kSeeking) {
    playstate_ &= ~kSeeking;
    playerNotifyWithMessage(4, 0);
  }
  if (status == static_cast<int>(PlayerStatus::kFailed)) {
    playerStopPlayBack(1007);
  } else if (status == static_cast<int>(PlayerStatus::kReadyToPlay)) {
    currentItemReadyToPlay(item);
  }
}

void DVCoreAVPlayer::p_addTimeObserver() {
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  periodicObserver_ = mQueuePlayer_->addPeriodicTimeObserver(timing_.periodicInterval, [weak](double t) {
    auto self = weak.lock();
    if (!self) return;
    // Kept even for ticks that are not reported below.
    self->mCurItemCurTime_ = t;
    // The three bits have to be set together to silence a tick; a pause on its own does not.
    const uint32_t all = kPausing | kSeeking | kPending;
    if ((self->playstate_ & all) == all && !(self->playstate_ & kChangeing)) return;
    // An item that has just become current and is not ready has no time of its own yet: the
    // video coming back after the mid-rolls would report 0 before it shows its place again.
    if (self->playstate_ & kChangeing) return;
    self->updateCurrentTime(t);
  });
}

void DVCoreAVPlayer::p_removeTimeObserver() {
  if (mQueuePlayer_ && periodicObserver_) mQueuePlayer_->removeTimeObserver(periodicObserver_);
  // Zero stands for no observer, which makes a second removal harmless.
  periodicObserver_ = 0;
}

// --- time ----------------------------------------------------------------------------------------

void DVCoreAVPlayer::setPreAdDuration(double seconds, int64_t number) {
  mPreAdTotalDuration_ = seconds;
  mPreAdTotalNumber_ = number;
  // Pre-rolls come first only when there are some and nothing has been played: two items at time 0
  // start as a pre-roll, none start as the video.
  mCurrentShowType_ = (number > 0 && !(mCurrentTime_ > 0)) ? DVCoreShowTypePreAd : DVCoreShowTypeVideo;
}

// Reports the video's position as it is, but advertisements as the whole seconds left. With 30 s
// of mid-rolls and the first at 12.7 s, message 1040 carries 18.
void DVCoreAVPlayer::updateCurrentTime(double t) {
  if (!std::isfinite(t)) return;
  if (mCurrentShowType_ == DVCoreShowTypeVideo) {
    mPlayedBaseTime_ = 0;
    mCurrentTime_ = t;
    playerNotifyWithMessage(2000, t);
  } else {
    mCurrentTime_ = mPlayedBaseTime_ + std::floor(t);
    playerNotifyWithMessage(1040, adTimeLeft_ - std::floor(t));
  }
}

void DVCoreAVPlayer::updateLoadedTime() {
  auto item = currentItem();
  double end = 0;
  if (item) {
    auto ranges = item->loadedTimeRanges();
    // Only the first loaded range counts, and its end is what matters: a range starting at 10 s
    // and 25 s long gives 35. p_seekToTime compares its target with this value.
    if (!ranges.empty()) end = ranges.front().start + ranges.front().duration;
  }
  mLoadedTime_ = mPlayedBaseTime_ + end;
  playerNotifyWithMessage(1031, mLoadedTime_);
}

void DVCoreAVPlayer::updatePlayedBaseTime(uint64_t showType, const ItemPtr& item) {
  // An item of unknown length counts as 0, which keeps NaN out of the running sums.
  const double d = item && std::isfinite(item->duration()) ? item->duration() : 0;
  if (showType == DVCoreShowTypeVideo) {
    mPlayedBaseTime_ += d;
  } else {
    // Carries the countdown over to the next advertisement: with two mid-rolls of 15 s, 30 becomes
    // 15 when the first ends, and the second shows 12 at 3.2 s.
    adTimeLeft_ -= d;
    mPlayedBaseTime_ = mPreAdTotalDuration_ - adTimeLeft_;
  }
}

// --- loading check -------------------------------------------------------------------------------

void DVCoreAVPlayer::playerStartCheckLoading() {
  // One timer per player; a call while the check is running changes nothing.
  if (mLoadingCheckTimer_) return;
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  mLoadingCheckTimer_ = platform::Timer::scheduled(timing_.loadingCheckInterval, true, [weak](platform::Timer& timer) {
    auto self = weak.lock();
    if (!self) {
      timer.invalidate();
      return;
    }
    self->p_loadingTimeout();
  }, "av player loading check");
}

void DVCoreAVPlayer::playerEndCheckLoading() {
  if (mLoadingCheckTimer_) mLoadingCheckTimer_->invalidate();
  mLoadingCheckTimer_.reset();
  loadingTicks_ = 0;
  // Closes a loading phase the delegate has been told about, so that its begin gets an end
  // although the timer no longer runs.
  if ((playstate_ & kLoading) && mVideoPrepared_) {
    playstate_ &= ~kLoading;
    handleBufferEmptyEvent(false);
  }
}

void DVCoreAVPlayer::p_loadingTimeout() {
  // Before the first item is ready the player counts as stalled too, so a source that never opens
  // also runs into the limit.
  const bool stalled = (playstate_ & (kSeeking | kPending | kChangeing)) || !mVideoPrepared_;
  if (!stalled) {
    // The ticks measure one unbroken stall; a single good tick starts the count afresh.
    loadingTicks_ = 0;
    if (playstate_ & kLoading) {
      playstate_ &= ~kLoading;
      handleBufferEmptyEvent(false);
    }
    return;
  }
  ++loadingTicks_;
  // The bit lets the begin go out once per stall. Before the first preparation the stall is
  // counted but not reported.
  if (!(playstate_ & kLoading) && mVideoPrepared_) {
    playstate_ |= kLoading;
    handleBufferEmptyEvent(true);
  }
  if (loadingTicks_ >= timing_.loadingGiveUpTicks) {
    // The timer and state are settled before the stop goes out, since the delegate may end the
    // player in its answer. The stop takes the place of a loading end.
    playstate_ &= ~kLoading;
    if (mLoadingCheckTimer_) mLoadingCheckTimer_->invalidate();
    mLoadingCheckTimer_.reset();
    loadingTicks_ = 0;
    // The delegate sees 1008 when playback had been prepared before, and 1007 when it never was.
    playerStopPlayBack(mVideoPrepared_ ? 2004 : 1010);
  }
}

// --- items ---------------------------------------------------------------------------------------

DVCoreAVPlayer::ItemPtr DVCoreAVPlayer::currentItem() const {
  if (mQueuePlayer_) {
    if (auto item = mQueuePlayer_->currentItem()) return item;
  }
  return mCurrentPlayerItem_;
}

const std::vector<DVCoreAVPlayer::ItemPtr>* DVCoreAVPlayer::listOf(uint64_t showType) const {
  switch (showType) {
    case DVCoreShowTypeVideo: return &mVideoItems_;
    case DVCoreShowTypePreAd: return &mPreADItems_;
    case DVCoreShowTypeMidAd: return &mMidAdItems_;
    case DVCoreShowTypePostAd: return &mPostADItems_;
    default: return nullptr;
  }
}

// Gives the zero-based place of the current item in the list of that type: -1 when the list does
// not hold it, 0 for an unknown type. With no current item it stops the playback with 1002 and
// answers the last place.
int64_t DVCoreAVPlayer::curPlayerItemIndex(uint64_t showType) {
  const auto* list = listOf(showType);
  if (!list) return 0;
  auto item = currentItem();
  if (!item) {
    playerStopPlayBack(1002);
    return static_cast<int64_t>(list->size()) - 1;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i] == item) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t DVCoreAVPlayer::p_curPlayerItemIndex(uint64_t showType) {
  if (!currentItem()) {
    playerStopPlayBack(1002);
    return 0;
  }
  // One-based, so the result is also the zero-based place of the following item, and reaching the
  // list's count means the last item is playing. An item not in the list gives 0.
  return curPlayerItemIndex(showType) + 1;
}

// Derives the show type from the list that holds this very item, compared by pointer. An item
// found in none of them leaves the type as it was.
void DVCoreAVPlayer::p_updatePlayerShowType(const ItemPtr& item) {
  if (!item) {
    playerStopPlayBack(1002);
    return;
  }
  const uint64_t order[] = {DVCoreShowTypeVideo, DVCoreShowTypePreAd, DVCoreShowTypeMidAd, DVCoreShowTypePostAd};
  for (uint64_t type : order) {
    const auto* list = listOf(type);
    for (const auto& it : *list) {
      if (it == item) {
        mCurrentShowType_ = type;
        return;
      }
    }
  }
}

void DVCoreAVPlayer::currentItemReadyToPlay(const ItemPtr& item) {
  p_updatePlayerShowType(item);
  // The first ready item only announces the preparation. Its start is reported when the owner
  // answers with play.
  if (!mVideoPrepared_) {
    mVideoPrepared_ = true;
    playerNotifyWithMessage(1000, 0);
    return;
  }
  // A later item that becomes ready while the player plays reports its start now: waiting for
  // the owner's next play would leave it unreported when no loading was seen in between.
  if ((playstate_ & kPlaying) && !(playstate_ & kPausing)) playInternal();
}

void DVCoreAVPlayer::playInternal() {
  if (mVideoPrepared_) p_sendVideoStartMessage();
}

// Reports each start once, although play may be called again after every pause. The video uses a
// flag, and advertisements compare their index with the last one reported, so the second pre-roll
// (index 1 after 0) is announced while resuming the first is not.
void DVCoreAVPlayer::p_sendVideoStartMessage() {
  const int32_t index = static_cast<int32_t>(curPlayerItemIndex(mCurrentShowType_));
  switch (mCurrentShowType_) {
    case DVCoreShowTypeVideo:
      if (!mSendVideoStarted_) {
        mSendVideoStarted_ = true;
        mPlayedBaseTime_ = 0;
        playerNotifyWithMessage(1017, 0);
      }
      break;
    case DVCoreShowTypePreAd:
      if (index != mPreAdIndex_) {
        mPreAdIndex_ = index;
        playerNotifyWithMessage(1011, 0);
      }
      break;
    case DVCoreShowTypeMidAd:
      if (!mSendVideoStarted_) {
        mSendVideoStarted_ = true;
        playerNotifyWithMessage(2200, 0);
      }
      if (index != mMidAdIndex_) {
        mMidAdIndex_ = index;
        playerNotifyWithMessage(1013, 0);
      }
      break;
    case DVCoreShowTypePostAd:
      if (index != mPostAdIndex_) {
        mPostAdIndex_ = index;
        playerNotifyWithMessage(1011, 0);
      }
      break;
    default: break;
  }
}

// Chooses what follows the current item, without moving to it. After the first of two pre-rolls
// `i` is 1 and picks the second; after the second it is 2, out of range, and the first video item
// follows. Null means nothing follows.
DVCoreAVPlayer::ItemPtr DVCoreAVPlayer::p_prepareNextPlayerItem() {
  const int64_t i = p_curPlayerItemIndex(mCurrentShowType_);
  auto nextIn = [i](const std::vector<ItemPtr>& list) -> ItemPtr {
    return i >= 0 && i < static_cast<int64_t>(list.size()) ? list[static_cast<size_t>(i)] : nullptr;
  };
  switch (mCurrentShowType_) {
    case DVCoreShowTypeVideo:
      if (!mMidAdItems_.empty() && !mMidAdHasPlayed_) return mMidAdItems_.front();
      if (!mPostADItems_.empty()) return mPostADItems_.front();
      return nullptr;
    case DVCoreShowTypePreAd:
      if (auto next = nextIn(mPreADItems_)) return next;
      return mVideoItems_.empty() ? nullptr : mVideoItems_.front();
    case DVCoreShowTypeMidAd: {
      if (auto next = nextIn(mMidAdItems_)) return next;
      if (mVideoItems_.empty()) return nullptr;
      auto video = mVideoItems_.front();
      // The queue player takes an item once: the video that made way for the mid-rolls comes back
      // as a new item of the same address.
      if (mQueuePlayer_ && !mQueuePlayer_->canInsertItem(video, nullptr)) {
        auto again = PlayerItem::create(video->url());
        if (!again) return nullptr;
        // The list has to hold the new item, because show type and index are found by comparing
        // pointers.
        mVideoItems_.front() = again;
        video = again;
      }
      // Back to the whole second at which the video was left: 125.8 resumes at 125.
      video->seekToTime(std::floor(mMidAdPlayTime_), 0, 0, nullptr);
      return video;
    }
    case DVCoreShowTypePostAd: return nextIn(mPostADItems_);
    default: return nullptr;
  }
}

void DVCoreAVPlayer::p_updateStatusWhenItemEnd(uint64_t showType) {
  // Compared with the number of items below: the first of two pre-rolls gives 1 and the type
  // stays, the second gives 2 and the video takes over.
  const int64_t i = p_curPlayerItemIndex(showType);
  switch (showType) {
    case DVCoreShowTypePreAd:
      // Sent before the type changes, because the message looks up type and index of the item that
      // is ending.
      playerNotifyWithMessage(1012, 0);
      if (i >= mPreAdTotalNumber_) mCurrentShowType_ = DVCoreShowTypeVideo;
      break;
    case DVCoreShowTypeMidAd:
      playerNotifyWithMessage(1014, 0);
      if (i >= mMidAdTotalNumber_) {
        mCurrentShowType_ = DVCoreShowTypeVideo;
        // Sent from here because p_sendVideoStartMessage stays silent about the video once
        // mSendVideoStarted_ is set.
        playerNotifyWithMessage(1017, 0);
      }
      break;
    case DVCoreShowTypePostAd:
      playerNotifyWithMessage(1012, 0);
      if (i >= mPostAdTotalNumber_) playerNotifyWithMessage(1019, 0);
      break;
    case DVCoreShowTypeVideo:
      if (i < static_cast<int64_t>(mVideoItems_.size())) {
        // An earlier item of a video made of several: the queue has no next video item to go to.
        if (mPostADItems_.empty()) playerNotifyWithMessage(1019, 0);
        break;
      }
      if (!mPostADItems_.empty()) {
        playerNotifyWithMessage(1018, 0);
        mCurrentShowType_ = DVCoreShowTypePostAd;
        adTimeLeft_ = mPostAdTotalDuration_;
        // Forgets the last number of earlier advertisements, so that an equal first number of the
        // post-rolls is not dropped as a repeat.
        mADCutdown_ = 0;
      } else {
        playerNotifyWithMessage(1019, 0);
      }
      break;
    default: break;
  }
}

void DVCoreAVPlayer::moveTo(const ItemPtr& next) {
  if (!next || !mQueuePlayer_) return;
  auto current = mQueuePlayer_->currentItem();
  if (!mQueuePlayer_->canInsertItem(next, current)) return;
  // Inserted before the advance: the other way round the queue would run empty in between and the
  // current item would be lost. With an empty queue the inserted item needs no advance.
  mQueuePlayer_->insertItem(next, current);
  if (current) mQueuePlayer_->advanceToNextItem();
}

void DVCoreAVPlayer::currentItemReachEnd() {
  if (!mQueuePlayer_ || currentEndHandled_) return;
  // Set before the delegate is called, so a skip made in its answer to the finish cannot end the
  // same item again. The next change of item clears it.
  currentEndHandled_ = true;
  auto ending = currentItem();
  // Chosen while the show type is still that of the ending item; the status update below may
  // change it.
  auto next = p_prepareNextPlayerItem();
  // Must precede the status update, which switches to the post-rolls and sets their countdown; the
  // video's length would otherwise be taken off that countdown.
  updatePlayedBaseTime(mCurrentShowType_, ending);
  p_updateStatusWhenItemEnd(mCurrentShowType_);
  // The delegate may have ended the player in its answer to the end.
  if (mIsDeinit_ || !mQueuePlayer_) return;
  moveTo(next);
}

void DVCoreAVPlayer::playMidAd() {
  if (mMidAdItems_.empty() || mMidAdHasPlayed_) return;
  mMidAdHasPlayed_ = true;
  mCurrentShowType_ = DVCoreShowTypeMidAd;
  adTimeLeft_ = mMidAdTotalDuration_;
  mPlayedBaseTime_ = 0;
  mADCutdown_ = 0;
  // Saved now because updateCurrentTime overwrites mCurrentTime_ with the mid-rolls' time.
  // p_prepareNextPlayerItem returns the video to this place.
  mMidAdPlayTime_ = mCurrentTime_;
  currentEndHandled_ = true;  // the video item leaves without ending
  moveTo(mMidAdItems_.front());
}

// --- seeking -------------------------------------------------------------------------------------

void DVCoreAVPlayer::seekToTime(double t) { p_seekToTime(t); }

void DVCoreAVPlayer::seekToTime(double t, std::function<void(bool)> completionHandler) {
  // An earlier seek's handler that is still waiting: this seek replaces that one.
  p_finishSeekHandler(false);
  if (completionHandler) {
    mSeekHandler_ = std::move(completionHandler);
    // playerSeekToTime increments the serial before using it: with the serial at 4 the handler is
    // tied to 5, the number the new seek gets.
    mSeekHandlerSerial_ = mSeekSerial_ + 1;  // the queue-player seek this call is about to start
  }
  // No queue-player seek was started, so no completion will come and the handler is told here.
  if (!p_seekToTime(t)) p_finishSeekHandler(false);
}

// Answers true only when a queue-player seek was started. Advertisements cannot be sought, and a
// target at or past the duration is treated as the end of the item, once; from then on further
// seeks are refused.
bool DVCoreAVPlayer::p_seekToTime(double t) {
  if (mCurrentShowType_ != DVCoreShowTypeVideo || !mQueuePlayer_ || !std::isfinite(t)) return false;
  mSeekTime_ = mSeekingTime_ = t;
  if (t >= duration()) {
    if (!mPostAdWillPlay_) {
      mPostAdWillPlay_ = true;
      currentItemReachEnd();
    }
    return false;
  }
  if (mPostAdWillPlay_) return false;
  auto item = currentItem();
  if (item) item->cancelPendingSeeks();
  playstate_ |= kSeeking;
  // A forward jump well inside the loaded part needs no loading, so it is not marked as seeking.
  // With 60 s loaded and the item at 20 s, 40 clears the mark, while 59.5 (within the last second)
  // and 10 (backwards) keep it.
  if (item && t < mLoadedTime_ - 1.0 && t > item->currentTime()) playstate_ &= ~kSeeking;
  playerSeekToTime(t);
  return true;
}

void DVCoreAVPlayer::playerSeekToTime(double t) {
  // Whole seconds on the item's own clock: 75.8 with a base of 0 seeks to 75.
  const double target = static_cast<double>(static_cast<int64_t>(t - mPlayedBaseTime_));
  if (target < 10) platform::log_plain("seek error\n");
  const uint64_t serial = ++mSeekSerial_;
  // A handler that belongs to an earlier seek: that seek has just been replaced.
  if (mSeekHandler_ && mSeekHandlerSerial_ != serial) p_finishSeekHandler(false);
  std::weak_ptr<DVCoreAVPlayer> weak = weak_from_this();
  mQueuePlayer_->seekToTime(target, 0, 0, [weak, serial](bool finished) {
    auto self = weak.lock();
    if (!self) return;
    // An unfinished seek keeps mSeekingTime_, which lets the return to the foreground repeat it.
    if (finished) {
      self->mSeekingTime_ = 0;
      // The queue player posts an item's status once, so a seek outside the loaded range has no
      // later status change to report it: its completion does.
      self->playstate_ &= ~kSeeking;
      self->playerNotifyWithMessage(4, 0);
    }
    // The delegate may have started another seek while handling message 4; the serial keeps this
    // result from reaching that seek's handler.
    if (self->mSeekHandler_ && self->mSeekHandlerSerial_ == serial) self->p_finishSeekHandler(finished);
  });
}

void DVCoreAVPlayer::p_finishSeekHandler(bool finished) {
  // Emptied before posting, so a handler is called at most once. The posted call owns the handler
  // and does not need the player to be alive.
  auto handler = std::exchange(mSeekHandler_, nullptr);
  if (!handler) return;
  // Always from the loop, never from inside the caller's own call.
  platform::main_post([handler = std::move(handler), finished] { handler(finished); }, "av player seek handler");
}

// --- reset ---------------------------------------------------------------------------------------

void DVCoreAVPlayer::p_resetVideoState() {
  // A seek under way when the player ends never completes: its handler learns so.
  p_finishSeekHandler(false);
  mCurrentShowType_ = 0;
  // Needs the current item, so it comes before the remembered item and the queue player are let
  // go.
  if (auto item = currentItem()) p_removeObserver(item);
  mCurrentPlayerItem_.reset();
  NotificationCenter::defaultCenter().removeObservers(this);
  if (mLoadingCheckTimer_) mLoadingCheckTimer_->invalidate();
  mLoadingCheckTimer_.reset();
  loadingTicks_ = 0;
  p_removeTimeObserver();
  // Removed before the queue is emptied, so that emptying it does not come back as a change of
  // item in the middle of the reset.
  p_removeQueuePlayerObserver();
  if (mQueuePlayer_) {
    mQueuePlayer_->removeAllItems();
    if (mPlayerView_) mPlayerView_->setMPlayer(nullptr);
    mQueuePlayer_.reset();
  }
  itemObservers_.clear();
  mPreADItems_.clear();
  mMidAdItems_.clear();
  mVideoItems_.clear();
  mPostADItems_.clear();
  mRawVideoItems_.clear();
  mADCutdown_ = 0;
  adTimeLeft_ = 0;
  mPlayedBaseTime_ = 0;
  mMidAdPlayTime_ = 0;
  mLoadedTime_ = 0;
  mCurrentTime_ = 0;
  mPreAdTotalNumber_ = mVideoTotalNumber_ = mPostAdTotalNumber_ = mMidAdTotalNumber_ = 0;
  playstate_ &= ~(kPlaying | kPausing | kSeeking | kLoading | kPending | kChangeing);
  // -1 matches no list position, so the first advertisement, index 0, counts as new.
  mPreAdIndex_ = mMidAdIndex_ = mPostAdIndex_ = -1;
  mVideoPrepared_ = false;
  mSendVideoStarted_ = false;
  mPostAdWillPlay_ = false;
  currentEndHandled_ = false;
}
