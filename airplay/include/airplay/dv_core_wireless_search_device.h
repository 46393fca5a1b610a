// The search for AirPlay receivers on the local network: browses "_airplay._tcp." in "local.",
// resolves each receiver to an IPv4 address on one of this machine's subnets, and keeps the list of
// receivers in the order they were first resolved. The browse restarts every 30 seconds and stops
// while the application is in the background; the delegate hears of every change.
//
// Everything here (callbacks, timer, notifications, the lists) runs on the main run loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bonjour.h"
#include "platform/run_loop.h"

// One receiver. Copying copies all five fields.
class DVCoreWirelessDevice {
 public:
  std::string deviceSimpleName;  // the service name: the name the SDK offers and looks receivers up by
  std::string deviceFullName;    // not filled by the search
  std::string deviceIP;          // IPv4, dotted
  std::string devicePwd;         // the password once the user gave one; empty from the search
  int64_t devicePort = 0;

  // A resolved service to a receiver: the first IPv4 address (never an address of another family)
  // that lies on one of this machine's subnets; nothing when there is none or the port is not in
  // 1..65535.
  static std::shared_ptr<DVCoreWirelessDevice> infoWithNetService(const platform::BonjourService& service);
  // True when the dotted IPv4 address lies in the subnet of an interface of this machine that is
  // up and has an IPv4 address and netmask (127.0.0.1 not counted).
  static bool p_isIpInSubnet(const std::string& ip);
};

class DVCoreWirelessSearchDevice;

class DVCoreWirelessSearchDeviceDelegate {
 public:
  virtual ~DVCoreWirelessSearchDeviceDelegate() = default;
  virtual void devicesUpdatedForWirelessSearch(DVCoreWirelessSearchDevice& search) { (void)search; }
};

// Settings that replace the search's time constants (seconds), read at each `start`.
inline constexpr const char* kWirelessSearchResolveTimeoutKey = "DVCoreWirelessSearchResolveTimeout";
inline constexpr const char* kWirelessSearchResolveAttemptKey = "DVCoreWirelessSearchResolveAttemptTimeout";
inline constexpr const char* kWirelessSearchRestartIntervalKey = "DVCoreWirelessSearchRestartInterval";

class DVCoreWirelessSearchDevice : public std::enable_shared_from_this<DVCoreWirelessSearchDevice> {
 public:
  static constexpr const char* kServiceType = "_airplay._tcp.";
  static constexpr const char* kServiceDomain = "local.";
  static constexpr double kResolveTimeout = 10;
  static constexpr double kRestartInterval = 30;

  // Creates the lists and the browser and observes the application becoming and resigning active.
  // Main thread.
  static std::shared_ptr<DVCoreWirelessSearchDevice> create();
  ~DVCoreWirelessSearchDevice();
  DVCoreWirelessSearchDevice(const DVCoreWirelessSearchDevice&) = delete;
  DVCoreWirelessSearchDevice& operator=(const DVCoreWirelessSearchDevice&) = delete;

  // Full restart: lists emptied, browse started again, restart timer set.
  void start();
  // Browse and restart timer stopped; the lists keep their content.
  void stop();
  // Periodic restart: services waiting for resolution forgotten, resolved receivers kept.
  void searchTimerHandle();

  std::vector<std::string> deviceSimpleNames() const;
  std::vector<std::shared_ptr<DVCoreWirelessDevice>> deviceInfos() const;

  std::shared_ptr<DVCoreWirelessSearchDeviceDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<DVCoreWirelessSearchDeviceDelegate>& delegate) { delegate_ = delegate; }

  bool isBackgroundMode() const { return isBackgroundMode_; }
  // True while a browse runs on the daemon; false after `didNotSearch` (no bus or daemon).
  bool isSearching() const { return searching_; }
  // Number of browse (re)starts so far, and of reports that a browse could not run.
  int64_t searchStarts() const { return searchStarts_; }
  int64_t searchFailures() const { return searchFailures_; }
  // Services found and not yet resolved.
  size_t unresolvedCount() const { return unresolvedServiceList_.size(); }
  // Resolutions reported so far (each one updates the list and tells the delegate).
  int64_t resolutions() const { return resolutions_; }

  void p_becomeActive();
  void p_resignActive();

 private:
  DVCoreWirelessSearchDevice();
  void init();
  void p_startTimer();
  void p_stopTimer();
  void p_startBrowse();
  void p_removeDeviceNamed(const std::string& name);
  void p_tellDelegate();
  void p_willSearch();
  void p_didNotSearch(const std::string& reason);
  void p_found(const platform::BonjourServiceKey& key);
  void p_resolved(const platform::BonjourService& service);
  void p_didNotResolve(const platform::BonjourServiceKey& key);
  void p_removed(const platform::BonjourServiceKey& key);

  std::unique_ptr<platform::BonjourBrowser> browser_;
  platform::TimerId searchTimer_ = 0;
  std::vector<platform::BonjourServiceKey> unresolvedServiceList_;
  std::vector<std::shared_ptr<DVCoreWirelessDevice>> airplayServiceList_;
  std::vector<std::string> airplayNameList_;
  bool isBackgroundMode_ = false;
  bool searching_ = false;
  int64_t searchStarts_ = 0;
  int64_t searchFailures_ = 0;
  int64_t resolutions_ = 0;
  std::string lastFailure_;
  double restartInterval_ = kRestartInterval;
  std::weak_ptr<DVCoreWirelessSearchDeviceDelegate> delegate_;
};
