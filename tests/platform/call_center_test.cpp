// The call centre stand-in: every live centre hears each announced call, in order, off the main
// thread; a centre that went, or has no handler, hears nothing.
#include "platform/call_center.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_loop.h"

namespace {

struct Heard {
  std::mutex mutex;
  std::vector<std::string> calls;
  bool onMain = false;
  void add(const platform::Call& c) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(c.callID + ":" + std::to_string(static_cast<int>(c.callState)));
    onMain = onMain || platform::is_main_thread();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
};

}  // namespace

TEST(CallCenter, EveryLiveCentreHearsEachCallInOrder) {
  auto first = std::make_unique<platform::CallCenter>();
  auto second = std::make_unique<platform::CallCenter>();
  Heard a, b;
  first->setCallEventHandler([&](const platform::Call& c) { a.add(c); });
  second->setCallEventHandler([&](const platform::Call& c) { b.add(c); });
  EXPECT_GE(platform::CallCenter::announce({"x", platform::CallState::Dialing}), 2u);
  platform::CallCenter::announce({"x", platform::CallState::Connected});
  platform::CallCenter::announce({"x", platform::CallState::Disconnected});
  platform::CallCenter::waitUntilHandled();
  const std::vector<std::string> order = {"x:3", "x:1", "x:0"};
  EXPECT_EQ(a.take(), order);
  EXPECT_EQ(b.take(), order);
  EXPECT_FALSE(a.onMain);

  // One goes, the other drops its handler: nobody hears the next call.
  first.reset();
  second->setCallEventHandler(nullptr);
  platform::CallCenter::announce({"y", platform::CallState::Incoming});
  platform::CallCenter::waitUntilHandled();
  EXPECT_TRUE(a.take().empty());
  EXPECT_TRUE(b.take().empty());
}

// A handler may let go of the centre that called it (its owner going on the call queue).
TEST(CallCenter, AHandlerMayDestroyItsOwnCentre) {
  auto centre = std::make_shared<std::unique_ptr<platform::CallCenter>>(std::make_unique<platform::CallCenter>());
  Heard heard;
  (*centre)->setCallEventHandler([&heard, centre](const platform::Call& c) {
    heard.add(c);
    centre->reset();
  });
  platform::CallCenter::announce({"z", platform::CallState::Incoming});
  platform::CallCenter::announce({"z", platform::CallState::Disconnected});
  platform::CallCenter::waitUntilHandled();
  EXPECT_EQ(heard.take(), std::vector<std::string>{"z:2"});
}
