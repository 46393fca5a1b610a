// Shared pieces of the wire client's tests: a listener that records events and a fixture that
// starts the receiver and points a Player at it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "airplay/player.h"
#include "airplay/socket_loop.h"
#include "engine/pipeline/quvix_listener.h"
#include "support/airplay_receiver.h"

namespace airplaytest {

class EventRecorder : public QuvixListener {
 public:
  void notify(int msg, int param1, int param2) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({msg, param1, param2});
    changed_.notify_all();
  }
  void onFatal(int, int, const char*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal_ = true;
  }
  // The first event numbers (param1) once at least `count` arrived; fewer after the time-out.
  std::vector<int> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return numbersLocked();
  }
  std::vector<int> numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbersLocked();
  }
  // Every event had the message 3000 and second parameter 0, and onFatal never came.
  bool wellFormed() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : events_) {
      if (e[0] != 3000 || e[2] != 0) return false;
    }
    return !fatal_;
  }

 private:
  std::vector<int> numbersLocked() const {
    std::vector<int> out;
    for (const auto& e : events_) out.push_back(e[1]);
    return out;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::array<int, 3>> events_;
  bool fatal_ = false;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver.start());
    airplay::SocketLoop::getInstance().start();
    ASSERT_TRUE(player.connect(receiver.host(), receiver.port()));
  }
  void TearDown() override {
    player.closeReverse();
    // A receiver that failed to build an answer would pass for a broken answer.
    EXPECT_EQ(receiver.command({{"cmd", "errors"}}).value("errors", -1), 0);
  }

  std::size_t requestCount() { return receiver.journal().size(); }
  std::string lastRaw() {
    auto j = receiver.journal();
    return j.empty() ? std::string() : j.back().raw;
  }

  testsupport::AirplayReceiver receiver;
  airplay::Player player;
};

inline const char kControlAgent[] =
    "User-Agent: iTunes/10.6 (Macintosh; Intel Mac OS X 10.7.3) AppleWebKit/535.18.5\r\n";

}  // namespace airplaytest
