// The AirPlay scheme player and its controller playing on a receiver given by address (the test
// receiver on loopback): the events in their order, passwords, the end of play, what the position
// poll makes of the receiver's answers, seeks, receiver events, refused addresses and races with
// stop.
#include <cmath>

#include "airplay/wireless_player_operation.h"
#include "platform/log.h"
#include "player_support.h"

namespace airplayplayertest {
namespace {

using ::testing::ElementsAre;

class DirectPlay : public PlayerFixture {
 protected:
  void SetUp() override {
    PlayerFixture::SetUp();
    ASSERT_TRUE(startReceiver());
  }
  // The latest /play request's body.
  std::string playBody() {
    std::string body;
    for (const auto& r : receiver.journal())
      if (r.path == "/play") body = r.raw.substr(r.raw.find("\r\n\r\n") + 4);
    return body;
  }
};

// Preparing, then the begin of play, each as the pair the SDK expects; no position reaches the SDK
// for a play on an address, no view is made, and stop ends the reverse connection and the play.
TEST_F(DirectPlay, ReportsInOrderWithoutPositionsOrView) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "duration: 100.0\nposition: 12.0\n"}}));
  playDirect(25, 100);
  EXPECT_THAT(delegate->events(), ElementsAre("W.prepare", "prepareDone", "W.continue", "W.start", "start 1 0"));
  EXPECT_NE(playBody().find("Start-Position: 0.250000"), std::string::npos) << playBody();
  EXPECT_TRUE(receiver.waitReverse(1, 1, 0));
  // Two answered polls: the position is taken, but not reported.
  ASSERT_TRUE(waitRequest("GET /scrub", 2));
  ASSERT_TRUE(waitFor([&] { return player->currentTime() == 12.0; }));
  settle();
  EXPECT_THAT(delegate->events(), ElementsAre("W.prepare", "prepareDone", "W.continue", "W.start", "start 1 0"));
  EXPECT_EQ(player->view(), nullptr);
  EXPECT_TRUE(player->isAirPlaying());
  EXPECT_EQ(player->duration(), 100.0);

  player->stop();
  ASSERT_TRUE(waitRequest("POST /stop"));
  EXPECT_TRUE(receiver.waitReverse(0, 1, 0));
  settle();
  EXPECT_FALSE(player->isAirPlaying());
  EXPECT_EQ(player->currentTime(), 0.0);
  EXPECT_EQ(delegate->events().size(), 5u);
}

// A delegate that answers none of the optional AirPlay events still hears that the play is prepared
// and that the video started, and the end.
TEST_F(DirectPlay, ADelegateWithoutTheAirPlayEventsHearsPreparedStartAndEnd) {
  delegate->answersWireless = false;
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "duration: 1.0\nposition: 1.0\n"}}));
  playDirect(0, 1);
  ASSERT_TRUE(waitFor([&] { return !delegate->stopCodes().empty(); }));
  settle();
  EXPECT_THAT(delegate->events(), ElementsAre("prepareDone", "start 1 0", "finish 1 0", "stop 100"));
}

// A play on an address never sends a stored password: 401 gives 9001, and then the password the
// user gives is checked by the receiver. A wrong or empty one gives 9002, the play still waits for
// the right one.
TEST_F(DirectPlay, PasswordAskedAlwaysThenTheRightOnePlays) {
  ASSERT_TRUE(receiver.config({{"password", "opensesame"}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  struct Case {
    std::optional<std::string> password;
    const char* want;
  };
  const Case cases[] = {{"wrong", "stop 9002"}, {"", "stop 9002"}, {std::nullopt, "stop 9002"}};
  for (const auto& c : cases) {
    delegate->clear();
    player->sendAuthenticate(c.password);
    ASSERT_TRUE(waitFor([&] { return delegate->has(c.want); })) << c.password.value_or("(none)");
    settle();
    EXPECT_THAT(delegate->events(), ElementsAre(c.want));
  }
  delegate->clear();
  player->sendAuthenticate(std::string("opensesame"));
  ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0"); }));
  EXPECT_THAT(delegate->events(), ElementsAre("W.continue", "W.start", "start 1 0"));
  // The accepted password goes with the resume and the reverse connection.
  ASSERT_TRUE(waitRequest("POST /rate"));
  auto journal = receiver.journal();
  int verified = 0;
  for (const auto& r : journal) verified += r.path == "/play" && r.auth == 1;
  EXPECT_EQ(verified, 1);
}

// After stop nothing waits for a password: a late `sendAuthenticate` sends nothing and reports
// nothing (it used to start a play nobody watched).
TEST_F(DirectPlay, PasswordAfterStopStartsNothing) {
  ASSERT_TRUE(receiver.config({{"password", "opensesame"}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  player->stop();
  ASSERT_TRUE(waitRequest("POST /stop"));
  const size_t before = requests().size();
  delegate->clear();
  player->sendAuthenticate(std::string("opensesame"));
  settle();
  EXPECT_EQ(requests().size(), before);
  EXPECT_TRUE(delegate->events().empty()) << ::testing::PrintToString(delegate->events());
  EXPECT_FALSE(player->isAirPlaying());
}

// Neither the media URL (with its token) nor a password ever reaches a log line.
TEST_F(DirectPlay, NoPasswordOrMediaUrlInTheLog) {
  std::mutex m;
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view line) {
    std::lock_guard l(m);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(receiver.config({{"password", "opensesame"}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
  player->sendAuthenticate(std::string("wrongpass"));
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9002"); }));
  player->sendAuthenticate(std::string("opensesame"));
  ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0"); }));
  player->stop();
  settle();
  platform::set_log_sink(nullptr);
  std::lock_guard l(m);
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("opensesame"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrongpass"), std::string::npos) << line;
    EXPECT_EQ(line.find("index.m3u8"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETTOKEN"), std::string::npos) << line;
  }
}

// The end of play by the poll: positions and lengths are compared in whole seconds, 99.6 of 100.4
// ends (100); an unknown length (0) sends the start as 0 (not "nan" or "inf") and never ends.
TEST_F(DirectPlay, PollEndsAtTheRoundedLengthOnlyWhenTheLengthIsKnown) {
  struct Case {
    double total;
    const char* answer;
    bool ends;
  };
  const Case cases[] = {
      {100.4, "position: 99.6\n", true},
      {100.4, "position: 99.4\n", false},
      {0, "position: 5.0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    delegate->clear();
    ASSERT_TRUE(receiver.route("/scrub", {{"body", std::string("duration: 100.4\n") + c.answer}}));
    const size_t polled = countRequests("GET /scrub");
    player->playWithUrl(url, receiver.host(), receiver.port(), 10, c.total);
    if (c.ends) {
      ASSERT_TRUE(waitFor([&] { return delegate->has("stop 100"); }));
      settle();
      EXPECT_THAT(delegate->events(),
                  ElementsAre("W.prepare", "prepareDone", "W.continue", "W.start", "start 1 0", "W.end", "finish 1 0",
                              "stop 100"));
    } else {
      ASSERT_TRUE(waitRequest("GET /scrub", polled + 3));
      settle();
      EXPECT_TRUE(delegate->stopCodes().empty()) << ::testing::PrintToString(delegate->events());
    }
    if (c.total == 0) {
      EXPECT_NE(playBody().find("Start-Position: 0.000000"), std::string::npos) << playBody();
    }
    player->stop();
    settle();
  }
}

// Answers that carry no usable position change nothing: a negative value is not a lost
// connection, and "nan", a value beyond single precision or an empty value are not positions.
TEST_F(DirectPlay, UnusablePositionsAreIgnored) {
  for (const char* value : {"-3", "nan", "1e308", "", "-2", "inf"}) {
    SCOPED_TRACE(value);
    delegate->clear();
    ASSERT_TRUE(receiver.route("/scrub", {{"body", std::string("duration: 100.0\nposition: ") + value + "\n"}}));
    playDirect(10, 100);
    const size_t polled = countRequests("GET /scrub");
    ASSERT_TRUE(waitRequest("GET /scrub", polled + 2));
    settle();
    EXPECT_TRUE(delegate->stopCodes().empty()) << ::testing::PrintToString(delegate->events());
    EXPECT_EQ(player->currentTime(), 10.0);
    const uint64_t rebuilds = controller->discoveryRebuilds();
    player->stop();
    settle();
    EXPECT_EQ(controller->discoveryRebuilds(), rebuilds);
  }
}

// The receiver goes away mid-play: the next poll finds the connection lost and reports 9000 once.
TEST_F(DirectPlay, ReceiverKilledMidPlayGives9000) {
  ASSERT_TRUE(receiver.route("/scrub", {{"body", "position: 20.0\n"}}));
  playDirect(0, 100);
  ASSERT_TRUE(waitFor([&] { return player->currentTime() == 20.0; }));
  const uint64_t rebuilds = controller->discoveryRebuilds();
  receiver.stop();
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9000"); }));
  settle();
  EXPECT_EQ(delegate->count("stop 9000"), 1u);
  EXPECT_GT(controller->discoveryRebuilds(), rebuilds);
}

// The receiver's "stopped": within 2 whole seconds of the end it is the end (100), earlier it is a
// failure (9000). 98.5 rounds to 99, which is not below 98.
TEST_F(DirectPlay, ReceiverStoppedNearTheEndIsTheEnd) {
  struct Case {
    const char* position;
    double want;
    const char* code;
  };
  // Receivers send single-precision values.
  const Case cases[] = {{"97.0", 97, "stop 9000"}, {"98.5", 98.5, "stop 100"}, {"97.4", 97.4f, "stop 9000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    delegate->clear();
    ASSERT_TRUE(receiver.route("/scrub", {{"body", std::string("position: ") + c.position + "\n"}}));
    playDirect(0, 100);
    ASSERT_TRUE(waitFor([&] { return player->currentTime() == c.want; }));
    ASSERT_TRUE(receiver.waitReverse(1, -1, 0));
    ASSERT_TRUE(receiver.sendEvent("stopped"));
    ASSERT_TRUE(waitFor([&] { return !delegate->stopCodes().empty(); }));
    settle();
    EXPECT_THAT(delegate->stopCodes(), ElementsAre(c.code));
    player->stop();
    settle();
  }
}

// Receiver events reach the SDK once per change of state; "loading" and repeats change nothing.
TEST_F(DirectPlay, ReceiverEventsFollowTheState) {
  playDirect(0, 100);
  ASSERT_TRUE(receiver.waitReverse(1, -1, 0));
  delegate->clear();
  for (const char* state : {"paused", "paused", "loading", "playing", "playing", "paused"}) {
    ASSERT_TRUE(receiver.sendEvent(state)) << state;
  }
  ASSERT_TRUE(waitFor([&] { return delegate->count("W.pause") == 2; }));
  settle();
  EXPECT_THAT(delegate->events(), ElementsAre("W.pause", "W.continue", "W.pause"));
  EXPECT_TRUE(player->isPausing());
}

// Commands go out once per change of state: a second pause or a play while playing sends nothing.
TEST_F(DirectPlay, CommandsAreSentOncePerChange) {
  playDirect(0, 100);
  player->pause();
  player->pause();
  ASSERT_TRUE(waitRequest("POST /rate"));
  settle();
  EXPECT_EQ(countRequests("POST /rate"), 1u);
  EXPECT_TRUE(player->isPausing());
  player->play();
  player->play();
  ASSERT_TRUE(waitRequest("POST /rate", 2));
  settle();
  EXPECT_EQ(countRequests("POST /rate"), 2u);
  EXPECT_FALSE(player->isPausing());
}

// Seeking: ignored while loading and after stop; otherwise the seek is reported done before the
// request is on the wire, and a seek while paused leaves the play paused (so `play` still resumes).
TEST_F(DirectPlay, SeekIsDoneBeforeTheRequestAndKeepsThePause) {
  ASSERT_TRUE(receiver.route("/play", {{"hold", true}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(receiver.waitHeld(1));
  player->seekToTime(30);  // state 0: loading
  ASSERT_TRUE(receiver.route("/play", nlohmann::json::object()));
  ASSERT_TRUE(receiver.release());
  ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0"); }));

  player->pause();
  ASSERT_TRUE(waitRequest("POST /rate"));
  bool scrubSeenAtDone = true;
  delegate->onSeekDone = [&] {
    scrubSeenAtDone = false;
    for (const auto& r : receiver.journal())
      if (r.method == "POST" && r.path == "/scrub") scrubSeenAtDone = true;
  };
  player->seekToTime(42);
  EXPECT_TRUE(delegate->has("seekDone"));
  EXPECT_FALSE(scrubSeenAtDone);
  ASSERT_TRUE(waitRequest("POST /scrub"));
  EXPECT_TRUE(player->isPausing());
  EXPECT_TRUE(player->isSeeking());
  player->play();
  ASSERT_TRUE(waitRequest("POST /rate", 2));
  EXPECT_FALSE(player->isPausing());

  player->stop();
  ASSERT_TRUE(waitRequest("POST /stop"));
  delegate->clear();
  player->seekToTime(10);  // state 3: stopped
  settle();
  EXPECT_EQ(countRequests("POST /scrub"), 1u);
  EXPECT_FALSE(delegate->has("seekDone"));
  for (const auto& r : receiver.journal())
    if (r.method == "POST" && r.path == "/scrub") {
      EXPECT_NE(r.raw.find("/scrub?position=42.000000"), std::string::npos);
    }
}

// Addresses the controller refuses: without a URL, address or port nothing happens; an unusable
// port (below 80, or above 65535, which `htons` would cut), an empty text or one that is no IPv4
// address searches again. Nothing reaches a receiver and the SDK hears nothing.
TEST_F(DirectPlay, RefusedAddresses) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> ip;
    int64_t port;
    bool rebuilds;
  };
  const int p = receiver.port();
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", p, false}, {url, std::nullopt, p, false}, {url, "127.0.0.1", 0, false},
      {"", "127.0.0.1", p, false},            {url, "127.0.0.1", 79, true},  {url, "127.0.0.1", 70000, true},
      {url, "127.0.0.1", 65536 + p, true},    {url, "", p, true},            {url, "::1", p, true},
      {url, "127.0.0.1\r\nX: y", p, true},    {url, "127.0.0.1", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.value_or("(none)") + ":" + std::to_string(c.port));
    const uint64_t before = controller->discoveryRebuilds();
    player->playWithUrl(c.url, c.ip, c.port, 0, 100);
    settle();
    EXPECT_EQ(controller->discoveryRebuilds(), before + (c.rebuilds ? 1 : 0));
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(delegate->events().empty()) << ::testing::PrintToString(delegate->events());
  EXPECT_FALSE(player->isAirPlaying());
}

// A failed play (another status, or no receiver at all) gives 9000.
TEST_F(DirectPlay, FailedPlayGives9000) {
  ASSERT_TRUE(receiver.route("/play", {{"status", 500}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9000"); }));
  EXPECT_THAT(delegate->events(), ElementsAre("W.prepare", "prepareDone", "stop 9000"));
}

// A stop while the play's answer is on its way wins: the late answer starts nothing, no reverse
// connection is opened, and the next play is not disturbed by it.
TEST_F(DirectPlay, StopBeforeThePlayAnswerWins) {
  ASSERT_TRUE(receiver.route("/play", {{"hold", true}}));
  player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
  ASSERT_TRUE(receiver.waitHeld(1));
  player->stop();
  ASSERT_TRUE(receiver.route("/play", nlohmann::json::object()));
  ASSERT_TRUE(receiver.release());
  settle();
  EXPECT_THAT(delegate->events(), ElementsAre("W.prepare", "prepareDone"));
  EXPECT_EQ(receiver.command({{"cmd", "reverse_state"}}).value("total", -1), 0);
  EXPECT_FALSE(player->isAirPlaying());

  delegate->clear();
  player->setDelegate(delegate);
  playDirect(0, 100);
  EXPECT_TRUE(receiver.waitReverse(1, 1, 0));
}

// `play` while the play is still being started (a tap on play, or the hidden local player ending
// its loading after a hand-over, resumes whatever is shown): the start still goes through, whether
// its password answer is at the receiver or its /play still waits behind a resume. The resume
// used to cancel the waiting request, whose answer then never came: neither a start nor a stop.
TEST_F(DirectPlay, PlayWhileStartingStillStarts) {
  struct Case {
    const char* what;
    bool behindAResume;  // else: the right password is being checked
  };
  const Case cases[] = {{"password answer at the receiver", false}, {"/play waiting behind a resume", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(receiver.config({{"password", c.behindAResume ? nlohmann::json() : nlohmann::json("opensesame")}}));
    const char* heldPath = c.behindAResume ? "/rate" : "/play";
    if (c.behindAResume) {
      // Playing and paused, then a resume that the receiver holds on to: the serial play queue
      // is busy with it when the next start is asked for.
      playDirect(0, 100);
      player->pause();
      ASSERT_TRUE(waitRequest("POST /rate"));
      ASSERT_TRUE(receiver.route(heldPath, {{"hold", true}}));
      player->play();
      ASSERT_TRUE(receiver.waitHeld(1));
      delegate->clear();
      player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
    } else {
      player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
      ASSERT_TRUE(waitFor([&] { return delegate->has("stop 9001"); }));
      ASSERT_TRUE(receiver.route(heldPath, {{"hold", true}}));
      delegate->clear();
      player->sendAuthenticate(std::string("opensesame"));
      ASSERT_TRUE(receiver.waitHeld(1));
    }
    player->play();
    ASSERT_TRUE(receiver.route(heldPath, nlohmann::json::object()));
    ASSERT_TRUE(receiver.release());
    ASSERT_TRUE(waitFor([&] { return delegate->has("start 1 0") || !delegate->stopCodes().empty(); }))
        << ::testing::PrintToString(delegate->events());
    settle();
    EXPECT_TRUE(delegate->has("start 1 0")) << ::testing::PrintToString(delegate->events());
    EXPECT_TRUE(delegate->stopCodes().empty()) << ::testing::PrintToString(delegate->events());
    EXPECT_TRUE(player->isAirPlaying());
    EXPECT_FALSE(player->isPausing());
    player->stop();
    ASSERT_TRUE(waitFor([&] { return !player->isAirPlaying(); }));
    settle();
    delegate->clear();
    player->setDelegate(delegate);
  }
}

// Stop right after the answer, while the reverse connection is being opened on the task queue:
// whatever the interleaving, the stop closes what the begin of play opened and the SDK hears of no
// start after the stop.
TEST_F(DirectPlay, StopDuringTheBeginOfPlayLeavesNothingOpen) {
  for (int i = 0; i < 5; ++i) {
    delegate->clear();
    player->setDelegate(delegate);
    player->playWithUrl(url, receiver.host(), receiver.port(), 0, 100);
    // The answer arrives on the main queue; stop as soon as the controller has it.
    ASSERT_TRUE(waitFor([&] { return countRequests("POST /play") > static_cast<size_t>(i); }));
    player->stop();
    settle();
    EXPECT_TRUE(receiver.waitReverse(0, -1, 0));
    EXPECT_FALSE(player->isAirPlaying());
    EXPECT_TRUE(delegate->stopCodes().empty());
  }
}

}  // namespace
}  // namespace airplayplayertest
