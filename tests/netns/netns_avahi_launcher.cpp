// Runs a test program inside network, mount and PID namespaces of its own, so that the Avahi
// daemon, the bus and the multicast traffic the program starts never reach the machine's network.
//
//   netns_avahi_launcher <program> [arguments...]
//
// Inside: `lo` up, a veth pair veth0 10.200.0.1/24 and veth1 10.200.0.2/24, a tmpfs on
// /run/avahi-daemon (the daemon's fixed pid and socket paths) and /proc of the new PID namespace.
// The program finds the bus address in DBUS_SYSTEM_BUS_ADDRESS and ZZ_NETNS_AVAHI=1; when a step
// fails it runs anyway, outside any new namespace, with ZZ_NETNS_UNAVAILABLE naming the reason, so
// its namespace cases skip. Under CI (the environment variable CI set, other than "0" or "false")
// a case that skips there would show the whole binary passed without running a thing: the launcher
// then fails at once with the reason, without running the program. Every process left in the PID
// namespace ends with the program.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string net_inode() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool have_tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

int run(const char* command) {
  const int st = std::system(command);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

[[noreturn]] void exec_program(char** argv) {
  execvp(argv[0], argv);
  std::fprintf(stderr, "netns_avahi_launcher: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  const std::string value = ci;
  return value != "0" && value != "false" && value != "FALSE" && value != "False";
}

[[noreturn]] void unavailable(char** argv, const std::string& reason) {
  if (under_ci()) {
    std::fprintf(stderr,
                 "netns_avahi_launcher: no network namespace for %s: %s.\n"
                 "netns_avahi_launcher: under CI (CI=%s) its cases must run, not skip: run the suite with\n"
                 "netns_avahi_launcher: the rights to make namespaces (root, or CAP_SYS_ADMIN and CAP_NET_ADMIN)\n"
                 "netns_avahi_launcher: and the tools scripts/install-deps installs; without CI the cases skip.\n",
                 argv[0], reason.c_str(), std::getenv("CI"));
    _exit(1);
  }
  setenv("ZZ_NETNS_UNAVAILABLE", reason.c_str(), 1);
  exec_program(argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netns_avahi_launcher <program> [arguments...]\n");
    return 2;
  }
  char** program = argv + 1;
  for (const char* tool : {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish"})
    if (!have_tool(tool)) unavailable(program, std::string("no ") + tool + " (scripts/install-deps installs it)");

  const std::string host_net = net_inode();
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0)
    unavailable(program, std::string("unshare: ") + std::strerror(errno));
  // The daemons are only ever started where the network is our own.
  const std::string own_net = net_inode();
  if (host_net.empty() || own_net.empty() || own_net == host_net)
    unavailable(program, "still in the machine's own network namespace");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    unavailable(program, std::string("private mounts: ") + std::strerror(errno));

  const pid_t child = fork();
  if (child < 0) unavailable(program, std::string("fork: ") + std::strerror(errno));
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // _exit: after its PID namespace's first process ended this process can start no other, not
    // even the thread a leak checker's exit handler would start.
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    std::fprintf(stderr, "netns_avahi_launcher: program ended by signal %d\n", WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
  }

  // The child is the first process of the new PID namespace.
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "netns_avahi_launcher: /proc: %s\n", std::strerror(errno));
    _exit(1);
  }
  mkdir("/run/avahi-daemon", 0755);
  if (mount("tmpfs", "/run/avahi-daemon", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=4m") != 0) {
    std::fprintf(stderr, "netns_avahi_launcher: tmpfs on /run/avahi-daemon: %s\n", std::strerror(errno));
    _exit(1);
  }
  mkdir("/run/avahi-daemon/zz-bus", 0755);
  const int links = run(
      "ip link set lo up && ip link add veth0 type veth peer name veth1 && "
      "ip addr add 10.200.0.1/24 dev veth0 && ip addr add 10.200.0.2/24 dev veth1 && "
      "ip link set veth0 up && ip link set veth1 up");
  if (links != 0) {
    std::fprintf(stderr, "netns_avahi_launcher: the links could not be set up\n");
    _exit(1);
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/avahi-daemon/zz-bus/system_bus_socket", 1);
  setenv("ZZ_NETNS_AVAHI", "1", 1);
  setenv("ZZ_NETNS_HOST_NET", host_net.c_str(), 1);
  // This process stays the namespace's first process and reaps whatever is orphaned there; the
  // program runs as its child (LeakSanitizer, among others, cannot work as the first process).
  const pid_t worker = fork();
  if (worker < 0) _exit(1);
  if (worker == 0) exec_program(program);
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t done = wait(&st);
    if (done == worker) status = st;
    if (done < 0 && errno == ECHILD) break;
    if (done == worker) break;
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  std::fprintf(stderr, "netns_avahi_launcher: program ended by signal %d\n", WTERMSIG(status));
  _exit(128 + WTERMSIG(status));
}
