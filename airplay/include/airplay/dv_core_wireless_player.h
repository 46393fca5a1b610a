// The AirPlay scheme player: hands the player's video to a receiver found on the network (or
// given by address), drives it through the process-wide controller and turns the controller's
// reports into scheme-player events. Main thread; the getters may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "airplay/dv_core_wireless_player_internal.h"
#include "sdk/dv_core_scheme_player.h"

class DVCoreWirelessPlayerView;

class DVCoreWirelessPlayer : public DVCoreSchemePlayerFeature,
                             public DVCoreWirelessPlayerDelegate,
                             public std::enable_shared_from_this<DVCoreWirelessPlayer> {
 public:
  // `init`: bound to the controller, which is created when it does not exist yet.
  static std::shared_ptr<DVCoreWirelessPlayer> create();
  // Removes the view from its superview on the main thread (waiting for it); when this player is
  // still the controller's delegate, clears it and stops the controller.
  ~DVCoreWirelessPlayer() override;

  // The process-wide search for receivers.
  static void beginSearchDevices();
  static void endSearchDevices();
  static std::optional<std::string> currentPlayDevice();
  static std::vector<std::string> deviceList();

  // Plays the segment's `m3u8URL` on the named receiver from `start`, with `end` as the total;
  // `successBlock` is called at once, on the calling thread, with whether the controller took it.
  void playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>& item, const std::optional<std::string>& device,
                       double start, double end, std::function<void(bool)> successBlock);
  void playWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip, int64_t port,
                   double start, double total);
  void sendAuthenticate(const std::optional<std::string>& password);
  bool isAirPlaying();
  std::optional<std::string> instanceCurrentPlayDevice();

  void deinit() override;
  void prepare() override {}
  void play() override;
  void pause() override;
  void stop() override;
  bool isPlaying() override;
  bool isSeeking() override;
  bool isPausing() override;
  void pauseVideoRender() override {}
  void continueVideoRender() override {}
  double duration() override;
  double currentTime() override;
  double loadedTime() override { return 0; }
  void seekToTime(double seconds) override;
  void seekToTime(double, std::function<void(bool)>) override {}
  void setEnableLoadData(bool) override {}
  void skipCurrentVideo() override {}
  bool addPostAdURLItems(const DVCoreSchemeURLItemList&) override { return false; }
  bool addMidAdURLItems(const DVCoreSchemeURLItemList&) override { return false; }
  void playMidAdFromVideoPlayedTime(double, int64_t) override {}
  int64_t currentReadSize() override { return 0; }
  void setHttpUserAgent(const std::string&) override {}
  std::shared_ptr<DVCoreSchemePlayerView> view() override;
  std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() override;
  void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> delegate) override;
  float rate() override { return 0; }
  void setRate(float) override {}
  float volume() override { return 0; }
  void setVolume(float) override {}
  bool spheer() override { return false; }
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() override { return nullptr; }
  bool spheerNormalized() override { return false; }
  bool lockScreen() override { return false; }
  bool needSightEnhance() override { return false; }
  bool needSightEnhanceStatus() override { return false; }
  bool yellowLine() override { return false; }
  bool localPlay() override;
  void setLocalPlay(bool on) override;
  bool backgroundAudioPlaying() override;
  void setBackgroundAudioPlaying(bool on) override;
  uint64_t currentShowType() override { return 1; }
  void setCurrentShowType(uint64_t) override {}

  // DVCoreWirelessPlayerDelegate: the controller's reports.
  void wirelessPlayerPreparing(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerBeginPlay(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerEndPlay(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerPausePlay(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerContinuePlay(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerUpdatePosition(DVCoreWirelessPlayerInternal& player, double position) override;
  void wirelessPlayerSeekDone(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerUpdateDevices(DVCoreWirelessPlayerInternal& player) override;
  void wirelessPlayerError(DVCoreWirelessPlayerInternal& player, int kind) override;

 private:
  DVCoreWirelessPlayer() = default;

  std::mutex mutex_;
  DVCoreWirelessPlayerInternal* mPlayer = nullptr;             // the controller, from `create`
  std::shared_ptr<DVCoreWirelessPlayerView> mPlayerView;      // under mutex_
  std::weak_ptr<DVCoreSchemePlayerDelegate> delegate_;        // under mutex_
  bool localPlay_ = false;
  bool backgroundAudioPlaying_ = false;
};
