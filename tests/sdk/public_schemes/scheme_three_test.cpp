// Scheme 3 from the public player: HLS made by the ffmpeg tool and served by nginx, played by the
// platform player behind `DVCorePlayer`. Seeks inside and outside the loaded range, the loading
// check (shortened through its settings, and once with the values the system ships with), and a
// pre-roll, the video and a post-roll played one after another.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "public_play.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_av_player.h"
#include "sdk/dv_core_player_internal.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

using publictest::PublicPlay;
using publictest::urlItem;

std::string hls(const std::string& name, const std::string& color, int seconds) {
  const std::string d = std::to_string(seconds);
  return testsupport::ensure_file(
      name, "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i color=c=" + color +
                ":size=160x120:rate=25:duration=" + d + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + d +
                " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f hls -hls_time 1"
                " -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
}

// The scheme 3 player behind a public player, once it has one.
std::shared_ptr<DVCoreAVPlayer> avPlayerOf(const DVCorePlayer& p) {
  auto internal = p.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreAVPlayer>(internal->schemePlayer()) : nullptr;
}

class SchemeThreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [dir, name, color, secs] : {std::tuple{"video4", "pub-hls-green-4s", "green", 4},
                                          std::tuple{"video12", "pub-hls-gray-12s", "gray", 12},
                                          std::tuple{"pre", "pub-hls-red-2s", "red", 2}}) {
      const std::string made = hls(name, color, secs);
      ASSERT_FALSE(made.empty());
      nginx.add_file(std::string(dir) + "/v.m3u8", made + "/v.m3u8");
      for (int i = 0; i < secs; ++i) {
        const std::string s = "/s" + std::to_string(i) + ".ts";
        nginx.add_file(std::string(dir) + s, made + s);
        // The 12 s video once more, where one segment comes at 256 bytes/s: playback runs dry
        // there for far longer than any check below waits.
        if (secs == 12) nginx.add_file("slow12" + s, made + s);
      }
      if (secs == 12) nginx.add_file("slow12/v.m3u8", made + "/v.m3u8");
    }
    const std::string post = testsupport::ensure_media(
        "pub-blue-2s.mp4", "-f lavfi -i color=c=blue:size=160x120:rate=25:duration=2 -f lavfi -i "
                           "sine=frequency=880:sample_rate=44100:duration=2 -c:v libx264 -preset veryfast -g 25"
                           " -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
    ASSERT_FALSE(post.empty());
    nginx.add_file("post.mp4", post);
    nginx.add_server_config("location = /slow12/s6.ts { limit_rate 256; }");
    ASSERT_TRUE(nginx.start());
    home = testsupport::make_scratch_dir("pub3-home");
    ::setenv("ZIZEZER_HOME", home.c_str(), 1);
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  }
  void TearDown() override {
    platform::drain_main_queue();
    ::unsetenv("ZIZEZER_HOME");
  }
  // A video segment as the application gives it: an "m3u8" address (the public player copies it
  // into the segment's m3u8URL for scheme 3).
  void setVideo(PublicPlay& p, const std::string& path, double seconds) {
    p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(nginx.url(path), seconds, 0)};
  }

  testsupport::NginxServer nginx;
  std::string home;
};

}  // namespace

// Seeks from the public player, each with a completion handler: back into the range the item has
// loaded, and forward past its loaded end. Each answers the handler with YES, reports seek done and
// seek end (in that order, once), and the positions reported after it start at the target.
TEST_F(SchemeThreeTest, SeeksInsideAndOutsideTheLoadedRangeAnswerTheirHandlers) {
  PublicPlay p;
  setVideo(p, "/video12/v.m3u8", 12);
  p.play(DVCorePlayerSchemeAVPlayer);
  ASSERT_TRUE(platform::run_main_until(
      [&] {
        const auto ts = p.rec->times();
        return p.rec->hasPrefix("stop") || (!ts.empty() && ts.back() >= 4);
      },
      120000))
      << p.rec->joined();
  ASSERT_TRUE(p.stops().empty()) << p.rec->joined();
  auto av = avPlayerOf(*p.player);
  ASSERT_NE(av, nullptr);

  struct Case {
    const char* name;
    double target;
    bool insideLoaded;
  };
  const Case cases[] = {{"back inside the loaded range", 2, true}, {"forward past the loaded end", 9, false}};
  for (const auto& c : cases) {
    auto item = av->queuePlayer()->currentItem();
    ASSERT_NE(item, nullptr) << c.name;
    const auto ranges = item->loadedTimeRanges();
    ASSERT_FALSE(ranges.empty()) << c.name;
    const bool inside = c.target >= ranges.front().start && c.target <= ranges.front().start + ranges.front().duration;
    ASSERT_EQ(inside, c.insideLoaded) << c.name << ": loaded " << ranges.front().start << " + " << ranges.front().duration;

    const size_t before = p.rec->size();
    std::vector<bool> answers;
    p.player->seekToTime(c.target, [&](bool done) { answers.push_back(done); });
    EXPECT_TRUE(p.player->isSeeking()) << c.name;
    ASSERT_TRUE(platform::run_main_until(
        [&] {
          bool later = false;
          for (const auto& call : p.callsFrom(before)) later |= call.rfind("time ", 0) == 0 && std::stod(call.substr(5)) >= c.target;
          return (!answers.empty() && later) || p.rec->hasPrefix("stop");
        },
        60000))
        << c.name << "\n" << p.rec->joined();
    EXPECT_EQ(answers, std::vector<bool>{true}) << c.name;
    EXPECT_FALSE(p.player->isSeeking()) << c.name;
    std::vector<std::string> seeks, times;
    for (const auto& call : p.callsFrom(before)) {
      if (call.rfind("seek-", 0) == 0) seeks.push_back(call);
      if (call.rfind("time ", 0) == 0) times.push_back(call);
    }
    EXPECT_EQ(seeks, (std::vector<std::string>{"seek-done", "seek-end"})) << c.name;
    ASSERT_FALSE(times.empty()) << c.name;
    // The first position after the seek is the target's whole second (or a little past it).
    const double first = std::stod(times.front().substr(5));
    EXPECT_GE(first, c.target) << c.name;
    EXPECT_LT(first, c.target + 3) << c.name;
    for (const auto& t : times) EXPECT_EQ(std::stod(t.substr(5)), std::floor(std::stod(t.substr(5)))) << c.name;
  }
  ASSERT_TRUE(p.waitFor("stop")) << p.rec->joined();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << p.rec->joined();
  EXPECT_EQ(p.blocks, std::vector<std::string>{"success 1"});
}

// The loading check, shortened through its two settings: a server that never answers gives 1007
// (the failure block too) before anything is prepared; a video that runs dry after it was prepared
// begins loading and gives 1008, after the success block.
TEST_F(SchemeThreeTest, TheLoadingCheckGives1007BeforePreparedAnd1008After) {
  auto settings = platform::SettingsStore::standard();
  // 100 ticks of 50 ms: 5 s, far less than the 256 bytes/s segment takes, far more than the
  // preparation of a fast one.
  settings->set(kAVPlayerLoadingCheckIntervalSetting, 0.05);
  settings->set(kAVPlayerLoadingGiveUpTicksSetting, int64_t{100});
  testsupport::FaultServer silent([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.stall_until_closed();
  });
  ASSERT_TRUE(silent.start());

  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> milestones;
    std::vector<std::string> blocks;
    bool loading;
  };
  const Case cases[] = {
      {"never answered", silent.url("/v.m3u8"), {"stop 1007"}, {"failure 1007"}, false},
      {"runs dry", nginx.url("/slow12/v.m3u8"), {"prepared", "start 1 0", "stop 1008"}, {"success 1"}, true},
  };
  for (const auto& c : cases) {
    PublicPlay p;
    p.item->qualities[DVCorePlayerQualityHd2] = {urlItem(c.url, 12, 0)};
    p.play(DVCorePlayerSchemeAVPlayer);
    auto av = avPlayerOf(*p.player);
    ASSERT_NE(av, nullptr) << c.name;
    EXPECT_EQ(av->timing().loadingCheckInterval, 0.05) << c.name;
    EXPECT_EQ(av->timing().loadingGiveUpTicks, 100) << c.name;
    ASSERT_TRUE(p.waitFor("stop")) << c.name << "\n" << p.rec->joined();
    platform::drain_main_queue();
    EXPECT_EQ(p.milestones(), c.milestones) << c.name << "\n" << p.rec->joined();
    EXPECT_EQ(p.blocks, c.blocks) << c.name;
    EXPECT_EQ(p.rec->hasPrefix("loading 1"), c.loading) << c.name << "\n" << p.rec->joined();
  }
  EXPECT_GE(silent.requests_seen(), 1);
  silent.stop();
}

// Without the settings (or with values that would make the check spin or never give up) a player
// made by the public player checks every 0.1 s and gives up after 600 ticks: 60 s.
TEST_F(SchemeThreeTest, TheLoadingCheckKeepsItsRealValuesUnlessSetUsably) {
  const DVCoreAVPlayerTiming shipped;
  EXPECT_EQ(shipped.loadingCheckInterval, 0.1);
  EXPECT_EQ(shipped.loadingGiveUpTicks, 600);
  EXPECT_EQ(shipped.loadingCheckInterval * shipped.loadingGiveUpTicks, 60.0);

  PublicPlay p;
  setVideo(p, "/video4/v.m3u8", 4);
  p.play(DVCorePlayerSchemeAVPlayer);
  auto av = avPlayerOf(*p.player);
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av->timing(), shipped);
  p.end();

  auto settings = platform::SettingsStore::standard();
  struct Case {
    const char* name;
    platform::SettingValue interval, ticks;
  };
  const Case cases[] = {
      {"zero", 0.0, int64_t{0}},
      {"negative", -1.0, int64_t{-5}},
      {"not a number", std::nan(""), int64_t{0}},
      {"too long a tick, too many ticks", 3600.0, int64_t{1} << 40},
      {"of another kind", std::string("fast"), std::string("many")},
  };
  for (const auto& c : cases) {
    settings->set(kAVPlayerLoadingCheckIntervalSetting, c.interval);
    settings->set(kAVPlayerLoadingGiveUpTicksSetting, c.ticks);
    EXPECT_EQ(DVCoreAVPlayerTiming::fromSettings(), shipped) << c.name;
  }
  settings->remove(kAVPlayerLoadingCheckIntervalSetting);
  settings->remove(kAVPlayerLoadingGiveUpTicksSetting);
}

// A pre-roll, the video and a post-roll added while the video plays: each starts and finishes in
// order through the public player, the advertisements count down, and the playback ends once.
TEST_F(SchemeThreeTest, PreRollThenVideoThenPostRoll) {
  PublicPlay p;
  setVideo(p, "/video4/v.m3u8", 4);
  p.item->setPreAdURLs({urlItem(nginx.url("/pre/v.m3u8"), 2, 0)});
  p.play(DVCorePlayerSchemeAVPlayer, true);
  ASSERT_TRUE(p.waitFor("start 1 0")) << p.rec->joined();
  EXPECT_TRUE(p.player->addPostAdURLItems({urlItem(nginx.url("/post.mp4"), 2, 0)}));
  ASSERT_TRUE(p.waitFor("stop")) << p.rec->joined();
  platform::drain_main_queue();
  EXPECT_EQ(p.milestones(), (std::vector<std::string>{"prepared", "start 2 0", "finish 2 0", "start 1 0",
                                                      "finish 1 0", "start 4 0", "finish 4 0", "stop 100"}))
      << p.rec->joined();
  EXPECT_TRUE(p.rec->hasPrefix("cutdown ")) << p.rec->joined();
  EXPECT_EQ(p.blocks, std::vector<std::string>{"success 1"});
}
