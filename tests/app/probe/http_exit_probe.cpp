// Quits with a request of the app's HTTP engine in flight: starts a GET of the address given and
// returns from main while it runs, as a user who quits while a page loads.
//
// Output, line by line: "returning" when main returns; "exiting" when every other static of the
// program is gone (the test's server then sends its held answer, so that an I/O thread still
// running handles it now, during exit); then "io thread stopped" when the curl I/O thread had ended
// by then, "io thread ran during exit" when it had not and handled the answer. Threads are watched
// through /proc only, which orders nothing between them for ThreadSanitizer.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/services/http_engine.h"

namespace {

// The ids of this process's threads named `name` (/proc/self/task/<id>/comm).
std::vector<long> threads_named(const std::string& name) {
  std::vector<long> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) ids.push_back(std::atol(e->d_name));
  }
  closedir(d);
  return ids;
}

// Waits until `done` holds (up to a minute); polls, so that nothing orders this thread after the
// ones it watches.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) usleep(2000);
}

long g_io_thread = 0;  // its id (no destructor: read by the last exit handler)

// Made before, and so destroyed after, every static of default priority (the HTTP engine's own).
struct ExitWatch {
  ~ExitWatch() {
    std::printf("exiting\n");
    std::fflush(stdout);
    // An I/O thread still running handles the answer now and hands it to a parse worker, a thread
    // it makes and that takes its name.
    auto running = [] {
      const auto ids = threads_named("http-io");
      return std::find(ids.begin(), ids.end(), g_io_thread) != ids.end();
    };
    wait_until([&] { return !running() || threads_named("http-io").size() > 1; });
    std::printf(running() ? "io thread ran during exit\n" : "io thread stopped\n");
    std::fflush(stdout);
  }
};
ExitWatch g_watch __attribute__((init_priority(101)));

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto engine = HttpEngine::create();
  engine->getWithUrl(argv[1], {}, [](const auto&, const auto&) {}, [](const auto&, const auto&) {});
  wait_until([] { return !threads_named("http-io").empty(); });
  const auto ids = threads_named("http-io");
  if (ids.size() != 1) return 3;
  g_io_thread = ids.front();
  std::printf("returning\n");
  std::fflush(stdout);
  return 0;
}
