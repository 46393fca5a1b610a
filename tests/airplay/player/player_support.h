// What the AirPlay scheme-player tests share: a delegate that records each scheme-player event as
// one line, and a fixture with a receiver on loopback, the scheme player and waits that run the
// main queue until something happened.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "airplay/dv_core_wireless_player.h"
#include "platform/run_loop.h"
#include "sdk/dv_core_scheme_player.h"
#include "support/airplay_receiver.h"

namespace airplayplayertest {

// Every event as a line ("prepareDone", "stop 9001", "time 12.5", ...), in arrival order.
class RecordingDelegate : public DVCoreSchemePlayerDelegate {
 public:
  // Hands out a copy taken under the lock, so a test can compare or print the list while further
  // events are still being recorded.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Compares whole lines: "stop 9000" does not count "stop 9000 with info".
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& e : events()) n += e == line;
    return n;
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  // Empties the record only; `answersWireless` and `onSeekDone` keep their values for the next
  // case.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Returns the full lines, such as "stop 9001", not bare numbers, in arrival order.
  std::vector<std::string> stopCodes() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.rfind("stop ", 0) == 0) out.push_back(e);
    return out;
  }
  // Runs inside `schemePlayerSeekDone`, before anything else happens.
  std::function<void()> onSeekDone;
  // When false, the wireless callbacks return false and leave no line, as if the delegate did not
  // implement them.
  bool answersWireless = true;

  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature&) override { add("prepareDone"); }
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature&, uint64_t code,
                                     const DVCoreExtraInfo& info) override {
    // The suffix makes an exact match on "stop 9000" also check that no extra info came with the
    // code.
    add("stop " + std::to_string(code) + (info ? " with info" : ""));
  }
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t) override { add("speed"); }
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double) override { add("loaded"); }
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double s) override {
    char buf[64];
    // %g keeps six significant digits and drops trailing zeros: 12.5 gives "time 12.5" and 100.0
    // gives "time 100".
    std::snprintf(buf, sizeof buf, "time %g", s);
    add(buf);
  }
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double) override { add("ad"); }
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature&, uint64_t) override { add("beginLoading"); }
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature&) override { add("endLoading"); }
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override { add("nextDone"); }
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature&) override {
    // Called without `mutex_` held, so the hook may read `events()`; "seekDone" is not in the
    // record yet at that moment.
    if (onSeekDone) onSeekDone();
    add("seekDone");
  }
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    add("start " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t t, int64_t i) override {
    add("finish " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string&, const std::string&) override {
    add("clip");
  }
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override { add("delay"); }
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override { add("delay"); }
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override { add("delay"); }
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override { add("delay"); }
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override { add("hwseek"); }
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override { add("switched"); }
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override { add("switchFailed"); }
  bool schemeWirelessPlayerPreparePlay(DVCoreSchemePlayerFeature&) override { return wireless("W.prepare"); }
  bool schemeWirelessPlayerStartPlay(DVCoreSchemePlayerFeature&) override { return wireless("W.start"); }
  bool schemeWirelessPlayerEndPlay(DVCoreSchemePlayerFeature&) override { return wireless("W.end"); }
  bool schemeWirelessPlayerDeviceUpdate(DVCoreSchemePlayerFeature&) override { return wireless("W.devices"); }
  bool schemeWirelessPlayerPausePlay(DVCoreSchemePlayerFeature&) override { return wireless("W.pause"); }
  bool schemeWirelessPlayerContinuePlay(DVCoreSchemePlayerFeature&) override { return wireless("W.continue"); }

 private:
  bool wireless(const std::string& line) {
    if (!answersWireless) return false;
    add(line);
    return true;
  }
  // Takes the non-recursive `mutex_` itself, so it must not be called with the lock already held.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Runs the main queue until `done` or 30 s (a bound for a loaded machine, not a timing check).
inline bool waitFor(const std::function<bool()>& done, int64_t ms = 30000) { return platform::run_main_until(done, ms); }

class PlayerFixture : public ::testing::Test {
 protected:
  // Only sets the receiver up for the host. Tests that need it running call `startReceiver`, so
  // the view tests can do without.
  explicit PlayerFixture(const std::string& host = "127.0.0.1") : receiver(host) {}
  void SetUp() override {
    // One controller serves all tests in the process, so its counters carry over: compare
    // `discoveryRebuilds()` with an earlier reading, not with a fixed number.
    controller = &DVCoreWirelessPlayerInternal::sharedInstance();
    player = DVCoreWirelessPlayer::create();
    delegate = std::make_shared<RecordingDelegate>();
    player->setDelegate(delegate);
  }
  void TearDown() override {
    // A test may already have released the player itself, hence the check. Settling after the
    // release keeps leftover work from running into the next test on the shared controller.
    if (player) player->stop();
    player.reset();
    settle();
  }
  // Every queue of the controller idle and the main queue run empty.
  void settle() {
    // Work on a controller queue can post to the main queue and the other way round, so one pass
    // is not enough. Three passes cover short chains; for anything that depends on the network,
    // use `waitFor` first.
    for (int i = 0; i < 3; ++i) {
      controller->waitUntilIdle();
      platform::drain_main_queue();
    }
  }
  bool startReceiver() { return receiver.start(); }
  // "METHOD path" of each request so far.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : receiver.journal()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Counts from the whole journal, not since the last `delegate->clear()`.
  size_t countRequests(const std::string& what) {
    size_t n = 0;
    for (const auto& r : requests()) n += r == what;
    return n;
  }
  // `n` is a total, not an increment: with 4 polls already counted, waiting for two more means
  // passing 6.
  bool waitRequest(const std::string& what, size_t n = 1) {
    return waitFor([&] { return countRequests(what) >= n; });
  }
  // Plays on the receiver by address and waits for the begin of play.
  void playDirect(double start = 0, double total = 100) {
    player->playWithUrl(url, receiver.host(), receiver.port(), start, total);
    // A stop code also ends the wait, so a failed play shows at once instead of after 30 s. Clear
    // the delegate before a second play, or an old "start 1 0" satisfies this immediately.
    ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0") || !delegate->stopCodes().empty(); }));
    // A fatal failure here returns from this helper only; the test body goes on.
    ASSERT_TRUE(delegate->has("start 1 0")) << ::testing::PrintToString(delegate->events());
  }

  // The log test searches for "index.m3u8" and "SECRETTOKEN", so keep both parts when changing
  // this address.
  const std::string url = "http://127.0.0.1:9/video/index.m3u8?token=SECRETTOKEN";
  // Not owned: points at the shared instance.
  DVCoreWirelessPlayerInternal* controller = nullptr;
  testsupport::AirplayReceiver receiver;
  std::shared_ptr<DVCoreWirelessPlayer> player;
  // The fixture's own reference keeps the record readable after the player is released.
  std::shared_ptr<RecordingDelegate> delegate;
};

}  // namespace airplayplayertest
