// The network watcher: a reachability reference for a host, an address, the internet connection
// (the default route) or the link-local network, its status as a DVCoreNetworkStatus and a change
// notification. Notifications are posted on the default notification centre, with the watcher as
// sender, on the thread whose run loop was current when `startNotifier` was called.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/reachability.h"
#include "sdk/dv_core_codes.h"

inline constexpr const char* kDVCoreReachabilityChangedNotification = "RWNetworkReachabilityChangedNotification";

class DVCoreReachability {
 public:
  // nullptr when the system cannot make the reference.
  static std::shared_ptr<DVCoreReachability> reachabilityWithHostName(const std::string& hostName);
  static std::shared_ptr<DVCoreReachability> reachabilityWithAddress(const sockaddr_in& hostAddress);
  static std::shared_ptr<DVCoreReachability> reachabilityForInternetConnection();
  static std::shared_ptr<DVCoreReachability> reachabilityForLocalWiFi();
  // Takes the reference over; nullptr for a null reference.
  static std::shared_ptr<DVCoreReachability> initWithReachabilityRef(std::shared_ptr<platform::Reachability> ref);

  // The four address bytes in memory order, in decimal, joined by dots.
  static std::string makeAddressKey(const sockaddr_in& address);
  static bool accessInstanceVariablesDirectly() { return false; }

  ~DVCoreReachability();
  DVCoreReachability(const DVCoreReachability&) = delete;
  DVCoreReachability& operator=(const DVCoreReachability&) = delete;

  // Schedules on the calling thread's run loop (the main loop on the main thread, else the
  // thread's running `platform::RunLoop`); false without one or when already started.
  bool startNotifier();
  // Unschedules from the loop that `startNotifier` used, whichever thread calls it.
  void stopNotifier();

  DVCoreNetworkStatus currentReachabilityStatus() const;
  DVCoreNetworkStatus networkStatusForFlags(uint32_t flags) const;
  bool isReachable() const;
  bool isReachableViaWWAN() const;
  bool isReachableViaWiFi() const;
  bool isConnectionRequired() const;
  bool connectionRequired() const { return isConnectionRequired(); }
  bool isConnectionOnDemand() const;
  bool isInterventionRequired() const;
  uint32_t reachabilityFlags() const;  // 0 when unreadable

  std::string key() const;
  void setKey(std::string key);
  bool isEqual(const DVCoreReachability* other) const;

  // The reference underneath (tests wait on the changes it posts).
  const std::shared_ptr<platform::Reachability>& reachabilityRef() const { return reachabilityRef_; }

 private:
  explicit DVCoreReachability(std::shared_ptr<platform::Reachability> ref);
  static std::shared_ptr<DVCoreReachability> withAddress(const sockaddr_in& address, std::string key);

  mutable std::mutex keyMutex_;
  std::string key_;
  std::shared_ptr<platform::Reachability> reachabilityRef_;
  std::mutex notifierMutex_;
  std::optional<platform::ReachabilityLoop> scheduledOn_;  // under notifierMutex_
};
