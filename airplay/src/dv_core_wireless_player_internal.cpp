/*
 * Runs the single AirPlay session of the process: it finds receivers, sends plays and commands to
 * one of them and reports progress to a delegate. A play request sets the state and hands the
 * network work to the operation manager; answers are posted to the main thread, where handlers
 * update the state and call the delegate. Each new play and each stop of a running one raises
 * generation_, and answers carrying an older number are dropped. mutex_ guards the fields and is
 * released before delegate calls, while playerLock_ serializes work on the event connection and
 * the socket loop.
 */
#include "airplay/dv_core_wireless_player_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#include "airplay/player.h"
#include "airplay/socket_loop.h"
#include "airplay/wireless_player_operation.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_reachability.h"

namespace {

using airplay::DVCoreWirelessPlayerOperationManager;

DVCoreWirelessPlayerOperationManager& operations() { return DVCoreWirelessPlayerOperationManager::sharedInstance(); }

std::atomic<bool> g_exists{false};

// Receivers accept a position only as a fraction of the video; an unknown length starts at 0.
double startFraction(double start, double total) {
  // A start of 50 in a video of 200 gives 0.25 and a start of 250 is capped at 1.0. An infinite or
  // NaN value on either side gives 0.
  if (!(total > 0) || !std::isfinite(total) || !std::isfinite(start) || start <= 0) return 0;
  return std::min(1.0, start / total);
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// Halves away from zero, as the receiver's whole seconds are compared.
double wholeSeconds(double v) { return std::round(v); }

// The interface of the default route in this thread's network namespace ("" without one).
std::string defaultRouteInterface() {
  // Threads may sit in different network namespaces, hence thread-self. If the table cannot be
  // opened, no line is read and the result is empty.
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // A zero destination alone could belong to a narrower route, so the mask must be zero too. The
    // first match wins.
    if (destination == "00000000" && mask == "00000000") return name;
  }
  return {};
}

}  // namespace

DVCoreWirelessPlayerInternal& DVCoreWirelessPlayerInternal::sharedInstance() {
  // Never destroyed: queued main-thread work and operation threads may reach it until the end.
  static std::shared_ptr<DVCoreWirelessPlayerInternal>* holder = [] {
    // The shared_ptr exists before init() runs, because on the main thread discovery starts at
    // once and calls shared_from_this(). Nothing reached from init() may call sharedInstance(),
    // since re-entering the initialization of a function-local static is undefined.
    auto* h = new std::shared_ptr<DVCoreWirelessPlayerInternal>(new DVCoreWirelessPlayerInternal());
    (*h)->init();
    // Set after init(), so exists() turns true only once the setup calls have been made.
    g_exists.store(true);
    return h;
  }();
  return **holder;
}

bool DVCoreWirelessPlayerInternal::exists() { return g_exists.load(); }

DVCoreWirelessPlayerInternal::DVCoreWirelessPlayerInternal() {
  taskQueue_.setName(kTaskQueueLabel);
  socketLoopQueue_.setName("org.zizezer.airplay.queue.socketloop");
}

DVCoreWirelessPlayerInternal::~DVCoreWirelessPlayerInternal() {
  platform::NotificationCenter::defaultCenter().removeObservers(this);
}

void DVCoreWirelessPlayerInternal::init() {
  setUpNetworkWatching();
  setUpDiscovery();
}

std::shared_ptr<DVCoreWirelessSearchDevice> DVCoreWirelessPlayerInternal::searchDevice() const {
  std::lock_guard lock(mutex_);
  return searchDeviceInternal_;
}

// --- network ----------------------------------------------------------------------------------

std::string DVCoreWirelessPlayerInternal::ownAddress() {
  // A configured interface wins over the default route. Without either, or without an IPv4 address
  // on the chosen one, the result is empty.
  std::string name = platform::SettingsStore::standard()->string_value(kInterfaceSetting).value_or("");
  if (name.empty()) name = defaultRouteInterface();
  if (name.empty()) return {};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // The null test comes first because an interface can be listed without an address, and the
    // family is read through that pointer.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (name != i->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) {
      out = text;
      break;
    }
  }
  // The loop breaks instead of returning, so the list is freed whether or not an address was
  // found.
  freeifaddrs(list);
  return out;
}

std::shared_ptr<DVCoreReachability> DVCoreWirelessPlayerInternal::reachability() const {
  std::lock_guard lock(mutex_);
  return reachability_;
}

// Can be run again at any time: it replaces its own observer and stops the old watcher before a
// new one takes over. On Wi-Fi the new watcher follows the host's own address, otherwise the local
// Wi-Fi status.
void DVCoreWirelessPlayerInternal::setUpNetworkWatching() {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObservers(this, kDVCoreReachabilityChangedNotification);
  center.addObserver(this, kDVCoreReachabilityChangedNotification, [this](const platform::Notification& n) {
    // Only the watcher of our own making: the sender of another post is nothing we could read.
    std::shared_ptr<DVCoreReachability> watcher = reachability();
    if (!watcher || n.sender != watcher.get()) return;
    reachabilityChanged(watcher->currentReachabilityStatus());
  });
  std::shared_ptr<DVCoreReachability> old;
  {
    std::lock_guard lock(mutex_);
    // With the field empty, a late notification from the old watcher no longer matches in the
    // observer and is ignored.
    old = std::exchange(reachability_, nullptr);
  }
  if (old) old->stopNotifier();
  const auto internet = DVCoreReachability::reachabilityForInternetConnection();
  const DVCoreNetworkStatus status = internet ? internet->currentReachabilityStatus() : DVCoreNetworkStatusNotReachable;
  auto next = status == DVCoreNetworkStatusReachableViaWiFi ? DVCoreReachability::reachabilityWithHostName(ownAddress())
                                                           : DVCoreReachability::reachabilityForLocalWiFi();
  {
    std::lock_guard lock(mutex_);
    reachability_ = next;
  }
  // Started only after it is stored, since the observer accepts no sender but the watcher found in
  // reachability_.
  if (next) next->startNotifier();
}

// A Wi-Fi status rebuilds discovery and the socket loop, so a play in progress is reported as
// failed even though a network is there. Loss of the network only reports the failure, and other
// statuses are ignored.
void DVCoreWirelessPlayerInternal::reachabilityChanged(DVCoreNetworkStatus status) {
  const bool stopped = state() == DVCoreWirelessStateStopped;
  if (status == DVCoreNetworkStatusReachableViaWiFi) {
    p_deInitDNSSD();
    if (!stopped) errorEvent();
    // Not from inside the watcher's own notification: its notifier is stopped here.
    platform::main_post([this] { setUpNetworkWatching(); }, "airplay network watch");
  } else if (status == DVCoreNetworkStatusNotReachable) {
    if (!stopped) errorEvent();
  }
}

// --- discovery --------------------------------------------------------------------------------

void DVCoreWirelessPlayerInternal::setUpDiscovery() {
  eventListener_.setDelegate(this);
  socketLoopQueue_.addOperation([this] {
    // The tasks that open and close the event connection hold the same lock, so the loop is not
    // reset in the middle of one.
    std::lock_guard lock(playerLock_);
    airplay::SocketLoop::getInstance().reset();
    airplay::SocketLoop::getInstance().start();
  });
  auto start = [this] {
    auto search = DVCoreWirelessSearchDevice::create();
    {
      std::lock_guard lock(mutex_);
      searchDeviceInternal_ = search;
    }
    search->setDelegate(shared_from_this());
    // The delegate is set before the start, so that the first devices found can already be
    // reported.
    search->start();
  };
  // The search lives on the main run loop.
  if (platform::is_main_thread()) {
    start();
  } else {
    platform::main_post(start, "airplay discovery");
  }
}

// Restarts discovery in three steps: the search stops now, the socket loop restarts on its queue,
// and then the main thread clears the device data and starts the search again. The search
// therefore resumes only after the loop has been started.
void DVCoreWirelessPlayerInternal::p_deInitDNSSD() {
  rebuilds_.fetch_add(1);
  if (auto search = searchDevice()) search->stop();
  socketLoopQueue_.addOperation([this] {
    {
      std::lock_guard lock(playerLock_);
      auto& loop = airplay::SocketLoop::getInstance();
      loop.stop();
      loop.reset();
      loop.start();
    }
    platform::main_post(
        [this] {
          {
            std::lock_guard lock(mutex_);
            devices_.clear();
            deviceInfos_.clear();
            playingDevice_.reset();
            // Without an endpoint entry no stored password is sent, so the next 401 after a
            // rebuild goes to the delegate.
            passwordEndpoints_.clear();
          }
          if (auto search = searchDevice()) search->start();
        },
        "airplay discovery rebuild");
  });
}

void DVCoreWirelessPlayerInternal::devicesUpdatedForWirelessSearch(DVCoreWirelessSearchDevice& search) {
  // Both lists are fetched before mutex_ is taken, so the search is not called while the lock is
  // held.
  auto names = search.deviceSimpleNames();
  auto infos = search.deviceInfos();
  std::lock_guard lock(mutex_);
  if (names.empty()) {
    devices_.clear();
    deviceInfos_.clear();
    return;
  }
  // Carries passwords over to new records of the same name. A matching name is not enough to use
  // one: handlePlayResult also compares the address and port.
  if (!deviceInfos_.empty()) {
    for (auto& record : infos) {
      if (!record) continue;
      for (const auto& old : deviceInfos_) {
        if (old && old->deviceSimpleName == record->deviceSimpleName) {
          if (old != record) record->devicePwd = old->devicePwd;
          break;
        }
      }
    }
  }
  // Names and records are replaced together under one lock, because startPlayWithURL pairs them by
  // index.
  devices_ = std::move(names);
  deviceInfos_ = std::move(infos);
}

// --- getters ----------------------------------------------------------------------------------

double DVCoreWirelessPlayerInternal::duration() const {
  std::lock_guard lock(mutex_);
  return duration_;
}

double DVCoreWirelessPlayerInternal::played() const {
  std::lock_guard lock(mutex_);
  // A negative start passes finiteOrZero and is stored as it is, so it is shown as 0 here.
  return position_ < 0 ? 0 : position_;
}

std::vector<std::string> DVCoreWirelessPlayerInternal::deviceList() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<std::string> DVCoreWirelessPlayerInternal::currentDevice() const {
  std::lock_guard lock(mutex_);
  if (!playingDevice_) return std::nullopt;
  return playingDevice_->deviceSimpleName;
}

bool DVCoreWirelessPlayerInternal::isPlaying() const {
  std::lock_guard lock(mutex_);
  // True while loading and while paused as well, since only deInit clears the flag.
  return airPlaying_;
}

bool DVCoreWirelessPlayerInternal::isPausing() const {
  std::lock_guard lock(mutex_);
  return state_ == DVCoreWirelessStatePaused;
}

bool DVCoreWirelessPlayerInternal::isSeeking() const {
  std::lock_guard lock(mutex_);
  return isSeeking_;
}

DVCoreWirelessState DVCoreWirelessPlayerInternal::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<DVCoreWirelessPlayerDelegate> DVCoreWirelessPlayerInternal::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void DVCoreWirelessPlayerInternal::setDelegate(std::weak_ptr<DVCoreWirelessPlayerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  auto strong = delegate.lock();
  // The raw address is kept beside the weak pointer because a delegate inside its own destructor
  // has already expired there, yet must still be recognized by clearDelegateIf. It is compared and
  // not dereferenced.
  delegateIdentity_ = strong.get();
  delegate_ = std::move(delegate);
}

bool DVCoreWirelessPlayerInternal::clearDelegateIf(const DVCoreWirelessPlayerDelegate* who) {
  std::lock_guard lock(mutex_);
  // Refuses only when a different delegate is registered and still alive. An expired or absent one
  // counts as free, so the caller gets true and may stop the play.
  if (delegateIdentity_ != who && !delegate_.expired()) return false;
  delegate_.reset();
  delegateIdentity_ = nullptr;
  return true;
}

// --- plays ------------------------------------------------------------------------------------

bool DVCoreWirelessPlayerInternal::startPlayWithURL(const std::optional<std::string>& url,
                                                    const std::optional<std::string>& device, double start,
                                                    double total) {
  if (!url || url->empty() || !device || device->empty()) return false;
  std::shared_ptr<DVCoreWirelessDevice> record;
  {
    std::lock_guard lock(mutex_);
    const auto names = devices_;
    const auto infos = deviceInfos_;
    if (names.empty()) return false;
    // The bound covers both lists, so lists of unequal length are not read past the shorter one.
    for (std::size_t i = 0; i < names.size() && i < infos.size(); ++i) {
      if (names[i] == *device) {
        record = infos[i];
        break;
      }
    }
    if (!record) return false;
    playingDevice_ = record;
  }
  // Ports 80 and 65535 pass, 79 and 65536 do not. An unusable record leads to a new search, whose
  // last step also clears playingDevice_ again.
  if (record->devicePort < 80 || record->devicePort > 65535 || record->deviceIP.empty()) {
    platform::log_plain("AirPlay: receiver %s has no usable address, searching again",
                        platform::log_escape(record->deviceSimpleName).c_str());
    p_deInitDNSSD();
    return false;
  }
  return startPlay(*url, record->deviceIP, static_cast<int>(record->devicePort), start, total, false);
}

bool DVCoreWirelessPlayerInternal::startPlayWithURL(const std::optional<std::string>& url,
                                                    const std::optional<std::string>& ip, int64_t port,
                                                    double start, double total) {
  // A missing argument or a port of 0 is refused without further effect, while another unusable
  // address, such as one with port 79 or a host name, also restarts the search.
  if (!url || url->empty() || !ip || port == 0) return false;
  in_addr parsed{};
  // A port that `htons` would cut, or a text that is no IPv4 address, is as unusable as a low port.
  if (port >= 80 && port <= 65535 && !ip->empty() && inet_pton(AF_INET, ip->c_str(), &parsed) == 1) {
    return startPlay(*url, *ip, static_cast<int>(port), start, total, true);
  }
  platform::log_plain("AirPlay: refused address, searching again");
  p_deInitDNSSD();
  return false;
}

// Returns true once the play is handed over; the receiver's answer comes later to
// handlePlayResult. The fields of the new play change under one lock, so a reader cannot see the
// new state with the old position.
bool DVCoreWirelessPlayerInternal::startPlay(const std::string& url, const std::string& ip, int port, double start,
                                             double total, bool direct) {
  uint64_t generation = 0;
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    airPlaying_ = true;
    isDirectPlay_ = direct;
    state_ = DVCoreWirelessStateLoading;
    // Created once and reused by later plays, because queued operations and their callbacks hold
    // the raw pointer and need the object to stay alive.
    if (!player_) player_ = std::make_unique<airplay::Player>();
    player = player_.get();
    duration_ = finiteOrZero(total);
    position_ = finiteOrZero(start);
    // From here on, answers to an earlier play no longer match and are dropped.
    generation = ++generation_;
    awaitingPassword_ = false;
    playingAddress_ = ip + ":" + std::to_string(port);
  }
  platform::log_plain("AirPlay: play on %s:%d", platform::log_escape(ip).c_str(), port);
  if (auto d = delegate()) d->wirelessPlayerPreparing(*this);
  operations().sendWirelessPlayOperationWithPlayer(
      player, ip, port, url, startFraction(start, total), [this, generation](double result) {
        platform::main_post([this, generation, result] { handlePlayResult(generation, static_cast<int>(result)); },
                            "airplay play answer");
      });
  return true;
}

void DVCoreWirelessPlayerInternal::handlePlayResult(uint64_t generation, int result) {
  // Collected under the lock and used after it, since sendAuthenticate takes mutex_ itself.
  std::string storedPassword;
  bool mayUseStored = false;
  bool direct = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || state_ == DVCoreWirelessStateStopped) return;
    direct = isDirectPlay_;
    // A 401 means the receiver wants a password. A stored one is sent unasked only if it was
    // accepted at this same address and port; a direct play goes to the delegate instead.
    if (result == 401) {
      awaitingPassword_ = true;
      if (!direct && playingDevice_ && !playingDevice_->devicePwd.empty()) {
        auto endpoint = passwordEndpoints_.find(playingDevice_->deviceSimpleName);
        mayUseStored = endpoint != passwordEndpoints_.end() && endpoint->second == playingAddress_;
        storedPassword = playingDevice_->devicePwd;
      }
    }
  }
  if (result == 200) {
    beginPlayEvent(generation);
  } else if (result == 401) {
    if (mayUseStored) {
      // If the receiver refuses it, handlePasswordResult forgets the password, so it is not sent
      // unasked again.
      sendAuthenticate(storedPassword);
    } else {
      platform::log_plain("AirPlay: the receiver asks for a password");
      if (auto d = delegate()) d->wirelessPlayerError(*this, DVCoreWirelessErrorPasswordNeeded);
    }
  } else {
    platform::log_plain("AirPlay: play failed (%d)", result);
    errorEvent();
  }
}

bool DVCoreWirelessPlayerInternal::sendAuthenticate(const std::optional<std::string>& password) {
  uint64_t generation = 0;
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A password answers a waiting play; after a stop (or before any play) it starts nothing.
    if (!awaitingPassword_ || state_ == DVCoreWirelessStateStopped || !player_) return false;
    generation = generation_;
    player = player_.get();
  }
  // An empty password is reported as rejected without asking the receiver. awaitingPassword_ stays
  // set, so the caller can try again.
  if (!password || password->empty()) {
    if (auto d = delegate()) d->wirelessPlayerError(*this, DVCoreWirelessErrorPasswordRejected);
    return false;
  }
  const std::string text = *password;
  operations().sendWirelessAuthenticateOperationWithPlayer(player, text, [this, generation, player, text](double result) {
    if (static_cast<int>(result) == 200) {
      bool current = false;
      {
        std::lock_guard lock(mutex_);
        // A new play or a stop in the meantime has raised the number, and then this answer must
        // not resume anything.
        current = generation == generation_;
      }
      // The resume goes out from here, ahead of anything the main queue holds.
      if (current) operations().sendWirelessPlayOperationWithPlayer(player, nullptr);
    }
    platform::main_post([this, generation, text, result] { handlePasswordResult(generation, text, static_cast<int>(result)); },
                        "airplay password answer");
  });
  return true;
}

void DVCoreWirelessPlayerInternal::handlePasswordResult(uint64_t generation, const std::string& password, int result) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || state_ == DVCoreWirelessStateStopped) return;
    // A refusal leaves the flag set, so another password can be sent for the same play.
    if (result == 200) awaitingPassword_ = false;
  }
  if (result == 200) {
    platform::log_plain("AirPlay: password accepted");
    storePassword(password);
    beginPlayEvent(generation);
  } else {
    platform::log_plain("AirPlay: password refused (%d)", result);
    storePassword(std::nullopt);
    if (auto d = delegate()) d->wirelessPlayerError(*this, DVCoreWirelessErrorPasswordRejected);
  }
}

// Stores or, given nullopt, forgets the password of the playing device. Both the listed record and
// playingDevice_ are written, because a device update may have put a new object in the list while
// the play still holds the old one.
void DVCoreWirelessPlayerInternal::storePassword(const std::optional<std::string>& password) {
  std::lock_guard lock(mutex_);
  if (!playingDevice_) return;
  const std::string& name = playingDevice_->deviceSimpleName;
  for (auto& record : deviceInfos_) {
    if (record && record->deviceSimpleName == name) {
      record->devicePwd = password.value_or("");
      break;
    }
  }
  playingDevice_->devicePwd = password.value_or("");
  if (password) {
    // Ties the password to the endpoint in use, which handlePlayResult checks before sending it
    // unasked.
    passwordEndpoints_[name] = playingAddress_;
  } else {
    passwordEndpoints_.erase(name);
  }
}

// Opens the event connection on the task queue, then returns to the main thread to switch to
// playing and tell the delegate. Generation and state are checked at both stages, because a stop
// can come between them.
void DVCoreWirelessPlayerInternal::beginPlayEvent(uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (!player_) return;
  }
  taskQueue_.addOperation([this, generation] {
    // playerLock_ is taken before mutex_ here and in closeReverseLater. Taking the two in the
    // opposite order elsewhere could deadlock.
    std::lock_guard serial(playerLock_);
    airplay::Player* player = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || state_ == DVCoreWirelessStateStopped) return;
      player = player_.get();
      // Set under the field lock so that a stop (which clears it under the same lock) always wins.
      eventListener_.setDelegate(this);
    }
    // A receiver that refuses it still plays; only its events are missed.
    if (!player->reverse()) platform::log_plain("AirPlay: event connection not opened");
    player->setListener(&eventListener_);
    platform::main_post(
        [this, generation] {
          {
            std::lock_guard lock(mutex_);
            if (generation != generation_ || state_ == DVCoreWirelessStateStopped) return;
          }
          startPositionPoll();
          {
            std::lock_guard lock(mutex_);
            airPlaying_ = true;
            state_ = DVCoreWirelessStatePlaying;
          }
          if (auto d = delegate()) {
            d->wirelessPlayerContinuePlay(*this);
            d->wirelessPlayerBeginPlay(*this);
          }
        },
        "airplay begin play");
  });
}

// --- position poll ----------------------------------------------------------------------------

void DVCoreWirelessPlayerInternal::startPositionPoll() {
  // Ends an earlier timer first, so a restart does not leave two polls running.
  stopPositionPoll();
  auto timer = platform::Timer::scheduled(1.0, true, [this](platform::Timer&) { positionTick(); }, "airplay position poll");
  std::lock_guard lock(mutex_);
  positionTimer_ = std::move(timer);
}

void DVCoreWirelessPlayerInternal::stopPositionPoll() {
  std::shared_ptr<platform::Timer> timer;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and invalidated after it; a second call finds nothing and does no
    // harm.
    timer = std::exchange(positionTimer_, nullptr);
  }
  if (timer) timer->invalidate();
}

void DVCoreWirelessPlayerInternal::positionTick() {
  uint64_t generation = 0;
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!player_) return;
    generation = generation_;
    player = player_.get();
  }
  // The tick only asks. The answer carries this tick's generation to handlePosition, so one that
  // arrives after a new play or a stop is dropped.
  operations().sendWirelessPositionOperationWithPlayer(
      player, airplay::WirelessPositionBlock([this, generation](airplay::PositionReading reading) {
        platform::main_post([this, generation, reading] { handlePosition(generation, reading); }, "airplay position");
      }));
}

void DVCoreWirelessPlayerInternal::handlePosition(uint64_t generation, const airplay::PositionReading& reading) {
  bool direct = false;
  bool stopped = false;
  double position = 0;
  double duration = 0;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    stopped = state_ == DVCoreWirelessStateStopped;
    // A reading of 0 or less does not overwrite the last known position.
    if (reading.status == 0 && reading.value > 0) position_ = reading.value;
    direct = isDirectPlay_;
    position = reading.value;
    duration = duration_;
  }
  if (reading.status == -1) return;  // no answer or no usable value: nothing is known
  // From -2 downwards the connection counts as lost: polling ends, discovery is rebuilt and the
  // failure is reported. A play already stopped reports nothing.
  if (reading.status <= -2) {
    if (!stopped) {
      platform::log_plain("AirPlay: connection to the receiver lost");
      stopPositionPoll();
      p_deInitDNSSD();
      errorEvent();
    }
    return;
  }
  if (stopped) return;
  // Whole seconds are compared so that fractions do not hide the end: with a length of 100.4 the
  // limit is 100, and a reading of 99.5 rounds to 100 and ends the play.
  const double v = wholeSeconds(position);
  const double total = wholeSeconds(duration);
  // An unknown length (0 or less) never ends the play from here: only the receiver's "stopped".
  if (duration > 0 && v >= total) {
    // The last position goes out before the end report. A direct play gets no position reports and
    // uses the poll only to notice its end or a lost connection.
    if (!direct) updateEvent();
    stopPositionPoll();
    endEvent();
  } else if (!direct) {
    updateEvent();
  }
}

// --- receiver events --------------------------------------------------------------------------

void DVCoreWirelessPlayerInternal::wirelessPlayerPauseEvent() {
  auto d = delegate();
  {
    std::lock_guard lock(mutex_);
    // pause() has already set this state, so the receiver's echo of our own command is not
    // reported to the delegate.
    if (state_ == DVCoreWirelessStatePaused || !d) return;
    state_ = DVCoreWirelessStatePaused;
  }
  d->wirelessPlayerPausePlay(*this);
}

void DVCoreWirelessPlayerInternal::wirelessPlayerPlayEvent() {
  auto d = delegate();
  {
    std::lock_guard lock(mutex_);
    // As with pausing, an echo of our own play() finds the state already set and is not reported.
    if (state_ == DVCoreWirelessStatePlaying || !d) return;
    state_ = DVCoreWirelessStatePlaying;
  }
  d->wirelessPlayerContinuePlay(*this);
}

void DVCoreWirelessPlayerInternal::wirelessPlayerStopEvent() {
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DVCoreWirelessStateStopped) return;
    // A later stop() finds this state and only closes the event connection, without sending the
    // receiver another stop.
    state_ = DVCoreWirelessStateStopped;
    // A stop within two seconds of the end counts as finished: with a length of 100, position 98
    // ends normally and 97 is an error. With an unknown length of 0 the limit is -2, so a position
    // of 0 or more counts as finished.
    ended = wholeSeconds(position_) >= wholeSeconds(duration_) - 2;
  }
  stopPositionPoll();
  if (ended) {
    endEvent();
  } else {
    errorEvent();
  }
}

// --- commands ---------------------------------------------------------------------------------

void DVCoreWirelessPlayerInternal::play() {
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DVCoreWirelessStatePlaying) return;
    airPlaying_ = true;
    // The state changes before the command is sent, and no callback is passed, so the receiver's
    // answer does not affect it here.
    state_ = DVCoreWirelessStatePlaying;
    player = player_.get();
  }
  if (player) operations().sendWirelessPlayOperationWithPlayer(player, nullptr);
}

void DVCoreWirelessPlayerInternal::pause() {
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DVCoreWirelessStatePaused) return;
    airPlaying_ = true;
    state_ = DVCoreWirelessStatePaused;
    player = player_.get();
  }
  if (player) operations().sendWirelessPauseOperationWithPlayer(player, nullptr);
}

void DVCoreWirelessPlayerInternal::seekTo(double seconds) {
  // An infinite or NaN target is dropped here, while a negative one is raised to 0 when the
  // command is sent.
  if (!std::isfinite(seconds)) return;
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DVCoreWirelessStateLoading || state_ == DVCoreWirelessStateStopped) return;
    // The state stays: a seek while paused leaves the receiver paused, and `play` must still resume it.
    airPlaying_ = true;
    isSeeking_ = true;
    player = player_.get();
  }
  // The delegate hears this as soon as the seek is accepted, before the command is handed over and
  // without waiting for the receiver.
  if (auto d = delegate()) d->wirelessPlayerSeekDone(*this);
  if (player) operations().sendWirelessSeekOperationWithPlayer(player, std::max(0.0, seconds), nullptr);
}

void DVCoreWirelessPlayerInternal::stop() {
  airplay::Player* player = nullptr;
  uint64_t stoppedGeneration = 0;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = state_ == DVCoreWirelessStateStopped;
    stoppedGeneration = generation_;
    player = player_.get();
  }
  if (stopped) {
    // The receiver reported "stopped" (or nothing plays): no stop goes out, but the event
    // connection of that play closes now rather than at the next play's reverse.
    closeReverseLater(stoppedGeneration, player ? player->reverses() : 0);
    return;
  }
  platform::log_plain("AirPlay: stop");
  // This drops the delegate, so a stop requested here brings no end or error report. The Player
  // itself is kept, so the pointer read above still serves for the stop command.
  deInit();
  stopPositionPoll();
  if (player) operations().sendWirelessStopOperationWithPlayer(player, nullptr);
}

void DVCoreWirelessPlayerInternal::closeReverseLater(uint64_t generation, uint64_t reverses) {
  // Closing waits its turn behind playerLock_, so it cannot overlap a reverse() in progress. Both
  // arguments are values from the time of the stop and are compared with the current ones when the
  // task runs.
  taskQueue_.addOperation([this, generation, reverses] {
    std::lock_guard serial(playerLock_);
    airplay::Player* player = nullptr;
    {
      std::lock_guard lock(mutex_);
      player = player_.get();
      // The task queue runs concurrently: a play started since may already have opened its own
      // event connection, which is not this close's to end. Before that play's reverse (and for
      // the stopped play's own reverse, which may run just before this) it closes.
      if (player && generation != generation_ && player->reverses() != reverses) return;
    }
    if (player) player->closeReverse();
  });
}

void DVCoreWirelessPlayerInternal::deInit() {
  stopPositionPoll();
  uint64_t generation = 0;
  airplay::Player* player = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Invalidates answers and queued tasks of the play that ends here.
    ++generation_;
    eventListener_.setDelegate(nullptr);
    awaitingPassword_ = false;
    airPlaying_ = false;
    state_ = DVCoreWirelessStateStopped;
    position_ = 0;
    duration_ = 0;
    delegate_.reset();
    delegateIdentity_ = nullptr;
    playingDevice_.reset();
    isSeeking_ = false;
    // Read after the increment, so closeReverseLater sees a difference only if yet another play or
    // stop has followed.
    generation = generation_;
    player = player_.get();
  }
  closeReverseLater(generation, player ? player->reverses() : 0);
}

// --- reports ----------------------------------------------------------------------------------

void DVCoreWirelessPlayerInternal::endEvent() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the delegate is told, so currentDevice() is already empty inside the callback
    // unless a new play has begun.
    playingDevice_.reset();
  }
  if (auto d = delegate()) d->wirelessPlayerEndPlay(*this);
}

void DVCoreWirelessPlayerInternal::errorEvent(int kind) {
  {
    std::lock_guard lock(mutex_);
    playingDevice_.reset();
  }
  if (auto d = delegate()) d->wirelessPlayerError(*this, kind);
}

void DVCoreWirelessPlayerInternal::updateEvent() {
  double position = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the delegate is called without it and may query the controller.
    position = position_;
  }
  if (auto d = delegate()) d->wirelessPlayerUpdatePosition(*this, position);
}

void DVCoreWirelessPlayerInternal::waitUntilIdle() {
  taskQueue_.waitUntilAllFinished();
  socketLoopQueue_.waitUntilAllFinished();
  operations().waitUntilAllFinished();
  // The task queue is waited for a second time because work finished by the other queues may have
  // led to new tasks on it.
  taskQueue_.waitUntilAllFinished();
}
