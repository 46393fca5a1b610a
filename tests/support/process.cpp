#include "support/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testsupport {

void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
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

}  // namespace testsupport
