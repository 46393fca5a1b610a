/*
 * Keeps a list of AirPlay receivers found through Bonjour that have an IPv4 address on one of this
 * machine's subnets. The browser's callbacks lead to the p_ methods, which update the lists and
 * tell the delegate. A one-shot timer starts the browse afresh at an interval, while the
 * application's active and inactive notifications resume and stop it. The lists have no lock and
 * belong to the main loop. Names and devices sit in two parallel vectors that must change
 * together.
 */
#include "airplay/dv_core_wireless_search_device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings_store.h"
#include "platform/ui/application.h"

namespace {

// Gives the address in host byte order, ready for masking. On text that is not a full dotted IPv4
// address, `out` is left untouched.
bool parse_ipv4(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// The length passed is that of sockaddr_in, so callers must have checked for AF_INET.
// NI_NUMERICHOST avoids a name lookup; failure gives an empty string.
std::string numeric_host(const sockaddr* sa) {
  char host[NI_MAXHOST];
  const int rc = getnameinfo(sa, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    std::fprintf(stderr, "getnameinfo: %s\n", gai_strerror(rc));
    return {};
  }
  return host;
}

// A missing, non-finite or negative setting gives the fallback. Zero passes through, so a caller
// that cannot use zero has to check for it.
double setting_seconds(const char* key, double fallback) {
  const auto v = platform::SettingsStore::standard()->double_value(key);
  if (!v || !std::isfinite(*v) || *v < 0) return fallback;
  return *v;
}

// Notifications may be posted on any thread; the lists live on the main loop.
void on_main(platform::Task task) {
  // On the main thread the task has run by the time this returns; from another thread it is only
  // queued.
  if (platform::is_main_thread())
    task();
  else
    platform::main_post(std::move(task), "wireless search app state");
}

// Takes off one trailing dot, so "local." becomes "local".
std::string strip_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// --- DVCoreWirelessDevice ---------------------------------------------------------------------

bool DVCoreWirelessDevice::p_isIpInSubnet(const std::string& ip) {
  // Text that does not parse, or a failure to list the interfaces, counts as not in the subnet.
  uint32_t candidate = 0;
  if (!parse_ipv4(ip, &candidate)) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool inside = false;
  for (ifaddrs* i = list; i && !inside; i = i->ifa_next) {
    // getifaddrs() may give entries with no address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || !i->ifa_netmask)
      continue;
    const std::string address = numeric_host(i->ifa_addr);
    const std::string mask = numeric_host(i->ifa_netmask);
    // An interface whose address or mask has no numeric text says nothing about any subnet.
    if (address.empty() || mask.empty() || address == "127.0.0.1") continue;
    uint32_t a = 0, m = 0;
    if (!parse_ipv4(address, &a) || !parse_ipv4(mask, &m)) continue;
    inside = (a & m) == (candidate & m);
  }
  // The loop ends through `inside` rather than a return, so the list is freed on each path that
  // obtained it.
  freeifaddrs(list);
  return inside;
}

// Returns a device for the first address that passes the checks, in the order the service lists
// them, or null when none does. p_resolved() takes null as a reason to drop the receiver.
std::shared_ptr<DVCoreWirelessDevice> DVCoreWirelessDevice::infoWithNetService(
    const platform::BonjourService& service) {
  // A port beyond 16 bits would be cut short on the wire and reach another service.
  if (service.port < 1 || service.port > 65535) return nullptr;
  for (const auto& address : service.addresses) {
    // Only an IPv4 address can be dialled by the client; another family is never read as one.
    if (address.family != AF_INET || address.text == "0.0.0.0") continue;
    if (!p_isIpInSubnet(address.text)) continue;
    auto device = std::make_shared<DVCoreWirelessDevice>();
    device->deviceSimpleName = service.key.name;
    device->deviceIP = address.text;
    device->devicePort = service.port;
    return device;
  }
  return nullptr;
}

// --- DVCoreWirelessSearchDevice ---------------------------------------------------------------

std::shared_ptr<DVCoreWirelessSearchDevice> DVCoreWirelessSearchDevice::create() {
  // init() calls weak_from_this(), which yields nothing until a shared_ptr owns the object, so
  // this work cannot move into the constructor.
  std::shared_ptr<DVCoreWirelessSearchDevice> search(new DVCoreWirelessSearchDevice());
  search->init();
  return search;
}

DVCoreWirelessSearchDevice::DVCoreWirelessSearchDevice() = default;

// The callbacks hold weak pointers: neither the browser nor the notification center keeps this
// object alive, and a callback that arrives after its end does nothing. No search begins here.
void DVCoreWirelessSearchDevice::init() {
  std::weak_ptr<DVCoreWirelessSearchDevice> weak = weak_from_this();
  auto on = [weak](void (DVCoreWirelessSearchDevice::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  platform::BonjourBrowser::Callbacks cb;
  cb.willSearch = on(&DVCoreWirelessSearchDevice::p_willSearch);
  cb.didNotSearch = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->p_didNotSearch(reason);
  };
  cb.found = [weak](const platform::BonjourServiceKey& key) {
    if (auto self = weak.lock()) self->p_found(key);
  };
  cb.resolved = [weak](const platform::BonjourService& service) {
    if (auto self = weak.lock()) self->p_resolved(service);
  };
  cb.didNotResolve = [weak](const platform::BonjourServiceKey& key) {
    if (auto self = weak.lock()) self->p_didNotResolve(key);
  };
  cb.removed = [weak](const platform::BonjourServiceKey& key) {
    if (auto self = weak.lock()) self->p_removed(key);
  };
  browser_ = std::make_unique<platform::BonjourBrowser>(std::move(cb));
  auto& center = platform::NotificationCenter::defaultCenter();
  // The weak pointer is locked inside the task, not before, because the object may go while the
  // task waits in the queue.
  center.addObserver(this, platform::ui::kApplicationDidBecomeActive, [weak](const platform::Notification&) {
    on_main([weak] {
      if (auto self = weak.lock()) self->p_becomeActive();
    });
  });
  center.addObserver(this, platform::ui::kApplicationWillResignActive, [weak](const platform::Notification&) {
    on_main([weak] {
      if (auto self = weak.lock()) self->p_resignActive();
    });
  });
}

// The weak pointers no longer lock at this point, so a callback during teardown has no effect.
// Observers are registered under `this` and must be removed before the address can be reused.
DVCoreWirelessSearchDevice::~DVCoreWirelessSearchDevice() {
  platform::NotificationCenter::defaultCenter().removeObservers(this);
  p_stopTimer();
  browser_.reset();
}

// Cancels the pending timer first, so at most one restart is waiting. The timer fires once;
// searchTimerHandle() arms the next.
void DVCoreWirelessSearchDevice::p_startTimer() {
  p_stopTimer();
  std::weak_ptr<DVCoreWirelessSearchDevice> weak = weak_from_this();
  platform::TimerOptions options;
  options.label = "wireless search restart";
  searchTimer_ = platform::main_post_after(
      restartInterval_,
      [weak] {
        if (auto self = weak.lock()) {
          // Cleared before the handler runs, since p_startTimer() would otherwise cancel a timer
          // that has already fired.
          self->searchTimer_ = 0;
          self->searchTimerHandle();
        }
      },
      options);
}

// Zero means no timer, so repeated calls are harmless.
void DVCoreWirelessSearchDevice::p_stopTimer() {
  if (searchTimer_ != 0) platform::main_cancel_timer(searchTimer_);
  searchTimer_ = 0;
}

// Reads the timeouts on each browse, so a changed setting takes effect at the next restart.
void DVCoreWirelessSearchDevice::p_startBrowse() {
  if (!browser_) return;
  platform::BonjourBrowserOptions options;
  options.resolveTimeout = setting_seconds(kWirelessSearchResolveTimeoutKey, kResolveTimeout);
  options.resolveAttemptTimeout =
      setting_seconds(kWirelessSearchResolveAttemptKey, platform::BonjourBrowserOptions{}.resolveAttemptTimeout);
  // Receivers are dialled over IPv4: an instance seen over IPv6 is asked for its IPv4 address too,
  // rather than giving only an IPv6 one.
  options.addressFamily = AF_INET;
  // The old browse ends before the options change. searching_ stays false until p_willSearch()
  // reports the new one.
  browser_->stop();
  searching_ = false;
  browser_->setOptions(options);
  ++searchStarts_;
  browser_->search(strip_dot(kServiceType), strip_dot(kServiceDomain));
}

// Begins from nothing: known devices are forgotten too, unlike the timed restart, which keeps
// them. The interval is read here and holds until the next start().
void DVCoreWirelessSearchDevice::start() {
  if (!browser_) return;
  restartInterval_ = setting_seconds(kWirelessSearchRestartIntervalKey, kRestartInterval);
  // Zero would make the timer restart the browse without pause.
  if (restartInterval_ <= 0) restartInterval_ = kRestartInterval;
  p_startTimer();
  unresolvedServiceList_.clear();
  airplayServiceList_.clear();
  airplayNameList_.clear();
  p_startBrowse();
}

// Ends the browse and the timer but leaves the devices found so far in the lists.
void DVCoreWirelessSearchDevice::stop() {
  if (!browser_) return;
  browser_->stop();
  searching_ = false;
  p_stopTimer();
}

// Arms the next restart before browsing, so a search that fails to start is tried again. Only
// unresolved services are cleared, and listed devices stay visible meanwhile.
void DVCoreWirelessSearchDevice::searchTimerHandle() {
  if (!browser_) return;
  p_startTimer();
  unresolvedServiceList_.clear();
  p_startBrowse();
}

std::vector<std::string> DVCoreWirelessSearchDevice::deviceSimpleNames() const { return airplayNameList_; }

// The vector is a copy, but its pointers refer to the same devices that p_resolved() later updates
// in place.
std::vector<std::shared_ptr<DVCoreWirelessDevice>> DVCoreWirelessSearchDevice::deviceInfos() const {
  return airplayServiceList_;
}

void DVCoreWirelessSearchDevice::p_becomeActive() {
  // Must come before the search, because p_willSearch() stops a browse while this flag is set.
  isBackgroundMode_ = false;
  searchTimerHandle();
}

void DVCoreWirelessSearchDevice::p_resignActive() {
  isBackgroundMode_ = true;
  stop();
}

// Erases the same index from both vectors to keep them aligned. One match is enough, since
// p_resolved() adds a name only when it is not yet listed.
void DVCoreWirelessSearchDevice::p_removeDeviceNamed(const std::string& name) {
  for (size_t i = airplayNameList_.size(); i-- > 0;) {
    if (airplayNameList_[i] == name) {
      airplayNameList_.erase(airplayNameList_.begin() + static_cast<std::ptrdiff_t>(i));
      airplayServiceList_.erase(airplayServiceList_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void DVCoreWirelessSearchDevice::p_tellDelegate() {
  if (auto d = delegate_.lock()) d->devicesUpdatedForWirelessSearch(*this);
}

void DVCoreWirelessSearchDevice::p_willSearch() {
  // A start reported after the application went inactive is undone here.
  if (isBackgroundMode_) {
    browser_->stop();
    searching_ = false;
    return;
  }
  searching_ = true;
  // Once a search has started, the same failure reason may be logged again.
  lastFailure_.clear();
}

void DVCoreWirelessSearchDevice::p_didNotSearch(const std::string& reason) {
  searching_ = false;
  ++searchFailures_;
  // Quiet: a machine without the daemon would otherwise log this at every restart.
  if (reason != lastFailure_)
    platform::log_info("AirPlay receiver search did not start: %s", platform::log_escape(reason).c_str());
  lastFailure_ = reason;
}

// A service reported more than once is kept once.
void DVCoreWirelessSearchDevice::p_found(const platform::BonjourServiceKey& key) {
  if (std::find(unresolvedServiceList_.begin(), unresolvedServiceList_.end(), key) == unresolvedServiceList_.end())
    unresolvedServiceList_.push_back(key);
}

// A receiver that resolves without a usable address is removed, even if it was listed before. The
// delegate is told in either case.
void DVCoreWirelessSearchDevice::p_resolved(const platform::BonjourService& service) {
  ++resolutions_;
  auto device = DVCoreWirelessDevice::infoWithNetService(service);
  if (!device) {
    p_removeDeviceNamed(service.key.name);
  } else {
    auto it = std::find(airplayNameList_.begin(), airplayNameList_.end(), device->deviceSimpleName);
    if (it != airplayNameList_.end()) {
      auto& existing = airplayServiceList_[static_cast<size_t>(it - airplayNameList_.begin())];
      // Updated in place, so the receiver keeps its position and pointers already given out show
      // the new address.
      existing->deviceFullName = device->deviceFullName;
      existing->deviceIP = device->deviceIP;
      existing->devicePort = device->devicePort;
    } else {
      airplayServiceList_.push_back(device);
      airplayNameList_.push_back(device->deviceSimpleName);
    }
  }
  std::erase(unresolvedServiceList_, service.key);
  p_tellDelegate();
}

// A failed resolution also drops a device listed by an earlier browse.
void DVCoreWirelessSearchDevice::p_didNotResolve(const platform::BonjourServiceKey& key) {
  p_removeDeviceNamed(key.name);
  std::erase(unresolvedServiceList_, key);
  p_tellDelegate();
}

void DVCoreWirelessSearchDevice::p_removed(const platform::BonjourServiceKey& key) {
  // Devices are matched by name alone, unresolved services by their whole key.
  p_removeDeviceNamed(key.name);
  std::erase(unresolvedServiceList_, key);
  p_tellDelegate();
}
