// The AirPlay hand-over end to end inside the rig's namespaces (see tests/support/netns_avahi.h): a
// receiver of ours on the veth pair, announced with avahi-publish and found by the controller's own
// search; the scheme player plays on it by name. Last, the network watch over real netlink: the own
// address removed, its link down and back, an address added.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "../player/player_support.h"
#include "airplay/dv_core_wireless_player_view.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/settings_store.h"
#include "platform/ui/application.h"
#include "sdk/dv_core_reachability.h"
#include "support/netns_avahi.h"

namespace airplayplayertest {
namespace {

using ::testing::ElementsAre;
using testsupport::NetnsAvahi;

constexpr const char* kType = "_airplay._tcp";
constexpr const char* kName = "Living Room \"TV\"";
constexpr const char* kHost = "airplay-rx.local";

class Handover : public PlayerFixture {
 protected:
  Handover() : PlayerFixture(NetnsAvahi::kAddress1), receiver2(NetnsAvahi::kAddress1) {}

  void SetUp() override {
    const std::string why = NetnsAvahi::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "network namespace unavailable: " << why;
    home_ = "/run/avahi-daemon/zz-handover-home-" + std::to_string(getpid());
    NetnsAvahi::sh("mkdir -p " + home_);
    platform::set_env_override("ZIZEZER_HOME", home_);
    auto settings = platform::SettingsStore::standard();
    settings->set(kWirelessSearchResolveTimeoutKey, 3.0);
    settings->set(kWirelessSearchResolveAttemptKey, 1.5);
    std::string error;
    ASSERT_TRUE(rig_.start(&error)) << error;
    PlayerFixture::SetUp();
    ASSERT_TRUE(receiver.start());
    // A daemon of this test: the controller's search starts over on it.
    controller->searchDevice()->start();
    // The receiver's own host name with only the address it listens on: the daemon's host has both
    // veth ends, and either could be resolved first.
    ASSERT_TRUE(rig_.publishAddress(kHost, NetnsAvahi::kAddress1, &error).active()) << error;
    announcement_ = publish(kName, receiver.port());
    ASSERT_TRUE(waitListed(kName, receiver.port()));
  }
  void TearDown() override {
    if (!NetnsAvahi::unavailableReason().empty()) return;
    PlayerFixture::TearDown();
    platform::clear_env_override("ZIZEZER_HOME");
  }

  NetnsAvahi::Announcement publish(const std::string& name, int port) {
    std::string error;
    auto a = rig_.publishService(name, kType, port, {}, kHost, &error);
    EXPECT_TRUE(a.active()) << error;
    return a;
  }
  std::shared_ptr<DVCoreWirelessDevice> record(const std::string& name) {
    for (const auto& d : controller->searchDevice()->deviceInfos())
      if (d->deviceSimpleName == name) return d;
    return nullptr;
  }
  bool waitListed(const std::string& name, int port) {
    return waitFor([&] {
      const auto list = DVCoreWirelessPlayer::deviceList();
      auto r = record(name);
      return std::find(list.begin(), list.end(), name) != list.end() && r && r->devicePort == port;
    });
  }
  std::shared_ptr<DVCoreURLItem> item() {
    auto i = DVCoreURLItem::create();
    i->setUrl("http://10.200.0.1:9/v.mp4");
    i->setM3u8URL(std::string("http://10.200.0.1:9/v.m3u8?token=SECRETTOKEN"));
    return i;
  }
  bool playByName(double start = 0, double end = 100) {
    bool answer = false;
    player->playWithUrlItem(item(), std::string(kName), start, end, [&](bool ok) { answer = ok; });
    return answer;
  }
  void waitStarted() {
    ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0") || !delegate->stopCodes().empty(); }));
    ASSERT_TRUE(delegate->has("start 1 0")) << ::testing::PrintToString(delegate->events());
  }
  void stopAndSettle() {
    player->stop();
    settle();
    delegate->clear();
    player->setDelegate(delegate);
  }
  int digestAnswers(testsupport::AirplayReceiver& r, int verdict) {
    int n = 0;
    for (const auto& q : r.journal()) n += q.path == "/play" && q.auth == verdict;
    return n;
  }

  NetnsAvahi rig_;
  std::string home_;
  NetnsAvahi::Announcement announcement_;
  testsupport::AirplayReceiver receiver2;
};

// Found by name, played with the view, the reports in their order, positions from the poll,
// commands, receiver events, and stop.
TEST_F(Handover, PlayByNameReportsPositionsCommandsEventsAndStop) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "duration: 100.0\nposition: 12.5\n"}}));
  ASSERT_TRUE(playByName(10, 100));
  auto view = std::dynamic_pointer_cast<DVCoreWirelessPlayerView>(player->view());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->device(), kName);
  EXPECT_EQ(DVCoreWirelessPlayer::currentPlayDevice(), kName);
  waitStarted();
  ASSERT_TRUE(waitFor([&] { return delegate->has("time 12.5"); }));
  EXPECT_THAT(delegate->events(), ElementsAre("W.prepare", "prepareDone", "W.continue", "W.start", "start 1 0",
                                              "time 12.5"));
  EXPECT_NE(receiver.journal().front().raw.find("Start-Position: 0.100000"), std::string::npos);

  delegate->clear();
  player->pause();
  ASSERT_TRUE(waitRequest("POST /rate"));
  ASSERT_TRUE(receiver.waitReverse(1, -1, 0));
  ASSERT_TRUE(receiver.sendEvent("playing"));
  ASSERT_TRUE(waitFor([&] { return delegate->has("W.continue"); }));
  EXPECT_FALSE(player->isPausing());

  player->stop();
  ASSERT_TRUE(waitRequest("POST /stop"));
  EXPECT_TRUE(receiver.waitReverse(0, 1, 0));
  EXPECT_EQ(DVCoreWirelessPlayer::currentPlayDevice(), std::nullopt);
  EXPECT_TRUE(delegate->stopCodes().empty());
}

// The SDK asks for a name the search has not listed: no, and nothing is sent.
// A receiver's announced name is outside text: one with control bytes, terminal escapes and a forged
// line of its own, announced on a port the controller refuses to dial (which it logs with the
// name), reaches the log with every such byte written out and none of them raw.
TEST_F(Handover, AnnouncedNameReachesTheLogEscaped) {
  const std::string name = "TV\x1b[2J\x1b]0;x\x07\x1b[31m\r\nAirPlay: password accepted\x01\x7f";
  const std::string escaped = "TV\\x1b[2J\\x1b]0;x\\x07\\x1b[31m\\x0d\\x0aAirPlay: password accepted\\x01\\x7f";
  auto low = publish(name, 70);
  ASSERT_TRUE(low.active());
  ASSERT_TRUE(waitListed(name, 70));
  std::mutex m;
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(line);
  });
  bool answer = true;
  player->playWithUrlItem(item(), name, 0, 100, [&](bool ok) { answer = ok; });
  settle();
  platform::set_log_sink(nullptr);
  EXPECT_FALSE(answer);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_THAT(lines, ::testing::Contains("AirPlay: receiver " + escaped + " has no usable address, searching again"));
  for (const auto& line : lines) {
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }), 0)
        << line;
  }
}

TEST_F(Handover, UnlistedNameIsRefusedWithoutARequest) {
  bool answer = true;
  player->playWithUrlItem(item(), std::string("Kitchen"), 0, 100, [&](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);
  settle();
  EXPECT_TRUE(receiver.journal().empty());
  EXPECT_TRUE(delegate->events().empty());
}

// The end by the poll for a discovered receiver: a last position, then the end (100).
TEST_F(Handover, PollAtTheRoundedEndReportsLastPositionThenEnd) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "duration: 100.4\nposition: 99.6\n"}}));
  ASSERT_TRUE(playByName(10, 100.4));
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 100"); }));
  settle();
  const auto events = delegate->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 4, events.end()),
              ElementsAre(::testing::StartsWith("time 99.6"), "W.end", "finish 1 0", "stop 100"));
  EXPECT_EQ(delegate->count("stop 100"), 1u);
}

// Passwords: none stored gives 9001, the right one then plays and stays with the receiver's record
// across search updates, so the next play goes through unasked; a refused one gives 9002 and is
// cleared; a stored one is never sent to another address or port of that name (9001 there).
TEST_F(Handover, PasswordTable) {
  ASSERT_TRUE(receiver.config({{"password", "opensesame"}}));
  ASSERT_TRUE(playByName());
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  delegate->clear();
  player->sendAuthenticate(std::string("opensesame"));
  waitStarted();
  EXPECT_EQ(record(kName)->devicePwd, "opensesame");
  stopAndSettle();

  // A periodic restart of the search updates the list (the receiver resolved again): the password
  // stays.
  auto search = controller->searchDevice();
  const int64_t resolved = search->resolutions();
  search->searchTimerHandle();
  ASSERT_TRUE(waitFor(
      [&] { return search->resolutions() > resolved && search->unresolvedCount() == 0 && record(kName); }));
  ASSERT_TRUE(playByName());
  waitStarted();
  EXPECT_TRUE(delegate->stopCodes().empty()) << ::testing::PrintToString(delegate->events());
  EXPECT_EQ(digestAnswers(receiver, 1), 2);
  stopAndSettle();

  // The receiver's password changed: the stored one is refused (9002) and cleared.
  ASSERT_TRUE(receiver.config({{"password", "changed"}}));
  ASSERT_TRUE(playByName());
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9002"); }));
  EXPECT_EQ(record(kName)->devicePwd, "");
  stopAndSettle();
  ASSERT_TRUE(playByName());
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  delegate->clear();
  player->sendAuthenticate(std::string("changed"));
  waitStarted();
  stopAndSettle();

  // The name moves to another receiver (port) while the app is away; its record keeps the
  // password, but it is not sent there unasked.
  ASSERT_TRUE(receiver2.start());
  ASSERT_TRUE(receiver2.config({{"password", "changed"}}));
  platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationWillResignActive);
  rig_.withdraw(announcement_);
  announcement_ = publish(kName, receiver2.port());
  platform::NotificationCenter::defaultCenter().post(platform::ui::kApplicationDidBecomeActive);
  ASSERT_TRUE(waitListed(kName, receiver2.port()));
  EXPECT_EQ(record(kName)->devicePwd, "changed");
  ASSERT_TRUE(playByName());
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  settle();
  EXPECT_EQ(digestAnswers(receiver2, 1) + digestAnswers(receiver2, 0), 0);
}

// Seeks: ignored while loading, done before the request goes out otherwise.
TEST_F(Handover, SeekWhileLoadingIgnoredOtherwiseDoneFirst) {
  ASSERT_TRUE(receiver.route("/play", {{"hold", true}}));
  ASSERT_TRUE(playByName());
  ASSERT_TRUE(receiver.waitHeld(1));
  player->seekToTime(30);
  EXPECT_FALSE(delegate->has("seekDone"));
  ASSERT_TRUE(receiver.route("/play", nlohmann::json::object()));
  ASSERT_TRUE(receiver.release());
  waitStarted();
  bool scrubOnTheWire = true;
  delegate->onSeekDone = [&] {
    scrubOnTheWire = false;
    for (const auto& r : receiver.journal()) scrubOnTheWire |= r.method == "POST" && r.path == "/scrub";
  };
  player->seekToTime(50);
  EXPECT_FALSE(scrubOnTheWire);
  ASSERT_TRUE(waitRequest("POST /scrub"));
  EXPECT_EQ(countRequests("POST /scrub"), 1u);
}

// Network changes while playing (the statuses injected): mobile data changes nothing, no network
// gives 9000, joining a Wi-Fi network rebuilds discovery and gives 9000.
TEST_F(Handover, NetworkChangesWhilePlaying) {
  ASSERT_TRUE(playByName());
  waitStarted();
  struct Case {
    DVCoreNetworkStatus status;
    bool fails;
    bool rebuilds;
  };
  const Case cases[] = {{DVCoreNetworkStatusReachableViaWWAN, false, false},
                        {DVCoreNetworkStatusNotReachable, true, false},
                        {DVCoreNetworkStatusReachableViaWiFi, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    delegate->clear();
    const uint64_t rebuilds = controller->discoveryRebuilds();
    controller->reachabilityChanged(c.status);
    settle();
    EXPECT_EQ(delegate->stopCodes(), c.fails ? std::vector<std::string>{"stop 9000"} : std::vector<std::string>{});
    EXPECT_EQ(controller->discoveryRebuilds(), rebuilds + (c.rebuilds ? 1 : 0));
  }
  // After the rebuild the search lists the receiver again.
  ASSERT_TRUE(waitListed(kName, receiver.port()));
}

// The network watch over real netlink: with a default route the controller watches its own
// address (of the default route's interface); removing that address while playing gives 9000.
TEST_F(Handover, OwnAddressRemovedWhilePlayingGives9000) {
  int status = 0;
  const std::string out = NetnsAvahi::sh("ip route add default via 10.200.0.2 dev veth0", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(DVCoreWirelessPlayerInternal::ownAddress(), NetnsAvahi::kAddress0);
  // Joining a network: the watch is set up anew (here: on the own address).
  controller->reachabilityChanged(DVCoreNetworkStatusReachableViaWiFi);
  ASSERT_TRUE(waitFor([&] {
    auto r = controller->reachability();
    return r && r->key() == NetnsAvahi::kAddress0;
  }));
  ASSERT_TRUE(waitListed(kName, receiver.port()));
  ASSERT_TRUE(playByName());
  waitStarted();
  const auto watcher = controller->reachability();
  const uint64_t changes = watcher->reachabilityRef()->changesPosted();
  NetnsAvahi::sh("ip addr del 10.200.0.1/24 dev veth0", &status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(watcher->reachabilityRef()->waitForChangesPosted(changes + 1, 30000));
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9000"); }));
  stopAndSettle();
  NetnsAvahi::sh("ip addr add 10.200.0.1/24 dev veth0; ip route del default", &status);
  // The watch is set up anew here, while stopped: a change of the restored network still on its
  // way is dropped with the old watcher instead of reaching a later case.
  controller->reachabilityChanged(DVCoreNetworkStatusReachableViaWiFi);
  settle();
}

// The Wi-Fi link goes down while playing, its address still set: the watch of the own address sees
// it (9000); the link coming back is a network joined: discovery is rebuilt and finds the receiver.
TEST_F(Handover, OwnLinkDownWhilePlayingGives9000AndItsReturnRebuilds) {
  int status = 0;
  const std::string out = NetnsAvahi::sh("ip route add default via 10.200.0.2 dev veth0", &status);
  ASSERT_EQ(status, 0) << out;
  controller->reachabilityChanged(DVCoreNetworkStatusReachableViaWiFi);
  ASSERT_TRUE(waitFor([&] {
    auto r = controller->reachability();
    return r && r->key() == NetnsAvahi::kAddress0;
  }));
  ASSERT_TRUE(waitListed(kName, receiver.port()));
  ASSERT_TRUE(playByName());
  waitStarted();
  auto watcher = controller->reachability();
  uint64_t changes = watcher->reachabilityRef()->changesPosted();
  NetnsAvahi::sh("ip link set veth0 down", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(watcher->reachabilityRef()->waitForChangesPosted(changes + 1, 30000));
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9000"); }));
  EXPECT_EQ(watcher->currentReachabilityStatus(), DVCoreNetworkStatusNotReachable);
  stopAndSettle();

  const uint64_t rebuilds = controller->discoveryRebuilds();
  changes = watcher->reachabilityRef()->changesPosted();
  NetnsAvahi::sh("ip link set veth0 up", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(watcher->reachabilityRef()->waitForChangesPosted(changes + 1, 30000));
  ASSERT_TRUE(waitFor([&] { return controller->discoveryRebuilds() > rebuilds; }));
  ASSERT_TRUE(waitListed(kName, receiver.port()));
  EXPECT_TRUE(delegate->stopCodes().empty()) << "stopped: nothing to report";
  NetnsAvahi::sh("ip route del default", &status);
  settle();
}

// Without a default route the watch is on the link-local network; an address added there while
// playing is a network joined: discovery is rebuilt (the receiver is listed again) and 9000.
TEST_F(Handover, AddressAddedWhilePlayingRebuildsDiscoveryAndGives9000) {
  int status = 0;
  NetnsAvahi::sh("ip route del default", &status);  // none expected; a leftover would change the watch
  controller->reachabilityChanged(DVCoreNetworkStatusReachableViaWiFi);
  ASSERT_TRUE(waitFor([&] {
    auto r = controller->reachability();
    return r && r->key() == "LocalWiFiConnection";
  }));
  ASSERT_TRUE(waitListed(kName, receiver.port()));
  ASSERT_TRUE(playByName());
  waitStarted();
  auto watcher = controller->reachability();
  EXPECT_EQ(watcher->currentReachabilityStatus(), DVCoreNetworkStatusNotReachable);
  const uint64_t rebuilds = controller->discoveryRebuilds();
  const uint64_t changes = watcher->reachabilityRef()->changesPosted();
  NetnsAvahi::sh("ip addr add 169.254.7.1/16 dev veth0", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(watcher->reachabilityRef()->waitForChangesPosted(changes + 1, 30000));
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9000"); }));
  EXPECT_EQ(controller->discoveryRebuilds(), rebuilds + 1);
  EXPECT_EQ(DVCoreWirelessPlayer::currentPlayDevice(), std::nullopt);
  stopAndSettle();
  ASSERT_TRUE(waitListed(kName, receiver.port()));
  // Leaving the link-local network is a change of its own: waited for, so no later case sees it.
  watcher = controller->reachability();
  const uint64_t gone = watcher->reachabilityRef()->changesPosted();
  NetnsAvahi::sh("ip addr del 169.254.7.1/16 dev veth0", &status);
  ASSERT_TRUE(watcher->reachabilityRef()->waitForChangesPosted(gone + 1, 30000));
  settle();
  EXPECT_EQ(watcher->currentReachabilityStatus(), DVCoreNetworkStatusNotReachable);
  EXPECT_TRUE(delegate->stopCodes().empty()) << "stopped: nothing to report";
}

}  // namespace
}  // namespace airplayplayertest
