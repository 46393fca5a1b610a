// The engine codes a benchmark waits for, recorded as they arrive on the engine's threads.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/pipeline/quvix_listener.h"

namespace bench {

class Codes : public QuvixListener {
 public:
  void notify(int msg, int, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(msg);
  }
  void onFatal(int, int, const char*) override {}
  bool has(int msg) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(codes.begin(), codes.end(), msg) != codes.end();
  }
  std::mutex mutex;
  std::vector<int> codes;
};

}  // namespace bench
