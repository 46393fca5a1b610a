// Two meters for work that outside input causes: how long the main thread is held at a stretch, and
// how far the process's resident memory grows at its peak.
//
// The hold is measured in main-thread processor time, not wall time, so a loaded machine that
// leaves the main thread waiting for a core does not count against it; and it is read by the main
// thread itself, at each turn of its loop (just before and just after each task or timer the main
// queue runs, and before the loop waits for more), so it does not depend on any other thread
// getting a core either. The longest stretch between two such points is the longest the main
// thread spent at once on one piece of work, or on the test's own work between two turns.
#pragma once

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/run_loop.h"

namespace apptest {

inline double threadCpuSeconds() { return platform::thread_cpu_seconds(); }

// Construct, read and destroy on the main thread; the main loop must run in between.
class MainHoldMeter {
 public:
  MainHoldMeter() : state_(std::make_shared<State>()) {
    state_->last = threadCpuSeconds();
    platform::set_main_turn_hook([s = state_] {
      const double now = threadCpuSeconds();
      s->longest = std::max(s->longest, now - s->last);
      s->last = now;
    });
  }
  ~MainHoldMeter() { platform::set_main_turn_hook(nullptr); }
  MainHoldMeter(const MainHoldMeter&) = delete;
  MainHoldMeter& operator=(const MainHoldMeter&) = delete;

  // Seconds of main-thread CPU in the longest stretch so far, including the one running now.
  double longestSeconds() const { return std::max(state_->longest, threadCpuSeconds() - state_->last); }

 private:
  struct State {
    double last = 0;
    double longest = 0;
  };
  std::shared_ptr<State> state_;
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
