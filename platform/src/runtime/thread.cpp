/*
 * Starts named threads, which an installed hook may refuse, and measures how many cores and
 * runnable threads there are. Both start functions go through threads_refused before a thread is
 * made. The hook sits behind a mutex, and the forced count for tests is an atomic.
 */
#include "platform/thread.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <algorithm>
#include <system_error>

namespace platform {
namespace {

std::mutex g_refusalMutex;
std::shared_ptr<const ThreadRefusal> g_refusal;
// -1 means that nothing is forced; a value from 0 up replaces the measurement.
std::atomic<int> g_runnableForTesting{-1};

}  // namespace

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores the calling thread may run on, which can be fewer than the machine has. The
  // fallback may report 0, hence the floor of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int others_runnable_threads_now() {
  const int forced = g_runnableForTesting.load();
  if (forced >= 0) return forced;
  // The fourth field of the load line: "<runnable>/<all scheduling entities>".
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double l1 = 0, l5 = 0, l15 = 0;
  int runnable = -1, all = 0;
  const bool read = std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &runnable, &all) == 5;
  std::fclose(f);
  if (!read) return -1;
  // This process's own: each thread's state is the field after its name, which ends the last ')'.
  int own = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char path[320], line[512];
      std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
      std::FILE* stat = std::fopen(path, "r");
      // A thread may end between the listing and the open; it is left out.
      if (!stat) continue;
      const size_t n = std::fread(line, 1, sizeof line - 1, stat);
      std::fclose(stat);
      line[n] = 0;
      const char* close = std::strrchr(line, ')');
      if (close && close[1] == ' ' && close[2] == 'R') ++own;
    }
    closedir(dir);
  }
  // The two counts are taken at different moments, so the difference could drop below zero. With 5
  // runnable and 2 of our own the result is 3; -1 is kept for a failed read.
  return std::max(0, runnable - own);
}

void set_runnable_threads_for_testing(int count) { g_runnableForTesting.store(count); }

void set_thread_refusal(ThreadRefusal refuse) {
  auto next = refuse ? std::make_shared<const ThreadRefusal>(std::move(refuse)) : nullptr;
  std::lock_guard<std::mutex> lock(g_refusalMutex);
  g_refusal = std::move(next);
}

bool threads_refused(const std::string& name, int count) {
  std::shared_ptr<const ThreadRefusal> refuse;
  {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    // The copy keeps the hook alive while it runs outside the lock, even if set_thread_refusal
    // replaces it meanwhile.
    refuse = g_refusal;
  }
  return refuse && (*refuse)(name, count);
}

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 bytes and a terminator, and rejects a longer name instead of cutting it.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  if (threads_refused(name, 1))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread refused");
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    body();
  });
}

bool start_detached_thread(std::string name, std::function<void()> body) {
  try {
    start_named_thread(std::move(name), std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    // Covers a refusal by the hook as well as a failure of the system to make the thread.
    return false;
  }
}

}  // namespace platform
