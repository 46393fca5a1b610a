// DNS service discovery (Bonjour) over the Avahi daemon: a browser for one service type in one
// domain that reports services found, resolved and removed.
//
// The daemon reports a service once per interface and address family it was seen on; the browser
// merges those instances by (name, type, domain), so a service is found once, when its first
// instance appears, and removed once, when its last instance goes. Each instance is resolved on its
// own; the daemon gives up on one resolution after about five seconds, so the browser tries again
// until `resolveTimeout` has passed since the instance appeared, and only then reports that the
// service did not resolve (unless another instance of it did).
//
// Every callback runs on the main run loop. The daemon is reached from a thread of the browser's
// own, so `search` and `stop` never wait for the daemon or the bus. Without a bus or a daemon the
// browser reports `didNotSearch` and waits quietly for the daemon to appear; when the daemon goes
// away mid-browse the services it had reported are removed and the browse starts again once the
// daemon is back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct BonjourServiceKey {
  std::string name;    // the instance name as announced (UTF-8, up to 63 bytes)
  std::string type;    // "_airplay._tcp"
  std::string domain;  // "local"
  auto operator<=>(const BonjourServiceKey&) const = default;
};

struct BonjourAddress {
  int family = 0;    // AF_INET or AF_INET6
  std::string text;  // numeric form ("10.200.0.2", "fe80::1")
  int interfaceIndex = 0;
  bool operator==(const BonjourAddress&) const = default;
};

// A resolved service: what every resolved instance gave, the most recent one first.
struct BonjourService {
  BonjourServiceKey key;
  std::string host;                           // the target host name ("receiver.local")
  int port = 0;                               // as announced (0 too: callers refuse what they cannot dial)
  std::vector<BonjourAddress> addresses;      // one per resolved instance, newest first
  std::map<std::string, std::string> txt;     // TXT record entries ("key=value"; a bare key maps to "")

  // The first IPv4 address in `addresses`, or empty.
  std::string firstIPv4() const;
};

struct BonjourBrowserOptions {
  // Seconds from an instance's appearance after which its resolution is given up.
  double resolveTimeout = 10;
  // Seconds one resolution attempt may take before the next starts (the daemon's own limit is
  // about five seconds; a shorter value here ends an attempt earlier).
  double resolveAttemptTimeout = 5;
};

class BonjourBrowser {
 public:
  struct Callbacks {
    std::function<void()> willSearch;                             // the browse runs on the daemon
    std::function<void(const std::string& reason)> didNotSearch;  // no bus, no daemon, or refused
    std::function<void(const BonjourServiceKey&)> found;           // first instance appeared
    std::function<void(const BonjourService&)> resolved;           // an instance resolved
    std::function<void(const BonjourServiceKey&)> didNotResolve;   // no instance resolved in time
    std::function<void(const BonjourServiceKey&)> removed;         // last instance gone
  };

  explicit BonjourBrowser(Callbacks callbacks, BonjourBrowserOptions options = {});
  // Stops the browse; waits for the browser's thread to end.
  ~BonjourBrowser();
  BonjourBrowser(const BonjourBrowser&) = delete;
  BonjourBrowser& operator=(const BonjourBrowser&) = delete;

  // Starts browsing `type` ("_airplay._tcp", with or without a trailing dot) in `domain` ("local").
  // A running browse is stopped first; services it had reported are forgotten without callbacks,
  // and are found again by the new browse. Main thread.
  void search(const std::string& type, const std::string& domain);
  // Ends the browse; no callback of it runs after this returns. Main thread.
  void stop();
  bool searching() const;

  void setOptions(BonjourBrowserOptions options);

 private:
  struct Session;
  Callbacks callbacks_;
  BonjourBrowserOptions options_;
  std::shared_ptr<Session> session_;
  std::vector<std::shared_ptr<Session>> finished_;
};

}  // namespace platform
