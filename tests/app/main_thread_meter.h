// Two meters for work that outside input causes: how long the main thread is held at a stretch, and
// how far the process's resident memory grows at its peak.
//
// The hold is measured in main-thread processor time, not wall time, so a loaded machine that
// leaves the main thread waiting for a core does not count against it: a helper thread posts a
// marker task to the main loop every few milliseconds, each marker reads the main thread's CPU
// clock, and the longest stretch between two markers that ran one after the other is the longest
// the main thread spent on anything else at once.
#pragma once

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/run_loop.h"

namespace apptest {

inline double threadCpuSeconds() { return platform::thread_cpu_seconds(); }

// Construct and destroy on the main thread; the main loop must run in between.
class MainHoldMeter {
 public:
  MainHoldMeter() : state_(std::make_shared<State>()) {
    state_->last = threadCpuSeconds();
    poster_ = std::thread([s = state_] {
      while (!s->stop.load()) {
        // One marker queued at a time: markers never pile up behind a long task.
        if (!s->queued.exchange(true)) {
          platform::main_post(
              [s] {
                const double now = threadCpuSeconds();
                std::lock_guard<std::mutex> lock(s->mutex);
                s->longest = std::max(s->longest, now - s->last);
                s->last = now;
                s->queued.store(false);
              },
              "hold meter");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~MainHoldMeter() {
    state_->stop.store(true);
    poster_.join();
  }
  // Seconds of main-thread CPU in the longest stretch so far, including the one still running.
  double longestSeconds() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::max(state_->longest, threadCpuSeconds() - state_->last);
  }

 private:
  struct State {
    std::mutex mutex;
    double last = 0;
    double longest = 0;
    std::atomic<bool> queued{false};
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<State> state_;
  std::thread poster_;
};

// A field of /proc/self/status in MB ("VmRSS:", "VmHWM:").
inline double statusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string f(field);
  while (std::getline(in, line))
    if (line.rfind(f, 0) == 0) return std::strtod(line.c_str() + f.size(), nullptr) / 1024.0;
  return 0;
}

// Growth of resident memory at its peak since construction (the peak is reset then). Memory freed
// before is given back first: otherwise the growth of a second long answer in the same process
// would hide in what the first one left in the allocator.
class PeakGrowth {
 public:
  PeakGrowth() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = statusMb("VmRSS:");
  }
  double mb() const { return statusMb("VmHWM:") - start_; }

 private:
  double start_ = 0;
};

}  // namespace apptest
