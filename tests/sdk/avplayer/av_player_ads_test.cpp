// The scheme 3 player's advertisement paths on real media: the mid-roll group that hands back to
// the video where it left it, skipping an advertisement and the video, the advertisement count-down,
// and the loading check at its real 60 s give-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "platform/run_loop.h"
#include "sdk/avplayer/av_player_recorder.h"
#include "sdk/dv_core_av_player.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {

using avtest::Recorder;
using avtest::segment;

std::string hls(const std::string& name, const std::string& color, int seconds) {
  const std::string d = std::to_string(seconds);
  return testsupport::ensure_file(
      name, "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=" + color +
                ":size=160x120:rate=25:duration=" + d + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + d +
                " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f hls -hls_time 1"
                " -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
}

// Records, besides the events, where in the event list each count-down arrived.
class CountingRecorder : public Recorder {
 public:
  std::vector<size_t> cutdownAt;
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature& p, double s) override {
    cutdownAt.push_back(events.size());
    Recorder::schemePlayerUpdateAdCutdownTime(p, s);
  }
  // The count-downs that arrived between two events (by their first occurrence).
  std::vector<double> cutdownsBetween(const std::string& from, const std::string& to) const {
    const auto a = std::find(events.begin(), events.end(), from);
    const auto b = std::find(a, events.end(), to);
    const size_t ia = static_cast<size_t>(a - events.begin()), ib = static_cast<size_t>(b - events.begin());
    std::vector<double> out;
    for (size_t i = 0; i < cutdownAt.size(); ++i) {
      if (cutdownAt[i] > ia && cutdownAt[i] <= ib) out.push_back(cutdowns[i]);
    }
    return out;
  }
};

class AVPlayerAdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [dir, name, color, secs] : {std::tuple{"video8", "av-hls-gray-8s", "gray", 8},
                                          std::tuple{"adA", "av-hls-red-2s", "red", 2},
                                          std::tuple{"adB", "av-hls-yellow-3s", "yellow", 3}}) {
      const std::string made = hls(name, color, secs);
      ASSERT_FALSE(made.empty());
      nginx.add_file(std::string(dir) + "/v.m3u8", made + "/v.m3u8");
      for (int i = 0; i < secs; ++i) {
        nginx.add_file(std::string(dir) + "/s" + std::to_string(i) + ".ts", made + "/s" + std::to_string(i) + ".ts");
      }
    }
    ASSERT_TRUE(nginx.start());
  }
  void TearDown() override {
    for (auto& p : players) {
      if (p) p->deinit();
    }
    players.clear();
    platform::drain_main_queue();
  }

  std::shared_ptr<DVCoreAVPlayer> make(const DVCoreSchemeURLItemList& pre, const std::shared_ptr<Recorder>& d,
                                       DVCoreAVPlayerTiming timing = {}) {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs({segment(nginx.url("/video8/v.m3u8"), 8, nginx.url("/video8/v.m3u8"))});
    item->setPreAdURLs(pre);
    auto p = DVCoreAVPlayer::create(item, DVCorePlayerSchemeAVPlayer, timing);
    if (p) {
      p->setDelegate(d);
      players.push_back(p);
    }
    return p;
  }
  DVCoreSchemeURLItemList ads() { return {segment(nginx.url("/adA/v.m3u8"), 2), segment(nginx.url("/adB/v.m3u8"), 3)}; }
  static bool runUntil(const std::function<bool()>& done, int64_t ms = 120000) {
    return platform::run_main_until(done, ms);
  }

  testsupport::NginxServer nginx;
  std::vector<std::shared_ptr<DVCoreAVPlayer>> players;
};

// Count-downs are whole seconds that only go down, never below 0, and none repeats the one before.
void expectCountDown(const std::vector<double>& values, double total, const char* what) {
  ASSERT_FALSE(values.empty()) << what;
  EXPECT_LE(values.front(), total) << what;
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i], std::floor(values[i])) << what << " " << i;
    EXPECT_GE(values[i], 0.0) << what << " " << i;
    if (i) {
      EXPECT_LT(values[i], values[i - 1]) << what << " " << i;
    }
  }
}

}  // namespace

// A group of two mid-rolls started in the middle of the video: each starts and finishes in turn, the
// video starts again and resumes at the whole second where it was left, and plays to its end. The
// count-down runs over the group's total; a second start of the group does nothing.
TEST_F(AVPlayerAdsTest, MidRollGroupHandsBackToTheVideoWhereItLeft) {
  auto d = std::make_shared<CountingRecorder>();
  auto p = make({}, d);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->addMidAdURLItems({}));
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0") && p->currentTime() >= 2.0; }));
  ASSERT_TRUE(p->addMidAdURLItems(ads()));
  const double leftAt = p->currentTime();
  p->playMidAdFromVideoPlayedTime(leftAt, 0);
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypeMidAd);
  p->playMidAdFromVideoPlayedTime(leftAt, 0);  // started already

  ASSERT_TRUE(runUntil([&] { return d->count("start 1 0") == 2 || d->stops > 0; }));
  ASSERT_EQ(d->stops, 0) << d->events.back();
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypeVideo);
  d->positions.clear();
  ASSERT_TRUE(runUntil([&] { return !d->positions.empty(); }));
  EXPECT_GE(d->positions.front(), std::floor(leftAt));

  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 1 0", "start 3 0", "finish 3 0", "start 3 1",
                                                       "finish 3 1", "start 1 0", "stop 100 [100,0]"}));
  expectCountDown(d->cutdownsBetween("start 3 0", "start 1 0"), 5.0, "mid-roll group");
  for (double pos : d->positions) EXPECT_EQ(pos, std::floor(pos));
}

// Skipping the first of two pre-rolls finishes it once and moves on to the second; skipping the
// second moves on to the video; skipping the video finishes it and empties the queue, with no stop
// code of its own.
TEST_F(AVPlayerAdsTest, SkipMovesOnOnceAndSkippingTheVideoEndsIt) {
  auto d = std::make_shared<Recorder>();
  auto p = make(ads(), d);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->has("start 2 0"); }));
  p->skipCurrentVideo();
  ASSERT_TRUE(runUntil([&] { return d->has("start 2 1") || d->stops > 0; }));
  p->skipCurrentVideo();
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0") || d->stops > 0; }));
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypeVideo);
  p->skipCurrentVideo();
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 2 0", "finish 2 0", "start 2 1", "finish 2 1",
                                                       "start 1 0", "finish 1 0"}));
  EXPECT_EQ(p->queuePlayer()->currentItem(), nullptr);
  EXPECT_EQ(d->stops, 0);
}

// The count-down over two pre-rolls (2 s and 3 s) starts at their total or below, goes down in whole
// seconds across the change of item, and stops with the video's start; while paused it stands.
TEST_F(AVPlayerAdsTest, AdCountDownRunsOverThePreRollGroup) {
  auto d = std::make_shared<CountingRecorder>();
  auto p = make(ads(), d);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return !d->cutdowns.empty(); }));
  p->pause();
  platform::drain_main_queue();
  const size_t whilePaused = d->cutdowns.size();
  // Two periodic turns at least while paused: the count-down stands.
  EXPECT_FALSE(runUntil([&] { return d->cutdowns.size() > whilePaused; }, 2500));
  p->play();
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 2 0", "finish 2 0", "start 2 1", "finish 2 1",
                                                       "start 1 0", "stop 100 [100,0]"}));
  expectCountDown(d->cutdownsBetween("start 2 0", "start 1 0"), 5.0, "pre-rolls");
  EXPECT_TRUE(d->cutdownsBetween("start 1 0", "stop 100 [100,0]").empty());
}

// The loading check at its real cadence: a server that accepts and never answers keeps the item
// from being prepared, and after 600 ticks of 0.1 s the player gives up with 1007 [1007,0].
TEST_F(AVPlayerAdsTest, RealLoadingGiveUpBeforePrepared) {
  const DVCoreAVPlayerTiming real;
  ASSERT_EQ(real.loadingCheckInterval, 0.1);
  ASSERT_EQ(real.loadingGiveUpTicks, 600);
  testsupport::FaultServer silent([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall_until_closed();
  });
  ASSERT_TRUE(silent.start());
  auto d = std::make_shared<Recorder>();
  auto item = DVCorePlayerItemInternal::create();
  item->setVideoURLs({segment(silent.url("/v.m3u8"), 10, silent.url("/v.m3u8"))});
  auto p = DVCoreAVPlayer::create(item, DVCorePlayerSchemeAVPlayer);
  ASSERT_NE(p, nullptr);
  p->setDelegate(d);
  players.push_back(p);
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }, 240000));
  EXPECT_EQ(d->events, (std::vector<std::string>{"stop 1007 [1007,0]"}));
  p->deinit();
  silent.stop();
}
