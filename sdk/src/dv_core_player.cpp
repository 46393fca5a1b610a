/*
 * Puts one player object between an app and the engine: it owns an internal player, forwards
 * commands to it and passes its events on to a weakly held delegate. A play stores item, scheme
 * and quality, builds an internal player from them, hands it the stored view settings and prepares
 * it; quality changes, source changes and replays go through the same creation step. State lives
 * in the fields and the bits of playstate_, guarded by a recursive mutex that is released before
 * the delegate or the internal player is called. Events carry the internal player that sent them
 * and are dropped unless it is the current one and has not ended. Ends and failures it reports go
 * to p_stopHandling(), which asks a policy what to do, and from there to p_endOfPlayback() if the
 * playback is over.
 */
#include "sdk/dv_core_player.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "airplay/dv_core_wireless_player.h"
#include "engine/controller/pelto_player.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/object.h"

namespace {

// Process-wide and not set back to false: it turns true with the first explicit configuration or
// the first play, whichever comes first, and the default cache is set up only in the second case.
std::atomic<bool> gCacheConfigured{false};
// Guards gFactory. The factory is copied under this lock and called after it is released, so a
// factory may itself call setInternalPlayerFactory() without a deadlock.
std::mutex gFactoryMutex;
// While this is empty, DVCorePlayerInternal::create() makes the internal players.
DVCorePlayer::InternalPlayerFactory gFactory;

// Brings a 64-bit size into the range of int, where a plain cast could wrap round to a negative
// number: -5 becomes 0, and 3,000,000,000 becomes 2,147,483,647 with a 32-bit int.
int clampMb(int64_t mb) {
  if (mb < 0) return 0;
  if (mb > INT_MAX) return INT_MAX;
  return static_cast<int>(mb);
}

// FFmpeg 5.1 registers its formats, codecs and protocols itself and our stream scheme is our own
// I/O context, so setting up the engine comes down to the stream cache.
void setUpEngine(const char* dir, int64_t diskMb, int64_t memoryMb) {
  // Any result but 0 counts as a failure. It is logged and not returned, so a playback goes on
  // whether or not the cache could be set up.
  if (PeltoPlayer::initStreamCache(dir, clampMb(diskMb), clampMb(memoryMb)) != 0)
    platform::log_info("DVCorePlayer: the stream cache could not be set up");
}

// The first play's own cache: "DVCORE_PLAYER_CACHE" in the app data directory, or memory only
// when there is no such directory.
void setUpDefaultCache() {
  std::string dir = platform::app_data_dir();
  if (!dir.empty()) {
    dir += "/DVCORE_PLAYER_CACHE";
    // The overloads that take an error_code report through it instead of throwing.
    // create_directories() writes the same ec, so the check below sees the result of the last call
    // made.
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
    // A directory that cannot be checked or created is handled as if there were none: the empty
    // path goes on to the engine.
    if (ec) dir.clear();
  }
  setUpEngine(dir.c_str(), 128, 32);
}

// Null entries are dropped and the order is kept, so the ad lists given to the internal player
// hold no empty pointers.
DVCoreSchemeURLItemList schemeList(const DVCoreURLItemList& items) {
  DVCoreSchemeURLItemList out;
  out.reserve(items.size());
  for (const auto& u : items)
    if (u) out.push_back(u);
  return out;
}

// Query and fragment are cut off before the extension is looked for, so "a/list.m3u8?t=1.5" is
// judged by "a/list.m3u8" and gives true. The comparison is case-sensitive: "list.M3U8" gives
// false.
bool hasExtensionM3u8(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory name: in "v1.2/list" the dot is at 2 and
  // the slash at 4, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return path.substr(dot + 1) == "m3u8";
}

// Turns not-a-number and both infinities into 0; negative values pass unchanged. Comparisons with
// not-a-number are false, so one such value would quietly upset the end and start rules it is fed
// to.
double sane(double seconds) { return std::isfinite(seconds) ? seconds : 0.0; }

}  // namespace

using namespace DVCorePlayerRules;

// ---- creation -------------------------------------------------------------------------------

void DVCorePlayer::configPeltoFileCacheSystem(const std::string& dir, int64_t diskSize, int64_t memorySize) {
  // Set before the engine is touched, so that a first play on another thread from here on does not
  // put the default cache in place of this one. It stays set even when the setup fails.
  gCacheConfigured.store(true);
  setUpEngine(dir.c_str(), diskSize, memorySize);
}

// Also true once a first play has claimed the default cache, not just after
// configPeltoFileCacheSystem().
bool DVCorePlayer::peltoFileCacheConfigured() { return gCacheConfigured.load(); }

// Takes effect for internal players created from now on; the running one stays. An empty function
// brings back the built-in creation.
void DVCorePlayer::setInternalPlayerFactory(InternalPlayerFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

namespace {
// Read once in setUp(), so a change matters to players created afterwards and does not stop a
// search already begun.
std::atomic<bool> gSearchDevicesOnCreate{true};
}  // namespace

void DVCorePlayer::setSearchDevicesOnCreate(bool on) { gSearchDevicesOnCreate.store(on); }

// Creation takes two steps because setUp() registers observers through weak_from_this(), which
// yields an empty pointer until a shared_ptr owns the object. The same calls made in the
// constructor would register handlers that never find their player.
std::shared_ptr<DVCorePlayer> DVCorePlayer::create() {
  auto p = std::make_shared<DVCorePlayer>(Key{});
  p->setUp();
  return p;
}

DVCorePlayer::DVCorePlayer(Key) {}

void DVCorePlayer::setUp() {
  // This container view stays the same for the player's whole life. The views of the internal
  // players are put into it and taken out again as they come and go.
  mPlayerView_ = platform::ui::make<platform::ui::View>(platform::ui::Rect{});
  mPlayerView_->setClipsToBounds(true);
  // Leaves kStoping set: the player counts as stopped until playWithItem() clears the bit.
  resetPlayState();
  registerSystemEvents();
  if (gSearchDevicesOnCreate.load()) DVCoreWirelessPlayer::beginSearchDevices();
}

DVCorePlayer::~DVCorePlayer() {
  // The observers are registered under this object's address, so they have to go before that
  // address can belong to something else.
  deregisterSystemEvents();
  InternalPtr internal = std::move(mInternalPlayer_);
  auto view = std::move(mPlayerView_);
  // The internal player and the views belong to the main thread; the last reference may go from
  // an event's thread, which must not end the engine that runs it.
  if (platform::is_main_thread()) {
    if (internal) internal->deinit();
  } else if (internal || view) {
    // Both pointers are captured by value, as the player itself is gone when the block runs. The
    // view is not used in it; capturing it holds it at least until the main thread gets there.
    platform::main_post([internal, view] {
      if (internal) internal->deinit();
    });
  }
}

// Ends the player for good: deinited_ is not cleared again, so liveDelegate() returns null from
// here on and a replay already posted gives up. The internal player stays in mInternalPlayer_, and
// the destructor will call its deinit() a second time, so that call has to bear repetition.
void DVCorePlayer::deinit() {
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mDelegate_.reset();
    deinited_ = true;
    internal = mInternalPlayer_;
  }
  deregisterSystemEvents();
  if (internal) internal->deinit();
}

void DVCorePlayer::registerSystemEvents() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Makes a repeated registration do nothing; without it each notification would be handled twice.
  if (observing_) return;
  observing_ = true;
  auto& center = platform::NotificationCenter::defaultCenter();
  // The handlers live in the notification center. If they held the player strongly, its
  // destructor, which removes them, could not run while they are registered.
  std::weak_ptr<DVCorePlayer> weak = weak_from_this();
  center.addObserver(this, platform::ui::kApplicationDidBecomeActive, [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->appBecomeActive(n);
  });
  center.addObserver(this, platform::ui::kApplicationWillResignActive, [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->appResignActive(n);
  });
}

void DVCorePlayer::deregisterSystemEvents() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The call that turns observing_ off is the one that removes the observers, so deinit()
    // followed by the destructor removes them once.
    if (!observing_) return;
    observing_ = false;
  }
  platform::NotificationCenter::defaultCenter().removeObservers(this);
}

// ---- small helpers --------------------------------------------------------------------------

DVCorePlayer::InternalPtr DVCorePlayer::current() const {
  // Hands out a strong reference taken under the lock. The caller can use it after the lock is
  // released, even if another thread replaces mInternalPlayer_ meanwhile, though by then it may
  // already be de-initialised.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mInternalPlayer_;
}

// The delegate to send events to: null when it is gone, and also after deinit(), even if
// setDelegate() was called later. delegate() makes no such check.
DVCorePlayer::DelegatePtr DVCorePlayer::liveDelegate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (deinited_) return nullptr;
  return mDelegate_.lock();
}

// With a mask of several bits this is true as soon as one of them is set.
bool DVCorePlayer::flag(uint32_t bit) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (playstate_ & bit) != 0;
}

void DVCorePlayer::setFlag(uint32_t bit, bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  playstate_ = on ? (playstate_ | bit) : (playstate_ & ~bit);
}

// The gate of the event handlers below. An internal player that was replaced may still send late
// events, and one whose end has been reported stays in mInternalPlayer_ until the main thread
// releases it; the events of both have to be dropped.
bool DVCorePlayer::isCurrent(const DVCorePlayerInternal& from) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Past this line mInternalPlayer_ is not null, so an mEndedInternalPlayer_ that was never set
  // cannot match it in the owner comparison.
  if (mInternalPlayer_.get() != &from) return false;
  // Compared by owner, not by address: a later internal player made where an ended one was is
  // not the ended one.
  const bool ended = !mEndedInternalPlayer_.owner_before(mInternalPlayer_) &&
                     !mInternalPlayer_.owner_before(mEndedInternalPlayer_);
  return !ended;
}

uint32_t DVCorePlayer::playstate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return playstate_;
}

std::shared_ptr<DVCorePlayerInternal> DVCorePlayer::internalPlayer() const { return current(); }

std::shared_ptr<DVCorePlayerDelegate> DVCorePlayer::delegate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mDelegate_.lock();
}

void DVCorePlayer::setDelegate(std::weak_ptr<DVCorePlayerDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  mDelegate_ = std::move(delegate);
}

// Sends one call to the delegate, held strongly while the call runs, or does nothing if there is
// none. The do-while makes it a single statement, usable in an if/else without braces. The odd
// name d_ keeps clear of the arguments: a caller below passes a variable named d.
#define TELL(call)                          \
  do {                                      \
    if (auto d_ = liveDelegate()) d_->call; \
  } while (0)

// ---- play state -----------------------------------------------------------------------------

// The loading flag changes together with the queueing of its report: a begin from the engine's
// thread that came in between a check of the flag and its clearing, or whose report went out after
// the end's, would leave the delegate believing the player still loads. The reports are told with
// no lock held: a delegate that waits in one for the main thread, which stops the player, would
// otherwise wait for ever.
void DVCorePlayer::tellLoadingReports() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One thread at a time drains the queue. A second caller, or a delegate that gets here again
    // from within a report, returns at once; its report is already queued and the running loop
    // sends it, in order.
    if (tellingLoadingReports_) return;
    tellingLoadingReports_ = true;
  }
  for (;;) {
    LoadingReport report;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // The empty check and the clearing of tellingLoadingReports_ share one lock. Between two
      // separate locks a report could be queued whose sender still sees a teller at work, and it
      // would lie unsent until the next one.
      if (loadingReports_.empty()) {
        tellingLoadingReports_ = false;
        return;
      }
      report = loadingReports_.front();
      loadingReports_.pop_front();
    }
    if (report.begin)
      TELL(corePlayerBeginLoading(*this, report.showType));
    else
      TELL(corePlayerEndLoading(*this));
  }
}

// Brings the state back to stopped between playbacks. The bits for pausing, background mode and
// background audio are left alone, so a pause asked for earlier still holds when the next playback
// is prepared. Item, times, rate and view settings stay as well.
void DVCorePlayer::resetPlayState() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Has to be read before the next statement clears the bit; it decides whether the delegate is
    // still owed an end of loading.
    const bool wasLoading = (playstate_ & kLoading) != 0;
    playstate_ &= ~(kSeeking | kLoading | kQualityChanging | kHeadSkiping | kVideoStarting);
    playstate_ |= kStoping;
    // A quality change that never finished must not keep loading reports off for later playbacks.
    mDisableLoading_ = false;
    hasPostAd_ = false;
    // -1 stands for no ad; p_stopHandling() passes this index to the stop policy.
    mAdIndex_ = -1;
    // Just the stored value changes here; the internal player is not told.
    mVolume_ = 1.0f;
    // Also when a quality change holds the engine's reports back: the begin was told before it.
    if (wasLoading) loadingReports_.push_back({false, 0});
  }
  tellLoadingReports();
}

void DVCorePlayer::p_endLoading(bool tell) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // During a quality change nothing happens here, and kLoading stays as it was too. The bit and
    // the report are held back together.
    if (mDisableLoading_) return;
    playstate_ &= ~kLoading;
    // Queued whether or not kLoading was set, so a delegate can get an end of loading with no
    // begin before it.
    if (tell) loadingReports_.push_back({false, 0});
  }
  tellLoadingReports();
}

float DVCorePlayer::volume() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mVolume_;
}

void DVCorePlayer::setVolume(float volume) {
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An unchanged value is not passed on to the internal player either.
    if (volume == mVolume_) return;
    mVolume_ = volume;
    internal = mInternalPlayer_;
  }
  if (internal) internal->setVolume(volume);
}

float DVCorePlayer::rate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mRate_;
}

void DVCorePlayer::setRate(float rate) {
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Same pattern as the volume, except that resetPlayState() does not put the rate back.
    if (rate == mRate_) return;
    mRate_ = rate;
    internal = mInternalPlayer_;
  }
  if (internal) internal->setRate(rate);
}

uint64_t DVCorePlayer::scheme() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mCurrentScheme_;
}

// Despite its name the bit is not limited to the first moment: p_processOnVideoStart() sets it and
// it stays set while the main video runs, until its end, a release or a reset.
bool DVCorePlayer::videoStart() const { return flag(kVideoStarting); }

// ---- starting a playback --------------------------------------------------------------------

void DVCorePlayer::playWithItem(std::shared_ptr<DVCorePlayerItem> item, uint64_t scheme, uint64_t quality,
                                bool wantPreAd, bool isLivePlay, bool isLocalPlay, std::function<void(bool)> success,
                                std::function<void(uint64_t)> failure) {
  // exchange() tests and sets in one step, so of several first plays at the same time one alone
  // sets up the default cache, and none does after an explicit configuration.
  if (!gCacheConfigured.exchange(true)) setUpDefaultCache();
  resetPlayState();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Has to happen before the internal player is created. With kStoping still set,
    // p_endOfPlayback() would take a failed start for an already reported end and say nothing, and
    // begin-loading events would be dropped.
    playstate_ &= ~kStoping;
    mPlayerItem_ = item;
    mCurrentScheme_ = scheme;
    mQuality_ = quality;
    mLocalPlay_ = isLocalPlay;
    // Handlers left from an earlier playback that was never prepared are replaced here without
    // being called.
    mPlaySucces_ = std::move(success);
    mPlayFailed_ = std::move(failure);
  }
  p_playWithItem(item, scheme, quality, wantPreAd, isLivePlay);
}

// Shared by a fresh play and by a replay. A replay enters here and not through playWithItem(), so
// it keeps the stored handlers and does not reset the state.
void DVCorePlayer::p_playWithItem(const std::shared_ptr<DVCorePlayerItem>& item, uint64_t scheme, uint64_t quality,
                                  bool wantPreAd, bool isLivePlay) {
  if (scheme == DVCorePlayerSchemeAVPlayer && item) processM3U8Url(item);
  uint64_t why = 0;
  if (!p_createInternalPlayerWithItem(item, scheme, wantPreAd, quality, &why)) {
    // A playback that cannot start says so, instead of never starting.
    p_stopHandling(why, std::nullopt);
    return;
  }
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mIsLivePlaying_ = isLivePlay;
    internal = mInternalPlayer_;
  }
  // The internal player learns whether the source is live before prepare(), the same order as in
  // p_createPlayerAndPrepare().
  internal->setIsLivePlaying(isLivePlay);
  internal->prepare();
}

void DVCorePlayer::processM3U8Url(const std::shared_ptr<DVCorePlayerItem>& item) {
  // For these three qualities a segment whose own address ends in .m3u8 also becomes its playlist
  // address, which startAirPlayOnDevice() insists on. A playlist address that is already there is
  // kept, so running this again for a replay changes nothing.
  for (DVCorePlayerQuality q : {DVCorePlayerQualityFlvhd, DVCorePlayerQualityMp4, DVCorePlayerQualityHd2}) {
    const auto list = item->videoSegmentsWithQuality(q);
    if (!list) continue;
    for (const auto& u : list->items()) {
      if (!u->url() || !hasExtensionM3u8(*u->url())) continue;
      if (!u->m3u8URL() || u->m3u8URL()->empty()) u->setM3u8URL(u->url());
    }
  }
}

// Builds the internal player and makes it the current one; the caller still has to call prepare().
// On false, *why holds the reason: it is set ahead of each group of checks, first to a data source
// error for a missing item or segments, later to a prepare error for an unsupported scheme or a
// failed creation.
bool DVCorePlayer::p_createInternalPlayerWithItem(const std::shared_ptr<DVCorePlayerItem>& item, uint64_t scheme,
                                                  bool wantAd, uint64_t quality, uint64_t* why) {
  *why = DVCorePlayerErrorCodeDataSourceError;
  // These first checks come before the old internal player is released, so an item without
  // segments leaves the old one in place.
  if (!item) return false;
  // The item's own list, not a copy: a long play's has tens of thousands of segments.
  auto videos = item->videoSegmentsWithQuality(quality);
  if (!videos || videos->items().empty()) return false;

  auto internalItem = DVCorePlayerItemInternal::create();
  internalItem->setVideoSegments(std::move(videos));
  internalItem->setAudioUrl(item->audioUrl());
  // Replays and quality changes pass false, so ads are not put in front of a video the user has
  // already begun.
  if (wantAd) {
    internalItem->setPreAdURLs(schemeList(item->preAdURLs()));
    internalItem->setMidAdURLs(schemeList(item->midAdURLs()));
    internalItem->setPostAdURLs(schemeList(item->postAdURLs()));
  }
  internalItem->setStartTime(wholeSeconds(p_startTimeFromPlayerItem(item)));

  // The old internal player is de-initialised before the new one is made. A failure after this
  // point therefore leaves no current internal player.
  releaseInternalPlayerAsync();
  *why = DVCorePlayerErrorCodePrepareError;
  // Schemes are compared as numbers, and DVCorePlayerSchemeAVPlayer is the highest one accepted.
  if (scheme > DVCorePlayerSchemeAVPlayer) return false;
  DVCorePlayer::InternalPlayerFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factory = gFactory;
  }
  InternalPtr internal = factory ? factory(internalItem, scheme) : DVCorePlayerInternal::create(internalItem, scheme);
  if (!internal) return false;
  // Without a scheme player there is nothing to play with. This internal player was not stored
  // anywhere, so nobody else would de-initialise it.
  if (!internal->schemePlayer()) {
    internal->deinit();
    return false;
  }
  // Passed as a weak pointer, since this object owns the internal player and a strong one back
  // would keep both alive. Events sent before the assignment below are dropped by isCurrent().
  internal->setDelegate(weak_from_this());

  uint64_t gravity;
  float scale;
  bool enhanceStatus, yellow, spheer, gyro, lock, split, bgAudio, local, background;
  {
    // Publishing the internal player and copying the settings share one lock. A setter that stores
    // its value before this block is covered by the copies; one that stores it afterwards finds
    // the new internal player through current() and forwards the value itself.
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    mInternalPlayer_ = internal;
    gravity = mGravity_;
    scale = mScale_;
    enhanceStatus = mNeedSightEnhanceStatus_;
    yellow = mYellowLine_;
    spheer = mSpheer_;
    gyro = mGyroscope_;
    lock = mLockScreen_;
    split = mSpheerSplitSight_;
    bgAudio = mEnableBackgroundPlayAudio_;
    local = mLocalPlay_;
    background = (playstate_ & kBackgroundMode) != 0;
  }
  // The stored values are applied whatever the scheme, including those whose setters forward
  // changes for certain schemes alone.
  internal->setGravity(gravity);
  internal->setScale(scale);
  internal->setNeedSightEnhanceStatus(enhanceStatus);
  internal->setYellowLine(yellow);
  internal->setSpheer(spheer);
  internal->setGyroscope(gyro);
  internal->setLockScreen(lock);
  internal->setSpheerSplitSight(split);
  internal->setEnableBackgroundPlayAudio(bgAudio);
  internal->setLocalPlay(local);
  internal->setAppActive(background);
  if (auto v = internal->view()) {
    // The new view fills the container as it is now.
    v->setFrame(mPlayerView_->bounds());
    mPlayerView_->addSubview(v);
  }
  return true;
}

// Runs to its end on the calling thread, whatever its name says. The pointer is moved out under
// the lock, so of two callers one gets it and the other returns. By the time deinit() runs,
// isCurrent() already turns away the old player's events.
void DVCorePlayer::releaseInternalPlayerAsync() {
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    internal = std::move(mInternalPlayer_);
    mInternalPlayer_.reset();
    playstate_ &= ~kVideoStarting;
  }
  if (!internal) return;
  internal->deinit();
  if (auto v = internal->view()) v->removeFromSuperview();
}

// Rebuilds the internal player from the stored item, scheme and quality, for a quality or source
// change. No ads are asked for, and success and failure handlers stay as they are.
void DVCorePlayer::p_createPlayerAndPrepare() {
  std::shared_ptr<DVCorePlayerItem> item;
  uint64_t scheme, quality;
  bool live;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item = mPlayerItem_;
    scheme = mCurrentScheme_;
    quality = mQuality_;
    live = mIsLivePlaying_;
  }
  uint64_t why = 0;
  if (!p_createInternalPlayerWithItem(item, scheme, false, quality, &why)) {
    p_stopHandling(why, std::nullopt);
    return;
  }
  // Another thread may have released the new internal player in the meantime, so the pointer is
  // looked up again and checked.
  if (auto internal = current()) {
    internal->setIsLivePlaying(live);
    internal->prepare();
  }
}

double DVCorePlayer::p_startTimeFromPlayerItem(const std::shared_ptr<DVCorePlayerItem>& item) {
  // The item is read and written back from the main thread and from event threads: under the lock.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Collects the input for the start rule. This is not a plain read: the rule can ask for the
  // item's start time to be cleared, so a second call may give another answer. It runs when an
  // internal player is created and again when its main video starts.
  StartTimeInput in;
  in.enableSkip = mEnableSkip_;
  in.qualityChanging = (playstate_ & kQualityChanging) != 0;
  in.currentTime = mCurrentTime_;
  // Without an item there is no start point, head or tail to weigh, and the last known time is
  // returned.
  if (!item) return in.currentTime;
  in.itemStartTime = sane(item->startTime());
  in.head = sane(item->head());
  in.tail = sane(item->tail());
  const StartTime out = startTime(in);
  if (out.clearItemStartTime) item->setStartTime(0);
  return out.seconds;
}

// ---- item control ---------------------------------------------------------------------------

uint64_t DVCorePlayer::currentShowType() {
  // 0 when there is no internal player, the same value p_stopHandling() uses in that case.
  auto internal = current();
  return internal ? internal->currentShowType() : 0;
}

uint64_t DVCorePlayer::quality() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mQuality_;
}

void DVCorePlayer::setQuality(uint64_t quality) {
  {
    // Three cases: the quality in use does nothing; while the main video is not running the value
    // is just stored for the next internal player; with the video running, the internal player is
    // rebuilt with the new quality.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (quality == mQuality_) return;
    if (!(playstate_ & kVideoStarting)) {
      mQuality_ = quality;
      return;
    }
    // Tells later events that the new internal player continues a playback. Together with
    // mDisableLoading_ it keeps the rebuild's loading reports from the delegate until the video
    // starts again or the skip of its head is done.
    playstate_ |= kQualityChanging;
    mDisableLoading_ = true;
    // 0 marks a switch by rebuilding. The value 1 is the one corePlayerBeginLoading() treats as a
    // smooth switch that can fall back to this way.
    mQualitySwitchType_ = 0;
  }
  // mQuality_ still holds the old value during this call: a delegate that asks for quality() gets
  // the old one and finds the new one in the argument.
  TELL(corePlayerWillSwitchToQuality(*this, quality, 0));
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mQuality_ = quality;
  }
  p_createPlayerAndPrepare();
}

bool DVCorePlayer::enableSkip() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mEnableSkip_;
}

void DVCorePlayer::setEnableSkip(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  mEnableSkip_ = on;
}

void DVCorePlayer::setPlayerSourceType(uint32_t type) {
  std::shared_ptr<DVCorePlayerItem> item;
  uint64_t quality;
  {
    // Type 1 chooses the p2p address, any other value the cdn one. The choice is written into the
    // item's own records, so later replays and quality changes use it too.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item = mPlayerItem_;
    quality = mQuality_;
  }
  if (item) {
    if (const auto list = item->videoURLsWithQuality(quality)) {
      bool released = false;
      for (const auto& u : *list) {
        if (!u) continue;
        const auto& alternative = type == 1 ? u->p2pUrl() : u->cdnUrl();
        // An absent or empty alternative would leave the segment without an address.
        if (!alternative || alternative->empty()) continue;
        // The internal player may still be writing its playlist text from these records on a
        // thread of its own; once de-initialised it reads none of them.
        if (!std::exchange(released, true)) releaseInternalPlayerAsync();
        u->setUrl(alternative);
      }
    }
  }
  // Reached in all cases, even if no address changed: the internal player is rebuilt regardless.
  // Without an item the creation fails with a data source error.
  p_createPlayerAndPrepare();
}

void DVCorePlayer::skipCurrentAd() {
  if (auto internal = current()) internal->skipCurrentVideo();
}

bool DVCorePlayer::addPostAdURLItems(const DVCoreURLItemList& items) {
  auto internal = current();
  const bool took = internal && internal->addPostAdURLItems(schemeList(items));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Follows the latest call, so a refused list also takes back an earlier acceptance. The end
  // rules depend on it: with a post ad pending, the end of the video leads on to the ad instead of
  // ending the playback.
  hasPostAd_ = took;
  return took;
}

bool DVCorePlayer::addMidAdURLItems(const DVCoreURLItemList& items) {
  auto internal = current();
  return internal && internal->addMidAdURLItems(schemeList(items));
}

bool DVCorePlayer::addStandarAdURLItems(const DVCoreURLItemList& items) {
  auto internal = current();
  return internal && internal->addStandarAdURLItems(schemeList(items));
}

void DVCorePlayer::playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) {
  // A position that is not finite counts as 0, here and in the standard ad call below.
  if (auto internal = current()) internal->playMidAdFromVideoPlayedTime(sane(videoPlayedSeconds), adStartTime);
}

void DVCorePlayer::playStandardAdVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) {
  if (auto internal = current()) internal->playStandardAdVideoPlayedTime(sane(videoPlayedSeconds), adStartTime);
}

int64_t DVCorePlayer::readSize() {
  auto internal = current();
  return internal ? internal->readSize() : 0;
}

void DVCorePlayer::setCorePlayerHttpUserAgent(const std::optional<std::string>& userAgent) {
  // Reaches the current internal player alone. Nothing is stored, so it has to be set again after
  // a rebuild.
  if (auto internal = current()) internal->setCorePlayerInternalHttpUserAgent(userAgent);
}

// ---- view -----------------------------------------------------------------------------------

platform::ui::Rect DVCorePlayer::playerViewRect() {
  auto internal = current();
  return internal ? internal->playerViewRect() : platform::ui::Rect{};
}

uint64_t DVCorePlayer::gravity() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mGravity_;
}

// Stored first and forwarded second: with no internal player yet, the value waits and
// p_createInternalPlayerWithItem() hands it over. setScale() works the same way.
void DVCorePlayer::setGravity(uint64_t gravity) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mGravity_ = gravity;
  }
  if (auto internal = current()) internal->setGravity(gravity);
}

float DVCorePlayer::scale() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mScale_;
}

void DVCorePlayer::setScale(float scale) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mScale_ = scale;
  }
  if (auto internal = current()) internal->setScale(scale);
}

std::shared_ptr<platform::PlayerLayer> DVCorePlayer::playerLayer() {
  auto internal = current();
  return internal ? internal->playerLayer() : nullptr;
}

void DVCorePlayer::setGyroscopeRotationXAngle(float x, float y, float z, uint64_t orientation) {
  (void)orientation;
  // One angle that is not finite would spread through the products into most of the matrix, so the
  // whole update is dropped.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
  // The angles are degrees; the sphere takes the attitude as a rotation, so they become one here
  // (about x, then y, then z) instead of reaching the engine as if they were a quaternion.
  const double kRad = M_PI / 180.0;
  // A worked case: x = 0, y = 0, z = 90 gives cz = 0 and sz = 1, all but rounding, and so the rows
  // (0, -1, 0), (1, 0, 0), (0, 0, 1), a quarter turn about z.
  const double cx = std::cos(x * kRad), sx = std::sin(x * kRad);
  const double cy = std::cos(y * kRad), sy = std::sin(y * kRad);
  const double cz = std::cos(z * kRad), sz = std::sin(z * kRad);
  // R = Rz * Ry * Rx, row order, in the upper 3 x 3 of a 4 x 4 matrix.
  const float m[16] = {static_cast<float>(cz * cy), static_cast<float>(cz * sy * sx - sz * cx),
                       static_cast<float>(cz * sy * cx + sz * sx), 0.0f,
                       static_cast<float>(sz * cy), static_cast<float>(sz * sy * sx + cz * cx),
                       static_cast<float>(sz * sy * cx - cz * sx), 0.0f,
                       static_cast<float>(-sy), static_cast<float>(cy * sx),
                       static_cast<float>(cy * cx), 0.0f,
                       0.0f, 0.0f, 0.0f, 1.0f};
  setRotationMatrix(m, 16);
}

// The length counts floats, 16 for the call above. The matrix is not stored, so a new internal
// player gets none until the next call.
void DVCorePlayer::setRotationMatrix(const float* matrix, int64_t length) {
  if (!matrix || length <= 0) return;
  // The copy keeps this internal player alive while the main thread may replace it.
  if (auto internal = current()) internal->setRotationMatrix(matrix, length);
}

// Defines a getter and a setter for a stored switch. The condition forward is evaluated under the
// same lock that stores the value, because it may read mCurrentScheme_. If it is false the value
// is still stored, just not sent. DVCorePlayerInternal needs a setter of the same name.
#define STORED_FLAG(getter, setter, field, forward)             \
  bool DVCorePlayer::getter() const {                           \
    std::lock_guard<std::recursive_mutex> lock(mutex_);         \
    return field;                                               \
  }                                                             \
  void DVCorePlayer::setter(bool on) {                          \
    bool send;                                                  \
    {                                                           \
      std::lock_guard<std::recursive_mutex> lock(mutex_);       \
      field = on;                                               \
      send = (forward);                                         \
    }                                                           \
    if (!send) return;                                          \
    if (auto internal = current()) internal->setter(on);        \
  }

// The last argument decides about forwarding: true sends the change under any scheme, while
// mCurrentScheme_ <= 1 limits it to the two lowest scheme numbers.
STORED_FLAG(spheer, setSpheer, mSpheer_, true)
STORED_FLAG(gyroscope, setGyroscope, mGyroscope_, true)
STORED_FLAG(needSightEnhance, setNeedSightEnhance, mNeedSightEnhance_, mCurrentScheme_ <= 1)
STORED_FLAG(needSightEnhanceStatus, setNeedSightEnhanceStatus, mNeedSightEnhanceStatus_, mCurrentScheme_ <= 1)
STORED_FLAG(yellowLine, setYellowLine, mYellowLine_, mCurrentScheme_ <= 1)
#undef STORED_FLAG

void DVCorePlayer::setSpheerSplitSight(bool on) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mSpheerSplitSight_ = on;
  }
  if (auto internal = current()) internal->setSpheerSplitSight(on);
}

void DVCorePlayer::setSpheerNormalized(bool on) {
  // Not stored, unlike the split view setting above, so an internal player created later is not
  // given it.
  if (auto internal = current()) internal->setSpheerNormalized(on);
}

void DVCorePlayer::setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) {
  if (auto internal = current()) internal->setGestureRecognizer(std::move(recognizer));
}

void DVCorePlayer::setLockScreen(bool on) {
  bool send;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mLockScreen_ = on;
    // Changes are forwarded under the hardware decoding scheme alone. The stored value still goes
    // to a newly created internal player of any scheme.
    send = mCurrentScheme_ == DVCorePlayerSchemeHardwareDecoding;
  }
  if (!send) return;
  if (auto internal = current()) internal->setLockScreen(on);
}

std::shared_ptr<const platform::ui::Image> DVCorePlayer::captureVideoFrame(const DVCoreCaptureOptions& options) {
  // Null when there is no internal player; the queries below answer with an empty optional or
  // false in that case.
  auto internal = current();
  return internal ? internal->captureVideoFrame(options) : nullptr;
}

std::optional<std::map<std::string, int64_t>> DVCorePlayer::getVideoInformation() {
  auto internal = current();
  return internal ? internal->getVideoInformation() : std::nullopt;
}

bool DVCorePlayer::cacheVideoAdWithFileID(const std::optional<std::string>& fileId,
                                          const std::optional<std::string>& path) {
  auto internal = current();
  return internal && internal->cacheVideoAdWithFileID(fileId, path);
}

std::optional<std::string> DVCorePlayer::coreplayerNetworkSpeedInfo() {
  auto internal = current();
  if (!internal) return std::nullopt;
  return internal->coreplayerInternalNetworkSpeedInfo();
}

// ---- playback control -----------------------------------------------------------------------

void DVCorePlayer::play() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Local playback and a device each have a pause bit. A play asked for by the app clears both,
    // so the result is the same wherever the video is shown.
    playstate_ &= ~(kPausing | kAirplayPausing);
  }
  internalPlay();
}

// Starts the engine unless the user paused or the app is in the background. Used on its own it
// resumes without undoing a pause. A play() made in the background just clears the pause bits, and
// appBecomeActive() does the actual start.
void DVCorePlayer::internalPlay() {
  if (flag(kPausing) || flag(kBackgroundMode)) return;
  if (auto internal = current()) internal->play();
}

void DVCorePlayer::pause() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Set before the engine is called and also without an internal player. The pause is remembered
    // that way, and corePlayerPrepareDone() applies it to a playback that is still being prepared.
    playstate_ |= kPausing | kAirplayPausing;
  }
  if (auto internal = current()) internal->pause();
}

// Keeps the same state as pause(); the two differ just in the call made on the internal player.
void DVCorePlayer::pause2() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    playstate_ |= kPausing | kAirplayPausing;
  }
  if (auto internal = current()) internal->pause2();
}

// A stop at the caller's wish: the handlers are dropped without being called. mInternalPlayer_
// keeps pointing to the de-initialised internal player until the next playback or a release takes
// it away and calls its deinit() again.
void DVCorePlayer::stop() {
  InternalPtr internal;
  bool report;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mPlaySucces_ = nullptr;
    mPlayFailed_ = nullptr;
    internal = mInternalPlayer_;
    // Read before resetPlayState() sets the bit. A playback whose end was already reported gets no
    // second stop report.
    report = !(playstate_ & kStoping);
  }
  if (!internal) return;
  internal->deinit();
  if (auto v = internal->view()) v->removeFromSuperview();
  if (report) TELL(corePlayerStopWithErrorCode(*this, DVCorePlayerErrorCodeStopped, std::nullopt));
  // Comes after the stop report, so an end of loading that is still owed reaches the delegate
  // after it.
  resetPlayState();
}

void DVCorePlayer::releaseCorePlayer() {
  // Moves itself to the main thread, to which the internal player and its views belong. The posted
  // block holds the player weakly, so a waiting release does not prolong its life.
  if (!platform::is_main_thread()) {
    std::weak_ptr<DVCorePlayer> weak = weak_from_this();
    platform::main_post([weak] {
      if (auto self = weak.lock()) self->releaseCorePlayer();
    });
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mPlaySucces_ = nullptr;
    mPlayFailed_ = nullptr;
  }
  if (!current()) return;
  // Unlike stop(), this lets go of the internal player and sends no stop report; an end of loading
  // that is still owed is sent by the reset.
  releaseInternalPlayerAsync();
  resetPlayState();
}

void DVCorePlayer::stopAndKeepingLastFrame() {
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Cleared first, because p_endOfPlayback() would otherwise call the failure handler for a stop
    // the caller asked for.
    mPlaySucces_ = nullptr;
    mPlayFailed_ = nullptr;
    internal = mInternalPlayer_;
  }
  if (internal) {
    internal->pause();
    internal->deinit();
    if (auto v = internal->view()) v->removeFromSuperview();
  }
  // Goes through the stop policy even without an internal player, whereas stop() returns early
  // then. The internal player is still the current one here, so the policy can see what it was
  // showing.
  stopInternalPlayer();
}

void DVCorePlayer::stopInternalPlayer() { p_stopHandling(DVCorePlayerErrorCodeStopped, std::nullopt); }

// Means that nothing has paused the playback, not that pictures are moving: it is also true while
// the internal player is still preparing. While a device plays, its own pause bit counts.
bool DVCorePlayer::isPlaying() {
  auto internal = current();
  if (!internal) return false;
  if (internal->isAirPlaying()) return !flag(kAirplayPausing);
  return !flag(kPausing);
}

bool DVCorePlayer::isPausing() {
  auto internal = current();
  // Without an internal player a remembered pause is still reported here, while isPlaying() gives
  // false.
  if (internal && internal->isAirPlaying()) return flag(kAirplayPausing);
  return flag(kPausing);
}

bool DVCorePlayer::isSeeking() const { return flag(kSeeking); }
bool DVCorePlayer::isLoading() const { return flag(kLoading); }
bool DVCorePlayer::isBackgroundAudioMode() const { return flag(kBackgroundAudio); }
bool DVCorePlayer::isQualityChanging() const { return flag(kQualityChanging); }

// ---- time -----------------------------------------------------------------------------------

double DVCorePlayer::duration() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mDuration_;
}

double DVCorePlayer::currentTime() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mCurrentTime_;
}

double DVCorePlayer::loadedTime() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mLoadedTime_;
}

double DVCorePlayer::tailDuration() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The tail is a position counted from the start, not a length: p_processOnVideoStart() fills a
  // missing one with the full duration.
  if (mEnableSkip_ && mPlayerItem_) return mPlayerItem_->tail();
  return mDuration_;
}

void DVCorePlayer::seekToTime(double seconds) { p_seek(seconds, std::nullopt); }

void DVCorePlayer::seekToTime(double seconds, std::function<void(bool)> completionHandler) {
  p_seek(seconds, std::move(completionHandler));
}

// A given handler is not forgotten: it goes to the internal player with the seek, or is called
// here with false when no such seek takes place. For the target, -3 becomes 0 and 1e9 becomes
// 31,536,000, the seconds of 365 days.
void DVCorePlayer::p_seek(double seconds, std::optional<std::function<void(bool)>> handler) {
  // Not-a-number and negative targets mean the start; beyond a year (infinity too) is past any end.
  const double t = std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, 365.0 * 24 * 3600);
  EndInput in;
  InternalPtr internal;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    playstate_ |= kSeeking;
    // The user's seek replaces a running skip of the video's head. With the bit still set,
    // corePlayerSeekDone() would report a started video instead of a finished seek.
    playstate_ &= ~kHeadSkiping;
    // The target counts as the current time at once, before the engine gets there, so
    // currentTime() does not jump back during the seek.
    mCurrentTime_ = t;
    in.position = t;
    in.tail = mPlayerItem_ ? sane(mPlayerItem_->tail()) : 0;
    in.duration = mDuration_;
    in.enableSkip = mEnableSkip_;
    in.live = mIsLivePlaying_;
    in.videoStarting = (playstate_ & kVideoStarting) != 0;
    in.hasPostAd = hasPostAd_;
    internal = mInternalPlayer_;
  }
  // The end rule is asked before the engine: a target it places at the end is handled as the end
  // of the video, not as a seek.
  if (endAction(in) != EndAction::None) {
    seekToEnd();
    // The seek did not happen as asked: its handler learns so instead of waiting for ever.
    if (handler && *handler) (*handler)(false);
    return;
  }
  // kSeeking and the time are already set, but there is nothing to seek in, so the handler is told
  // that it failed.
  if (!internal) {
    if (handler && *handler) (*handler)(false);
    return;
  }
  if (handler)
    internal->seekToTime(t, std::move(*handler));
  else
    internal->seekToTime(t);
}

void DVCorePlayer::setEnableLoadData(bool on) {
  if (auto internal = current()) internal->setEnableLoadData(on);
}

// Two ways to end the main video. With a post ad pending the internal player has to go on, so it
// is sent to the end of the video. Otherwise the delegate is told the full loaded and current
// times, so its progress display is complete, and the playback finishes.
void DVCorePlayer::seekToEnd() {
  InternalPtr internal;
  double duration;
  bool postAd;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    internal = mInternalPlayer_;
    duration = mDuration_;
    postAd = hasPostAd_;
    if (postAd) mCurrentTime_ = duration;
  }
  if (postAd) {
    TELL(corePlayerUpdateVideoCurrentTime(*this, duration));
    if (internal) internal->seekToTime(duration);
    return;
  }
  TELL(corePlayerUpdateVideoLoadedTime(*this, duration));
  TELL(corePlayerUpdateVideoCurrentTime(*this, duration));
  p_stopHandling(DVCorePlayerErrorCodeFinished, std::nullopt);
}

// ---- stop handling --------------------------------------------------------------------------

void DVCorePlayer::p_stopHandling(uint64_t code, const DVCoreExtraInfo& info) {
  // Ends, errors and AirPlay failures come together here. stopPolicy() turns the code, what was
  // showing and the ad index into a set of actions. The first two each stand alone and return; the
  // others can combine and run in the order below, the end of the playback last.
  InternalPtr internal;
  int64_t adIndex;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    internal = mInternalPlayer_;
    adIndex = mAdIndex_;
  }
  const uint64_t showType = internal ? internal->currentShowType() : 0;
  const StopPolicy policy = stopPolicy(code, showType, adIndex);
  // The device is given up and the local player takes over. The stop report tells the delegate
  // about it, but the playback is not ended here.
  if (policy.airPlayReturn) {
    stopAirPlayBackToPlayer();
    TELL(corePlayerStopWithErrorCode(*this, code, std::nullopt));
    return;
  }
  if (policy.reportOnly) {
    TELL(corePlayerStopWithErrorCode(*this, code, info));
    return;
  }
  if (policy.replay == Replay::FromCurrentTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Written into the item before the replay is posted, because the rebuild takes its start point
    // from the item.
    if (mPlayerItem_) mPlayerItem_->setStartTime(mCurrentTime_);
  }
  if (policy.replay != Replay::None) p_replayOnMain(policy.replay == Replay::FromCurrentTime);
  if (policy.adReport) TELL(corePlayerStopAdWithType(*this, showType, adIndex, code, info));
  if (policy.pieceEnd) TELL(corePlayerFinishPlayVideoWithType(*this, showType, adIndex));
  // The extra info describes the original code. If the policy ends the playback with another code,
  // the info would not fit and is left out.
  if (policy.endPlayback)
    p_endOfPlayback(policy.endCode, policy.endCode == code ? info : std::nullopt);
}

void DVCorePlayer::p_replayOnMain(bool) {
  std::weak_ptr<DVCorePlayer> weak = weak_from_this();
  // Kept strongly until the block runs, so that the comparison below cannot confuse it with a
  // newer internal player at the same address.
  InternalPtr failed = current();
  // A replay releases the internal player whose event may have led here. On the main thread that
  // does not happen inside its own event.
  platform::main_post([weak, failed] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<DVCorePlayerItem> item;
    uint64_t scheme, quality;
    bool live;
    {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      // The playback ended or another one began meanwhile: nothing to replay.
      if ((self->playstate_ & kStoping) || self->mInternalPlayer_ != failed || self->deinited_) return;
      item = self->mPlayerItem_;
      scheme = self->mCurrentScheme_;
      quality = self->mQuality_;
      live = self->mIsLivePlaying_;
    }
    // Asks for no ads and keeps the live setting of the interrupted playback.
    self->p_playWithItem(item, scheme, quality, false, live);
  });
}

void DVCorePlayer::p_endOfPlayback(uint64_t code, const DVCoreExtraInfo& info) {
  InternalPtr internal;
  double duration;
  uint64_t scheme;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One stop report per playback, and nothing of its internal player after it.
    if (playstate_ & kStoping) return;
    internal = mInternalPlayer_;
    // Recorded because the internal player stays in mInternalPlayer_ until the main thread
    // releases it. From here on isCurrent() rejects its events.
    mEndedInternalPlayer_ = internal;
    duration = mDuration_;
    scheme = mCurrentScheme_;
  }
  // For a main video that ran to its end under the AVPlayer scheme, the delegate is brought to the
  // full times before the stop report.
  if (code == DVCorePlayerErrorCodeFinished && scheme == DVCorePlayerSchemeAVPlayer && internal &&
      internal->currentShowType() == DVCoreShowTypeVideo) {
    TELL(corePlayerUpdateVideoCurrentTime(*this, duration));
    TELL(corePlayerUpdateVideoLoadedTime(*this, duration));
  }
  // Sets kStoping, which the check above relies on to turn away a second end. It also sends an end
  // of loading that is still owed, so that one goes ahead of the stop report.
  resetPlayState();
  if (internal) {
    std::weak_ptr<DVCorePlayer> weak = weak_from_this();
    // The end may be reported from the internal player's own thread, which must not tear it down,
    // so the release waits for the main thread. The captured pointer keeps it alive until then.
    platform::main_post([weak, internal] {
      auto self = weak.lock();
      // If a new playback has begun meanwhile, releaseInternalPlayerAsync() would end the wrong
      // internal player, so the old one is then taken down directly.
      if (self && self->current() == internal) {
        self->releaseInternalPlayerAsync();
      } else {
        internal->deinit();
        if (auto v = internal->view()) v->removeFromSuperview();
      }
    });
  }
  TELL(corePlayerStopWithErrorCode(*this, code, info));
  std::function<void(uint64_t)> failed;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Taken out under the lock and called after it is released, so it runs at most once.
    // corePlayerPrepareDone() clears it, so it serves the time before a playback is prepared.
    failed = std::exchange(mPlayFailed_, nullptr);
    mPlaySucces_ = nullptr;
    playstate_ &= ~kVideoStarting;
  }
  if (failed) failed(code);
}

// ---- events of the internal player ----------------------------------------------------------

void DVCorePlayer::corePlayerPrepareDone(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  bool changing, spheer, gyro, split;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    changing = (playstate_ & kQualityChanging) != 0;
    spheer = mSpheer_;
    gyro = mGyroscope_;
    split = mSpheerSplitSight_;
  }
  // A quality change continues a playback the delegate already knows, so neither the delegate nor
  // the handlers hear of this. The direct play() passes over the pause bits;
  // p_processOnVideoStart() applies them when the video starts.
  if (changing) {
    from.setSpheer(spheer);
    from.setGyroscope(gyro);
    from.setSpheerSplitSight(split);
    from.play();
    return;
  }
  TELL(corePlayerPrepareDone(*this));
  // Read after the delegate was told, so a pause() made inside that callback counts.
  const bool paused = flag(kPausing);
  if (paused)
    pause();
  else
    play();
  std::function<void(bool)> success;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    success = std::exchange(mPlaySucces_, nullptr);
    mPlayFailed_ = nullptr;
  }
  // True means the playback was started, false that it is prepared but paused. The handler was
  // taken out under the lock, so it is called once.
  if (success) success(!paused);
}

void DVCorePlayer::corePlayerStopWithErrorCode(DVCorePlayerInternal& from, uint64_t code, const DVCoreExtraInfo& info) {
  if (!isCurrent(from)) return;
  p_stopHandling(code, info);
}

void DVCorePlayer::corePlayerUpdateNetworkSpeed(DVCorePlayerInternal& from, int64_t speed) {
  if (!isCurrent(from)) return;
  TELL(corePlayerUpdateNetworkSpeed(*this, speed));
}

void DVCorePlayer::corePlayerUpdateVideoLoadedTime(DVCorePlayerInternal& from, double seconds) {
  // Loaded times that come before the main video runs, such as during an ad, are not passed on.
  if (!isCurrent(from) || !flag(kVideoStarting)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mLoadedTime_ = seconds;
  }
  TELL(corePlayerUpdateVideoLoadedTime(*this, seconds));
}

// A time event does more than report: it picks up a duration that was unknown so far, detects the
// end of the video, and can end the loading state, in that order.
void DVCorePlayer::corePlayerUpdateVideoCurrentTime(DVCorePlayerInternal& from, double seconds) {
  if (!isCurrent(from)) return;
  const double t = sane(seconds);
  bool knowDuration;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    knowDuration = mDuration_ > 0;
  }
  if (!knowDuration && flag(kVideoStarting)) {
    // A duration unknown at the start becomes known later; until then nothing ends the video.
    const double d = sane(from.duration());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (d > 0) {
      mDuration_ = d;
      // A tail the item brought along is kept; a missing one becomes the full duration.
      if (mPlayerItem_ && mPlayerItem_->tail() <= 0) mPlayerItem_->setTail(d);
    }
  }
  EndInput in;
  bool endLoading = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    in.position = t;
    in.tail = mPlayerItem_ ? sane(mPlayerItem_->tail()) : 0;
    in.duration = mDuration_;
    in.enableSkip = mEnableSkip_;
    in.live = mIsLivePlaying_;
    in.videoStarting = (playstate_ & kVideoStarting) != 0;
    in.hasPostAd = hasPostAd_;
    if (endAction(in) != EndAction::None) {
      // Cleared under the lock that made the decision and before seekToEnd() runs, so time events
      // that follow are no longer taken for a running main video.
      playstate_ &= ~kVideoStarting;
    } else {
      if (!in.videoStarting) return;
      // mCurrentTime_ still holds the previous time or the seek target here. Storing t first would
      // make the two equal and leave the rule nothing to compare.
      endLoading = loadingEnds((playstate_ & kLoading) != 0, (playstate_ & kSeeking) != 0, t, mCurrentTime_);
      in.videoStarting = false;  // marks "report the time" below
    }
  }
  // Still true means the end was found, since the other branch cleared it or returned. seekToEnd()
  // calls the delegate and so has to wait until the lock is gone.
  if (in.videoStarting) {
    seekToEnd();
    return;
  }
  if (endLoading) p_endLoading(true);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mCurrentTime_ = t;
  }
  TELL(corePlayerUpdateVideoCurrentTime(*this, t));
}

void DVCorePlayer::corePlayerUpdateAdCutdownTime(DVCorePlayerInternal& from, double seconds) {
  if (!isCurrent(from)) return;
  TELL(corePlayerUpdateAdCutdownTime(*this, seconds));
}

void DVCorePlayer::corePlayerBeginLoading(DVCorePlayerInternal& from, uint64_t showType) {
  if (!isCurrent(from)) return;
  bool smoothFailed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Suppressed during a quality change; nothing opens after the playback ended.
    if (mDisableLoading_ || (playstate_ & kStoping)) return;
    playstate_ |= kLoading;
    // Queued under the lock that set kLoading and sent at the end of this method, once the lock is
    // released.
    loadingReports_.push_back({true, showType});
    // A smooth switch that runs into loading has not been smooth, so it falls back to a rebuild.
    // Setting the type to 0 keeps further loading events from posting the fallback again.
    if ((playstate_ & kQualityChanging) && mQualitySwitchType_ == 1) {
      smoothFailed = true;
      mQualitySwitchType_ = 0;
    }
  }
  if (smoothFailed) {
    std::weak_ptr<DVCorePlayer> weak = weak_from_this();
    // setQuality() releases the internal player that is sending this event, so it is posted to the
    // main thread instead of being called here.
    platform::main_post([weak] {
      auto self = weak.lock();
      if (!self) return;
      uint64_t target;
      {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        self->playstate_ |= kQualityChanging;
        target = self->mPreloadQuality_;
      }
      self->setQuality(target);
    });
  }
  tellLoadingReports();
}

void DVCorePlayer::corePlayerEndLoading(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  p_endLoading(true);
}

// What a finished seek means depends on why it was made. A skip of the head completes a quality
// change or reports the start of the video; any other seek is reported as done. The closing
// corePlayerSeekEnd follows in all cases.
void DVCorePlayer::corePlayerSeekDone(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  bool headSkip, changing;
  uint64_t quality, switchType;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    playstate_ &= ~kSeeking;
    headSkip = (playstate_ & kHeadSkiping) != 0;
    changing = (playstate_ & kQualityChanging) != 0;
    quality = mQuality_;
    switchType = mQualitySwitchType_;
    // The new internal player has now reached its place, so the quality change is over and loading
    // reports may pass again.
    if (headSkip && changing) {
      playstate_ &= ~kQualityChanging;
      mDisableLoading_ = false;
    }
    playstate_ &= ~kHeadSkiping;
  }
  if (headSkip) {
    if (changing)
      TELL(corePlayerDidSwitchToQuality(*this, quality, switchType));
    else
      TELL(corePlayerStartPlayVideoWithType(*this, DVCoreShowTypeVideo, 0));
  } else {
    TELL(corePlayerSeekDone(*this));
  }
  TELL(corePlayerSeekEnd(*this));
}

void DVCorePlayer::corePlayerHardwareDecodeForegroundSeekBegin(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  TELL(corePlayerPassiveSeekBegin(*this, true));
}

void DVCorePlayer::corePlayerStartPlayVideoWithType(DVCorePlayerInternal& from, uint64_t showType, int64_t index) {
  if (!isCurrent(from)) return;
  if (showType != DVCoreShowTypeVideo) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Stored before the delegate is told; p_stopHandling() needs it to name the ad if this one
      // fails.
      mAdIndex_ = index;
    }
    TELL(corePlayerStartPlayVideoWithType(*this, showType, index));
    return;
  }
  // Index 0 is the start of the main video and goes through p_processOnVideoStart(); a later index
  // is simply reported.
  if (index != 0) {
    TELL(corePlayerStartPlayVideoWithType(*this, showType, index));
  } else {
    // The event brings a plain reference, while the method below needs a shared pointer. It may be
    // null if the internal player was released in the meantime.
    auto self = current();
    if (self) p_processOnVideoStart(self);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The main video has taken over, so no ad is current any more.
  mAdIndex_ = -1;
}

void DVCorePlayer::p_processOnVideoStart(const InternalPtr& internal) {
  // Settles duration, tail and start time when the main video begins, decides whether the picture
  // belongs here or on a device, and finally marks the video as running.
  const double duration = sane(internal->duration());
  std::shared_ptr<DVCorePlayerItem> item;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mDuration_ = duration;
    item = mPlayerItem_;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The end rule needs a position to compare with, so a missing tail becomes the full duration.
    if (item && item->tail() <= 0) item->setTail(duration);
  }
  const double start = p_startTimeFromPlayerItem(item);
  bool airPlaying;
  std::optional<std::string> device;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    airPlaying = isAirPlaying_;
    device = mCurrentDevice_;
  }
  // Three cases: a device was playing but this internal player is not, so AirPlay is started
  // again; no device was playing, so local playback begins; both are playing on the device, and
  // setting the bit at the end is all that is left.
  const bool internalAirPlaying = internal->isAirPlaying();
  if (airPlaying && !internalAirPlaying) {
    // A new internal player (a replay or a quality change) while a device plays: the device goes on.
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // startAirPlayOnDevice() takes its start position from mCurrentTime_, so this has to be
      // stored before the call is posted.
      mCurrentTime_ = start;
    }
    internal->pause();
    std::weak_ptr<DVCorePlayer> weak = weak_from_this();
    platform::main_post([weak, device] {
      if (auto self = weak.lock()) self->startAirPlayOnDevice(device);
    });
    TELL(corePlayerUpdateVideoCurrentTime(*this, start));
    TELL(corePlayerStartPlayVideoWithType(*this, DVCoreShowTypeVideo, 0));
  } else if (!airPlaying) {
    // The main video starts at volume 1, even if another volume was set during the ads before it.
    setVolume(1.0f);
    bool changing;
    uint64_t quality, switchType;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      playstate_ &= ~kSeeking;
      changing = (playstate_ & kQualityChanging) != 0;
      quality = mQuality_;
      switchType = mQualitySwitchType_;
      if (changing) {
        playstate_ &= ~kQualityChanging;
        mDisableLoading_ = false;
      }
    }
    if (changing) TELL(corePlayerDidSwitchToQuality(*this, quality, switchType));
    // Paused first and then started through internalPlay(), so that the video stays paused if the
    // user paused or the app is in the background.
    internal->pause();
    internalPlay();
    TELL(corePlayerStartPlayVideoWithType(*this, DVCoreShowTypeVideo, 0));
  }
  // Set last. Before this, loaded times are dropped and time events are not reported as progress,
  // so the delegate hears of the start first.
  setFlag(kVideoStarting, true);
}

void DVCorePlayer::corePlayerFinishPlayVideoWithType(DVCorePlayerInternal& from, uint64_t showType, int64_t index) {
  if (!isCurrent(from)) return;
  // For the main video the times are brought to the full duration before the finish is reported,
  // since the last time event may fall short of it.
  if (showType == DVCoreShowTypeVideo) {
    const double d = duration();
    TELL(corePlayerUpdateVideoLoadedTime(*this, d));
    TELL(corePlayerUpdateVideoCurrentTime(*this, d));
  }
  TELL(corePlayerFinishPlayVideoWithType(*this, showType, index));
}

void DVCorePlayer::corePlayerFinishSwitchVideo(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  uint64_t quality, switchType;
  bool spheer, gyro, split;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // This switch took place inside the same internal player, without a rebuild, so the new
    // quality counts from now on.
    mQuality_ = mPreloadQuality_;
    playstate_ &= ~kQualityChanging;
    quality = mQuality_;
    switchType = mQualitySwitchType_;
    spheer = mSpheer_;
    gyro = mGyroscope_;
    split = mSpheerSplitSight_;
  }
  // The sphere settings are handed over again after the switch, as corePlayerPrepareDone() does
  // after a rebuild.
  from.setSpheer(spheer);
  from.setGyroscope(gyro);
  from.setSpheerSplitSight(split);
  TELL(corePlayerDidSwitchToQuality(*this, quality, switchType));
}

void DVCorePlayer::corePlayerFailedSwitchVideo(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return;
  uint64_t quality, switchType;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The quality still in force, not the one that was tried: mQuality_ is changed by a finished
    // switch and not by a failed one.
    quality = mQuality_;
    switchType = mQualitySwitchType_;
  }
  TELL(corePlayerFailSwitchToQuality(*this, quality, switchType));
}

void DVCorePlayer::corePlayerStartVideoClip(DVCorePlayerInternal& from, const std::string& clip,
                                            const std::string& index) {
  if (!isCurrent(from)) return;
  TELL(corePlayerStartVideoClip(*this, clip, index));
}

void DVCorePlayer::corePlayerAdConnectDelay(DVCorePlayerInternal& from, int64_t ms) {
  if (isCurrent(from)) TELL(corePlayerAdConnectDelay(*this, ms));
}

void DVCorePlayer::corePlayerVideoConnectDelay(DVCorePlayerInternal& from, int64_t ms) {
  if (isCurrent(from)) TELL(corePlayerVideoConnectDelay(*this, ms));
}

void DVCorePlayer::corePlayerAdHttp302Delay(DVCorePlayerInternal& from, int64_t ms) {
  if (isCurrent(from)) TELL(corePlayerAdHttp302Delay(*this, ms));
}

void DVCorePlayer::corePlayerVideoHttp302Delay(DVCorePlayerInternal& from, int64_t ms) {
  if (isCurrent(from)) TELL(corePlayerVideoHttp302Delay(*this, ms));
}

bool DVCorePlayer::corePlayerAirPlayDeviceUpdate(DVCorePlayerInternal& from) {
  // The AirPlay handlers answer true even when the event came from an old internal player and was
  // dropped.
  if (isCurrent(from)) TELL(corePlayerAirPlayDeviceUpdate(*this));
  return true;
}

bool DVCorePlayer::corePlayerAirPlayPausePlay(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return true;
  // Affects the device's pause bit alone. kPausing is matched to it when playback comes back from
  // the device.
  setFlag(kAirplayPausing, true);
  TELL(corePlayerAirPlayPausePlay(*this));
  return true;
}

bool DVCorePlayer::corePlayerAirPlayContinuePlay(DVCorePlayerInternal& from) {
  if (!isCurrent(from)) return true;
  setFlag(kAirplayPausing, false);
  TELL(corePlayerAirPlayContinuePlay(*this));
  return true;
}

bool DVCorePlayer::corePlayerAirPlayPreparePlay(DVCorePlayerInternal& from) {
  if (isCurrent(from)) TELL(corePlayerAirPlayPreparePlay(*this));
  return true;
}

bool DVCorePlayer::corePlayerAirPlayStartPlay(DVCorePlayerInternal& from) {
  if (isCurrent(from)) TELL(corePlayerAirPlayStartPlay(*this));
  return true;
}

bool DVCorePlayer::corePlayerAirPlayEndPlay(DVCorePlayerInternal& from) {
  if (isCurrent(from)) TELL(corePlayerAirPlayEndPlay(*this));
  return true;
}

// ---- application state ----------------------------------------------------------------------

void DVCorePlayer::appResignActive(const platform::Notification& n) {
  // Set before the internal player is told, so that internalPlay() starts nothing from here on.
  setFlag(kBackgroundMode, true);
  if (auto internal = current()) internal->appResignActiveNotify(n);
}

void DVCorePlayer::appBecomeActive(const platform::Notification& n) {
  // Has to be cleared before internalPlay() below, which would otherwise return at once. A video
  // the user paused stays paused.
  setFlag(kBackgroundMode, false);
  if (auto internal = current()) internal->appBecomeActiveNotify(n);
  internalPlay();
}

// ---- AirPlay --------------------------------------------------------------------------------

std::optional<std::string> DVCorePlayer::currentPlayDevice() { return DVCoreWirelessPlayer::currentPlayDevice(); }
std::vector<std::string> DVCorePlayer::deviceList() { return DVCoreWirelessPlayer::deviceList(); }
void DVCorePlayer::beginSearchDevices() { DVCoreWirelessPlayer::beginSearchDevices(); }
void DVCorePlayer::endSearchDevices() { DVCoreWirelessPlayer::endSearchDevices(); }

bool DVCorePlayer::isAirPlaying() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return isAirPlaying_;
}

void DVCorePlayer::startAirPlayOnDevice(const std::optional<std::string>& device) {
  std::shared_ptr<DVCorePlayerItem> item;
  uint64_t quality;
  double now;
  InternalPtr internal;
  {
    // Takes item, position and internal player as one consistent set, since events on other
    // threads change them.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item = mPlayerItem_;
    quality = mQuality_;
    now = mCurrentTime_;
    internal = mInternalPlayer_;
  }
  std::optional<DVCoreURLItemList> list;
  if (item) list = item->videoURLsWithQuality(quality);
  // A device is given a playlist, so the first segment must have a non-empty m3u8URL(). Without
  // one, or without an internal player, the attempt goes to p_stopHandling() as an AirPlay
  // failure.
  const bool playable = list && !list->empty() && list->front() && list->front()->m3u8URL() &&
                        !list->front()->m3u8URL()->empty();
  if (!playable || !internal) {
    p_stopHandling(DVCorePlayerErrorCodeAirPlayFailure, std::nullopt);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Remembered so that p_processOnVideoStart() can go on with the same device after a rebuild.
    mCurrentDevice_ = device;
  }
  std::weak_ptr<DVCorePlayer> weak = weak_from_this();
  // The answer may come after the player is gone, hence the weak pointer. isAirPlaying_ follows
  // the answer, and the device's pause bit takes over the local pause state.
  internal->startAirPlayOnDevice(device, now, [weak](bool ok) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    self->isAirPlaying_ = ok;
    if (self->playstate_ & kPausing)
      self->playstate_ |= kAirplayPausing;
    else
      self->playstate_ &= ~kAirplayPausing;
  });
}

void DVCorePlayer::stopAirPlayBackToPlayer() {
  auto internal = current();
  if (internal) internal->stopAirplay(true);
  // The reverse of what happens at the start: the device's pause state becomes the local one, so a
  // video paused on the device stays paused here.
  const bool devicePaused = flag(kAirplayPausing);
  if (devicePaused && internal) internal->pause();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (devicePaused)
    playstate_ |= kPausing;
  else
    playstate_ &= ~kPausing;
  isAirPlaying_ = false;
  // With the device forgotten and isAirPlaying_ false, a later internal player starts locally.
  mCurrentDevice_.reset();
}

void DVCorePlayer::sendAuthenticate(const std::string& password) {
  if (auto internal = current()) internal->sendAuthenticate(password);
}

// Plays a bare address on a device without an item. If there is no internal player, one is made
// without a source, and its view is not put into the container. isAirPlaying_ is set at once,
// whereas startAirPlayOnDevice() waits for the answer.
void DVCorePlayer::startAirplayWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                                       int64_t port, double start, double total) {
  InternalPtr internal = current();
  if (!internal) {
    internal = DVCorePlayerInternal::create();
    if (!internal) return;
    internal->setDelegate(weak_from_this());
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mInternalPlayer_ = internal;
  }
  internal->startAirplayWithUrl(url, ip, port, sane(start), sane(total));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  isAirPlaying_ = true;
}

// ---- background audio -----------------------------------------------------------------------

bool DVCorePlayer::enableBackgroundAudioMode() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mEnableBackgroundPlayAudio_;
}

void DVCorePlayer::setEnableBackgroundAudioMode(bool on) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Kept for internal players created later; the current one is told below.
    mEnableBackgroundPlayAudio_ = on;
  }
  if (auto internal = current()) internal->setEnableBackgroundPlayAudio(on);
}

void DVCorePlayer::prepareBackgroundAudio() {
  // Set even without an internal player, so isBackgroundAudioMode() shows the request and not its
  // success.
  setFlag(kBackgroundAudio, true);
  if (auto internal = current()) internal->prepareBackgroundAudio();
}

void DVCorePlayer::playBackgroundAudioWithDuration(double seconds) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts as a play(), so both pause bits go. The internal player is called directly, because
    // internalPlay() refuses while the app is in the background.
    playstate_ &= ~(kPausing | kAirplayPausing);
    playstate_ |= kBackgroundAudio;
  }
  if (auto internal = current()) internal->playBackgroundAudioWithDuration(sane(seconds));
}
