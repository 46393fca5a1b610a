// The AirPlay hand-over as the application asks for it: the public player plays a local file made by
// the ffmpeg tool with the platform player (scheme 3), then hands the video to our receiver by its
// name. The receiver is announced by the platform's Bonjour service on a real Avahi daemon inside
// the rig's namespaces (see tests/support/netns_avahi.h) and found by the controller's own search;
// the internal player, the AirPlay scheme player and the controller are the real ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "airplay/dv_core_wireless_player.h"
#include "airplay/dv_core_wireless_player_internal.h"
#include "airplay/dv_core_wireless_player_view.h"
#include "platform/bonjour.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "support/airplay_receiver.h"
#include "support/media.h"
#include "support/netns_avahi.h"

namespace {

using ::testing::ElementsAre;
using testsupport::NetnsAvahi;

constexpr const char* kName = "Living Room \"TV\"";
constexpr const char* kHost = "airplay-rx.local";
constexpr double kLength = 60;

// The public player's delegate: each call as one line ("prepared", "stop 9001", "time 12.5",
// "air-start", ...), in arrival order.
class Recorder : public DVCorePlayerDelegate {
 public:
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void mark() { mark_ = calls().size(); }
  // The calls since the last `mark`, without device-list updates (the search's own pace),
  // positions and loaded times (checked on their own).
  std::vector<std::string> since() {
    std::vector<std::string> out;
    const auto all = calls();
    for (size_t i = std::min(mark_, all.size()); i < all.size(); ++i)
      if (all[i] != "air-devices" && all[i].rfind("time ", 0) != 0 && all[i].rfind("loaded ", 0) != 0)
        out.push_back(all[i]);
    return out;
  }
  bool sinceHas(const std::string& line) {
    const auto s = since();
    return std::find(s.begin(), s.end(), line) != s.end();
  }
  std::vector<double> timesSince() {
    std::vector<double> out;
    const auto all = calls();
    for (size_t i = std::min(mark_, all.size()); i < all.size(); ++i)
      if (all[i].rfind("time ", 0) == 0) out.push_back(std::stod(all[i].substr(5)));
    return out;
  }
  std::vector<std::string> stopsSince() {
    std::vector<std::string> out;
    for (const auto& c : since())
      if (c.rfind("stop ", 0) == 0) out.push_back(c);
    return out;
  }

  void corePlayerPrepareDone(DVCorePlayer&) override { add("prepared"); }
  void corePlayerStopWithErrorCode(DVCorePlayer&, uint64_t code, const DVCoreExtraInfo&) override {
    add("stop " + std::to_string(code));
  }
  void corePlayerStopAdWithType(DVCorePlayer&, uint64_t, int64_t, uint64_t code, const DVCoreExtraInfo&) override {
    add("stop-ad " + std::to_string(code));
  }
  void corePlayerUpdateNetworkSpeed(DVCorePlayer&, int64_t) override {}
  void corePlayerUpdateVideoLoadedTime(DVCorePlayer&, double s) override { add("loaded " + std::to_string(s)); }
  void corePlayerUpdateVideoCurrentTime(DVCorePlayer&, double s) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "time %g", s);
    add(buf);
  }
  void corePlayerUpdateAdCutdownTime(DVCorePlayer&, double) override {}
  void corePlayerBeginLoading(DVCorePlayer&, uint64_t) override { add("loading"); }
  void corePlayerEndLoading(DVCorePlayer&) override { add("loading-end"); }
  void corePlayerSeekDone(DVCorePlayer&) override { add("seek-done"); }
  void corePlayerPassiveSeekBegin(DVCorePlayer&, bool) override { add("passive-seek"); }
  void corePlayerSeekEnd(DVCorePlayer&) override { add("seek-end"); }
  void corePlayerWillSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) override { add("will-quality"); }
  void corePlayerDidSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) override { add("did-quality"); }
  void corePlayerFailSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) override { add("fail-quality"); }
  void corePlayerWillSwitchToScheme(DVCorePlayer&, uint64_t) override { add("will-scheme"); }
  void corePlayerDidSwitchToScheme(DVCorePlayer&, uint64_t) override { add("did-scheme"); }
  void corePlayerStartPlayVideoWithType(DVCorePlayer&, uint64_t t, int64_t i) override {
    add("start " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerFinishPlayVideoWithType(DVCorePlayer&, uint64_t t, int64_t i) override {
    add("finish " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerStartVideoClip(DVCorePlayer&, const std::string&, const std::string&) override {}
  void corePlayerAdConnectDelay(DVCorePlayer&, int64_t) override {}
  void corePlayerVideoConnectDelay(DVCorePlayer&, int64_t) override {}
  void corePlayerAdHttp302Delay(DVCorePlayer&, int64_t) override {}
  void corePlayerVideoHttp302Delay(DVCorePlayer&, int64_t) override {}
  bool corePlayerAirPlayDeviceUpdate(DVCorePlayer&) override { return add("air-devices"); }
  bool corePlayerAirPlayPausePlay(DVCorePlayer&) override { return add("air-pause"); }
  bool corePlayerAirPlayContinuePlay(DVCorePlayer&) override { return add("air-continue"); }
  bool corePlayerAirPlayPreparePlay(DVCorePlayer&) override { return add("air-prepare"); }
  bool corePlayerAirPlayStartPlay(DVCorePlayer&) override { return add("air-start"); }
  bool corePlayerAirPlayEndPlay(DVCorePlayer&) override { return add("air-end"); }

 private:
  bool add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(line));
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  size_t mark_ = 0;
};

bool waitFor(const std::function<bool()>& done, int64_t ms = 60000) { return platform::run_main_until(done, ms); }

class PublicPlayerAirPlay : public ::testing::Test {
 protected:
  PublicPlayerAirPlay() : receiver(NetnsAvahi::kAddress1) {}

  void SetUp() override {
    const std::string why = NetnsAvahi::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "network namespace unavailable: " << why;
    home_ = "/run/avahi-daemon/zz-public-home-" + std::to_string(getpid());
    NetnsAvahi::sh("mkdir -p " + home_);
    platform::set_env_override("ZIZEZER_HOME", home_);
    auto settings = platform::SettingsStore::standard();
    settings->set(kWirelessSearchResolveTimeoutKey, 3.0);
    settings->set(kWirelessSearchResolveAttemptKey, 1.5);
    // HLS, as the platform player and a receiver both take it: the segment's m3u8 address.
    const std::string made = testsupport::ensure_file(
        "airplay_public_hls60",
        "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=green:size=64x32:"
        "rate=10:duration=60 -c:v libx264 -preset veryfast -g 10 -pix_fmt yuv420p -f hls -hls_time 2 "
        "-hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
    ASSERT_FALSE(made.empty());
    media_ = made + "/v.m3u8";
    std::string error;
    ASSERT_TRUE(rig_.start(&error)) << error;
    ASSERT_TRUE(receiver.start());
    // Every public player starts the search; this daemon is the test's own, so it starts over.
    player = DVCorePlayer::create();
    player->setDelegate(rec);
    controller = &DVCoreWirelessPlayerInternal::sharedInstance();
    controller->searchDevice()->start();
    // The receiver's host name with only the address it listens on, and its service announced by
    // our own Bonjour service.
    ASSERT_TRUE(rig_.publishAddress(kHost, NetnsAvahi::kAddress1, &error).active()) << error;
    publisher_ = std::make_unique<platform::BonjourPublisher>(platform::BonjourPublisher::Callbacks{});
    platform::BonjourPublication what;
    what.name = kName;
    what.type = "_airplay._tcp";
    what.host = kHost;
    what.port = receiver.port();
    what.txt = {"model=AppleTV3,2"};
    ASSERT_TRUE(publisher_->publish(what));
    ASSERT_TRUE(waitFor([&] { return publisher_->establishedName() == kName; }));
    ASSERT_TRUE(waitListed());
  }
  void TearDown() override {
    if (!NetnsAvahi::unavailableReason().empty()) return;
    if (player) {
      player->deinit();
      player->stop();
    }
    player.reset();
    settle();
    publisher_.reset();
    platform::clear_env_override("ZIZEZER_HOME");
  }

  // Every queue of the controller idle and the main queue run empty.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      if (controller) controller->waitUntilIdle();
      platform::drain_main_queue();
    }
  }
  std::shared_ptr<DVCoreWirelessDevice> record() {
    for (const auto& d : controller->searchDevice()->deviceInfos())
      if (d->deviceSimpleName == kName) return d;
    return nullptr;
  }
  bool waitListed() {
    return waitFor([&] {
      const auto list = DVCorePlayer::deviceList();
      auto r = record();
      return std::find(list.begin(), list.end(), kName) != list.end() && r && r->devicePort == receiver.port();
    });
  }
  size_t countRequests(const std::string& what) {
    size_t n = 0;
    for (const auto& r : receiver.journal()) n += r.method + " " + r.path == what;
    return n;
  }
  bool waitRequest(const std::string& what, size_t n = 1) {
    return waitFor([&] { return countRequests(what) >= n; });
  }
  int digestAnswers(int verdict) {
    int n = 0;
    for (const auto& q : receiver.journal()) n += q.path == "/play" && q.auth == verdict;
    return n;
  }

  // The local file plays with the platform player until its position passes `seconds`.
  void playLocally(double seconds) {
    item = std::make_shared<playertest::TestPlayerItem>();
    auto segment = playertest::urlItem(media_, kLength, 0);
    segment->setM3u8URL(media_);
    item->qualities[DVCorePlayerQualityHd2] = {segment};
    player->playWithItem(
        item, DVCorePlayerSchemeAVPlayer, DVCorePlayerQualityHd2, false, false, false,
        [this](bool playing) { blocks.push_back(std::string("success ") + (playing ? "1" : "0")); },
        [this](uint64_t code) { blocks.push_back("failure " + std::to_string(code)); });
    ASSERT_TRUE(waitFor([&] {
      const auto t = rec->timesSince();
      return (!t.empty() && t.back() >= seconds) || !rec->stopsSince().empty();
    })) << ::testing::PrintToString(rec->calls());
    ASSERT_TRUE(rec->stopsSince().empty()) << ::testing::PrintToString(rec->calls());
    ASSERT_EQ(blocks, std::vector<std::string>{"success 1"});
  }
  // Hands over by name; waits for the start on the receiver or a stop code.
  void handOver() {
    rec->mark();
    player->startAirPlayOnDevice(std::string(kName));
    ASSERT_TRUE(waitFor([&] { return rec->sinceHas("air-start") || !rec->stopsSince().empty(); }))
        << ::testing::PrintToString(rec->calls());
  }
  // Back to the local player; the receiver is told to stop.
  void comeBack() {
    const size_t stops = countRequests("POST /stop");
    rec->mark();
    player->stopAirPlayBackToPlayer();
    ASSERT_TRUE(waitRequest("POST /stop", stops + 1));
    settle();
    EXPECT_FALSE(player->isAirPlaying());
    EXPECT_EQ(DVCorePlayer::currentPlayDevice(), std::nullopt);
  }
  std::shared_ptr<DVCoreSchemePlayerView> shownView() {
    auto internal = player->internalPlayer();
    return internal ? internal->view()->schemePlayerView() : nullptr;
  }

  NetnsAvahi rig_;
  std::string home_;
  std::string media_;
  std::unique_ptr<platform::BonjourPublisher> publisher_;
  testsupport::AirplayReceiver receiver;
  DVCoreWirelessPlayerInternal* controller = nullptr;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<DVCorePlayer> player;
  std::shared_ptr<playertest::TestPlayerItem> item;
  std::vector<std::string> blocks;
};

// Local play, hand-over by name: the reports in their order, the receiver's positions, the
// commands on the wire, the receiver's events, and the way back to the local player at the
// receiver's position.
TEST_F(PublicPlayerAirPlay, HandOverByNameReportsControlsAndComesBack) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "duration: 60.0\nposition: 12.5\n"}}));
  playLocally(2);
  auto local = shownView();
  ASSERT_TRUE(local);
  handOver();
  // The receiver's start is the AirPlay start; the video's own start was reported by the local play.
  EXPECT_THAT(rec->since(), ElementsAre("air-prepare", "prepared", "air-continue", "air-start"));
  EXPECT_TRUE(player->isAirPlaying());
  EXPECT_EQ(DVCorePlayer::currentPlayDevice(), kName);
  auto tv = std::dynamic_pointer_cast<DVCoreWirelessPlayerView>(shownView());
  ASSERT_TRUE(tv) << "the receiver's picture is shown in the player's view";
  EXPECT_EQ(tv->device(), kName);
  const auto play = receiver.journal().front();
  EXPECT_EQ(play.path, "/play");
  EXPECT_NE(play.raw.find("Content-Location: " + media_), std::string::npos) << play.raw;
  ASSERT_TRUE(waitFor([&] {
    const auto t = rec->timesSince();
    return std::find(t.begin(), t.end(), 12.5) != t.end();
  }));
  EXPECT_TRUE(rec->stopsSince().empty());

  // Commands go to the receiver, once per change.
  settle();
  rec->mark();
  const size_t rates = countRequests("POST /rate");
  player->pause();
  player->pause();
  ASSERT_TRUE(waitRequest("POST /rate", rates + 1));
  EXPECT_TRUE(player->isPausing());
  player->play();
  ASSERT_TRUE(waitRequest("POST /rate", rates + 2));
  EXPECT_FALSE(player->isPausing());
  player->seekToTime(30);
  ASSERT_TRUE(waitRequest("POST /scrub"));
  settle();
  EXPECT_EQ(countRequests("POST /rate"), rates + 2);
  EXPECT_EQ(rec->since(), (std::vector<std::string>{"seek-done", "seek-end"}));

  // The receiver's own events.
  rec->mark();
  ASSERT_TRUE(receiver.waitReverse(1, -1, 0));
  ASSERT_TRUE(receiver.sendEvent("paused"));
  ASSERT_TRUE(waitFor([&] { return rec->sinceHas("air-pause"); }));
  EXPECT_TRUE(player->isPausing());
  ASSERT_TRUE(receiver.sendEvent("playing"));
  ASSERT_TRUE(waitFor([&] { return rec->sinceHas("air-continue"); }));
  EXPECT_FALSE(player->isPausing());
  EXPECT_EQ(rec->since(), (std::vector<std::string>{"air-pause", "air-continue"}));

  // Back: the receiver stops, the local player shows again and plays on from the receiver's place.
  comeBack();
  EXPECT_TRUE(receiver.waitReverse(0, -1, 0)) << "the event connection is closed";
  EXPECT_EQ(shownView(), local);
  ASSERT_TRUE(waitFor([&] {
    const auto t = rec->timesSince();
    return !t.empty() && t.back() >= 13.5;
  })) << ::testing::PrintToString(rec->calls());
  EXPECT_GE(rec->timesSince().front(), 12.0);
  EXPECT_TRUE(rec->sinceHas("air-end"));
  EXPECT_TRUE(rec->stopsSince().empty());
  EXPECT_FALSE(player->isPausing());
}

// Passwords through the public player: none stored gives 9001 and the right answer then plays; it
// stays with the receiver across a search update, so the next hand-over goes through unasked; a
// stored one the receiver no longer takes gives 9002 and is cleared; a wrong answer gives 9002.
TEST_F(PublicPlayerAirPlay, PasswordTable) {
  struct Step {
    const char* what;
    const char* receiverPassword;
    bool searchUpdateFirst;
    const char* answer;  // sent after the first stop code; nullptr: none
    std::vector<std::string> stops;
    bool plays;
    const char* stored;  // the record's password afterwards
  };
  const Step steps[] = {
      {"none stored", "opensesame", false, "opensesame", {"stop 9001"}, true, "opensesame"},
      {"stored, after a search update", "opensesame", true, nullptr, {}, true, "opensesame"},
      {"stored, changed on the receiver", "changed", false, nullptr, {"stop 9002"}, false, ""},
      {"none stored, a wrong answer", "changed", false, "wrong", {"stop 9001", "stop 9002"}, false, ""},
      {"none stored, the right answer", "changed", false, "changed", {"stop 9001"}, true, "changed"},
  };
  playLocally(1);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(receiver.config({{"password", s.receiverPassword}}));
    if (s.searchUpdateFirst) {
      // The restarted browse finds the receiver again and its resolution updates the list; the
      // hand-over comes after that update (an empty list of unresolved services alone is also
      // what the restart leaves before the browse has found anything).
      auto search = controller->searchDevice();
      const int64_t resolved = search->resolutions();
      search->searchTimerHandle();
      ASSERT_TRUE(
          waitFor([&] { return search->resolutions() > resolved && search->unresolvedCount() == 0 && record(); }));
    }
    handOver();
    if (s.answer) {
      ASSERT_TRUE(waitFor([&] { return !rec->stopsSince().empty(); }));
      player->sendAuthenticate(s.answer);
    }
    ASSERT_TRUE(waitFor([&] { return rec->stopsSince().size() >= s.stops.size() && (!s.plays || rec->sinceHas("air-start")); }))
        << ::testing::PrintToString(rec->calls());
    settle();
    EXPECT_EQ(rec->stopsSince(), s.stops) << ::testing::PrintToString(rec->since());
    EXPECT_EQ(rec->sinceHas("air-start"), s.plays) << ::testing::PrintToString(rec->since());
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->devicePwd, s.stored);
    comeBack();
  }
  EXPECT_EQ(digestAnswers(1), 3) << "the right password went out three times, once unasked";
  EXPECT_EQ(digestAnswers(0), 2) << "the changed and the wrong one";
}

}  // namespace
