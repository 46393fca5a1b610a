/*
 * Plays a list of ads and videos through the PeltoPlayer engine and turns the engine's numbered
 * messages into delegate calls. create() checks the item and makes the engine and its view, while
 * a source thread writes the play's text, hands it over and prepares if asked meanwhile. Messages
 * come in through DVCoreNotifyInterface to playerNotify, whose switch updates the state and tells
 * the delegate. The recursive lock_ covers state shared with that path, while sourceMutex_ orders
 * a stop against the hand-over. Playing, pausing and seeking do nothing until message 1000 has set
 * status_ to 2. deinit cuts the callbacks and stops the engine; the destructor repeats it, then
 * joins the source thread before the engine goes.
 */
#include "sdk/dv_core_software_player.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "engine/capture/capture_session.h"
#include "engine/controller/pelto_player.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/thread.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/object.h"
#include "platform/ui/screen.h"
#include "sdk/dv_core_playlist.h"

namespace {

// The largest 64-bit value is reserved as an item id: a first video that carries it marks the
// whole item as live.
constexpr int64_t kLiveItemId = std::numeric_limits<int64_t>::max();

// Only the first video decides. An empty list or a null first entry counts as not live.
bool isLiveItem(const DVCoreSchemePlayerItem& item) {
  const auto& videos = item.videoURLs();
  return !videos.empty() && videos.front() && videos.front()->itemid() == kLiveItemId;
}

// Engine times are 32-bit milliseconds; the player hands seconds out in single precision, as the
// engine's callers always got them.
double engineSeconds(int ms) { return static_cast<double>(static_cast<float>(ms) / 1000.0f); }

// Seconds to engine milliseconds, truncated; times that do not fit are refused (the engine drops
// negative seeks without a word, which would leave a completion handler waiting).
std::optional<int> toEngineMs(double seconds) {
  // The comparison alone would let NaN through, since NaN < 0 is false, so finiteness is tested
  // first.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const double ms = seconds * 1000.0;
  // Converting a double outside the int range is undefined, so the range is tested before the
  // cast. 1.5 s gives 1500, while 3,000,000 s would be 3,000,000,000 ms, above 2,147,483,647, and
  // is refused.
  if (ms < std::numeric_limits<int32_t>::min() || ms > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int>(ms);
}

// Orientations without a case of their own, upright portrait among them, count as 0 degrees.
int orientationDegrees(platform::ui::DeviceOrientation o) {
  switch (o) {
    case platform::ui::DeviceOrientation::LandscapeRight: return 90;
    case platform::ui::DeviceOrientation::PortraitUpsideDown: return 180;
    case platform::ui::DeviceOrientation::LandscapeLeft: return 270;
    default: return 0;
  }
}

// A missing key and a value of another type both give nullopt. Nothing is converted, so a number
// stored as text is treated as absent and the caller's default applies.
std::optional<int64_t> numberAt(const DVCoreCaptureOptions& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  return std::nullopt;
}

// Same rule as numberAt: only a value held as a string counts.
std::optional<std::string> textAt(const DVCoreCaptureOptions& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// Saturates instead of wrapping: 5,000,000,000 becomes 2,147,483,647, where a plain cast would
// give an unrelated number.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The hook is shared by all players in the process, so it has its own mutex and not a player's
// lock_.
std::mutex gSourceStepHookMutex;
DVCoreSoftwarePlayer::SourceStepHook gSourceStepHook;  // under gSourceStepHookMutex

}  // namespace

// The mutex stays held for the whole delivery, so setOwner(nullptr) on another thread waits until
// playerNotify has returned. It is recursive because a delegate may call deinit from inside a
// delivery, which takes it again on the same thread.
void DVCoreNotifyInterface::notify(int msg, int param1, int param2) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (owner_) owner_->playerNotify(msg, param1, param2);
}

// Once this returns with null, no other thread is still inside a delivery to the old owner, and
// later messages are dropped.
void DVCoreNotifyInterface::setOwner(DVCoreSoftwarePlayer* owner) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  owner_ = owner;
}

// Deleting needs the complete PeltoPlayer type, which is known here through its header.
void DVCoreSoftwarePlayer::deleteEngine(PeltoPlayer* p) { delete p; }

// When setUp fails, the half-built player is destroyed on return, so the destructor and what it
// calls must cope with a missing engine, listener, thread or view.
std::shared_ptr<DVCoreSoftwarePlayer> DVCoreSoftwarePlayer::create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                                   uint64_t scheme) {
  std::shared_ptr<DVCoreSoftwarePlayer> p(new DVCoreSoftwarePlayer());
  return p->setUp(item, scheme) ? p : nullptr;
}

bool DVCoreSoftwarePlayer::setUp(const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme) {
  if (!item) return false;
  // scheme_ and live_ must be set before createPeltoPlayer: the source thread it starts reads both
  // in setupDataSource.
  scheme_ = scheme;
  live_ = isLiveItem(*item);
  showType_ = item->preAdURLs().empty() ? DVCoreShowTypeVideo : DVCoreShowTypePreAd;
  // A play that cannot be written still says so before this returns; the text is written on the
  // source thread, from a copy of the item (its lists are shared, not copied).
  if (!DVCoreCanCreatePlaylistURL(item.get())) return false;
  // The thread gets its own copy of the item, so the caller may change or drop the original object
  // after create() returns.
  if (!createPeltoPlayer(std::make_shared<const DVCoreSchemePlayerItem>(*item))) return false;
  // Comes after the engine, because without one createPlayerView makes no view.
  createPlayerView();
  return true;
}

// The order matters: deinit detaches the callbacks and stops the engine while the view still
// exists, then the engine and its threads go, and the view is taken down last.
DVCoreSoftwarePlayer::~DVCoreSoftwarePlayer() {
  deinit();
  destroyPeltoPlayer();
  destroPlayerView();
}

bool DVCoreSoftwarePlayer::createPeltoPlayer(std::shared_ptr<const DVCoreSchemePlayerItem> item) {
  engine_.reset(new PeltoPlayer());
  prepareEngine();
  // The listener is in place before the thread starts, because setSource reports a refused text
  // through listener_.
  listener_ = std::make_unique<DVCoreNotifyInterface>(this);
  engine_->setListener(listener_.get());
  try {
    // The thread borrows this as a raw pointer, so destroyPeltoPlayer has to join it before the
    // members go. The captured item keeps the copy alive for as long as the thread needs it.
    sourceThread_ = platform::start_named_thread("player source", [this, item = std::move(item)] { setSource(item); });
  } catch (const std::system_error&) {
    platform::log_plain("DVCoreSoftwarePlayer: no thread for the play's text");
    destroyPeltoPlayer();
    return false;
  }
  return true;
}

// Replaces the hook for all players; an empty function turns it off.
void DVCoreSoftwarePlayer::setSourceStepHook(SourceStepHook hook) {
  std::lock_guard<std::mutex> guard(gSourceStepHookMutex);
  gSourceStepHook = std::move(hook);
}

void DVCoreSoftwarePlayer::sourceStep(SourceStep step) const {
  SourceStepHook hook;
  {
    std::lock_guard<std::mutex> guard(gSourceStepHookMutex);
    // Copied under the mutex and called outside it, so the hook may itself call setSourceStepHook,
    // and a slow hook does not hold up other players.
    hook = gSourceStepHook;
  }
  if (hook) hook(*this, step);
}

void DVCoreSoftwarePlayer::setSource(const std::shared_ptr<const DVCoreSchemePlayerItem>& item) {
  // Reports Done from its destructor, so each way out of setSource is covered, the early returns
  // included. It is declared before the locks and so destroyed after them: the hook runs with
  // sourceMutex_ released.
  struct Done {
    const DVCoreSoftwarePlayer* player;
    ~Done() { player->sourceStep(SourceStep::Done); }
  } done{this};
  sourceStep(SourceStep::Write);
  std::optional<std::string> text;
  {
    // The segment records are the application's (the item copy shares them): deinit waits here
    // until the thread has let go of them, which it does at the next entry once stopped, so that
    // the owner may rewrite them (a change of source) as soon as deinit returns.
    std::lock_guard<std::mutex> reading(readingMutex_);
    text = DVCoreCreatePlaylistURL(item.get(), &stopped_);
  }
  sourceStep(SourceStep::HandOver);
  bool set;
  bool prepare;
  {
    // Handed over under the source lock: a stop either comes first and nothing reaches the engine
    // (whose state a late text would set back to "source set"), or waits for the hand-over (as it
    // waits for the engine's lock, which the hand-over holds anyway) and then stops what was set.
    std::lock_guard<std::mutex> guard(sourceMutex_);
    // A stop ends the thread quietly, without message 1007. Failed makes a later prepare() return
    // as well, instead of leaving its request pending with nobody to serve it.
    if (stopped_) {
      source_ = Source::Failed;
      return;
    }
    // The test of text comes first, so a playlist that could not be written is never dereferenced
    // and counts as a refusal.
    set = text && setupDataSource(std::move(*text));
    source_ = set ? Source::Set : Source::Failed;
    // Read under the same lock that moves source_ on from Pending. A prepare() call therefore
    // either left its request before this line, or finds Set and prepares by itself; the request
    // is neither lost nor served twice.
    prepare = prepareAsked_;
  }
  if (!set) {
    // Checked before the engine was made, so not expected: the play stops as one that cannot be
    // prepared (through the listener, which a released player has let go).
    platform::log_plain("DVCoreSoftwarePlayer: the engine refused the play's text");
    // Sent with sourceMutex_ released: a delegate that answers with stop() takes that
    // non-recursive mutex on this same thread. The switch turns 1007 into
    // DVCorePlayerErrorCodePrepareError.
    listener_->notify(1007, 0, 0);
    return;
  }
  sourceStep(SourceStep::Prepare);
  // Likewise: no preparation after a stop has begun.
  std::lock_guard<std::mutex> guard(sourceMutex_);
  // stopped_ is read again because the lock was released after the hand-over, and a stop may have
  // come in between.
  if (prepare && !stopped_) engine_->prepareAsync();
}

// Waits for a hand-over in progress, then bars later ones. Nothing in this source sets stopped_
// back, so prepare() has no effect after a stop.
void DVCoreSoftwarePlayer::stopSource() {
  std::lock_guard<std::mutex> guard(sourceMutex_);
  stopped_ = true;
}

// The decoder choice and the live flag are given to the engine here and only here. isLivePlaying
// takes lock_ while the caller holds sourceMutex_, which fixes the order of these two locks.
bool DVCoreSoftwarePlayer::setupDataSource(std::string text) {
  engine_->setHardwareDecode(scheme_ == DVCorePlayerSchemeHardwareDecoding ? 1 : 0);
  return engine_->setDataSourceCommon(std::move(text), isLivePlaying() ? 1 : 0) == 0;
}

// Serves both the destructor and a failed creation, so each part is tested before use: the thread
// is not joinable if it never started.
void DVCoreSoftwarePlayer::destroyPeltoPlayer() {
  // The source thread uses the engine: it ends first (it does not wait for anything).
  if (sourceThread_.joinable()) sourceThread_.join();
  if (engine_) {
    engine_->release();
    // Joins the engine's threads: nothing calls either listener after this.
    engine_.reset();
  }
  // The engine was given raw pointers to both listeners, so they may be freed only once it is
  // gone.
  listener_.reset();
  videoInfoListener_.reset();
}

void DVCoreSoftwarePlayer::createPlayerView() {
  if (engine_) attachView(platform::ui::make<DVCoreSoftwarePlayerView>(platform::ui::Rect{}));
}

// The view and the video information listener both depend on the engine: the view gets a raw
// pointer to it, and the listener passes the engine's video information on to the view.
void DVCoreSoftwarePlayer::attachView(std::shared_ptr<DVCoreSoftwarePlayerView> view) {
  view_ = std::move(view);
  // The view learns the live flag only here; setIsLivePlaying later changes live_ alone.
  view_->setIsLivePlaying(live_);
  if (!engine_) return;
  view_->setPeltoPlayer(engine_.get(), scheme_);
  videoInfoListener_ = std::make_unique<DVCoreVideoInfoNotify>(view_);
  engine_->setVideoInfoListener(videoInfoListener_.get());
}

void DVCoreSoftwarePlayer::destroPlayerView() {
  if (!view_) return;
  // Moving leaves view_ empty, so a second call returns at once. The local pointer keeps the view
  // alive until the main thread has removed it.
  std::shared_ptr<DVCoreSoftwarePlayerView> view = std::move(view_);
  platform::main_sync([&] { view->removeFromSuperview(); });
}

// May run twice, once for the owner and again from the destructor. The second time finds no seek
// handler left and only sets flags that are already set.
void DVCoreSoftwarePlayer::deinit() {
  // The listener first, without the player's lock: a delivery in progress holds the listener's
  // lock and then takes the player's.
  if (listener_) listener_->setOwner(nullptr);
  std::function<void(bool)> handler;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    delegate_.reset();
    // Set under the same lock that takes the handler. A seek arriving at this moment either stored
    // its handler in time to be taken here, or sees deinited_ and is answered with false.
    deinited_ = true;
    handler = std::exchange(seekHandler_, nullptr);
  }
  // Called with lock_ released: the source thread takes lock_ while holding sourceMutex_, so
  // taking them here in the opposite order could deadlock.
  stopSource();
  {
    // The source thread lets go of the item's records (see setSource).
    std::lock_guard<std::mutex> reading(readingMutex_);
  }
  // Answered outside lock_, so the handler may call into other threads that need the player
  // without blocking them.
  if (handler) handler(false);
  if (view_) view_->deinit();
  if (engine_) engine_->stop();
}

// status_ becomes 2 with message 1000, and nothing in this source sets it back, so this stays true
// after stop().
bool DVCoreSoftwarePlayer::prepared() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return status_ == 2;
}

void DVCoreSoftwarePlayer::prepare() {
  if (!engine_) return;
  {
    // Asked before the source thread handed the text over: that thread prepares once it has.
    std::lock_guard<std::mutex> guard(sourceMutex_);
    if (source_ == Source::Pending) {
      prepareAsked_ = true;
      return;
    }
    // Returns without any message: a refusal was already reported by the source thread, and a stop
    // was the caller's own wish.
    if (source_ == Source::Failed || stopped_) return;
  }
  engine_->prepareAsync();
}

// A call before preparation is dropped, not remembered, so callers wait for
// schemePlayerPrepareDone. A call on a started engine changes nothing.
void DVCoreSoftwarePlayer::play() {
  if (engine_ && prepared() && !engine_->isStarted()) engine_->start();
}

void DVCoreSoftwarePlayer::pause() {
  if (!prepared()) return;
  engine_->pause();
  setRate(0);
}

// The result is true even when pause() did nothing because the play was not prepared.
bool DVCoreSoftwarePlayer::pause2() {
  pause();
  return true;
}

void DVCoreSoftwarePlayer::stop() {
  // Comes before the engine's stop, so the source thread cannot hand over a text or prepare after
  // the engine has been stopped.
  stopSource();
  if (engine_) engine_->stop();
  setRate(0);
}

void DVCoreSoftwarePlayer::pauseVideoRender() {
  if (engine_) engine_->setRenderEnable(false);
}

void DVCoreSoftwarePlayer::continueVideoRender() {
  if (engine_) engine_->setRenderEnable(true);
}

// Like the two getters after it, this gives 0 without an engine. 61500 ms comes out as 61.5 s.
double DVCoreSoftwarePlayer::duration() {
  int ms = 0;
  if (engine_) engine_->getDuration(&ms);
  return engineSeconds(ms);
}

double DVCoreSoftwarePlayer::currentTime() {
  int ms = 0;
  if (engine_) engine_->getCurrentPosition(&ms);
  return engineSeconds(ms);
}

double DVCoreSoftwarePlayer::loadedTime() {
  int ms = 0;
  if (engine_) engine_->getBufferedPosition(&ms);
  return engineSeconds(ms);
}

double DVCoreSoftwarePlayer::currentVideoWidth() {
  int w = 0;
  if (engine_) engine_->getVideoWidth(&w);
  return w;
}

double DVCoreSoftwarePlayer::currentVideoHeight() {
  int h = 0;
  if (engine_) engine_->getVideoHeight(&h);
  return h;
}

// Without an engine there is no map at all; with one, both keys are present.
std::optional<std::map<std::string, int64_t>> DVCoreSoftwarePlayer::getVideoInformation() {
  if (!engine_) return std::nullopt;
  return std::map<std::string, int64_t>{{"VIDEO_WIDTH_INPIXEL", static_cast<int64_t>(currentVideoWidth())},
                                        {"VIDEO_HEIGHT_INPIXEL", static_cast<int64_t>(currentVideoHeight())}};
}

void DVCoreSoftwarePlayer::seekToTime(double seconds) {
  const std::optional<int> ms = toEngineMs(seconds);
  if (!ms || !prepared()) return;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The target is recorded as the position that appBecomeActiveNotify may later go back to. A
    // handler waiting from the other overload is left in place, and the next message 4 completes
    // it.
    currentPosition_ = *ms;
  }
  engine_->seekTo(*ms);
}

// At most one completion handler waits at a time, and a handler that is replaced or refused gets
// false. If a seek to 20 s follows one to 10 s that has not finished, the first handler gets false
// and the second takes its place.
void DVCoreSoftwarePlayer::seekToTime(double seconds, std::function<void(bool)> completionHandler) {
  const std::optional<int> ms = toEngineMs(seconds);
  std::function<void(bool)> replaced;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!ms || status_ != 2 || deinited_ || !engine_) {
      // A refused seek puts its own handler here, so the single call after the lock serves both
      // cases. A handler already waiting stays untouched.
      replaced = std::move(completionHandler);
    } else {
      // Stored before the engine is asked to seek, so that a completion arriving at once finds its
      // handler.
      replaced = std::exchange(seekHandler_, std::move(completionHandler));
      currentPosition_ = *ms;
    }
  }
  if (replaced) replaced(false);
  if (ms && prepared()) engine_->seekTo(*ms);
}

// Taking the handler out under the lock ensures it is called once, even if a completion and a stop
// meet. When this runs from the message switch, the outer hold on the recursive lock_ lasts while
// the handler runs.
void DVCoreSoftwarePlayer::finishSeek(bool done) {
  std::function<void(bool)> handler;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    handler = std::exchange(seekHandler_, nullptr);
  }
  if (handler) handler(done);
}

void DVCoreSoftwarePlayer::setEnableLoadData(bool on) {
  if (!engine_) return;
  if (on)
    engine_->unfreeze();
  else
    engine_->freeze();
}

bool DVCoreSoftwarePlayer::appResignActiveNotify(const platform::Notification&) {
  // Only recorded plays with hardware decoding keep their position for the return; for others
  // appBecomeActiveNotify does nothing either.
  if (engine_ && !isLivePlaying() && scheme_ == DVCorePlayerSchemeHardwareDecoding) {
    int ms = 0;
    engine_->getCurrentPosition(&ms);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    currentPosition_ = ms;
  }
  return true;
}

bool DVCoreSoftwarePlayer::appBecomeActiveNotify(const platform::Notification&) {
  if (engine_ && !isLivePlaying() && scheme_ == DVCorePlayerSchemeHardwareDecoding) {
    int ms = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      ms = currentPosition_;
    }
    // Uses the position last stored by a seek or by appResignActiveNotify: a play left at 61500 ms
    // is told to go back to 61500.
    engine_->reseekTo(ms);
  }
  return true;
}

void DVCoreSoftwarePlayer::p_registerNotifications() {
  auto centre = std::make_shared<platform::CallCenter>();
  // The player owns the call centre, which owns this handler. A strong pointer in it would close a
  // cycle and the player would never be destroyed. weak_from_this works because create() holds the
  // player in a shared_ptr.
  std::weak_ptr<DVCoreSoftwarePlayer> weak = weak_from_this();
  centre->setCallEventHandler([weak](const platform::Call& call) {
    auto self = weak.lock();
    if (!self) return;
    switch (call.callState) {
      case platform::CallState::Disconnected:
        platform::log_plain("Call has been disconnected");
        self->appResignActiveNotify(platform::Notification{});
        break;
      case platform::CallState::Connected:
        platform::log_plain("Call has just been connected");
        break;
      case platform::CallState::Incoming:
        platform::log_plain("Call is incoming");
        self->appResignActiveNotify(platform::Notification{});
        break;
      case platform::CallState::Dialing:
        platform::log_plain("call is dialing");
        break;
      default:
        platform::log_plain("Nothing is done");
        break;
    }
  });
  std::lock_guard<std::recursive_mutex> guard(lock_);
  callCenter_ = std::move(centre);
}

void DVCoreSoftwarePlayer::skipCurrentVideo() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The end is announced through the same switch as the engine's own messages, which expects
    // lock_ to be held. The engine is told to skip only after the lock is released.
    playerNotifyHandleWithMessage(showType_ == DVCoreShowTypeVideo ? MEDIA_INFO_VIDEO_END : MEDIA_INFO_AD_COMPLETED, 0, 0);
  }
  if (engine_) engine_->skipCurPreAd();
}

// Entries that are null or lack a URL are passed over without affecting the result. One that fails
// makes the result false, yet the rest are still added; an empty list gives true.
bool DVCoreSoftwarePlayer::addPostAdURLItems(const DVCoreSchemeURLItemList& items) {
  bool ok = true;
  for (const auto& item : items) {
    if (!item || !item->url()) continue;
    const double s = item->seconds();
    // Whole seconds, cut off: 15.9 becomes 15. NaN, negative and oversized lengths become -1,
    // which the next line treats as a failure without asking the engine.
    const int seconds = std::isfinite(s) && s >= 0 && s <= std::numeric_limits<int32_t>::max() ? static_cast<int>(s) : -1;
    if (!engine_ || seconds < 0 || engine_->addPostADUrl(item->url()->c_str(), seconds) == -1) ok = false;
  }
  return ok;
}

bool DVCoreSoftwarePlayer::addMidAdURLItems(const DVCoreSchemeURLItemList& items) {
  if (items.empty() || !engine_) return false;
  const std::optional<std::string> text = DVCoreCreateMidAdPlaylistText(items);
  if (!text) return false;
  // The mid ads are prepared only if the engine accepted their text, and the result is true only
  // if both steps returned 0.
  return engine_->setMidADDataSourceCommon(text->c_str()) == 0 && engine_->prepareMidAD() == 0;
}

void DVCoreSoftwarePlayer::playMidAdFromVideoPlayedTime(double videoPlayedSeconds, int64_t adStartTime) {
  if (!engine_) return;
  // Cut to whole seconds before conversion: 12.9 s becomes 12000 ms. -0.5 is cut to zero and
  // accepted, while -1 is refused. adStartTime is only checked for range and passed on in the unit
  // it came in.
  const std::optional<int> played = toEngineMs(std::trunc(videoPlayedSeconds));
  if (!played || adStartTime < std::numeric_limits<int32_t>::min() || adStartTime > std::numeric_limits<int32_t>::max())
    return;
  engine_->playMidADConfirm(*played, static_cast<int>(adStartTime));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  showType_ = DVCoreShowTypeMidAd;
}

// Returns true in each case, even when no text could be written, so the result says nothing about
// the switch. The outcome comes later as message 1021 or 1022. Unlike in setUp, the text is
// written on the calling thread.
bool DVCoreSoftwarePlayer::smoothSwitchQualityWithItem(const std::shared_ptr<DVCoreSchemePlayerItem>& item) {
  if (!item || item->videoURLs().empty()) return true;
  if (const std::optional<std::string> text = DVCoreCreatePlaylistURL(item.get())) switchDataSource(*text);
  return true;
}

bool DVCoreSoftwarePlayer::cancelSmoothSwitch() {
  if (engine_) engine_->cancelSwitchDataSource();
  return true;
}

void DVCoreSoftwarePlayer::switchDataSource(const std::string& text) {
  if (engine_) engine_->switchDataSource(text.c_str());
}

// The call is made on the class, not on engine_, so the setting is not tied to this player.
void DVCoreSoftwarePlayer::setHttpUserAgent(const std::string& userAgent) { PeltoPlayer::setUserAgent(userAgent.c_str()); }

std::shared_ptr<DVCoreSchemePlayerDelegate> DVCoreSoftwarePlayer::delegate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Gives null once the delegate has gone or deinit has cleared it. The weak pointer means the
  // player does not keep its delegate alive.
  return delegate_.lock();
}

void DVCoreSoftwarePlayer::setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  delegate_ = std::move(delegate);
}

float DVCoreSoftwarePlayer::rate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return rate_;
}

// Only the stored number changes; the engine is not told. pause() and stop() use it to report a
// rate of 0.
void DVCoreSoftwarePlayer::setRate(float rate) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  rate_ = rate;
}

float DVCoreSoftwarePlayer::volume() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return volume_;
}

void DVCoreSoftwarePlayer::setVolume(float volume) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    volume_ = volume;
  }
  // While nothing plays, the value is only stored. Messages 1011 and 1013 give the stored volume
  // to the engine when an ad starts.
  if (engine_ && engine_->isPlaying()) engine_->setVolume(volume);
}

bool DVCoreSoftwarePlayer::isLivePlaying() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return live_;
}

// The engine got its flag along with the text, so a change after the hand-over affects only the
// later reads of live_, such as those in the two app notifications.
void DVCoreSoftwarePlayer::setIsLivePlaying(bool on) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  live_ = on;
}

bool DVCoreSoftwarePlayer::localPlay() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return localPlay_;
}

void DVCoreSoftwarePlayer::setLocalPlay(bool on) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  localPlay_ = on;
}

bool DVCoreSoftwarePlayer::backgroundAudioPlaying() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return backgroundAudioPlaying_;
}

void DVCoreSoftwarePlayer::setBackgroundAudioPlaying(bool on) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  backgroundAudioPlaying_ = on;
}

uint64_t DVCoreSoftwarePlayer::currentShowType() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return showType_;
}

void DVCoreSoftwarePlayer::setCurrentShowType(uint64_t type) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  showType_ = type;
}

// --- VR -----------------------------------------------------------------------------------------

bool DVCoreSoftwarePlayer::setRotationMatrix(const float* matrix, int64_t length) {
  // The engine reads a 4 x 4 matrix; shorter or missing ones never reach it.
  if (engine_ && matrix && length >= 16 && length <= std::numeric_limits<int32_t>::max())
    engine_->setRotationMatrix(static_cast<int>(length), matrix);
  return true;
}

bool DVCoreSoftwarePlayer::spheer() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return spheer_;
}

bool DVCoreSoftwarePlayer::setSpheer(bool on) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    spheer_ = on;
  }
  if (engine_) {
    engine_->setSpheer(on ? 1 : 0);
    // deviceOrientationChanged passes turns on only while the sphere is on, so the present
    // orientation has to be given when it is switched on.
    if (on) engine_->setInterfaceOrientation(orientationDegrees(platform::ui::Device::orientation()));
  }
  if (view_) view_->setSpheer(on);
  return true;
}

std::optional<bool> DVCoreSoftwarePlayer::gyroscope() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return gyroscope_;
}

bool DVCoreSoftwarePlayer::setGyroscope(bool on) {
  bool sphere = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    gyroscope_ = on;
    sphere = spheer_;
  }
  // With the sphere off, the wish is only stored and the engine is not told.
  if (engine_ && sphere) engine_->setGyroscope(on);
  return true;
}

std::optional<bool> DVCoreSoftwarePlayer::spheerSplitSight() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return splitSight_;
}

void DVCoreSoftwarePlayer::setSpheerSplitSight(bool on) {
  // Without an engine the choice is not even stored, unlike in setSpheer and setGyroscope.
  if (!engine_) return;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    splitSight_ = on;
  }
  engine_->setSplitSight(on);
}

bool DVCoreSoftwarePlayer::setSpheerNormalized(bool on) {
  if (engine_) engine_->resetPanoramic(on ? 1 : 0);
  return true;
}

bool DVCoreSoftwarePlayer::setNeedSightEnhance(bool on) {
  if (engine_ && view_) view_->setNeedSightEnhance(on);
  return true;
}

bool DVCoreSoftwarePlayer::setNeedSightEnhanceStatus(bool on) {
  if (engine_ && view_) view_->setNeedSightEnhanceStatus(on);
  return true;
}

bool DVCoreSoftwarePlayer::setYellowLine(bool on) {
  if (engine_ && view_) view_->setYellowLine(on);
  return true;
}

std::shared_ptr<platform::ui::GestureRecognizer> DVCoreSoftwarePlayer::gestureRecognizer() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return gestureRecognizer_;
}

bool DVCoreSoftwarePlayer::setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    gestureRecognizer_ = recognizer;
  }
  // Reads the recognizer's state once, now. Nothing is subscribed here, so each further step of
  // the gesture needs another call.
  if (recognizer) applyGesture(recognizer.get());
  return true;
}

// Handles pinches and pans and ignores other recognizers. Each call deals with one step;
// zoomValue_ and prevTouchPoint_ carry the state between them.
void DVCoreSoftwarePlayer::applyGesture(platform::ui::GestureRecognizer* recognizer) {
  using platform::ui::GestureState;
  const GestureState state = recognizer->state();
  if (auto* pinch = dynamic_cast<platform::ui::PinchGestureRecognizer*>(recognizer)) {
    if (state == GestureState::Began) {
      // Starting from 1.0 makes the later scales relative to the start of this pinch: 1.5 then
      // means half as large again.
      pinch->setScale(1.0);
      std::lock_guard<std::recursive_mutex> guard(lock_);
      zoomValue_ = 1.0;
    } else if (state == GestureState::Changed) {
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        zoomValue_ = pinch->scale();
      }
      if (engine_) engine_->pinchGesture(2, static_cast<float>(pinch->scale()));
    } else if (state == GestureState::Ended) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      zoomValue_ = 0;
    }
  } else if (auto* pan = dynamic_cast<platform::ui::PanGestureRecognizer*>(recognizer)) {
    const std::shared_ptr<platform::ui::View> own = pan->view();
    const platform::ui::Point at = pan->locationInView(own.get());
    platform::ui::Point prev;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // The old point is read and the new one stored under one lock, so each move is measured from
      // the last. A pan that begins at (100, 50) sends nothing; a change to (110, 45) sends (10,
      // -5), and the next one counts from (110, 45).
      prev = prevTouchPoint_;
      if (state == GestureState::Began || state == GestureState::Changed) prevTouchPoint_ = at;
    }
    if (state == GestureState::Changed && engine_)
      engine_->panGesture(2, static_cast<float>(at.x - prev.x), static_cast<float>(at.y - prev.y));
  }
}

void DVCoreSoftwarePlayer::gyroOpen(const std::shared_ptr<platform::MotionManager>& manager) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  gyroscopeManager_ = manager;
}

void DVCoreSoftwarePlayer::gyroUpdate() {
  std::shared_ptr<platform::MotionManager> manager;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The copy keeps the manager alive for this update, even if gyroClose drops it meanwhile.
    manager = gyroscopeManager_;
  }
  // Attitudes are passed on only while the view is rendering; otherwise the sample is skipped.
  if (!engine_ || !manager || !view_ || !view_->renderActive()) return;
  const std::optional<platform::DeviceMotion> motion = manager->deviceMotion();
  if (!motion) return;
  // The sphere program builds its attitude from a unit quaternion (x, y, z, w).
  const platform::Quaternion& q = motion->attitude.quaternion;
  engine_->setGyroAngles(static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                         static_cast<float>(q.w));
}

void DVCoreSoftwarePlayer::gyroClose() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  gyroscopeManager_.reset();
}

void DVCoreSoftwarePlayer::deviceOrientationChanged() {
  if (engine_ && spheer()) engine_->setInterfaceOrientation(orientationDegrees(platform::ui::Device::orientation()));
}

// --- Capture ------------------------------------------------------------------------------------

std::shared_ptr<const platform::ui::Image> DVCoreSoftwarePlayer::captureVideoFrame(const DVCoreCaptureOptions& options) {
  // Null does not always mean failure: the calls for format 2 return it too, as they yield no
  // still picture.
  if (!engine_ || options.empty()) return nullptr;
  std::string out = textAt(options, KDVCoreVideoFrame_DestinationImagePath).value_or("");
  // The default name is fixed, so each capture without a path replaces the one before. The
  // error_code form of the temporary directory lookup does not throw.
  if (out.empty()) {
    std::error_code ec;
    out = std::filesystem::temp_directory_path(ec).string() + "/captureImage.png";
  }
  const std::optional<std::string> logoPath = textAt(options, KDVCoreVideoFrame_LogoPath);
  std::shared_ptr<const platform::ui::Image> logo;
  if (logoPath && !logoPath->empty()) logo = platform::ui::Image::fromFile(*logoPath);
  // A missing or wrongly typed format or state counts as 0.
  const int format = clampInt(numberAt(options, KDVCoreVideoFrame_MultiMediaFormat).value_or(0));
  const int state = clampInt(numberAt(options, KDVCoreVideoFrame_MultiMediaFormatState).value_or(0));
  // Format 2 takes two calls: state 1 starts the frames further down, and state 0 waits for them
  // here, before sizes and logo are worked out, because it needs neither.
  if (format == 2 && state == 0) {
    engine_->screenShotWait();
    return nullptr;
  }
  int width = 0, height = 0;
  const auto w = numberAt(options, KDVCoreVideoFrame_DestinationImageWidth);
  const auto h = numberAt(options, KDVCoreVideoFrame_DestinationImageHeight);
  // The size counts only as a pair: a width of 640 without a height is ignored and the video's own
  // size is used. The logo's size and position follow the same rule.
  if (w && h) {
    width = clampInt(*w);
    height = clampInt(*h);
  } else {
    engine_->getVideoWidth(&width);
    engine_->getVideoHeight(&height);
  }
  int logoWidth = 0, logoHeight = 0;
  const auto lw = numberAt(options, KDVCoreVideoFrame_LogoWidth);
  const auto lh = numberAt(options, KDVCoreVideoFrame_LogoHeight);
  if (lw && lh) {
    logoWidth = clampInt(*lw);
    logoHeight = clampInt(*lh);
  } else if (logo) {
    // Half the picture's own size by default: a 120 x 60 logo is drawn at 60 x 30.
    logoWidth = static_cast<int>(logo->size().width / 2);
    logoHeight = static_cast<int>(logo->size().height / 2);
  }
  int logoX = 0, logoY = 0;
  const auto lx = numberAt(options, KDVCoreVideoFrame_LogoPositionX);
  const auto ly = numberAt(options, KDVCoreVideoFrame_LogoPositionY);
  if (lx && ly) {
    logoX = clampInt(*lx);
    logoY = clampInt(*ly);
  } else {
    // A scale of 0 or less would spoil the divisions below, so 1.0 stands in for it. With a scale
    // of 2 and a width of 1280, the logo goes to x = 1239 (1239.5 cut off) and y = 24.
    const double scale = platform::ui::Screen::scale() > 0 ? platform::ui::Screen::scale() : 1.0;
    logoX = static_cast<int>(width + (-81.0 / scale));
    logoY = static_cast<int>(48.0 / scale);
  }
  // Points into logoPath, which must outlive the engine calls below. The path is passed even if
  // the image could not be loaded here, since logo serves only for the default size.
  const char* logoArg = logoPath && !logoPath->empty() ? logoPath->c_str() : nullptr;
  if (format == 2) {
    // States other than 0 and 1 do nothing in this format.
    if (state == 1) engine_->screenShotFrames(out.c_str(), width, height, 2, logoArg, logoWidth, logoHeight, logoX, logoY);
    return nullptr;
  }
  // The engine's logo still insists on a logo file; without one the plain still (same picture,
  // scaled to the asked size) is the capture without the overlay.
  const int stillFormat = format == CAPTURE_STILL_LOGO && !logoArg ? CAPTURE_STILL_CROP : format;
  std::error_code ec;
  std::filesystem::remove(out, ec);  // a file left from an earlier capture must not count as this one
  if (engine_->screenShotOneFrame(out.c_str(), width, height, stillFormat, logoArg, logoWidth, logoHeight, logoX, logoY) != 0)
    return nullptr;
  // The engine's success is not enough: the file must be there too. The old one was removed above,
  // so what is found comes from this capture.
  if (!std::filesystem::exists(out, ec)) return nullptr;
  return platform::ui::Image::fromFile(out);
}

// --- Events -------------------------------------------------------------------------------------

void DVCoreSoftwarePlayer::playerNotify(int msg, int param1, int param2) {
  // Held for the whole delivery, delegate calls included. The delegate may call back into the
  // player on this thread because the lock is recursive, while other threads wait for it.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  playerNotifyHandleWithMessage(msg, param1, param2);
}

// Common way out for errors and for the normal end. The delegate gets the code plus the raw
// message: a refused text arrives as PrepareError with {1007, 0, 0}. The engine is not stopped
// here.
void DVCoreSoftwarePlayer::stopPlayback(uint64_t code, int msg, int param1, int param2) {
  // A pending seek will not complete after a stop or the end.
  finishSeek(false);
  if (auto d = delegate_.lock())
    d->schemePlayerStopWithErrorCode(*this, code, std::vector<int64_t>{msg, param1, param2});
}

// Called with lock_ held.
void DVCoreSoftwarePlayer::playerNotifyHandleWithMessage(int msg, int param1, int param2) {
  // The strong pointer keeps the delegate alive through the whole switch. It may be null, so the
  // state changes below do not depend on it.
  const std::shared_ptr<DVCoreSchemePlayerDelegate> d = delegate_.lock();
  switch (msg) {
    case 4:
      // The seek's own handler hears of the completion before the delegate does.
      finishSeek(true);
      if (d) d->schemePlayerSeekDone(*this);
      break;
    case 1000:
      // Set before the delegate is told, so that it may call play() or seek from within
      // schemePlayerPrepareDone.
      status_ = 2;
      if (d) d->schemePlayerPrepareDone(*this);
      break;
    case 1002: stopPlayback(DVCorePlayerErrorCodePlayError, msg, param1, param2); break;
    case 1003:
      if (d) d->schemePlayerBeginLoading(*this, DVCoreShowTypeVideo);
      break;
    case 1004:
    case 2102:
      if (d) d->schemePlayerEndLoading(*this);
      break;
    case 1005:
    case 1008:
    case 2004: stopPlayback(DVCorePlayerErrorCodeNetworkError, msg, param1, param2); break;
    case 1006:
    case 1110:
    case 1111:
      platform::log_plain("统计模块：－－－－－－1006错误，附带错误码，%d, %d", param1, param2);
      stopPlayback(DVCorePlayerErrorCodeDataSourceError, msg, param1, param2);
      break;
    case 1007:
    case 1010:
    case 2005: stopPlayback(DVCorePlayerErrorCodePrepareError, msg, param1, param2); break;
    case 1009:
      finishSeek(false);
      stopPlayback(DVCorePlayerErrorCodeSeekError, msg, param1, param2);
      break;
    case 1011: {
      // The message does not say which kind of ad starts, so it is derived from what was showing:
      // after Video it is a post ad, otherwise a pre ad.
      showType_ = showType_ == DVCoreShowTypeVideo ? DVCoreShowTypePostAd : DVCoreShowTypePreAd;
      ++adIndex_;
      const float volume = volume_;
      if (engine_ && engine_->isPlaying()) engine_->setVolume(volume);
      if (d) d->schemePlayerStartPlayVideoWithType(*this, showType_, adIndex_);
      break;
    }
    case 1012:
      if (d) d->schemePlayerFinishPlayVideoWithType(*this, showType_, adIndex_);
      break;
    case 1013: {
      showType_ = DVCoreShowTypeMidAd;
      ++adIndex_;
      if (engine_ && engine_->isPlaying()) engine_->setVolume(volume_);
      if (d) d->schemePlayerStartPlayVideoWithType(*this, DVCoreShowTypeMidAd, adIndex_);
      break;
    }
    case 1014:
      if (d) d->schemePlayerFinishPlayVideoWithType(*this, DVCoreShowTypeMidAd, adIndex_);
      break;
    case 1017:
      showType_ = DVCoreShowTypeVideo;
      // 1011 and 1013 count up before they report, so -1 makes the next ad after this video number
      // 0.
      adIndex_ = -1;
      ++videoIndex_;
      if (d) d->schemePlayerStartPlayVideoWithType(*this, DVCoreShowTypeVideo, videoIndex_);
      break;
    case 1018:
      if (d) d->schemePlayerFinishPlayVideoWithType(*this, DVCoreShowTypeVideo, videoIndex_);
      break;
    // The normal end takes the same path as the errors and is told apart by its code.
    case 1019: stopPlayback(DVCorePlayerErrorCodeFinished, msg, param1, param2); break;
    case 1020:
      if (d) d->schemePlayerBeginLoading(*this, DVCoreShowTypeMidAd);
      break;
    case 1021:
      if (d) d->schemePlayerFinishSwitchVideo(*this);
      break;
    case 1022:
      if (d) d->schemePlayerFailedSwitchVideo(*this);
      break;
    case 1031: {
      int ms = 0;
      if (engine_) engine_->getBufferedPosition(&ms);
      loadedTime_ = ms / 1000.0;
      if (d) d->schemePlayerUpdateVideoLoadedTime(*this, loadedTime_);
      break;
    }
    case 1040:
      // Repeats of the same second are dropped: 5, 5, 4 reports 5 and 4. Once the stored value is
      // below 1, each message is reported, even an equal one.
      if (adCutdown_ < 1 || adCutdown_ != param1) {
        adCutdown_ = param1;
        if (d) d->schemePlayerUpdateAdCutdownTime(*this, static_cast<double>(param1));
      }
      break;
    case 1098:
      if (d) d->schemePlayerAdConnectDelay(*this, param1);
      break;
    case 1099:
      if (d) d->schemePlayerVideoConnectDelay(*this, param1);
      break;
    case 1100:
      if (d) d->schemePlayerAdHttp302Delay(*this, param1);
      break;
    case 1101:
      if (d) d->schemePlayerVideoHttp302Delay(*this, param1);
      break;
    case 1120:
      if (d) d->schemePlayerPrepareNextVideoDone(*this);
      break;
    case 2000:
      // Milliseconds to seconds: 2500 becomes 2.5.
      currentTime_ = param1 / 1000.0;
      if (d) d->schemePlayerUpdateVideoCurrentTime(*this, currentTime_);
      break;
    case 2006:
      if (d) d->schemePlayerUpdateNetworkSpeed(*this, param1);
      break;
    case 2008: {
      // param2 carries the address in network byte order, as it lies in memory.
      in_addr addr{};
      // Going through uint32_t keeps the bits of addresses whose top bit makes param2 negative.
      addr.s_addr = static_cast<in_addr_t>(static_cast<uint32_t>(param2));
      char ip[INET_ADDRSTRLEN] = {};
      // If the conversion fails, the delegate gets an empty string instead of leftover bytes.
      if (!inet_ntop(AF_INET, &addr, ip, sizeof ip)) ip[0] = '\0';
      if (d) d->schemePlayerStartVideoClip(*this, ip, std::to_string(static_cast<long>(param1)));
      break;
    }
    case 2101:
      if (d) d->schemePlayerBeginLoading(*this, DVCoreShowTypePreAd);
      break;
    case 2200:
    case 2201: stopPlayback(DVCorePlayerErrorCodeMidAdError, msg, param1, param2); break;
    case 30002:
      if (d) d->schemePlayerHardwareDecodeForegroundSeekBegin(*this);
      break;
    // Messages without a case are ignored, so a new engine message has no effect until it is added
    // here.
    default: break;
  }
}
