// DNS service discovery (Bonjour) over the Avahi daemon: a browser for one service type in one
// domain that reports services found, resolved and removed, and a publisher that announces one
// service of this process (see `BonjourPublisher` below).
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
  // The address family each resolution asks for: AF_INET or AF_INET6, 0 for whichever the daemon
  // gives. An instance seen over IPv6 resolves to its IPv6 address unless IPv4 is asked for.
  int addressFamily = 0;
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
  // Stopped browses whose threads are still to be joined (main thread). Shared with the sessions
  // so that an ended thread is joined on the main loop at once, not only at the next restart.
  using Finished = std::vector<std::shared_ptr<Session>>;
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
};

// One service of this process announced over the Avahi daemon.
struct BonjourPublication {
  std::string name;             // wanted instance name (UTF-8, 1 to 63 bytes)
  std::string type;             // "_airplay._tcp" (a trailing dot is dropped)
  std::string domain;           // empty: the daemon's ("local")
  std::string host;             // empty: the daemon's own host name; else a name whose address is announced elsewhere
  int port = 0;                 // 0 to 65535
  std::vector<std::string> txt; // TXT record entries, each "key=value" or a bare key (up to 255 bytes each)
  int interfaceIndex = 0;       // 0: every interface the daemon serves
};

// Announces one service while it lives. The daemon is reached from a thread of the publisher's own,
// so `publish` never waits for the daemon or the bus; every callback runs on the main run loop.
//
// Name collisions follow Avahi's rules: when the name is taken (by another entry of the same
// daemon, or by another host on the link while the service is being established or later), the
// service is announced again under the daemon's alternative name ("Name #2", then "Name #3", ...)
// and `established` reports the name in use. When the daemon's own host name is being registered
// anew (its collision) the service is withdrawn until the daemon runs again; when the daemon goes
// away the service is announced again once it is back. Without a bus or a daemon `failed` reports
// why and the publisher waits quietly for the daemon.
//
// `withdraw` and destruction remove the announcement.
class BonjourPublisher {
 public:
  struct Callbacks {
    std::function<void(const std::string& name)> established;  // announced, under this name
    std::function<void(const std::string& reason)> failed;     // not (or no longer) announced
  };

  explicit BonjourPublisher(Callbacks callbacks);
  ~BonjourPublisher();
  BonjourPublisher(const BonjourPublisher&) = delete;
  BonjourPublisher& operator=(const BonjourPublisher&) = delete;

  // Announces `what`, withdrawing an earlier announcement of this publisher first. False, and
  // nothing announced, for what no daemon would take: an empty name or one over 63 bytes or not
  // UTF-8, an empty type, a port outside 0 to 65535, a TXT entry over 255 bytes. Main thread.
  bool publish(const BonjourPublication& what);
  // Ends the announcement and returns once the daemon has been told (a bus that does not answer is
  // given up after the client library's call time-out); no callback of it runs after this returns.
  // Main thread.
  void withdraw();
  // The name the service is established under (main thread); empty while it is not.
  const std::string& establishedName() const { return established_; }

  // Whether a publication would be taken (the checks of `publish`); `why` names the first fault.
  static bool acceptable(const BonjourPublication& what, std::string* why = nullptr);

 private:
  struct Session;
  Callbacks callbacks_;
  std::string established_;
  std::shared_ptr<Session> session_;
};

}  // namespace platform
