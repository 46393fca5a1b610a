#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Inodes of the sockets in the listening state on `port`, any local address, from the kernel's tables
// (IPv4 and IPv6) of this network namespace.
std::set<unsigned long> listening_socket_inodes(int port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: TCP_LISTEN
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

bool holds_socket(pid_t pid, const std::set<unsigned long>& inodes) {
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool wait_child_listening(pid_t& pid, int port, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (holds_socket(pid, listening_socket_inodes(port))) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child's state, not syncing
  }
}

bool signal_child(pid_t pid, int signal) {
  if (pid <= 0) return false;
  // Asked without reaping: an unreaped child answers (ended or not), any other pid is ECHILD.
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return rc == 0 && ::kill(pid, signal) == 0;
}

void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  if (!signal_child(pid, SIGTERM)) {
    pid = -1;
    return;
  }
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal_child(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  ::closedir(d);
  return out;
}

int threads_named_after_exit(const std::vector<std::string>& names, int timeout_ms) {
  const auto count = [&] {
    int n = 0;
    for (const auto& t : thread_names()) {
      for (const auto& want : names) n += t == want;
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int n = count();
  while (n > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = count();
  }
  return n;
}

pid_t start_quiet(const std::vector<std::string>& args, bool traced) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid < 0 ? -1 : pid;
}

long program_peak_resident_kb(const std::vector<std::string>& args) {
  // Traced, the program stops right after its exec, before it runs, so that its exit can be asked
  // to stop too.
  const pid_t pid = start_quiet(args, true);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFSTOPPED(status)) return -1;  // the exec failed
  const auto word = [](long v) { return reinterpret_cast<void*>(v); };  // ptrace's data is a pointer's width
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, word(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  long peak = -1;
  int pass_on = 0;  // the signal that stopped it, handed on as it goes on
  for (;;) {
    ptrace(PTRACE_CONT, pid, nullptr, word(pass_on));
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    pass_on = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      // Its memory is still its own here; after the exit there is none to read.
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    } else if (siginfo_t info; ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0) {
      pass_on = WSTOPSIG(status);  // a signal for the program (a group stop has no information)
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

}  // namespace testsupport
