// The receiver-search rig inside the namespaces that `netns_avahi_launcher` made: a private bus
// and an Avahi daemon limited to the veth pair, with configurations written here, and
// announcements made with `avahi-publish`. The daemon runs IPv4 only, or IPv4 and IPv6 as a home
// network's does (`setIPv6`, or ZZ_NETNS_AVAHI_IPV6=1 in the environment for every rig). Nothing here runs unless the process is in a network
// namespace of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class NetnsAvahi {
 public:
  // The two ends of the veth pair.
  static constexpr const char* kAddress0 = "10.200.0.1";
  static constexpr const char* kAddress1 = "10.200.0.2";

  // Empty when this process runs in a network namespace of its own made by the launcher and the
  // tools are there; otherwise the reason ("network namespace unavailable: <reason>" is the skip).
  static std::string unavailableReason();

  NetnsAvahi() = default;
  ~NetnsAvahi();  // ends every announcement, the daemon and the bus
  NetnsAvahi(const NetnsAvahi&) = delete;
  NetnsAvahi& operator=(const NetnsAvahi&) = delete;

  // Starts the bus (once) and the daemon, and waits until the daemon serves on the bus.
  bool start(std::string* error);
  // IPv6 on the daemon too (from its next start): every service is then also seen over IPv6, where
  // only its AAAA records are published. Waits until both veth ends have their link-local address.
  bool setIPv6(bool on, std::string* error);
  bool ipv6() const { return ipv6_; }
  bool startDaemon(std::string* error);
  void stopDaemon();
  void stopBus();
  bool daemonRunning() const { return daemon_ > 0; }

  // An announcement made with avahi-publish; it lasts until `withdraw` (or the rig ends).
  struct Announcement {
    pid_t pid = -1;
    int output = -1;
    bool active() const { return pid > 0; }
  };
  // `avahi-publish -s name type port txt...` (with `-H host` when `host` is given); returns after the
  // daemon accepted it. An inactive announcement and `error` when it did not.
  Announcement publishService(const std::string& name, const std::string& type, int port,
                              const std::vector<std::string>& txt, const std::string& host, std::string* error);
  // `avahi-publish -R -a host address`.
  Announcement publishAddress(const std::string& host, const std::string& address, std::string* error);
  void withdraw(Announcement& a);

  // Runs a shell command in the namespace; its output with errors, and its status.
  static std::string sh(const std::string& command, int* status = nullptr);

 private:
  Announcement spawnPublish(const std::vector<std::string>& args, std::string* error);
  bool startBus(std::string* error);
  bool waitDaemonServing(std::string* error);

  std::string dir_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  bool ipv6_ = defaultIPv6();
  static bool defaultIPv6();
  std::vector<Announcement> announcements_;
};

}  // namespace testsupport
