#include "airplay/dv_core_wireless_player.h"

std::shared_ptr<DVCoreWirelessPlayer> DVCoreWirelessPlayer::create() {
  return std::shared_ptr<DVCoreWirelessPlayer>(new DVCoreWirelessPlayer());
}

void DVCoreWirelessPlayer::beginSearchDevices() {}
void DVCoreWirelessPlayer::endSearchDevices() {}
std::optional<std::string> DVCoreWirelessPlayer::currentPlayDevice() { return std::nullopt; }
std::vector<std::string> DVCoreWirelessPlayer::deviceList() { return {}; }

void DVCoreWirelessPlayer::playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>&,
                                           const std::optional<std::string>&, double, double,
                                           std::function<void(bool)> successBlock) {
  // No receiver can be found yet.
  if (successBlock) successBlock(false);
}

void DVCoreWirelessPlayer::playWithUrl(const std::optional<std::string>&, const std::optional<std::string>&,
                                       int64_t, double, double) {}
void DVCoreWirelessPlayer::sendAuthenticate(const std::string&) {}
bool DVCoreWirelessPlayer::isAirPlaying() { return false; }

void DVCoreWirelessPlayer::deinit() { setDelegate({}); }
void DVCoreWirelessPlayer::play() {}
void DVCoreWirelessPlayer::pause() {}
void DVCoreWirelessPlayer::stop() {}
bool DVCoreWirelessPlayer::isPlaying() { return false; }
bool DVCoreWirelessPlayer::isSeeking() { return false; }
bool DVCoreWirelessPlayer::isPausing() { return false; }
double DVCoreWirelessPlayer::duration() { return 0; }
double DVCoreWirelessPlayer::currentTime() { return 0; }
void DVCoreWirelessPlayer::seekToTime(double) {}
std::shared_ptr<DVCoreSchemePlayerView> DVCoreWirelessPlayer::view() { return nullptr; }

std::shared_ptr<DVCoreSchemePlayerDelegate> DVCoreWirelessPlayer::delegate() {
  std::lock_guard lock(mutex_);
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
