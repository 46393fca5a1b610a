// Shared pieces of the view-side tests: a driver whose failures fail the test, a thread that stands
// for the engine's render thread (runs tasks in order on one thread, so the GL context stays on it),
// and colour checks.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gl_image.h"
#include "platform/ui/testing/driver.h"

namespace viewtest {

inline platform::ui::testing::DriverOptions driverOptions(double scale = 2) {
  platform::ui::testing::DriverOptions o;
  o.scale = scale;
  o.snapshotName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

// One thread that runs what it is given in order and waits for each (`run`) or not (`post`).
class RenderThread {
 public:
  RenderThread() : thread_([this] { loop(); }) {}
  ~RenderThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  std::future<void> post(std::function<void()> task) {
    auto p = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> f = p->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([p] { (*p)(); });
    }
    cond_.notify_all();
    return f;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

inline bool near(const platform::GlRgba& got, int r, int g, int b, int tolerance) {
  return std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance;
}

inline std::string describe(const platform::GlRgba& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

}  // namespace viewtest
