// The public player's event handling over scheme players of the tests' own, whose events the test
// fires: advertisement failures and their replays, a stop in the main video that plays on from the
// same point, an unknown duration, the loading reports, a pause before preparation, stop while
// loading, and the blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/run_loop.h"
#include "recording_core_player_delegate.h"
#include "sdk/dv_core_player.h"
#include "sdk/internal/internal_test_support.h"
#include "sdk/view/view_test_support.h"

namespace {

using internaltest::ScriptedSchemePlayer;
using playertest::RecordingCorePlayerDelegate;
using playertest::TestPlayerItem;
using playertest::urlItem;

// Every internal player the public player asks for gets a scripted scheme player; the test reaches
// the latest one.
class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A memory-only stream cache, set up the way the launch code does (no default cache on disk).
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
    ASSERT_TRUE(DVCorePlayer::peltoFileCacheConfigured());
    DVCorePlayer::setInternalPlayerFactory(
        [this](const std::shared_ptr<DVCorePlayerItemInternal>& item, uint64_t scheme) {
          auto scheme_player = std::make_shared<ScriptedSchemePlayer>();
          scheme_player->showType = nextShowType;
          made.push_back(scheme_player);
          items.push_back(item);
          return DVCorePlayerInternal::createWithSchemePlayer(item, scheme_player, scheme);
        });
    player = DVCorePlayer::create();
    player->setDelegate(rec);
    item->qualities[DVCorePlayerQualityHd2] = {urlItem("http://127.0.0.1:9/a.mp4", 60)};
  }
  void TearDown() override {
    player->deinit();
    player->stop();
    platform::drain_main_queue();
    DVCorePlayer::setInternalPlayerFactory(nullptr);
  }

  void play() {
    player->playWithItem(
        item, DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false, false,
        [this](bool playing) { blocks.push_back(playing ? "success 1" : "success 0"); },
        [this](uint64_t code) { blocks.push_back("failure " + std::to_string(code)); });
  }
  ScriptedSchemePlayer& sp() { return *made.back(); }
  void prepared() {
    sp().fire([](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) { d.schemePlayerPrepareDone(f); });
  }
  void start(uint64_t type, int64_t index) {
    sp().fire([&](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) {
      d.schemePlayerStartPlayVideoWithType(f, type, index);
    });
  }
  void time(double t) {
    sp().fire([&](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) { d.schemePlayerUpdateVideoCurrentTime(f, t); });
  }
  void stopWith(uint64_t code) {
    sp().fire([&](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) {
      d.schemePlayerStopWithErrorCode(f, code, std::nullopt);
    });
  }
  void beginLoading() {
    sp().fire([](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) { d.schemePlayerBeginLoading(f, 1); });
  }
  // The calls since the last take, joined by ";", without the position reports.
  std::string take() {
    const auto calls = rec->calls();
    std::string out;
    for (size_t i = taken; i < calls.size(); ++i)
      out += (out.empty() ? "" : ";") + calls[i];
    taken = calls.size();
    return out;
  }

  platform::ui::testing::Driver d{viewtest::driverOptions()};
  std::vector<std::shared_ptr<ScriptedSchemePlayer>> made;
  std::vector<std::shared_ptr<DVCorePlayerItemInternal>> items;
  uint64_t nextShowType = 1;
  std::shared_ptr<RecordingCorePlayerDelegate> rec = std::make_shared<RecordingCorePlayerDelegate>();
  std::shared_ptr<DVCorePlayer> player;
  std::shared_ptr<TestPlayerItem> item = std::make_shared<TestPlayerItem>();
  std::vector<std::string> blocks;
  size_t taken = 0;
};

TEST_F(SequenceTest, APreRollFailureReportsTheAdAndPlaysTheVideoWithoutAdvertisements) {
  item->setStartTime(20);
  nextShowType = DVCoreShowTypePreAd;
  play();
  prepared();
  start(DVCoreShowTypePreAd, 0);
  EXPECT_EQ(take(), "prepared;start 2 0");
  nextShowType = DVCoreShowTypeVideo;
  stopWith(1006);
  // While the next section is not ready, the internal player holds the playback as loading.
  EXPECT_EQ(take(), "stop-ad 2 0 1006;finish 2 0;loading 2");
  ASSERT_EQ(made.size(), 1u) << "the replay runs on the main queue";
  platform::drain_main_queue();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(items.back()->startTime(), 20) << "from the item's own start";
  EXPECT_TRUE(items.back()->preAdURLs().empty());
  prepared();
  start(DVCoreShowTypeVideo, 0);
  EXPECT_EQ(take(), "prepared;start 1 0");
  EXPECT_EQ(blocks, std::vector<std::string>{"success 1"});
}

TEST_F(SequenceTest, APreRollFailureWithNoAdIndexKnownSendsNoPieceEnd) {
  nextShowType = DVCoreShowTypePreAd;
  play();
  prepared();
  take();
  stopWith(1008);
  EXPECT_EQ(take(), "stop-ad 2 -1 1008;loading 2");
}

TEST_F(SequenceTest, AMidAdStopInTheVideoPlaysOnFromTheCurrentPointWithoutAReport) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  time(12.7);
  take();
  stopWith(2201);
  EXPECT_EQ(take(), "");
  platform::drain_main_queue();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_DOUBLE_EQ(item->startTime(), 12.7);
  EXPECT_EQ(items.back()->startTime(), 12) << "whole seconds";
  EXPECT_EQ(blocks, std::vector<std::string>{"success 1"});
}

TEST_F(SequenceTest, AMidRollFailureReportsTheAdAndGoesOnWithTheVideo) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  time(30.2);
  sp().showType = DVCoreShowTypeMidAd;
  start(DVCoreShowTypeMidAd, 1);
  take();
  stopWith(1002);
  EXPECT_EQ(take(), "stop-ad 3 1 1002;finish 3 1");
  platform::drain_main_queue();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(items.back()->startTime(), 30);
}

TEST_F(SequenceTest, APostRollFailureEndsThePlaybackWith100) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  EXPECT_TRUE(player->addPostAdURLItems({urlItem("http://127.0.0.1:9/post.mp4", 5)}));
  sp().showType = DVCoreShowTypePostAd;
  start(DVCoreShowTypePostAd, 0);
  take();
  stopWith(1008);
  EXPECT_EQ(take(), "stop-ad 4 0 1008;finish 4 0;stop 100");
  platform::drain_main_queue();
  EXPECT_FALSE(player->internalPlayer());
  EXPECT_EQ(made.size(), 1u) << "no replay";
}

TEST_F(SequenceTest, WithAPostRollTheEndOfTheVideoSeeksToTheDurationInstead) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  ASSERT_TRUE(player->addPostAdURLItems({urlItem("http://127.0.0.1:9/post.mp4", 5)}));
  sp().asked.take();
  take();
  time(100);
  EXPECT_EQ(take(), "time 100");
  EXPECT_NE(sp().asked.take().find("seek 100"), std::string::npos);
}

TEST_F(SequenceTest, AnUnknownDurationEndsNothingUntilItIsKnown) {
  play();
  made.back()->total = 0;
  prepared();
  start(DVCoreShowTypeVideo, 0);
  EXPECT_DOUBLE_EQ(player->duration(), 0);
  take();
  time(0);
  time(1);
  EXPECT_EQ(take(), "time 0;time 1") << "a duration of 0 ended the playback";
  sp().total = 10;
  time(2);
  EXPECT_DOUBLE_EQ(player->duration(), 10);
  EXPECT_DOUBLE_EQ(item->tail(), 10);
  time(10);
  EXPECT_EQ(take(), "time 2;loaded 10;time 10;stop 100");
}

// The end of a playback drops its internal player on the main queue; until the main thread gets to
// it, the engine plays on and reports what it still sees: the piece's end, speeds, a segment, a
// seek it finished, its own end. The main queue is held here (not drained) while those come in:
// the delegate hears the end's calls in their order and nothing after the stop.
TEST_F(SequenceTest, WhatAnEndedPlaybackStillReportsDoesNotReachTheDelegateAfterItsStop) {
  struct Case {
    const char* how;
    bool skip;
    double tail;  // the item's closing titles (0: none)
    std::function<void()> end;
    const char* told;  // the calls from the end on
  };
  const Case cases[] = {
      {"a position at the duration", false, 0, [&] { time(100); }, "loaded 100;time 100;stop 100"},
      {"a position in the closing titles", true, 30, [&] { time(30); }, "loaded 100;time 100;stop 100"},
      {"the engine's end", false, 0,
       [&] {
         sp().fire([](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) {
           d.schemePlayerFinishPlayVideoWithType(f, DVCoreShowTypeVideo, 0);
         });
         stopWith(DVCorePlayerErrorCodeFinished);
       },
       "loaded 100;time 100;finish 1 0;stop 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    item->setTail(c.tail);
    player->setEnableSkip(c.skip);
    play();
    prepared();
    start(DVCoreShowTypeVideo, 0);
    time(5);
    take();
    c.end();
    EXPECT_EQ(take(), c.told);
    ASSERT_TRUE(player->internalPlayer()) << "the main queue was not held";
    sp().fire([](DVCoreSchemePlayerDelegate& d, DVCoreSchemePlayerFeature& f) {
      d.schemePlayerUpdateVideoCurrentTime(f, 100);
      d.schemePlayerUpdateVideoLoadedTime(f, 100);
      d.schemePlayerFinishPlayVideoWithType(f, DVCoreShowTypeVideo, 0);
      d.schemePlayerUpdateNetworkSpeed(f, 300);
      d.schemePlayerStartVideoClip(f, "127.0.0.1", "1");
      d.schemePlayerSeekDone(f);
      d.schemePlayerUpdateAdCutdownTime(f, 5);
      d.schemePlayerBeginLoading(f, DVCoreShowTypeVideo);
      d.schemePlayerEndLoading(f);
      d.schemePlayerStopWithErrorCode(f, DVCorePlayerErrorCodeFinished, std::nullopt);
      d.schemePlayerStopWithErrorCode(f, DVCorePlayerErrorCodeNetworkError, std::nullopt);
    });
    EXPECT_EQ(take(), "") << "after the stop";
    platform::drain_main_queue();
    EXPECT_FALSE(player->internalPlayer());
    EXPECT_EQ(take(), "");
  }
}

TEST_F(SequenceTest, LoadingIsReportedOnceAndEndsWhenThePositionMovesOnByMoreThanHalfASecond) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  time(5);
  take();
  beginLoading();
  beginLoading();
  EXPECT_EQ(take(), "loading 1") << "the internal player reports a begin once";
  EXPECT_TRUE(player->isLoading());
  time(5.4);
  EXPECT_EQ(take(), "time 5.4");
  time(6.0);
  EXPECT_EQ(take(), "loading-end;time 6");
  EXPECT_FALSE(player->isLoading());
}

TEST_F(SequenceTest, StopWhileLoadingReports101OnceAndEndsTheLoading) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  beginLoading();
  take();
  player->stop();
  player->stop();
  EXPECT_EQ(take(), "stop 101;loading-end");
  EXPECT_TRUE(blocks == std::vector<std::string>{"success 1"});
}

// The loading reports as the delegate last heard them: the last begin or end, or "" without one.
std::string lastLoadingReport(const std::vector<std::string>& calls) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->rfind("loading", 0) == 0) return *it == "loading-end" ? "end" : "begin";
  return "";
}

// A begin from the engine's thread while a stop ends the loading: the delegate must not be left
// believing the player loads (its last report a begin) once the playback ended. The engine's begin
// is let in while the stop tells its end, where the gap between the stop's check and its clearing
// was.
TEST_F(SequenceTest, ABeginFromTheEngineWhileAStopEndsTheLoadingLeavesNoLoadingBehind) {
  class Racing : public RecordingCorePlayerDelegate {
   public:
    std::function<void()> onEnd;
    void corePlayerEndLoading(DVCorePlayer& p) override {
      RecordingCorePlayerDelegate::corePlayerEndLoading(p);
      if (auto f = std::exchange(onEnd, nullptr)) f();
    }
  };
  auto racing = std::make_shared<Racing>();
  player->setDelegate(racing);
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  beginLoading();
  ASSERT_EQ(lastLoadingReport(racing->calls()), "begin");
  auto internal = player->internalPlayer();
  ASSERT_TRUE(internal);
  std::mutex m;
  std::condition_variable cv;
  bool begun = false;
  std::thread engine;
  racing->onEnd = [&] {
    engine = std::thread([&] {
      player->corePlayerBeginLoading(*internal, 1);
      std::lock_guard<std::mutex> lock(m);
      begun = true;
      cv.notify_all();
    });
    // Where the engine's begin can come in, it does so now; where it waits for the stop, it does
    // not come within the wait.
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return begun; });
  };
  player->stop();
  engine.join();
  EXPECT_FALSE(player->isLoading());
  EXPECT_EQ(lastLoadingReport(racing->calls()), "end") << ::testing::PrintToString(racing->calls());
}

// A delegate that waits in the engine's begin report for the main thread, while the main thread
// stops the player: the stop goes through (no lock of the player is held across a report), and the
// delegate hears the begin, then the end the stop owes it. Before, the stop waited for the report
// to end and the report for the stop: the delegate's wait ran out, here after its bound.
TEST_F(SequenceTest, ADelegateWaitingInABeginForTheMainThreadDoesNotHoldUpAStop) {
  class Waiting : public RecordingCorePlayerDelegate {
   public:
    std::mutex m;
    std::condition_variable cv;
    bool inBegin = false, stopped = false, sawStop = false;
    void corePlayerBeginLoading(DVCorePlayer& p, uint64_t type) override {
      RecordingCorePlayerDelegate::corePlayerBeginLoading(p, type);
      std::unique_lock<std::mutex> lock(m);
      inBegin = true;
      cv.notify_all();
      sawStop = cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; });
    }
  };
  auto waiting = std::make_shared<Waiting>();
  player->setDelegate(waiting);
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  auto internal = player->internalPlayer();
  ASSERT_TRUE(internal);
  std::thread engine([&] { player->corePlayerBeginLoading(*internal, 1); });
  {
    std::unique_lock<std::mutex> lock(waiting->m);
    ASSERT_TRUE(waiting->cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting->inBegin; }));
  }
  player->stop();
  {
    std::lock_guard<std::mutex> lock(waiting->m);
    waiting->stopped = true;
    waiting->cv.notify_all();
  }
  engine.join();
  EXPECT_TRUE(waiting->sawStop) << "the stop waited for the delegate's report";
  EXPECT_FALSE(player->isLoading());
  std::vector<std::string> loading;
  for (const auto& c : waiting->calls())
    if (c.rfind("loading", 0) == 0) loading.push_back(c);
  EXPECT_EQ(loading, (std::vector<std::string>{"loading 1", "loading-end"}));
}

// A loading that a quality change caught open is ended by the stop: the change holds the engine's
// reports back, not the end the stop owes the begin already told.
TEST_F(SequenceTest, AStopDuringAQualityChangeEndsTheLoadingOpenedBeforeIt) {
  item->qualities[DVCorePlayerQualityMp4] = {urlItem("http://127.0.0.1:9/b.mp4", 60)};
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  beginLoading();
  take();
  player->setQuality(DVCorePlayerQualityMp4);
  ASSERT_EQ(made.size(), 2u);
  player->stop();
  const auto calls = rec->calls();
  EXPECT_FALSE(player->isLoading());
  EXPECT_EQ(lastLoadingReport(calls), "end") << ::testing::PrintToString(calls);
}

TEST_F(SequenceTest, APauseBeforePreparationKeepsThePlayerPausedAndTellsTheSuccessBlock) {
  play();
  player->pause();
  sp().asked.take();
  prepared();
  EXPECT_EQ(blocks, std::vector<std::string>{"success 0"});
  const std::string asked = sp().asked.take();
  EXPECT_EQ(asked.find("play"), std::string::npos) << asked;
  EXPECT_FALSE(player->isPlaying());
  player->play();
  EXPECT_NE(sp().asked.take().find("play"), std::string::npos);
}

TEST_F(SequenceTest, APrepareErrorCallsTheFailureBlockOnceAndNothingAfterPreparation) {
  play();
  stopWith(1007);
  EXPECT_EQ(take(), "stop 1007");
  EXPECT_EQ(blocks, std::vector<std::string>{"failure 1007"});
  stopWith(1008);
  EXPECT_EQ(take(), "") << "one stop report per playback";
  platform::drain_main_queue();
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  stopWith(1008);
  EXPECT_EQ(blocks, (std::vector<std::string>{"failure 1007", "success 1"}));
}

TEST_F(SequenceTest, AirPlayNeedsAnM3u8AddressOnTheFirstSegment) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  time(8.5);
  take();
  player->startAirPlayOnDevice(std::string("Living room"));
  EXPECT_EQ(take(), "stop 9000");
  EXPECT_FALSE(player->isAirPlaying());
  EXPECT_TRUE(player->internalPlayer()) << "the local playback goes on";
}

TEST_F(SequenceTest, AirPlayStartsOnAReceiverThatTakesItAndComesBack) {
  std::shared_ptr<internaltest::AirPlayerDouble> air;
  DVCorePlayerInternal::setAirPlayerFactory([&] {
    air = std::make_shared<internaltest::AirPlayerDouble>(true);
    return air;
  });
  item->qualities[DVCorePlayerQualityHd2].front()->setM3u8URL(std::string("http://127.0.0.1:9/a.m3u8"));
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  time(8.5);
  player->startAirPlayOnDevice(std::string("Living room"));
  ASSERT_TRUE(air);
  EXPECT_EQ(air->asked.take(), "play http://127.0.0.1:9/a.mp4 on Living room from 8 to 100");
  EXPECT_TRUE(player->isAirPlaying());
  player->stopAirPlayBackToPlayer();
  EXPECT_FALSE(player->isAirPlaying());
  EXPECT_FALSE(player->isPausing());
  DVCorePlayerInternal::setAirPlayerFactory(nullptr);
}

TEST_F(SequenceTest, HostileSeekTargetsAreBoundedAndAHandlerIsAlwaysAnswered) {
  play();
  prepared();
  start(DVCoreShowTypeVideo, 0);
  sp().asked.take();
  take();
  std::vector<std::string> answers;
  auto handler = [&](const char* name) {
    return [&answers, name](bool ok) { answers.push_back(std::string(name) + (ok ? " yes" : " no")); };
  };
  player->seekToTime(-5, handler("negative"));
  player->seekToTime(std::numeric_limits<double>::quiet_NaN(), handler("nan"));
  player->seekToTime(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(sp().asked.take(), "seek-with-handler 0;seek-with-handler 0;seek 0");
  EXPECT_EQ(answers, (std::vector<std::string>{"negative yes", "nan yes"}));
  EXPECT_EQ(take(), "");
  player->seekToTime(std::numeric_limits<double>::infinity(), handler("past the end"));
  EXPECT_EQ(answers.back(), "past the end no");
  EXPECT_EQ(take(), "loaded 100;time 100;stop 100");
}

}  // namespace
