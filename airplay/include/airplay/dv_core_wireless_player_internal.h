// The AirPlay controller, one per process: receiver discovery, the network watch, the AirPlay
// client with its event listener, the request operations, the one-second position poll and the
// AirPlay state. It reports to the scheme player through DVCoreWirelessPlayerDelegate.
//
// Threads: the main thread owns the controller's work and makes every delegate call; answers of
// the request operations and receiver events come back to it through the main queue. The fields
// sit under `mutex_` so that the scheme player's getters may be read from any thread. The task
// queue is serial: the event connection's opening (begin of play) and closing (stop) run on it
// in the order they were asked for, each under `playerLock_`, which also covers every restart of
// the socket loop. Each accepted play gets a new generation; answers and queued steps of an older
// generation are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "airplay/dv_core_wireless_event_listener.h"
#include "airplay/dv_core_wireless_search_device.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "sdk/dv_core_codes.h"

class DVCoreReachability;
namespace airplay {
class Player;
struct PositionReading;
}  // namespace airplay

enum DVCoreWirelessState : int32_t {
  DVCoreWirelessStateLoading = 0,
  DVCoreWirelessStatePlaying = 1,
  DVCoreWirelessStatePaused = 2,
  DVCoreWirelessStateStopped = 3,
};

enum DVCoreWirelessErrorKind : int {
  DVCoreWirelessErrorFailed = 0,            // receiver failed, connection or network lost, ended early
  DVCoreWirelessErrorPasswordNeeded = 1,    // the receiver asks for a password and none may be sent
  DVCoreWirelessErrorPasswordRejected = 2,  // the password was empty or refused
};

class DVCoreWirelessPlayerInternal;

// Controller to scheme player.
class DVCoreWirelessPlayerDelegate {
 public:
  virtual ~DVCoreWirelessPlayerDelegate() = default;
  virtual void wirelessPlayerPreparing(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerBeginPlay(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerEndPlay(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerPausePlay(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerContinuePlay(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerUpdatePosition(DVCoreWirelessPlayerInternal& player, double position) = 0;
  virtual void wirelessPlayerSeekDone(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerUpdateDevices(DVCoreWirelessPlayerInternal& player) = 0;
  virtual void wirelessPlayerError(DVCoreWirelessPlayerInternal& player, int kind) = 0;
};

class DVCoreWirelessPlayerInternal : public DVCoreWirelessEventListenerDelegate,
                                     public DVCoreWirelessSearchDeviceDelegate,
                                     public std::enable_shared_from_this<DVCoreWirelessPlayerInternal> {
 public:
  // Settings: the interface whose IPv4 address is the own address (empty or absent: the
  // interface of the default route).
  static constexpr const char* kInterfaceSetting = "AirPlayInterface";
  static constexpr const char* kTaskQueueLabel = "org.zizezer.airplay.queue.task";

  // Created on first use, on the calling thread (the main thread in practice); never destroyed.
  static DVCoreWirelessPlayerInternal& sharedInstance();
  // The search object (created with the controller).
  std::shared_ptr<DVCoreWirelessSearchDevice> searchDevice() const;
  static bool exists();

  // --- PlayerControl (main thread) ---
  bool startPlayWithURL(const std::optional<std::string>& url, const std::optional<std::string>& device,
                        double start, double total);
  bool startPlayWithURL(const std::optional<std::string>& url, const std::optional<std::string>& ip,
                        int64_t port, double start, double total);
  void play();
  void pause();
  void stop();
  void seekTo(double seconds);
  bool sendAuthenticate(const std::optional<std::string>& password);
  void startSearchDevice() {}
  void stopSearchDevice() {}

  // --- readable from any thread ---
  double duration() const;
  double played() const;
  std::vector<std::string> deviceList() const;
  std::optional<std::string> currentDevice() const;
  bool isPlaying() const;
  bool isPausing() const;
  bool isSeeking() const;
  DVCoreWirelessState state() const;

  std::shared_ptr<DVCoreWirelessPlayerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<DVCoreWirelessPlayerDelegate> delegate);
  // Clears the delegate when it is `who` (or gone); true then.
  bool clearDelegateIf(const DVCoreWirelessPlayerDelegate* who);

  // --- discovery and network (main thread) ---
  void devicesUpdatedForWirelessSearch(DVCoreWirelessSearchDevice& search) override;
  // What the network watch does for a status; the reachability notification comes here.
  void reachabilityChanged(DVCoreNetworkStatus status);
  // The own IPv4 address as dotted text, from the interface setting; "" when there is none.
  static std::string ownAddress();
  // The watcher now in use (tests read its changes).
  std::shared_ptr<DVCoreReachability> reachability() const;
  // Full rebuilds of discovery so far.
  uint64_t discoveryRebuilds() const { return rebuilds_.load(); }

  // --- WirelessEvent (main thread, from the listener) ---
  void wirelessPlayerPauseEvent() override;
  void wirelessPlayerPlayEvent() override;
  void wirelessPlayerStopEvent() override;
  void wirelessPlayerLoadingEvent() override {}
  void wirelessPlayerSocketError() override {}

  // Waits until the task queue, the socket-loop queue and the request queues are idle (tests and
  // shutdown); the main queue is not run.
  void waitUntilIdle();

  DVCoreWirelessPlayerInternal(const DVCoreWirelessPlayerInternal&) = delete;
  DVCoreWirelessPlayerInternal& operator=(const DVCoreWirelessPlayerInternal&) = delete;
  ~DVCoreWirelessPlayerInternal() override;

 private:
  DVCoreWirelessPlayerInternal();
  void init();

  // Private
  void setUpNetworkWatching();
  void setUpDiscovery();
  void p_deInitDNSSD();
  bool startPlay(const std::string& url, const std::string& ip, int port, double start, double total,
                 bool direct);
  void handlePlayResult(uint64_t generation, int result);
  void handlePasswordResult(uint64_t generation, const std::string& password, int result);
  void beginPlayEvent(uint64_t generation);
  void startPositionPoll();
  void stopPositionPoll();
  void positionTick();
  void handlePosition(uint64_t generation, const airplay::PositionReading& reading);
  void deInit();
  // On the task queue: closes the event connection of the play of `generation`, unless a later
  // play has replaced it since (`reverses` is the player's count of reverses at the stop).
  void closeReverseLater(uint64_t generation, uint64_t reverses);
  void storePassword(const std::optional<std::string>& password);
  void endEvent();
  void errorEvent(int kind = DVCoreWirelessErrorFailed);
  void updateEvent();

  // Recursive: a restart of the socket loop and the opening or closing of the event connection
  // never interleave.
  std::recursive_mutex playerLock_;
  mutable std::mutex mutex_;  // the fields below
  std::shared_ptr<DVCoreWirelessSearchDevice> searchDeviceInternal_;
  std::shared_ptr<DVCoreReachability> reachability_;
  DVCoreWirelessEventListener eventListener_;
  std::unique_ptr<airplay::Player> player_;
  bool airPlaying_ = false;
  bool isSeeking_ = false;
  bool isDirectPlay_ = false;
  DVCoreWirelessState state_ = DVCoreWirelessStateLoading;
  std::weak_ptr<DVCoreWirelessPlayerDelegate> delegate_;
  const DVCoreWirelessPlayerDelegate* delegateIdentity_ = nullptr;
  std::vector<std::string> devices_;
  std::vector<std::shared_ptr<DVCoreWirelessDevice>> deviceInfos_;
  std::shared_ptr<platform::Timer> positionTimer_;
  double position_ = 0;
  double duration_ = 0;
  std::shared_ptr<DVCoreWirelessDevice> playingDevice_;
  std::string playingAddress_;  // "ip:port" of the play in progress
  // Receiver name -> "ip:port" that accepted its stored password: the password is sent unasked
  // only there.
  std::map<std::string, std::string> passwordEndpoints_;
  // The generation of the play in progress; bumped by every accepted play and every stop.
  uint64_t generation_ = 0;
  bool awaitingPassword_ = false;  // a play of this generation waits for a password
  std::atomic<uint64_t> rebuilds_{0};

  platform::OperationQueue taskQueue_{1};
  platform::OperationQueue socketLoopQueue_{1};
};
