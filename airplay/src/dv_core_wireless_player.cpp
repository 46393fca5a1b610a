/*
 * Adapts the process-wide AirPlay controller to the scheme-player interface. Commands and queries
 * go to the shared controller, while its reports come back through the delegate methods at the end
 * and are translated into scheme-player events. Starting a play registers this object as the
 * controller's delegate, so the object that did so last receives the reports. The mutex guards the
 * view, the delegate and two flags, and it is released before a delegate is called.
 */
#include "airplay/dv_core_wireless_player.h"

#include "airplay/dv_core_wireless_player_view.h"
#include "platform/run_loop.h"

std::shared_ptr<DVCoreWirelessPlayer> DVCoreWirelessPlayer::create() {
  // Ownership by a shared_ptr is required, since both play methods register the object through
  // weak_from_this().
  auto player = std::shared_ptr<DVCoreWirelessPlayer>(new DVCoreWirelessPlayer());
  // The first access builds the controller, which sets up network watching and discovery, so
  // creating a player can already have that effect.
  player->mPlayer = &DVCoreWirelessPlayerInternal::sharedInstance();
  return player;
}

DVCoreWirelessPlayer::~DVCoreWirelessPlayer() {
  std::shared_ptr<DVCoreWirelessPlayerView> view;
  {
    std::lock_guard lock(mutex_);
    // The view is moved out under the lock and removed after it, so the main thread is not waited
    // for while mutex_ is held.
    view = std::move(mPlayerView);
  }
  if (view) platform::main_sync([&view] { view->removeFromSuperview(); });
  // Another scheme player may have taken the controller over since; its play goes on.
  if (mPlayer != nullptr && mPlayer->clearDelegateIf(this)) mPlayer->stop();
}

// Discovery begins when the shared instance is first built, so reaching for it is the whole start.
void DVCoreWirelessPlayer::beginSearchDevices() { DVCoreWirelessPlayerInternal::sharedInstance(); }

void DVCoreWirelessPlayer::endSearchDevices() { DVCoreWirelessPlayerInternal::sharedInstance().stopSearchDevice(); }

std::optional<std::string> DVCoreWirelessPlayer::currentPlayDevice() {
  // Asking exists() first keeps a mere query from building the controller and thereby starting
  // discovery.
  if (!DVCoreWirelessPlayerInternal::exists()) return std::nullopt;
  return DVCoreWirelessPlayerInternal::sharedInstance().currentDevice();
}

std::vector<std::string> DVCoreWirelessPlayer::deviceList() {
  if (!DVCoreWirelessPlayerInternal::exists()) return {};
  return DVCoreWirelessPlayerInternal::sharedInstance().deviceList();
}

std::optional<std::string> DVCoreWirelessPlayer::instanceCurrentPlayDevice() { return mPlayer->currentDevice(); }

// The block learns only whether the request was accepted; the receiver's answer arrives later
// through the delegate methods. A missing item, URL or device gives false. The end value is handed
// on as the total length, from which the controller computes the start fraction.
void DVCoreWirelessPlayer::playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>& item,
                                           const std::optional<std::string>& device, double start, double end,
                                           std::function<void(bool)> successBlock) {
  bool result = false;
  const std::optional<std::string> url = item ? item->m3u8URL() : std::nullopt;
  if (device && url && mPlayer != nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (!mPlayerView) mPlayerView = DVCoreWirelessPlayerView::initWithFrame(platform::ui::Rect(), *device);
    }
    // Registered before the start, because the controller reports wirelessPlayerPreparing before
    // startPlayWithURL returns.
    mPlayer->setDelegate(weak_from_this());
    result = mPlayer->startPlayWithURL(url, device, start, end);
  }
  if (auto block = std::exchange(successBlock, nullptr)) block(result);
}

// Plays on a given address instead of a discovered device. The controller treats such a play as
// direct and sends no position updates for it.
void DVCoreWirelessPlayer::playWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                                       int64_t port, double start, double total) {
  mPlayer->setDelegate(weak_from_this());
  mPlayer->startPlayWithURL(url, ip, port, start, total);
}

void DVCoreWirelessPlayer::sendAuthenticate(const std::optional<std::string>& password) {
  mPlayer->sendAuthenticate(password);
}

bool DVCoreWirelessPlayer::isAirPlaying() { return mPlayer->isPlaying(); }

// Ends this object's reports without sending the receiver a stop.
void DVCoreWirelessPlayer::deinit() { mPlayer->clearDelegateIf(this); }
void DVCoreWirelessPlayer::play() { mPlayer->play(); }
void DVCoreWirelessPlayer::pause() { mPlayer->pause(); }
void DVCoreWirelessPlayer::stop() { mPlayer->stop(); }
bool DVCoreWirelessPlayer::isPlaying() { return mPlayer->isPlaying(); }
bool DVCoreWirelessPlayer::isSeeking() { return mPlayer->isSeeking(); }
bool DVCoreWirelessPlayer::isPausing() { return mPlayer->isPausing(); }
double DVCoreWirelessPlayer::duration() { return mPlayer != nullptr ? mPlayer->duration() : 0; }
double DVCoreWirelessPlayer::currentTime() { return mPlayer != nullptr ? mPlayer->played() : 0; }
void DVCoreWirelessPlayer::seekToTime(double seconds) { mPlayer->seekTo(seconds); }

std::shared_ptr<DVCoreSchemePlayerView> DVCoreWirelessPlayer::view() {
  std::lock_guard lock(mutex_);
  return mPlayerView;
}

std::shared_ptr<DVCoreSchemePlayerDelegate> DVCoreWirelessPlayer::delegate() {
  std::lock_guard lock(mutex_);
  // The strong reference keeps the delegate alive through the calls made after the lock is
  // released.
  return delegate_.lock();
}

void DVCoreWirelessPlayer::setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool DVCoreWirelessPlayer::localPlay() {
  std::lock_guard lock(mutex_);
  return localPlay_;
}

void DVCoreWirelessPlayer::setLocalPlay(bool on) {
  std::lock_guard lock(mutex_);
  localPlay_ = on;
}

bool DVCoreWirelessPlayer::backgroundAudioPlaying() {
  std::lock_guard lock(mutex_);
  return backgroundAudioPlaying_;
}

void DVCoreWirelessPlayer::setBackgroundAudioPlaying(bool on) {
  std::lock_guard lock(mutex_);
  backgroundAudioPlaying_ = on;
}

// --- the controller's reports, as scheme-player events ------------------------------------------

// The AirPlay events are optional for a delegate; preparation done and the start of the video are
// not, and every delegate hears them whether it answers the AirPlay event before them or not.
void DVCoreWirelessPlayer::wirelessPlayerPreparing(DVCoreWirelessPlayerInternal&) {
  auto d = delegate();
  if (!d) return;
  d->schemeWirelessPlayerPreparePlay(*this);
  d->schemePlayerPrepareDone(*this);
}

void DVCoreWirelessPlayer::wirelessPlayerBeginPlay(DVCoreWirelessPlayerInternal&) {
  auto d = delegate();
  if (!d) return;
  d->schemeWirelessPlayerStartPlay(*this);
  d->schemePlayerStartPlayVideoWithType(*this, 1, 0);
}

void DVCoreWirelessPlayer::wirelessPlayerEndPlay(DVCoreWirelessPlayerInternal&) {
  auto d = delegate();
  if (!d) return;
  d->schemeWirelessPlayerEndPlay(*this);
  d->schemePlayerFinishPlayVideoWithType(*this, 1, 0);
  // The finished code marks this stop as a normal end, and it follows the AirPlay event and the
  // finish event.
  d->schemePlayerStopWithErrorCode(*this, DVCorePlayerErrorCodeFinished, std::nullopt);
}

void DVCoreWirelessPlayer::wirelessPlayerPausePlay(DVCoreWirelessPlayerInternal&) {
  if (auto d = delegate()) d->schemeWirelessPlayerPausePlay(*this);
}

void DVCoreWirelessPlayer::wirelessPlayerContinuePlay(DVCoreWirelessPlayerInternal&) {
  if (auto d = delegate()) d->schemeWirelessPlayerContinuePlay(*this);
}

void DVCoreWirelessPlayer::wirelessPlayerUpdatePosition(DVCoreWirelessPlayerInternal&, double position) {
  if (auto d = delegate()) d->schemePlayerUpdateVideoCurrentTime(*this, position);
}

void DVCoreWirelessPlayer::wirelessPlayerSeekDone(DVCoreWirelessPlayerInternal&) {
  if (auto d = delegate()) d->schemePlayerSeekDone(*this);
}

void DVCoreWirelessPlayer::wirelessPlayerUpdateDevices(DVCoreWirelessPlayerInternal&) {
  if (auto d = delegate()) d->schemeWirelessPlayerDeviceUpdate(*this);
}

void DVCoreWirelessPlayer::wirelessPlayerError(DVCoreWirelessPlayerInternal&, int kind) {
  // Only the two password kinds have codes of their own; any other kind becomes the general
  // AirPlay failure.
  const uint64_t code = kind == DVCoreWirelessErrorPasswordNeeded     ? DVCorePlayerErrorCodeAirPlayPasswordNeeded
                        : kind == DVCoreWirelessErrorPasswordRejected ? DVCorePlayerErrorCodeAirPlayPasswordRejected
                                                                      : DVCorePlayerErrorCodeAirPlayFailure;
  if (auto d = delegate()) d->schemePlayerStopWithErrorCode(*this, code, std::nullopt);
}
