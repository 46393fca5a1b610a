// The request operations on their three queues, ordered by answers the receiver holds back.
#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "airplay/wireless_player_operation.h"
#include "wire_support.h"

namespace airplaytest {
namespace {

using airplay::DVCoreWirelessPlayerOperationManager;

// Calls of one callback, with the values it got.
struct Calls {
  airplay::WirelessResultBlock block() {
    return [this](double v) {
      std::lock_guard<std::mutex> lock(mutex);
      values.push_back(v);
    };
  }
  std::vector<double> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }
  std::mutex mutex;
  std::vector<double> values;
};

class OperationTest : public ReceiverTest {
 protected:
  void TearDown() override {
    manager.waitUntilAllFinished();
    ReceiverTest::TearDown();
  }
  // "METHOD path" of each request in arrival order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : receiver.journal()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Runs until every queue is idle; the held answer is let go first.
  void releaseAndFinish() {
    ASSERT_TRUE(receiver.release());
    manager.waitUntilAllFinished();
  }
  DVCoreWirelessPlayerOperationManager& manager = DVCoreWirelessPlayerOperationManager::sharedInstance();
};

const std::string kUrl = "http://127.0.0.1/v.mp4";

// A position answer that comes after a newer play, stop or password play, or after the request
// was cancelled, is dropped; one that is still current is delivered.
TEST_F(OperationTest, LatePositionAnswersAreDropped) {
  struct Case {
    const char* name;
    std::function<void(DVCoreWirelessPlayerOperationManager&, airplay::Player*, Calls&)> meanwhile;
    std::vector<std::string> wantRequests;  // after the position request
    bool delivered;
  };
  const Case cases[] = {
      {"nothing", [](auto&, auto*, auto&) {}, {}, true},
      {"a stop", [](auto& m, auto* p, auto& c) { m.sendWirelessStopOperationWithPlayer(p, c.block()); },
       {"POST /stop"}, false},
      {"a pause", [](auto& m, auto* p, auto& c) { m.sendWirelessPauseOperationWithPlayer(p, c.block()); },
       {"POST /rate"}, false},
      {"a play", [this](auto& m, auto* p, auto& c) {
         m.sendWirelessPlayOperationWithPlayer(p, receiver.host(), receiver.port(), kUrl, 0.0, c.block());
       }, {"POST /play"}, false},
  };
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 7.500000\n"}, {"hold", true}}));
  for (const auto& c : cases) {
    const std::size_t before = requests().size();
    Calls position;
    Calls other;
    ASSERT_TRUE(manager.sendWirelessPositionOperationWithPlayer(&player, position.block()));
    ASSERT_TRUE(receiver.waitHeld(1)) << c.name;
    c.meanwhile(manager, &player, other);
    releaseAndFinish();
    std::vector<std::string> want = {"GET /scrub"};
    want.insert(want.end(), c.wantRequests.begin(), c.wantRequests.end());
    auto all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), want) << c.name;
    EXPECT_EQ(position.get(), c.delivered ? std::vector<double>{7.5} : std::vector<double>{}) << c.name;
    // Pause and stop report nothing; the play reports its status.
    if (c.wantRequests == std::vector<std::string>{"POST /play"}) {
      EXPECT_EQ(other.get(), std::vector<double>{200}) << c.name;
    } else {
      EXPECT_TRUE(other.get().empty()) << c.name;
    }
  }
}

// The play queue keeps only the newest waiting play, and a stop drops a waiting play too.
TEST_F(OperationTest, NewerRequestsReplaceWaitingPlays) {
  struct Case {
    const char* name;
    bool stopAfter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two plays in quick succession", false, {"POST /play", "POST /play"}},
      {"a stop after a waiting play", true, {"POST /play", "POST /stop"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = requests().size();
    ASSERT_TRUE(receiver.route("/play", {{"hold", true}}));
    Calls first, second, third;
    manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl + "?1", 0.0,
                                                first.block());
    ASSERT_TRUE(receiver.waitHeld(1)) << c.name;
    ASSERT_TRUE(receiver.route("/play", nlohmann::json::object()));
    // Waits behind the held one, then is replaced before it starts.
    manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl + "?2", 0.0,
                                                second.block());
    if (c.stopAfter) {
      manager.sendWirelessStopOperationWithPlayer(&player, nullptr);
    } else {
      manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl + "?3", 0.0,
                                                  third.block());
    }
    releaseAndFinish();
    auto all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want) << c.name;
    EXPECT_EQ(first.get(), std::vector<double>{200}) << c.name;
    EXPECT_TRUE(second.get().empty()) << c.name;
    EXPECT_EQ(third.get(), c.stopAfter ? std::vector<double>{} : std::vector<double>{200}) << c.name;
    for (const auto& r : receiver.journal()) {
      EXPECT_EQ(r.raw.find("?2"), std::string::npos) << c.name;
    }
  }
}

// Position requests never displace the user's pause or seek, and never pile up behind a slow one.
TEST_F(OperationTest, PositionRequestsYieldToPauseAndSeek) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 2.000000\n"}, {"hold", true}}));
  Calls first, second, third;
  ASSERT_TRUE(manager.sendWirelessPositionOperationWithPlayer(&player, first.block()));
  ASSERT_TRUE(receiver.waitHeld(1));
  // While one runs, another tick queues nothing.
  EXPECT_FALSE(manager.sendWirelessPositionOperationWithPlayer(&player, second.block()));
  // A seek marks the running one cancelled and waits; a position request behind it keeps it.
  manager.sendWirelessSeekOperationWithPlayer(&player, 30.0, nullptr);
  EXPECT_TRUE(manager.sendWirelessPositionOperationWithPlayer(&player, third.block()));
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 30.000000\n"}}));
  releaseAndFinish();
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /scrub", "POST /scrub", "GET /scrub"}));
  EXPECT_TRUE(first.get().empty());
  EXPECT_TRUE(second.get().empty());
  EXPECT_EQ(third.get(), std::vector<double>{30.0});
}

TEST_F(OperationTest, PasswordPlayReportsItsResult) {
  ASSERT_TRUE(receiver.config({{"password", "secret"}}));
  Calls play, empty, right;
  manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl, 0.5, play.block());
  manager.waitUntilAllFinished();
  EXPECT_EQ(play.get(), std::vector<double>{401});
  manager.sendWirelessAuthenticateOperationWithPlayer(&player, "", empty.block());
  manager.waitUntilAllFinished();
  EXPECT_EQ(empty.get(), std::vector<double>{0});
  manager.sendWirelessAuthenticateOperationWithPlayer(&player, "secret", right.block());
  manager.waitUntilAllFinished();
  EXPECT_EQ(right.get(), std::vector<double>{200});
}

// A receiver that drops the connection: the position callback gets the lost-connection value
// rather than never hearing back.
TEST_F(OperationTest, ALostPositionAnswerIsReported) {
  ASSERT_TRUE(receiver.route("/scrub", {{"close_midway", true}}));
  Calls position;
  ASSERT_TRUE(manager.sendWirelessPositionOperationWithPlayer(&player, position.block()));
  manager.waitUntilAllFinished();
  EXPECT_EQ(position.get(), std::vector<double>{-2});
}

// Three queues on one player: their exchanges never overlap on the request connection (the
// receiver journals each request as its bytes arrive and marks one that came while an earlier
// answer on its connection was outstanding), so every request reaches the receiver whole and every
// answer reaches the exchange that asked.
TEST_F(OperationTest, ThreeQueuesShareOnePlayerCleanly) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 1.000000\n"}}));
  EventRecorder events;
  player.setListener(&events);
  std::atomic<int> calls{0};
  std::atomic<int> results{0};
  auto count = [&](double v) {
    ++calls;
    if (v == 200 || v == 1.0) ++results;
  };
  // Only stops cancel stops, and each goes out once the one before has arrived; the play and
  // general queues race them with plays, pauses, seeks and position requests (each cancelling
  // what waits on its queue) until the last stop has arrived.
  constexpr int kStops = 100;
  std::atomic<bool> done{false};
  std::thread a([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 20 == 0) {
        manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl, 0.1, count);
      } else {
        manager.sendWirelessPlayOperationWithPlayer(&player, count);
      }
      std::this_thread::yield();
    }
  });
  std::thread b([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 10 == 3) manager.sendWirelessPauseOperationWithPlayer(&player, nullptr);
      if (i % 10 == 7) manager.sendWirelessSeekOperationWithPlayer(&player, i % 100, nullptr);
      manager.sendWirelessPositionOperationWithPlayer(&player, count);
      std::this_thread::yield();
    }
  });
  int stopsSeen = 0;
  for (int i = 0; i < kStops; ++i) {
    manager.sendWirelessStopOperationWithPlayer(&player, nullptr);
    if (!receiver.ok({{"cmd", "wait_requests"}, {"count", i + 1}, {"path", "/stop"}})) break;
    stopsSeen = i + 1;
  }
  done.store(true);
  a.join();
  b.join();
  manager.waitUntilAllFinished();
  EXPECT_EQ(stopsSeen, kStops);
  // A racing request reports nothing once a newer one cancelled it (a waiting play by the next
  // play or stop; a position request by any play, pause or seek, or by a stop or a play with a URL
  // sent while it ran), so how many of them answered depends on the scheduling and may be none at
  // all. One at a time, the play with a URL and the position request are answered; the resume
  // reports nothing.
  Calls play, resume, position;
  manager.sendWirelessPlayOperationWithPlayer(&player, receiver.host(), receiver.port(), kUrl, 0.1,
                                              play.block());
  manager.waitUntilAllFinished();
  manager.sendWirelessPlayOperationWithPlayer(&player, resume.block());
  manager.waitUntilAllFinished();
  ASSERT_TRUE(manager.sendWirelessPositionOperationWithPlayer(&player, position.block()));
  manager.waitUntilAllFinished();
  EXPECT_EQ(play.get(), std::vector<double>{200});
  EXPECT_TRUE(resume.get().empty());
  EXPECT_EQ(position.get(), std::vector<double>{1.0});
  const auto journal = receiver.journal();
  ASSERT_FALSE(journal.empty());
  std::size_t overlapped = 0;
  for (const auto& r : journal) {
    const bool known = r.path == "/play" || r.path == "/rate" || r.path == "/scrub" || r.path == "/stop";
    EXPECT_TRUE(known) << r.raw;
    EXPECT_NE(r.raw.find("User-Agent: iTunes/10.6"), std::string::npos) << r.raw;
    if (r.overlapped) ++overlapped;
  }
  EXPECT_EQ(overlapped, 0u) << "of " << journal.size() << " requests";
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const auto& r) { return r.path == "/stop"; }), kStops);
  // Every racing answer that came back was the right one.
  EXPECT_EQ(results.load(), calls.load());
  // Nothing failed on the wire.
  EXPECT_TRUE(events.numbers().empty());
  player.setListener(nullptr);
}

}  // namespace
}  // namespace airplaytest
