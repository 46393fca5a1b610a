/*
 * Looks tools up on PATH and runs an Xvfb that reports its display number through a pipe. start()
 * waits for that number and makes the display name from it, and the process is then held by pid
 * until it ends or the object goes.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/process.h"

extern char** environ;

namespace testsupport {

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  const std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // An empty entry is skipped, not taken as the current directory.
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

Xvfb::~Xvfb() { stop_process(pid_); }

bool Xvfb::start(const std::vector<std::string>& extra, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    stop_process(pid_);
    return false;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe");
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These point into the strings of `args`, so `extra` has to be added before.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made as descriptor 3 stays open in the server, while both original pipe ends close on
  // exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, and fail() hands it to stop_process.
    pid_ = -1;
    ::close(fds[0]);
    return fail("Xvfb could not be started");
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // The short wait lets the 60 s deadline be checked while the server is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty()) return fail("Xvfb named no display");
  // atoi stops at the newline: "99\n" gives ":99".
  name_ = ":" + std::to_string(std::atoi(number.c_str()));
  return true;
}

bool Xvfb::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Once reaped, the pid is forgotten, so later calls answer false without waiting on it again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

}  // namespace testsupport
