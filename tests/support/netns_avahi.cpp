/*
 * Runs a private D-Bus daemon, an Avahi daemon on top of it, and avahi-publish children that
 * announce services or addresses. Each start follows the same pattern: write a configuration or
 * argument list, fork the program with its output captured, then poll until it shows that it
 * serves, exits or runs out of time. The daemon needs the bus, and announcements need the daemon,
 * so they start in that order and end in reverse. The choice of IPv6 is read when the daemon's
 * configuration is written, so it must be made before the daemon starts.
 */
#include "support/netns_avahi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/media.h"
#include "support/process.h"

namespace testsupport {

namespace {

constexpr const char* kRigDir = "/run/avahi-daemon/zz-rig";
constexpr const char* kBusSocket = "/run/avahi-daemon/zz-bus/system_bus_socket";

// The inode number of this entry identifies the network namespace: processes in the same one see
// the same number. Empty when it cannot be read.
std::string net_inode() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Keeps the last 2000 bytes, where a daemon's reason for ending usually stands: of 2500 bytes the
// first 500 are dropped. A missing file gives an empty string.
std::string read_tail(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Starts `args` with standard output and error going to `out_fd`.
pid_t spawn(const std::vector<std::string>& args, int out_fd) {
  // Built before the fork, so the child has no memory to allocate; in a process with several
  // threads the allocator's lock could be held at that moment.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The copies made by dup2 do not carry the close-on-exec flag, so 1 and 2 survive the exec
    // while `out_fd` itself, opened with O_CLOEXEC by the callers, closes.
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  return pid;
}

// A true result also reaps the child, so the caller must forget the pid: a second call would
// return false, and the number may go to another process.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// A reason given in the environment wins, then the check for the launcher's mark, and last the
// comparison of namespaces. That last step keeps the rig off the machine's own network even when
// the variables are set.
std::string NetnsAvahi::unavailableReason() {
  if (const char* why = std::getenv("ZZ_NETNS_UNAVAILABLE")) return why;
  if (!std::getenv("ZZ_NETNS_AVAHI")) return "not started by netns_avahi_launcher";
  const char* host = std::getenv("ZZ_NETNS_HOST_NET");
  const std::string own = net_inode();
  if (!host || own.empty() || own == host) return "still in the machine's own network namespace";
  return {};
}

NetnsAvahi::~NetnsAvahi() {
  while (!announcements_.empty()) {
    // A copy, because withdraw erases the entry from the vector and a reference to it would
    // dangle. That erasure is also what ends the loop.
    Announcement a = announcements_.back();
    withdraw(a);
  }
  stopDaemon();
  stopBus();
}

std::string NetnsAvahi::sh(const std::string& command, int* status) {
  return run_command(command + " 2>&1", status);
}

bool NetnsAvahi::startBus(std::string* error) {
  // Makes the call repeatable: start() calls this and startDaemon() calls it again.
  if (bus_ > 0) return true;
  const std::string why = unavailableReason();
  if (!why.empty()) {
    *error = why;
    return false;
  }
  dir_ = kRigDir;
  mkdir(dir_.c_str(), 0755);
  const std::string config = dir_ + "/bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>unix:path=" +
                 std::string(kBusSocket) +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  // A socket file left by an earlier run would satisfy the access() test below before the new
  // daemon listens.
  unlink(kBusSocket);
  const int log = open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // With --nofork the pid from spawn remains the bus itself, which the exit check and stopBus rely
  // on.
  bus_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, log);
  close(log);
  // Up to 3000 waits of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (access(kBusSocket, F_OK) == 0) return true;
    if (exited(bus_)) {
      // Already reaped, so the pid is dropped and no later stop can signal a process that reuses
      // it.
      bus_ = -1;
      *error = "dbus-daemon ended: " + read_tail(dir_ + "/bus.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "dbus-daemon made no socket";
  stop_process(bus_);
  return false;
}

bool NetnsAvahi::start(std::string* error) {
  // Comes first, so the link-local addresses are usable by the time the daemon starts on the
  // links.
  if (ipv6_ && !setIPv6(true, error)) return false;
  return startBus(error) && startDaemon(error);
}

// Only the exact value "1" turns it on; unset, empty or "yes" leave the rig on IPv4.
bool NetnsAvahi::defaultIPv6() {
  const char* on = std::getenv("ZZ_NETNS_AVAHI_IPV6");
  return on != nullptr && std::string(on) == "1";
}

// Turning it off only records the choice: the links keep their addresses, and a running daemon
// keeps the configuration it started with.
bool NetnsAvahi::setIPv6(bool on, std::string* error) {
  ipv6_ = on;
  if (!on) return true;
  // The links come up with IPv6 link-local addresses unless IPv6 is disabled; they serve once
  // duplicate address detection has passed (no longer "tentative").
  for (const char* link : {"veth0", "veth1"}) {
    const std::string disabled = sh(std::string("cat /proc/sys/net/ipv6/conf/") + link + "/disable_ipv6");
    if (disabled.find('1') != std::string::npos) {
      int status = 0;
      const std::string out =
          sh(std::string("echo 0 > /proc/sys/net/ipv6/conf/") + link + "/disable_ipv6", &status);
      if (status != 0) {
        *error = std::string("IPv6 is disabled on ") + link + ": " + out;
        return false;
      }
    }
  }
  // Up to 1000 rounds with 20 ms between them, so at least 20 seconds before giving up; the time
  // the commands take comes on top.
  for (int i = 0; i < 1000; ++i) {
    int ready = 0;
    for (const char* link : {"veth0", "veth1"}) {
      const std::string out = sh(std::string("ip -6 addr show dev ") + link + " scope link");
      // A link counts only when it has a link-local address and none of those listed is still
      // tentative; both links must pass in the same round.
      if (out.find("inet6 fe80") != std::string::npos && out.find("tentative") == std::string::npos) ++ready;
    }
    if (ready == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the veth ends got no usable IPv6 link-local address: " + sh("ip -6 addr show");
  return false;
}

bool NetnsAvahi::startDaemon(std::string* error) {
  // A daemon that already runs is left as it is, so a changed IPv6 setting takes effect only after
  // stopDaemon and a new start.
  if (daemon_ > 0) return true;
  if (!startBus(error)) return false;
  const std::string config = dir_ + "/avahi-daemon.conf";
  write_file(config,
             "[server]\n"
             "host-name=zz-rig\n"
             "domain-name=local\n"
             "use-ipv4=yes\n"
             "use-ipv6=" + std::string(ipv6_ ? "yes" : "no") + "\n"
             "allow-interfaces=veth0,veth1\n"
             "enable-dbus=yes\n"
             "ratelimit-interval-usec=1000000\n"
             "ratelimit-burst=1000\n"
             "[wide-area]\n"
             "enable-wide-area=no\n"
             "[publish]\n"
             "publish-hinfo=no\n"
             "publish-workstation=no\n"
             "publish-aaaa-on-ipv4=" + std::string(ipv6_ ? "yes" : "no") + "\n"
             "publish-a-on-ipv6=no\n"
             "[reflector]\n"
             "enable-reflector=no\n"
             "[rlimits]\n");
  const int log = open((dir_ + "/avahi.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Without -D avahi-daemon stays in the foreground, so daemon_ is the pid of the daemon itself.
  daemon_ = spawn({"avahi-daemon", "-f", config, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
                  log);
  close(log);
  return waitDaemonServing(error);
}

// Asks over the bus rather than looking for a process, since the daemon can be alive before it has
// registered its host name. The pauses add up to 30 seconds (600 times 50 ms), and each query may
// add its own reply timeout of 2 seconds.
bool NetnsAvahi::waitDaemonServing(std::string* error) {
  for (int i = 0; i < 600; ++i) {
    if (exited(daemon_)) {
      daemon_ = -1;
      *error = "avahi-daemon ended: " + read_tail(dir_ + "/avahi.log");
      return false;
    }
    const std::string out = sh(
        "dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.Avahi / "
        "org.freedesktop.Avahi.Server.GetState");
    if (out.find("int32 2") != std::string::npos) return true;  // AVAHI_SERVER_RUNNING
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "avahi-daemon did not come up: " + read_tail(dir_ + "/avahi.log");
  stopDaemon();
  return false;
}

void NetnsAvahi::stopDaemon() { stop_process(daemon_); }

void NetnsAvahi::stopBus() {
  stop_process(bus_);
  unlink(kBusSocket);
}

NetnsAvahi::Announcement NetnsAvahi::spawnPublish(const std::vector<std::string>& args, std::string* error) {
  Announcement a;
  int fds[2];
  // Close-on-exec keeps both ends out of programs started later; a stray copy of the write end
  // would hold back the end of file that the loop below depends on.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return a;
  }
  a.pid = spawn(args, fds[1]);
  // The child has its own copies. Were this one left open, read would never report the end when
  // the publisher exits.
  close(fds[1]);
  a.output = fds[0];
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits 200 ms at most, so a silent publisher cannot hold the loop past the deadline.
    pollfd p{a.output, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[512];
      const ssize_t n = read(a.output, buf, sizeof buf);
      // End of file means the publisher has exited, so there is nothing left to wait for.
      if (n <= 0) break;
      // Text is gathered across reads because the message may arrive in pieces, such as "Establ"
      // and "ished under name".
      seen.append(buf, static_cast<size_t>(n));
      if (seen.find("Established under name") != std::string::npos) {
        // Only successful announcements are recorded here; the destructor withdraws those still
        // listed. The pipe stays open with them, as a publisher writing to a closed pipe would get
        // SIGPIPE.
        announcements_.push_back(a);
        return a;
      }
    }
  }
  *error = "avahi-publish did not announce: " + seen;
  withdraw(a);
  return a;
}

NetnsAvahi::Announcement NetnsAvahi::publishService(const std::string& name, const std::string& type, int port,
                                                    const std::vector<std::string>& txt, const std::string& host,
                                                    std::string* error) {
  std::vector<std::string> args{"avahi-publish", "-s"};
  // The options must precede name, type and port, which avahi-publish takes by position; what
  // follows the port is TXT data.
  if (!host.empty()) {
    args.push_back("-H");
    args.push_back(host);
  }
  args.push_back(name);
  args.push_back(type);
  args.push_back(std::to_string(port));
  for (const auto& t : txt) args.push_back(t);
  return spawnPublish(args, error);
}

NetnsAvahi::Announcement NetnsAvahi::publishAddress(const std::string& host, const std::string& address,
                                                    std::string* error) {
  // -R leaves out the reverse record, which could otherwise collide with one already published for
  // the same address.
  return spawnPublish({"avahi-publish", "-R", "-a", host, address}, error);
}

void NetnsAvahi::withdraw(Announcement& a) {
  // Callers hold copies, so the record is found by pid rather than by address.
  std::erase_if(announcements_, [&](const Announcement& k) { return k.pid == a.pid; });
  stop_process(a.pid);
  if (a.output >= 0) close(a.output);
  // Keeps a second withdraw from closing a descriptor number that may by then belong to something
  // else.
  a.output = -1;
}

}  // namespace testsupport
