/*
 * Plays one item through a scheme player chosen by number and relays that player's events to a
 * delegate. Two pointers steer the calls: mPlayer_ is the local scheme player, while
 * mCurrentPlayer_ takes the playback commands and points at the AirPlay player during casting. The
 * bits in playstate_ (prepared, loading, pausing, background, casting) decide whether a play
 * request gets through, and events coming back from the players set and clear them. This state
 * sits under mutex_, and methods copy the pointers they need there and make the slow calls after
 * unlocking, because players report from other threads into handlers that take the same lock.
 * Playback starts only once a player has been installed, prepared and has reported that it is
 * ready.
 */
#include "sdk/dv_core_player_internal.h"

#include <cstdio>
#include <utility>

#include "airplay/dv_core_wireless_player.h"
#include "engine/controller/pelto_player.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"
#include "sdk/dv_core_av_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/dv_core_transcoding_player.h"

namespace {

using FeaturePtr = std::shared_ptr<DVCoreSchemePlayerFeature>;

// The AirPlay library's player behind the internal player's view of it.
class WirelessAirPlayer : public DVCoreInternalAirPlayer {
 public:
  WirelessAirPlayer() : player_(DVCoreWirelessPlayer::create()) {}
  // Each call hands out the same object, so isAirPlaying can compare it with mCurrentPlayer_ by
  // pointer.
  std::shared_ptr<DVCoreSchemePlayerFeature> player() override { return player_; }
  void playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>& item, const std::optional<std::string>& device,
                       double start, double end, std::function<void(bool)> successBlock) override {
    player_->playWithUrlItem(item, device, start, end, std::move(successBlock));
  }
  void playWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip, int64_t port,
                   double start, double total) override {
    player_->playWithUrl(url, ip, port, start, total);
  }
  void sendAuthenticate(const std::string& password) override { player_->sendAuthenticate(password); }
  bool isAirPlaying() override { return player_->isAirPlaying(); }

 private:
  std::shared_ptr<DVCoreWirelessPlayer> player_;
};

// Guards a factory shared by all internal players. createAirPlayer copies the factory under this
// lock and calls it after unlocking.
std::mutex g_airFactoryMutex;
DVCoreInternalAirPlayerFactory g_airFactory;  // under g_airFactoryMutex

// Scheme 2, the transcoding player (nullptr when its jobs cannot be made for the item).
FeaturePtr createTranscodingPlayer(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme) {
  return DVCoreTranscodingPlayer::create(item, scheme);
}

// View work from any thread: inline on the main thread, else queued there. Never waited for off
// the main thread: the main thread may itself be waiting for the engine thread that reports.
void onMain(platform::Task task) {
  // On the main thread the work is finished when onMain returns; from elsewhere it may still be
  // pending, so callers must not rely on its effect. Tasks capture the container by shared pointer
  // and not the internal player, which may be gone when they run.
  if (platform::is_main_thread()) {
    task();
  } else {
    platform::main_post(std::move(task), "DVCorePlayerInternal view");
  }
}

bool hasControlCharacter(const std::string& s) {
  // The bytes are read as unsigned: with a signed char, the bytes of UTF-8 text would be negative,
  // fall below 0x20 and be refused. "é" (0xC3 0xA9) passes, while tab, CR, LF and DEL do not.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A cache key as the stream cache names its entries: one plain name, never a path.
bool isBareKey(const std::string& s) {
  // "." and ".." need their own test because they consist of permitted characters only.
  // "ad_01.mp4" passes here and below, while "a/b" passes here and fails in the loop on the slash.
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (unsigned char c : s) {
    // Spelled-out ranges keep the result independent of the locale, which isalnum would not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- creation -------------------------------------------------------------------------------

DVCorePlayerInternal::DVCorePlayerInternal(Key) {}

DVCorePlayerInternal::~DVCorePlayerInternal() {
  // The players and the container go on the main thread. Off it (the last reference dropped while
  // an engine event was being delivered) they are handed over without waiting: releasing the
  // software player there joins the engine thread that is running this destructor.
  auto view = std::move(mView_);
  // The members are moved into locals so that the closure owns them alone and can outlive this
  // object. It captures no this pointer.
  auto player = std::move(mPlayer_);
  auto air = std::move(mAirPlayPlayer_);
  auto audio = std::move(mBackgroundAudioPlayer_);
  // This may be a second reference to the scheme player or the AirPlay player. Left in place, it
  // could be the last one and would be dropped on the current thread when the members are
  // destroyed, which defeats the handover.
  mCurrentPlayer_.reset();
  auto release = [view = std::move(view), player = std::move(player), air = std::move(air),
                  audio = std::move(audio)]() mutable {
    // The container leaves the screen first, then the players go, and the container itself is
    // released last.
    if (view) view->removeFromSuperview();
    audio.reset();
    air.reset();
    player.reset();
    view.reset();
  };
  if (platform::is_main_thread()) {
    release();
  } else {
    platform::main_post(std::move(release), "DVCorePlayerInternal release");
  }
}

// Construction takes two steps because weak_from_this gives nothing inside a constructor: the
// players can be handed this object as their delegate only after make_shared has returned.
std::shared_ptr<DVCorePlayerInternal> DVCorePlayerInternal::create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                                   uint64_t scheme) {
  auto p = std::make_shared<DVCorePlayerInternal>(Key{});
  // The container has to exist before a player is installed, since showPlayerView returns at once
  // without one.
  p->makeContainer();
  {
    std::lock_guard lk(p->mutex_);
    p->mPlayerItem_ = item;
  }
  p->createPlayerWithItem(item, scheme);
  return p;
}

// Gives an object with no container, item or player. The getters then answer 0, false or null, and
// the view calls check mView_ before using it.
std::shared_ptr<DVCorePlayerInternal> DVCorePlayerInternal::create() {
  return std::make_shared<DVCorePlayerInternal>(Key{});
}

// Takes a player the caller has already built, so the scheme number is only recorded and selects
// nothing. A null player is accepted and leaves the container without a scheme view.
std::shared_ptr<DVCorePlayerInternal> DVCorePlayerInternal::createWithSchemePlayer(
    const std::shared_ptr<DVCoreSchemePlayerItem>& item, std::shared_ptr<DVCoreSchemePlayerFeature> player,
    uint64_t scheme) {
  auto p = std::make_shared<DVCorePlayerInternal>(Key{});
  p->makeContainer();
  {
    std::lock_guard lk(p->mutex_);
    p->mPlayerItem_ = item;
  }
  p->installSchemePlayer(std::move(player), scheme);
  return p;
}

// Affects only internal players that have not yet made their AirPlay player, since each one keeps
// the first it gets. An empty function brings back WirelessAirPlayer.
void DVCorePlayerInternal::setAirPlayerFactory(DVCoreInternalAirPlayerFactory factory) {
  std::lock_guard lk(g_airFactoryMutex);
  g_airFactory = std::move(factory);
}

void DVCorePlayerInternal::makeContainer() {
  mView_ = std::make_shared<DVCorePlayerViewInternal>();
  // The container follows the size of its superview, and clipping keeps a picture scaled beyond it
  // from being drawn outside.
  mView_->setAutoresizingMask(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
  mView_->setClipsToBounds(true);
}

// Replaces the local scheme player in three steps: detach the old one under the lock, shut it down
// unlocked, then build and install the new one. Between the first and last step schemePlayer()
// returns null, which callers on other threads must expect.
void DVCorePlayerInternal::createPlayerWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme) {
  FeaturePtr old;
  {
    std::lock_guard lk(mutex_);
    old = std::exchange(mPlayer_, nullptr);
    // During casting mCurrentPlayer_ is the AirPlay player and differs from old, so the cast keeps
    // receiving commands while the local player is swapped.
    if (mCurrentPlayer_ == old) mCurrentPlayer_.reset();
    mCurrentScheme_ = scheme;
  }
  if (old) {
    // The delegate is cleared before deinit, so that events from the shutdown are not relayed as
    // if they came from the new player.
    old->setDelegate({});
    old->deinit();
    // This reference is dropped before the new player is created, so this object never holds both
    // at once.
    old.reset();
  }
  FeaturePtr made;
  switch (scheme) {
    // Both decoding schemes use the same class, and the scheme number passed to create tells it
    // which one is wanted.
    case DVCorePlayerSchemeSoftwareDecoding:
    case DVCorePlayerSchemeHardwareDecoding:
      made = DVCoreSoftwarePlayer::create(item, scheme);
      break;
    case DVCorePlayerSchemeTranscoding:
      made = createTranscodingPlayer(item, scheme);
      break;
    case DVCorePlayerSchemeAVPlayer:
      made = DVCoreAVPlayer::create(item, scheme);
      break;
    // An unknown scheme leaves made null. The install below still runs: it clears the scheme view,
    // and mCurrentScheme_ keeps the number that was asked for.
    default:
      break;
  }
  installSchemePlayer(std::move(made), scheme);
}

void DVCorePlayerInternal::installSchemePlayer(FeaturePtr player, uint64_t scheme) {
  // The delegate is set before the player becomes reachable through mPlayer_, so no event of a
  // prepare started by another thread is missed. It is a weak reference because this object owns
  // the player, and a strong one would keep both alive for good.
  if (player) player->setDelegate(weak_from_this());
  {
    std::lock_guard lk(mutex_);
    mPlayer_ = player;
    mCurrentScheme_ = scheme;
    // While casting, the new local player only waits in mPlayer_. It becomes current when a cast
    // attempt fails or stopAirplay returns to local playback.
    if (!(playstate_ & kAirplaying)) mCurrentPlayer_ = player;
  }
  showPlayerView(player);
}

void DVCorePlayerInternal::showPlayerView(const FeaturePtr& player) {
  if (!mView_) return;
  // A null player or a player without a view passes null on, which removes the previous player's
  // view from the container.
  auto view = player ? player->view() : nullptr;
  onMain([container = mView_, view] { container->setSchemePlayerView(view); });
}

// Ends playback for good: nothing in this code resets deinited_. The pointers are copied and not
// cleared, so the players stay allocated until the destructor hands them to the main thread.
void DVCorePlayerInternal::deinit() {
  FeaturePtr player;
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  std::shared_ptr<DVCoreAVPlayer> audio;
  {
    std::lock_guard lk(mutex_);
    // Events from here on are dropped; the scheme player's own deinit below waits for one being
    // delivered, so none reaches the delegate once this returns.
    deinited_ = true;
    // Without this bit, play, pause and seek no longer reach a player.
    playstate_ &= ~kPrepared;
    player = mPlayer_;
    air = mAirPlayPlayer_;
    audio = mBackgroundAudioPlayer_;
  }
  // The players are stopped after the lock is released. The scheme player's deinit waits for an
  // event being delivered, and that event's handler may itself be waiting for mutex_, so holding
  // it here could deadlock.
  if (air) air->player()->stop();
  if (audio) audio->deinit();
  if (player) {
    player->pause();
    player->deinit();
  }
}

// Returning from here does not mean the player is ready. kPrepared is set by
// schemePlayerPrepareDone, and until then play and seek requests are dropped.
void DVCorePlayerInternal::prepare() {
  if (auto p = schemePlayer()) p->prepare();
}

// Makes the AirPlay player on first use; later calls return at the first check. Callers must read
// mAirPlayPlayer_ again afterwards, since it stays null when the factory yields nothing usable.
void DVCorePlayerInternal::createAirPlayer() {
  {
    std::lock_guard lk(mutex_);
    if (mAirPlayPlayer_) return;
  }
  DVCoreInternalAirPlayerFactory factory;
  {
    std::lock_guard lk(g_airFactoryMutex);
    factory = g_airFactory;
  }
  std::shared_ptr<DVCoreInternalAirPlayer> air = factory ? factory() : std::make_shared<WirelessAirPlayer>();
  if (!air || !air->player()) return;
  {
    std::lock_guard lk(mutex_);
    // Checked a second time because the factory ran without the lock. If two threads get this far,
    // the first one's player is kept and the other's is dropped before it is given a delegate.
    if (mAirPlayPlayer_) return;
    mAirPlayPlayer_ = air;
  }
  air->player()->setDelegate(weak_from_this());
}

// Returns the player for the item's audio stream, making it on first use. It returns null when
// there is no item. No delegate is set here; playBackgroundAudioWithDuration attaches this object
// when the audio takes over.
std::shared_ptr<DVCoreAVPlayer> DVCorePlayerInternal::createAudioPlayer() {
  std::shared_ptr<DVCoreSchemePlayerItem> item;
  {
    std::lock_guard lk(mutex_);
    if (mBackgroundAudioPlayer_) return mBackgroundAudioPlayer_;
    item = mPlayerItem_;
  }
  if (!item) return nullptr;
  auto segment = DVCoreURLItemInternal::create();
  segment->setUrl(item->audioUrl());
  segment->setM3u8URL(item->audioUrl());
  // One long segment: the audio stream is played as a whole, its real length is not known here.
  segment->setSeconds(1000.0);
  auto audioItem = DVCorePlayerItemInternal::create();
  audioItem->setVideoURLs({segment});
  // The audio item begins at the video item's start time, not at the position the video has
  // reached.
  audioItem->setStartTime(item->startTime());
  auto audio = DVCoreAVPlayer::create(audioItem, DVCorePlayerSchemeAVPlayer);
  std::lock_guard lk(mutex_);
  // Another thread may have stored a player while this one was being built. The first stays, and
  // both callers get that one. If create gave null, the member stays empty and the next call tries
  // again.
  if (!mBackgroundAudioPlayer_) mBackgroundAudioPlayer_ = audio;
  return mBackgroundAudioPlayer_;
}

// Unlike liveDelegate, this still returns the delegate after deinit, so event handlers must not
// use it for reporting.
std::shared_ptr<DVCorePlayerInternalDelegate> DVCorePlayerInternal::delegate() const {
  std::lock_guard lk(mutex_);
  return mDelegate_.lock();
}

void DVCorePlayerInternal::setDelegate(std::weak_ptr<DVCorePlayerInternalDelegate> delegate) {
  std::lock_guard lk(mutex_);
  mDelegate_ = std::move(delegate);
}

// The gate for outgoing events: null once deinit has run or the delegate has gone. The strong
// reference it returns keeps the delegate alive for the length of the callback, and the callback
// itself runs without mutex_, so a delegate may call back into this object.
std::shared_ptr<DVCorePlayerInternalDelegate> DVCorePlayerInternal::liveDelegate() const {
  std::lock_guard lk(mutex_);
  if (deinited_) return nullptr;
  return mDelegate_.lock();
}

bool DVCorePlayerInternal::flag(uint32_t bit) const {
  std::lock_guard lk(mutex_);
  return (playstate_ & bit) != 0;
}

// One change is atomic, but flag() followed by setFlag() is not, since another thread can step in
// between. Code that decides on one bit and changes another does both under a single lock, as
// schemePlayerBeginLoading does.
void DVCorePlayerInternal::setFlag(uint32_t bit, bool on) {
  std::lock_guard lk(mutex_);
  playstate_ = on ? (playstate_ | bit) : (playstate_ & ~bit);
}

uint32_t DVCorePlayerInternal::playstate() const {
  std::lock_guard lk(mutex_);
  return playstate_;
}

uint64_t DVCorePlayerInternal::currentScheme() const {
  std::lock_guard lk(mutex_);
  return mCurrentScheme_;
}

// The local player, also while casting. Volume, capture and the picture settings use this one.
std::shared_ptr<DVCoreSchemePlayerFeature> DVCorePlayerInternal::schemePlayer() const {
  std::lock_guard lk(mutex_);
  return mPlayer_;
}

// The player that is being heard and seen now: the AirPlay player during a cast, the local one
// otherwise. Playback, time and advertisement calls use this one.
std::shared_ptr<DVCoreSchemePlayerFeature> DVCorePlayerInternal::currentPlayer() const {
  std::lock_guard lk(mutex_);
  return mCurrentPlayer_;
}

// ---- settings ---------------------------------------------------------------------------------

bool DVCorePlayerInternal::isLivePlaying() const {
  std::lock_guard lk(mutex_);
  return mIsLivePlaying_;
}

void DVCorePlayerInternal::setIsLivePlaying(bool on) {
  FeaturePtr player;
  {
    std::lock_guard lk(mutex_);
    mIsLivePlaying_ = on;
    // The value is stored for any scheme but handed on only under hardware decoding; otherwise
    // player stays null and the cast below gives null.
    if (mCurrentScheme_ == DVCorePlayerSchemeHardwareDecoding) player = mPlayer_;
  }
  if (auto* software = dynamic_cast<DVCoreSoftwarePlayer*>(player.get())) software->setIsLivePlaying(on);
}

bool DVCorePlayerInternal::localPlay() const {
  std::lock_guard lk(mutex_);
  return mLocalPlay_;
}

void DVCorePlayerInternal::setLocalPlay(bool on) {
  FeaturePtr current;
  {
    std::lock_guard lk(mutex_);
    mLocalPlay_ = on;
    current = mCurrentPlayer_;
  }
  if (current) current->setLocalPlay(on);
  if (mView_) {
    onMain([container = mView_, on] {
      // The scheme view is looked up when the task runs, not when it is queued, so the setting
      // reaches whichever view the container holds by then.
      if (auto v = container->schemePlayerView()) v->setLocalPlay(on);
    });
  }
}

float DVCorePlayerInternal::volume() {
  auto p = schemePlayer();
  return p ? p->volume() : 0.0f;
}

void DVCorePlayerInternal::setVolume(float volume) {
  // Acts on the local player even during a cast, and without a player the value is not remembered.
  if (auto p = schemePlayer()) p->setVolume(volume);
}

bool DVCorePlayerInternal::enableBackgroundPlayAudio() const {
  std::lock_guard lk(mutex_);
  return mEnableBackgroundPlayAudio_;
}

void DVCorePlayerInternal::setEnableBackgroundPlayAudio(bool on) {
  std::lock_guard lk(mutex_);
  mEnableBackgroundPlayAudio_ = on;
}

// True means that the application is in the background: this is the kBackgroundMode bit, the same
// one appResignActiveNotify sets and appBecomeActiveNotify clears.
bool DVCorePlayerInternal::appActive() const { return flag(kBackgroundMode); }

void DVCorePlayerInternal::setAppActive(bool background) { setFlag(kBackgroundMode, background); }

void DVCorePlayerInternal::setCorePlayerInternalHttpUserAgent(const std::optional<std::string>& userAgent) {
  // The text goes into every request's header block: a line break in it would start a header or a
  // request of the caller's making.
  if (!userAgent || userAgent->empty() || hasControlCharacter(*userAgent)) return;
  PeltoPlayer::setUserAgent(userAgent->c_str());
}

// ---- items and advertisements -------------------------------------------------------------------

uint64_t DVCorePlayerInternal::currentShowType() {
  auto p = currentPlayer();
  return p ? p->currentShowType() : 0;
}

void DVCorePlayerInternal::skipCurrentVideo() {
  if (auto p = currentPlayer()) p->skipCurrentVideo();
}

bool DVCorePlayerInternal::addPostAdURLItems(const DVCoreSchemeURLItemList& items) {
  auto p = currentPlayer();
  return p ? p->addPostAdURLItems(items) : false;
}

// Both kinds of mid-roll go to the player through addMidAdURLItems, and mAddedStanderAd_ records
// which kind was added last. The start and finish handlers use it to report the right type.
bool DVCorePlayerInternal::addMidAdURLItems(const DVCoreSchemeURLItemList& items) {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    mAddedStanderAd_ = false;
    p = mCurrentPlayer_;
  }
  return p ? p->addMidAdURLItems(items) : false;
}

bool DVCorePlayerInternal::addStandarAdURLItems(const DVCoreSchemeURLItemList& items) {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    // Set before the items are handed over, so that an event arriving from another thread during
    // the call is already reported as a standard ad.
    mAddedStanderAd_ = true;
    p = mCurrentPlayer_;
  }
  return p ? p->addMidAdURLItems(items) : false;
}

void DVCorePlayerInternal::playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) {
  if (auto p = currentPlayer()) p->playMidAdFromVideoPlayedTime(videoPlayedSeconds, adStartTime);
}

void DVCorePlayerInternal::playStandardAdVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) {
  // The player gets the same request as for a mid-roll; the two differ only in the type reported
  // to the delegate.
  if (auto p = currentPlayer()) p->playMidAdFromVideoPlayedTime(videoPlayedSeconds, adStartTime);
}

int64_t DVCorePlayerInternal::readSize() {
  auto p = currentPlayer();
  return p ? p->currentReadSize() : 0;
}

bool DVCorePlayerInternal::cacheVideoAdWithFileID(const std::optional<std::string>& fileId,
                                                  const std::optional<std::string>& path) {
  // The file id must be a bare key, while the path may hold separators and is refused only when it
  // is missing, empty or contains control characters.
  if (!fileId || !path || path->empty() || !isBareKey(*fileId) || hasControlCharacter(*path)) return false;
  return PeltoPlayer::cacheVideoAd(fileId->c_str(), path->c_str()) == 0;
}

std::string DVCorePlayerInternal::coreplayerInternalNetworkSpeedInfo() {
  int first = 0, second = 0, third = 0;
  PeltoPlayer::getNetworkSpeedInfo(&first, &second, &third);
  char text[64];
  // The values go out in reverse order: 1, 2 and 3 from the engine become "3,2,1". The longest
  // text is three ints of 11 characters, two commas and the terminator, 36 bytes in all, so 64 is
  // enough.
  std::snprintf(text, sizeof text, "%d,%d,%d", third, second, first);
  return text;
}

bool DVCorePlayerInternal::smoothSwitchQualityWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item) {
  auto p = currentPlayer();
  return p ? p->smoothSwitchQualityWithItem(item) : false;
}

bool DVCorePlayerInternal::cancelSmoothSwitch() {
  auto p = currentPlayer();
  return p ? p->cancelSmoothSwitch() : false;
}

// ---- playback -----------------------------------------------------------------------------------

float DVCorePlayerInternal::rate() {
  auto p = currentPlayer();
  return p ? p->rate() : 0.0f;
}

void DVCorePlayerInternal::setRate(float rate) {
  if (auto p = currentPlayer()) p->setRate(rate);
}

void DVCorePlayerInternal::play() {
  {
    std::lock_guard lk(mutex_);
    // The wish to play is recorded even when nothing can start yet. With kPausing cleared,
    // schemePlayerEndLoading starts playback itself instead of pausing the player.
    playstate_ &= ~kPausing;
    // Playback resumes when the loading ends.
    if (playstate_ & kLoading) return;
  }
  internalPlay();
}

// The common gate before a player starts, used by play, by the end of loading, by the return to
// the foreground and by stopAirplay. It does not look at kPausing or kLoading; the callers have to
// deal with those.
void DVCorePlayerInternal::internalPlay() {
  FeaturePtr p;
  bool reenable = false;
  {
    std::lock_guard lk(mutex_);
    if (!(playstate_ & kPrepared)) return;
    // A background application may not start local playback, but a cast goes on, since the sound
    // and picture are on the other device.
    if ((playstate_ & kBackgroundMode) && !(playstate_ & kAirplaying)) return;
    reenable = isDisableRender_;
    p = mCurrentPlayer_;
  }
  // Rendering was switched off on the way to the background. It is turned on before play, and
  // outside the lock because enableRender takes mutex_ itself.
  if (reenable) enableRender();
  if (p) p->play();
}

void DVCorePlayerInternal::pause() {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    // Recorded even before the player is prepared. The bit is what stops the end of loading and
    // the return to the foreground from starting playback against the user's wish.
    playstate_ |= kPausing;
    if (playstate_ & kPrepared) p = mCurrentPlayer_;
  }
  if (p) p->pause();
}

// Keeps the same bookkeeping as pause and differs only in calling the player's pause2.
void DVCorePlayerInternal::pause2() {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    playstate_ |= kPausing;
    if (playstate_ & kPrepared) p = mCurrentPlayer_;
  }
  if (p) p->pause2();
}

bool DVCorePlayerInternal::isPlaying() {
  auto p = currentPlayer();
  return p ? p->isPlaying() : false;
}

bool DVCorePlayerInternal::isSeeking() {
  auto p = currentPlayer();
  return p ? p->isSeeking() : false;
}

// Asks the player and not the kPausing bit, and the two can differ: while loading, the player is
// paused but kPausing stays clear.
bool DVCorePlayerInternal::isPausing() {
  auto p = currentPlayer();
  return p ? p->isPausing() : false;
}

// ---- time ---------------------------------------------------------------------------------------

double DVCorePlayerInternal::duration() {
  auto p = currentPlayer();
  return p ? p->duration() : 0.0;
}

double DVCorePlayerInternal::currentTime() {
  auto p = currentPlayer();
  return p ? p->currentTime() : 0.0;
}

double DVCorePlayerInternal::loadedTime() {
  auto p = currentPlayer();
  return p ? p->loadedTime() : 0.0;
}

// A seek before the player is prepared is dropped, not kept for later.
void DVCorePlayerInternal::seekToTime(double seconds) {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    if (playstate_ & kPrepared) p = mCurrentPlayer_;
  }
  if (p) p->seekToTime(seconds);
}

void DVCorePlayerInternal::seekToTime(double seconds, std::function<void(bool)> completionHandler) {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    if (playstate_ & kPrepared) p = mCurrentPlayer_;
  }
  if (p) {
    p->seekToTime(seconds, std::move(completionHandler));
  } else if (completionHandler) {
    // With no prepared player the handler is called at once with false, on the caller's thread, so
    // the caller gets an answer in this case too. The exchange empties the handler before it runs.
    std::exchange(completionHandler, nullptr)(false);
  }
}

void DVCorePlayerInternal::setEnableLoadData(bool on) {
  FeaturePtr p;
  {
    std::lock_guard lk(mutex_);
    // Before preparation the setting is ignored and not stored, so a caller has to repeat it once
    // the player is ready.
    if (playstate_ & kPrepared) p = mCurrentPlayer_;
  }
  if (p) p->setEnableLoadData(on);
}

// ---- view ---------------------------------------------------------------------------------------

platform::ui::Rect DVCorePlayerInternal::playerViewRect() const {
  return mView_ ? mView_->playerViewRect() : platform::ui::Rect{};
}

uint64_t DVCorePlayerInternal::gravity() const { return mView_ ? mView_->gravity() : 0; }

void DVCorePlayerInternal::setGravity(uint64_t gravity) {
  if (mView_) mView_->setGravity(gravity);
}

float DVCorePlayerInternal::scale() const { return mView_ ? mView_->scale() : 0.0f; }

void DVCorePlayerInternal::setScale(float scale) {
  if (mView_) mView_->setScale(scale);
}

// Besides stopping the drawing, this sets isDisableRender_, which makes the next internalPlay that
// passes its gate turn rendering on again.
void DVCorePlayerInternal::disableRender() {
  {
    std::lock_guard lk(mutex_);
    isDisableRender_ = true;
  }
  if (mView_) onMain([container = mView_] { container->disableRender(); });
}

void DVCorePlayerInternal::enableRender() {
  {
    std::lock_guard lk(mutex_);
    isDisableRender_ = false;
  }
  if (mView_) onMain([container = mView_] { container->enableRender(); });
}

std::shared_ptr<platform::PlayerLayer> DVCorePlayerInternal::playerLayer() {
  auto p = schemePlayer();
  if (!p) return nullptr;
  // Only the platform player's view carries a layer. For any other view the cast gives null, and
  // so does this method.
  auto view = std::dynamic_pointer_cast<DVCoreAVPlayerView>(p->view());
  return view ? view->playerLayer() : nullptr;
}

std::shared_ptr<const platform::ui::Image> DVCorePlayerInternal::captureVideoFrame(const DVCoreCaptureOptions& options) {
  auto p = schemePlayer();
  // Frames can be captured from the software player only; casting a null or different player gives
  // null, and the caller gets no image.
  auto* software = dynamic_cast<DVCoreSoftwarePlayer*>(p.get());
  return software ? software->captureVideoFrame(options) : nullptr;
}

std::optional<std::map<std::string, int64_t>> DVCorePlayerInternal::getVideoInformation() {
  auto p = schemePlayer();
  auto* software = dynamic_cast<DVCoreSoftwarePlayer*>(p.get());
  return software ? software->getVideoInformation() : std::nullopt;
}

void DVCorePlayerInternal::setGyroscopeRotationXAngle(float x, float y, float z, int32_t orientation) {
  if (auto p = schemePlayer()) p->setGyroscopeRotationXAngle(x, y, z, orientation);
}

void DVCorePlayerInternal::setRotationMatrix(const float* matrix, int64_t length) {
  if (auto p = schemePlayer()) p->setRotationMatrix(matrix, length);
}

bool DVCorePlayerInternal::spheer() {
  auto p = schemePlayer();
  return p ? p->spheer() : false;
}

void DVCorePlayerInternal::setSpheer(bool on) {
  if (auto p = schemePlayer()) p->setSpheer(on);
}

bool DVCorePlayerInternal::gyroscope() {
  auto p = schemePlayer();
  // The player's answer is optional, and an unset one counts as off.
  return p ? p->gyroscope().value_or(false) : false;
}

void DVCorePlayerInternal::setGyroscope(bool on) {
  if (auto p = schemePlayer()) p->setGyroscope(on);
}

bool DVCorePlayerInternal::spheerSplitSight() { return false; }

void DVCorePlayerInternal::setSpheerSplitSight(bool on) {
  auto p = schemePlayer();
  if (p && p->spheerSplitSight()) p->setSpheerSplitSight(on);
}

bool DVCorePlayerInternal::spheerNormalized() { return false; }

void DVCorePlayerInternal::setSpheerNormalized(bool on) {
  if (auto p = schemePlayer()) p->setSpheerNormalized(on);
}

std::shared_ptr<platform::ui::GestureRecognizer> DVCorePlayerInternal::gestureRecognizer() { return nullptr; }

void DVCorePlayerInternal::setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) {
  if (auto p = schemePlayer()) p->setGestureRecognizer(std::move(recognizer));
}

bool DVCorePlayerInternal::lockScreen() { return false; }

void DVCorePlayerInternal::setLockScreen(bool on) {
  if (auto p = schemePlayer()) p->setLockScreen(on);
}

bool DVCorePlayerInternal::needSightEnhance() { return false; }

void DVCorePlayerInternal::setNeedSightEnhance(bool on) {
  if (auto p = schemePlayer()) p->setNeedSightEnhance(on);
}

bool DVCorePlayerInternal::needSightEnhanceStatus() { return false; }

void DVCorePlayerInternal::setNeedSightEnhanceStatus(bool on) {
  if (auto p = schemePlayer()) p->setNeedSightEnhanceStatus(on);
}

bool DVCorePlayerInternal::yellowLine() { return false; }

void DVCorePlayerInternal::setYellowLine(bool on) {
  if (auto p = schemePlayer()) p->setYellowLine(on);
}

// ---- application state --------------------------------------------------------------------------

void DVCorePlayerInternal::appResignActiveNotify(const platform::Notification& notification) {
  FeaturePtr current, player;
  bool airplaying = false;
  uint64_t scheme = 0;
  {
    std::lock_guard lk(mutex_);
    playstate_ |= kBackgroundMode;
    airplaying = (playstate_ & kAirplaying) != 0;
    current = mCurrentPlayer_;
    player = mPlayer_;
    scheme = mCurrentScheme_;
  }
  if (!airplaying) {
    // A tablet keeps the platform player going (picture in picture).
    const bool keepsGoing = platform::ui::Device::idiom() == platform::ui::UserInterfaceIdiom::Pad &&
                            scheme == DVCorePlayerSchemeAVPlayer;
    if (!keepsGoing) {
      // The player is paused directly and not through pause(), which would set kPausing. The bit
      // therefore still tells whether the user had paused, and appBecomeActiveNotify relies on
      // that.
      if (current) current->pause();
      disableRender();
    }
  }
  // The local player gets the notification during a cast as well, although the pause and the
  // render stop above are skipped then.
  if (player) player->appResignActiveNotify(notification);
}

void DVCorePlayerInternal::appBecomeActiveNotify(const platform::Notification& notification) {
  FeaturePtr player;
  bool resume = false;
  {
    std::lock_guard lk(mutex_);
    playstate_ &= ~kBackgroundMode;
    // Resumes only what the switch to the background stopped. If the user had paused, kPausing is
    // set and the video stays still; during loading, schemePlayerEndLoading starts it; a cast was
    // not interrupted at all.
    resume = !(playstate_ & (kAirplaying | kPausing | kLoading));
    player = mPlayer_;
  }
  // The background bit is already cleared above, otherwise the gate in internalPlay would refuse
  // this call.
  if (resume) internalPlay();
  if (player) player->appBecomeActiveNotify(notification);
}

// ---- AirPlay ------------------------------------------------------------------------------------

std::optional<std::string> DVCorePlayerInternal::currentPlayDevice() { return DVCoreWirelessPlayer::currentPlayDevice(); }

std::vector<std::string> DVCorePlayerInternal::deviceList() { return DVCoreWirelessPlayer::deviceList(); }

void DVCorePlayerInternal::beginSearchDevices() { DVCoreWirelessPlayer::beginSearchDevices(); }

void DVCorePlayerInternal::endSearchDevices() { DVCoreWirelessPlayer::endSearchDevices(); }

bool DVCorePlayerInternal::isAirPlaying() {
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  {
    std::lock_guard lk(mutex_);
    // An AirPlay player that exists but is not current does not count as casting, whatever it says
    // itself.
    if (!mAirPlayPlayer_ || mCurrentPlayer_ != mAirPlayPlayer_->player()) return false;
    air = mAirPlayPlayer_;
  }
  return air->isAirPlaying();
}

// Asks the AirPlay player to take over the item. The local player remains current and goes on
// until the result arrives, so a refused device does not interrupt it.
void DVCorePlayerInternal::startAirPlayOnDevice(const std::optional<std::string>& device, double start,
                                                std::function<void(bool)> success) {
  createAirPlayer();
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  std::shared_ptr<DVCoreSchemeURLItem> segment;
  FeaturePtr local;
  {
    std::lock_guard lk(mutex_);
    air = mAirPlayPlayer_;
    local = mPlayer_;
    // Only the item's first segment is offered. With no item or no segments the pointer stays null
    // and is passed on like that.
    if (mPlayerItem_ && !mPlayerItem_->videoURLs().empty()) segment = mPlayerItem_->videoURLs().front();
  }
  if (!air) {
    if (success) std::exchange(success, nullptr)(false);
    return;
  }
  // Written as a negation so that NaN is caught along with zero and negative values. With start 0
  // and the local player at 42.5 seconds, the cast begins at 42.5.
  if (!(start > 0)) start = local ? local->currentTime() : 0.0;
  const double end = local ? local->duration() : 0.0;
  // A weak reference, so a pending cast does not keep the internal player alive.
  std::weak_ptr<DVCorePlayerInternal> weak = weak_from_this();
  air->playWithUrlItem(segment, device, start, end,
                       [weak, air, success = std::move(success)](bool ok) mutable {
                         auto self = weak.lock();
                         if (!self) return;
                         FeaturePtr shown;
                         FeaturePtr paused;
                         bool stopAir = false;
                         {
                           std::lock_guard lk(self->mutex_);
                           if (ok) {
                             self->playstate_ |= kAirplaying;
                             // On success the commands move to the AirPlay player. The previous
                             // current player is remembered under the lock and paused after it is
                             // released.
                             paused = self->mCurrentPlayer_;
                             self->mCurrentPlayer_ = air->player();
                             shown = air->player();
                           } else {
                             // The library player is stopped only if a cast was already running,
                             // for instance when a switch to a second device fails. After a failed
                             // first attempt there is nothing to stop.
                             stopAir = (self->playstate_ & kAirplaying) != 0;
                             self->playstate_ &= ~kAirplaying;
                             self->mCurrentPlayer_ = self->mPlayer_;
                             shown = self->mPlayer_;
                           }
                         }
                         // When one cast follows another, the previous and the new current player
                         // are the same object, and pausing it would stop the cast that has just
                         // begun.
                         if (paused && paused != shown) paused->pause();
                         if (stopAir) air->player()->stop();
                         // The container shows the AirPlay player's view after success and the
                         // local player's view again after failure.
                         self->showPlayerView(shown);
                         if (success) std::exchange(success, nullptr)(ok);
                       });
}

void DVCorePlayerInternal::startAirplayWithUrl(const std::optional<std::string>& url,
                                               const std::optional<std::string>& ip, int64_t port, double start,
                                               double total) {
  createAirPlayer();
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  {
    std::lock_guard lk(mutex_);
    air = mAirPlayPlayer_;
  }
  if (!air) return;
  air->playWithUrl(url, ip, port, start, total);
  // There is no result block here, so the cast counts as running as soon as the request has been
  // made, and later commands go to the AirPlay player.
  std::lock_guard lk(mutex_);
  playstate_ |= kAirplaying;
  mCurrentPlayer_ = air->player();
}

void DVCorePlayerInternal::stopAirplay(bool returnToLocal) {
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  FeaturePtr local;
  {
    std::lock_guard lk(mutex_);
    air = mAirPlayPlayer_;
    local = mPlayer_;
  }
  double position = 0;
  if (air) {
    // The position is read before the stop, because the local player continues from it.
    position = air->player()->currentTime();
    air->player()->stop();
  }
  {
    std::lock_guard lk(mutex_);
    playstate_ &= ~kAirplaying;
    // The switch back happens before internalPlay below, which starts whatever mCurrentPlayer_
    // points at. With kAirplaying cleared, the background check applies again, so a hidden
    // application does not start local playback.
    if (returnToLocal && local) mCurrentPlayer_ = local;
  }
  auto d = liveDelegate();
  if (returnToLocal && local) {
    showPlayerView(local);
    // Called on the player itself: seekToTime of this class would drop the position if kPrepared
    // were not set.
    local->seekToTime(position);
    internalPlay();
    if (d) d->corePlayerAirPlayEndPlay(*this);
  } else if (d) {
    // Without a local player to return to, or when the caller does not want one, the end of the
    // cast is reported as a finished playback.
    d->corePlayerStopWithErrorCode(*this, DVCorePlayerErrorCodeFinished, std::nullopt);
  }
}

void DVCorePlayerInternal::sendAuthenticate(const std::string& password) {
  std::shared_ptr<DVCoreInternalAirPlayer> air;
  {
    std::lock_guard lk(mutex_);
    air = mAirPlayPlayer_;
  }
  if (air) air->sendAuthenticate(password);
}

// ---- background audio ---------------------------------------------------------------------------

void DVCorePlayerInternal::prepareBackgroundAudio() {
  FeaturePtr current;
  bool background = false;
  bool local = false;
  {
    std::lock_guard lk(mutex_);
    background = (playstate_ & kBackgroundMode) != 0;
    current = mCurrentPlayer_;
    local = mLocalPlay_;
  }
  // In the foreground there is nothing to prepare, so this is an ordinary play.
  if (!background) {
    play();
    return;
  }
  if (!current) return;
  current->setBackgroundAudioPlaying(true);
  current->setLocalPlay(local);
  if (mView_) {
    onMain([container = mView_, local] {
      auto v = container->schemePlayerView();
      if (!v) return;
      v->setNeedStopRenderVideo(true);
      v->setLocalPlay(local);
      // The software player's view has a render switch of its own, which the common view interface
      // does not offer, hence the cast.
      if (auto* sv = dynamic_cast<DVCoreSoftwarePlayerView*>(v.get())) sv->disableCoreVideoRender();
    });
  }
  current->pauseVideoRender();
  // Started directly, because internalPlay would refuse a local player in the background.
  current->play();
}

void DVCorePlayerInternal::playBackgroundAudioWithDuration(double /*seconds*/) {
  FeaturePtr current;
  std::shared_ptr<DVCoreAVPlayer> audio;
  bool local = false;
  {
    std::lock_guard lk(mutex_);
    // The audio player must already exist; this method does not create it. The option must be on
    // and the application in the background, otherwise the call does nothing.
    if (!mBackgroundAudioPlayer_ || !mEnableBackgroundPlayAudio_ || !(playstate_ & kBackgroundMode)) return;
    audio = mBackgroundAudioPlayer_;
    current = mCurrentPlayer_;
    local = mLocalPlay_;
  }
  if (!current) return;
  // Local files and pre-roll ads keep their sound in the video player. The separate audio player
  // is for a streamed item past its pre-roll, since it plays the item's audio address.
  const bool keepVideoPlayer = local || current->currentShowType() == DVCoreShowTypePreAd;
  current->setBackgroundAudioPlaying(true);
  current->setLocalPlay(local);
  if (mView_) {
    onMain([container = mView_, local, keepVideoPlayer] {
      if (auto v = container->schemePlayerView()) {
        v->setNeedStopRenderVideo(keepVideoPlayer);
        v->setLocalPlay(local);
      }
    });
  }
  if (keepVideoPlayer) {
    // The video player carries the sound on: the foreground gate of internalPlay does not apply.
    setFlag(kPausing, false);
    current->play();
  } else {
    // pause2 also sets kPausing, so the return to the foreground alone does not restart the video
    // beside the audio player. resumePlayVideo clears the bit through play().
    pause2();
    audio->playBackgroundAudio();
    audio->setDelegate(weak_from_this());
  }
  disableRender();
  setFlag(kBackgroundAudioMode, true);
}

// Goes back from background sound to picture: silence the audio player, start the video, then let
// it draw again.
void DVCorePlayerInternal::resumePlayVideo() {
  FeaturePtr current;
  bool local = false;
  {
    std::lock_guard lk(mutex_);
    current = mCurrentPlayer_;
    local = mLocalPlay_;
  }
  // The same split as in playBackgroundAudioWithDuration: the audio player needs silencing only
  // for a streamed main video, since ads and local files kept their sound in the video player.
  if (!local && current && current->currentShowType() == DVCoreShowTypeVideo) {
    if (auto audio = createAudioPlayer()) {
      // Detached before it is paused, so that its events are no longer relayed beside those of the
      // video player.
      audio->setDelegate({});
      audio->pause2();
    }
  }
  play();
  if (current) {
    current->continueVideoRender();
    current->setBackgroundAudioPlaying(false);
  }
  if (mView_) {
    onMain([container = mView_] {
      if (auto v = container->schemePlayerView()) v->setNeedStopRenderVideo(false);
    });
  }
  // internalPlay turns rendering on only if it passes its gate. This call does it also when
  // playback is still waiting for loading to end.
  enableRender();
}

// ---- scheme events ------------------------------------------------------------------------------

void DVCorePlayerInternal::schemePlayerPrepareDone(DVCoreSchemePlayerFeature&) {
  {
    std::lock_guard lk(mutex_);
    if (deinited_) return;
    // Opens the gate for play, pause and seek. Nothing starts here; the delegate is told and
    // playback begins with a call to play.
    playstate_ |= kPrepared;
  }
  // The application's state is readable on the main thread only; elsewhere the flag that the
  // public player hands over (setAppActive) stands.
  if (platform::is_main_thread()) {
    auto app = platform::ui::Application::shared();
    // The bit is only ever set here. Clearing it is left to appBecomeActiveNotify and
    // setAppActive.
    if (app && app->state() != platform::ui::ApplicationState::Active) setFlag(kBackgroundMode, true);
  }
  if (auto d = liveDelegate()) d->corePlayerPrepareDone(*this);
}

void DVCorePlayerInternal::schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature& player, uint64_t code,
                                                         const DVCoreExtraInfo& info) {
  auto d = liveDelegate();
  if (!d) return;
  // The delegate hears of the stop before any loading state opens.
  d->corePlayerStopWithErrorCode(*this, code, info);
  // A network failure of the pre-roll while the video is not ready yet: the video will be tried
  // next, so the screen shows loading. Any other stop is only passed on: the public player ends
  // or replays the playback, and a loading state opened now would never be closed.
  if (code < DVCorePlayerErrorCodePlayError || code > DVCorePlayerErrorCodeSeekError) return;
  if (player.currentShowType() != DVCoreShowTypePreAd) return;
  {
    std::lock_guard lk(mutex_);
    // deinited_ is tested again because the delegate may have shut this object down during the
    // callback above. If the next video is already prepared, or loading is already shown, there is
    // nothing to open.
    if (deinited_ || (playstate_ & (kPrepareNextSectionDone | kLoading))) return;
    playstate_ |= kLoading;
  }
  // Fetched again, since the delegate may have been replaced or released in the meantime.
  if (auto again = liveDelegate()) again->corePlayerBeginLoading(*this, DVCoreShowTypePreAd);
}

void DVCorePlayerInternal::schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t speed) {
  if (auto d = liveDelegate()) d->corePlayerUpdateNetworkSpeed(*this, speed);
}

void DVCorePlayerInternal::schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double seconds) {
  if (auto d = liveDelegate()) d->corePlayerUpdateVideoLoadedTime(*this, seconds);
}

void DVCorePlayerInternal::schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double seconds) {
  if (auto d = liveDelegate()) d->corePlayerUpdateVideoCurrentTime(*this, seconds);
}

void DVCorePlayerInternal::schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double seconds) {
  if (auto d = liveDelegate()) d->corePlayerUpdateAdCutdownTime(*this, seconds);
}

void DVCorePlayerInternal::schemePlayerBeginLoading(DVCoreSchemePlayerFeature& player, uint64_t showType) {
  {
    std::lock_guard lk(mutex_);
    // A second begin while loading is dropped, so the delegate sees one begin for each end.
    if (deinited_ || (playstate_ & kLoading)) return;
    playstate_ |= kLoading;
  }
  // The player is paused directly and kPausing is left alone, so schemePlayerEndLoading can tell
  // this pause from the user's.
  player.pause();
  if (auto d = liveDelegate()) d->corePlayerBeginLoading(*this, showType);
}

void DVCorePlayerInternal::schemePlayerEndLoading(DVCoreSchemePlayerFeature& player) {
  bool pausing = false;
  {
    std::lock_guard lk(mutex_);
    // An end without a begin is ignored. This happens when a start event has already closed the
    // loading state.
    if (deinited_ || !(playstate_ & kLoading)) return;
    playstate_ &= ~kLoading;
    pausing = (playstate_ & kPausing) != 0;
  }
  // If the user paused during loading, the player stays paused. Otherwise internalPlay resumes it,
  // subject to the background check.
  if (pausing) {
    player.pause();
  } else {
    internalPlay();
  }
  if (auto d = liveDelegate()) d->corePlayerEndLoading(*this);
}

void DVCorePlayerInternal::schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) {
  // Means that the video after the pre-roll is ready. The finish and error handlers then open no
  // loading state, because the next section can start straight away.
  setFlag(kPrepareNextSectionDone, true);
}

void DVCorePlayerInternal::schemePlayerSeekDone(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerSeekDone(*this);
}

void DVCorePlayerInternal::schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t type,
                                                              int64_t index) {
  bool endLoading = false;
  uint64_t reported = type;
  {
    std::lock_guard lk(mutex_);
    if (deinited_) return;
    // The player knows only mid-rolls, so the type is translated here. The index is passed on
    // unchanged.
    if (type == DVCoreShowTypeMidAd && mAddedStanderAd_) {
      reported = DVCoreShowTypeStandardAd;
    } else {
      // A section that starts to play ends the loading state, even if the player has sent no end
      // event.
      if (playstate_ & kLoading) {
        playstate_ &= ~kLoading;
        endLoading = true;
      }
      // A new pre-roll begins a new round, so the readiness of the video behind it has to be
      // reported afresh.
      if (type == DVCoreShowTypePreAd) playstate_ &= ~kPrepareNextSectionDone;
    }
  }
  auto d = liveDelegate();
  if (!d) return;
  // The end of loading is reported before the start, so the delegate has closed its loading
  // display when the section begins.
  if (endLoading) d->corePlayerEndLoading(*this);
  d->corePlayerStartPlayVideoWithType(*this, reported, index);
}

void DVCorePlayerInternal::schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t type,
                                                               int64_t index) {
  bool openLoading = false;
  uint64_t reported = type;
  {
    std::lock_guard lk(mutex_);
    if (deinited_) return;
    if (type == DVCoreShowTypeMidAd && mAddedStanderAd_) {
      // The mark is used up by the finish of the ad. If standard items were added, start and
      // finish both report a standard ad, and the next mid-roll is reported as a plain one.
      mAddedStanderAd_ = false;
      reported = DVCoreShowTypeStandardAd;
    }
  }
  auto d = liveDelegate();
  if (!d) return;
  d->corePlayerFinishPlayVideoWithType(*this, reported, index);
  // Only the pre-roll can leave a gap before the video. After any other section no loading state
  // is opened here.
  if (reported != DVCoreShowTypePreAd) return;
  {
    std::lock_guard lk(mutex_);
    // The state is read under a new lock after the callback, because the delegate may have called
    // deinit and the next video may have become ready meanwhile. If it is not ready, loading opens
    // here and the start event of the video closes it.
    if (!deinited_ && !(playstate_ & (kLoading | kPrepareNextSectionDone))) {
      playstate_ |= kLoading;
      openLoading = true;
    }
  }
  if (openLoading) {
    if (auto again = liveDelegate()) again->corePlayerBeginLoading(*this, DVCoreShowTypePreAd);
  }
}

void DVCorePlayerInternal::schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string& clip,
                                                      const std::string& index) {
  if (auto d = liveDelegate()) d->corePlayerStartVideoClip(*this, clip, index);
}

void DVCorePlayerInternal::schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) {
  // The delay handlers pass the player's milliseconds on as they are and keep nothing.
  if (auto d = liveDelegate()) d->corePlayerAdConnectDelay(*this, ms);
}

void DVCorePlayerInternal::schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) {
  if (auto d = liveDelegate()) d->corePlayerVideoConnectDelay(*this, ms);
}

void DVCorePlayerInternal::schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) {
  if (auto d = liveDelegate()) d->corePlayerAdHttp302Delay(*this, ms);
}

void DVCorePlayerInternal::schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) {
  if (auto d = liveDelegate()) d->corePlayerVideoHttp302Delay(*this, ms);
}

void DVCorePlayerInternal::schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerHardwareDecodeForegroundSeekBegin(*this);
}

void DVCorePlayerInternal::schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) {
  // Both outcomes of a smooth quality switch are only relayed; the current player and scheme stay
  // the same.
  if (auto d = liveDelegate()) d->corePlayerFinishSwitchVideo(*this);
}

void DVCorePlayerInternal::schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerFailedSwitchVideo(*this);
}

bool DVCorePlayerInternal::schemeWirelessPlayerPreparePlay(DVCoreSchemePlayerFeature&) {
  // The wireless handlers from here on only relay. They answer true even without a delegate and
  // change no playstate_ bit; kAirplaying is handled by the start and stop methods.
  if (auto d = liveDelegate()) d->corePlayerAirPlayPreparePlay(*this);
  return true;
}

bool DVCorePlayerInternal::schemeWirelessPlayerStartPlay(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerAirPlayStartPlay(*this);
  return true;
}

bool DVCorePlayerInternal::schemeWirelessPlayerEndPlay(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerAirPlayEndPlay(*this);
  return true;
}

bool DVCorePlayerInternal::schemeWirelessPlayerDeviceUpdate(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerAirPlayDeviceUpdate(*this);
  return true;
}

bool DVCorePlayerInternal::schemeWirelessPlayerPausePlay(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerAirPlayPausePlay(*this);
  return true;
}

bool DVCorePlayerInternal::schemeWirelessPlayerContinuePlay(DVCoreSchemePlayerFeature&) {
  if (auto d = liveDelegate()) d->corePlayerAirPlayContinuePlay(*this);
  return true;
}
