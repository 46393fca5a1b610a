// Scheme 2 from the public player: an MP4 item (H.264 in AVCC, AAC) made by the ffmpeg tool and
// served by nginx, remuxed into local HLS and played through the loopback server. One play to the
// end, two players at once, a port held by someone else, and the threads of both platform-player
// schemes gone after deinit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/transcoding/pelto_player_ios.h"
#include "public_play.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/dv_core_transcoding_player.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

using publictest::PublicPlay;
using publictest::urlItem;

// The segment list a stream's jobs cut by: each address carries its bounds in the query.
std::string segmentList(const std::vector<std::string>& urls, double seconds) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < urls.size(); ++i) {
    t += "#EXTINF:" + std::to_string(seconds) + ",\n";
    t += urls[i] + "?ts_start=" + std::to_string(i * seconds) + "&ts_end=" + std::to_string((i + 1) * seconds) + "&\n";
  }
  return t + "#EXT-X-ENDLIST\n";
}

std::shared_ptr<DVCoreTranscodingPlayer> transcodingPlayerOf(const DVCorePlayer& p) {
  auto internal = p.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreTranscodingPlayer>(internal->schemePlayer()) : nullptr;
}

int threadsNamed(const std::vector<std::string>& names) {
  int n = 0;
  for (const auto& t : publictest::threadNames()) n += std::find(names.begin(), names.end(), t) != names.end();
  return n;
}

class SchemeTwoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = testsupport::ensure_media(
        "pub2-src-6s.mp4",
        "-f lavfi -i testsrc2=size=160x96:rate=25:duration=6 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
        " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
    ASSERT_FALSE(src.empty());
    const std::string pieces = testsupport::ensure_file(
        "pub2-pieces-3s",
        "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
            "' -c copy -reset_timestamps 1 -f segment -segment_time 3 -segment_format mp4 {out}/seg%d.mp4");
    ASSERT_FALSE(pieces.empty());
    for (int i = 0; i < 2; ++i) nginx.add_file("v/seg" + std::to_string(i) + ".mp4", pieces + "/seg" + std::to_string(i) + ".mp4");
    // The same stream in HLS, for a scheme 3 player next to the scheme 2 ones.
    const std::string hls = testsupport::ensure_file(
        "pub2-hls-4s",
        "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
            "' -t 4 -c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
    ASSERT_FALSE(hls.empty());
    nginx.add_file("hls/v.m3u8", hls + "/v.m3u8");
    for (int i = 0; i < 4; ++i) nginx.add_file("hls/s" + std::to_string(i) + ".ts", hls + "/s" + std::to_string(i) + ".ts");
    ASSERT_TRUE(nginx.start());

    home = testsupport::make_scratch_dir("pub2-home");
    ::setenv("ZIZEZER_HOME", home.c_str(), 1);
    // Any free port: tests never bind the fixed default.
    platform::SettingsStore::standard()->set(kLocalHlsPortSetting, int64_t{0});
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
    const std::string lists = testsupport::make_scratch_dir("pub2-lists");
    for (int i = 0; i < 2; ++i) videoUrls.push_back(nginx.url("/v/seg" + std::to_string(i) + ".mp4"));
    videoList = lists + "/video.m3u8";
    std::ofstream(videoList, std::ios::binary) << segmentList(videoUrls, 3);
  }
  void TearDown() override {
    platform::drain_main_queue();
    ::unsetenv("ZIZEZER_HOME");
  }
  // The video's two 3 s pieces as the application gives them; the list on the first one only.
  void setVideo(PublicPlay& p) {
    auto first = urlItem(videoUrls[0], 3, 0);
    first->setM3u8FilePath(videoList);
    p.item->qualities[DVCorePlayerQualityHd2] = {first, urlItem(videoUrls[1], 3, 1)};
  }
  static bool runUntil(const std::function<bool()>& done, int64_t ms = 120000) {
    return platform::run_main_until(done, ms);
  }
  static std::vector<double> checkedTimes(PublicPlay& p) {
    const auto ts = p.rec->times();
    for (double t : ts) EXPECT_EQ(t, std::floor(t)) << p.rec->joined();
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << p.rec->joined();
    return ts;
  }

  testsupport::NginxServer nginx;
  std::string home, videoList;
  std::vector<std::string> videoUrls;
};

}  // namespace

// The MP4 item plays to its end through the public player: prepared, the start, whole-second
// positions up to the end, one stop 100 and the success block; a seek with a handler on the way
// is answered YES from the main loop.
TEST_F(SchemeTwoTest, AnMp4ItemPlaysToItsEndThroughThePublicPlayer) {
  PublicPlay p;
  setVideo(p);
  p.play(DVCorePlayerSchemeTranscoding);
  auto scheme = transcodingPlayerOf(*p.player);
  ASSERT_NE(scheme, nullptr);
  ASSERT_NE(scheme->server(), nullptr);
  EXPECT_EQ(scheme->server()->jobId(0), 0);
  ASSERT_TRUE(p.waitFor("start 1 0")) << p.rec->joined();
  std::vector<bool> answers;
  bool onMain = false;
  p.player->seekToTime(4, [&](bool done) {
    onMain = platform::is_main_thread();
    answers.push_back(done);
  });
  ASSERT_TRUE(runUntil([&] { return !answers.empty() || p.rec->hasPrefix("stop"); })) << p.rec->joined();
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_TRUE(onMain);
  ASSERT_TRUE(p.waitFor("stop")) << p.rec->joined();
  platform::drain_main_queue();
  EXPECT_EQ(p.milestones(), (std::vector<std::string>{"prepared", "start 1 0", "seek-done", "seek-end", "stop 100"}))
      << p.rec->joined();
  const auto ts = checkedTimes(p);
  ASSERT_FALSE(ts.empty()) << p.rec->joined();
  EXPECT_GE(ts.back(), 5.0) << p.rec->joined();
  EXPECT_LE(ts.back(), 6.0) << p.rec->joined();
  EXPECT_EQ(p.blocks, std::vector<std::string>{"success 1"});
}

// A second scheme 2 player started while the first plays: they share one loopback server (the same
// port) and take different job numbers, so neither serves the other's segments. The first one ended
// while both play takes only its own job away: the second plays on to its end. The server stops
// with the last of them.
TEST_F(SchemeTwoTest, TwoPlayersAtOnceShareTheServerWithTheirOwnJobs) {
  const size_t baseline = publictest::baselineThreads();
  {
    PublicPlay first, second;
    setVideo(first);
    setVideo(second);
    first.play(DVCorePlayerSchemeTranscoding);
    ASSERT_TRUE(first.waitFor("start 1 0")) << first.rec->joined();
    // Held where it is until the second one plays: a second start slower than the whole video (as
    // under the thread checker on a busy machine) would otherwise find the first one over.
    first.player->pause();
    second.play(DVCorePlayerSchemeTranscoding);
    auto a = transcodingPlayerOf(*first.player);
    auto b = transcodingPlayerOf(*second.player);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->server(), nullptr);
    ASSERT_NE(b->server(), nullptr);
    EXPECT_EQ(a->server()->server(), b->server()->server());
    EXPECT_EQ(a->server()->jobId(0), 0);
    EXPECT_EQ(b->server()->jobId(0), 1);
    const std::string base = "http://127.0.0.1:" + std::to_string(a->server()->port());
    EXPECT_EQ(a->transcodingPlayerItem()->videoURLs()[0]->url(), base + "/pelto_mobile_0.m3u8");
    EXPECT_EQ(b->transcodingPlayerItem()->videoURLs()[0]->url(), base + "/pelto_mobile_1.m3u8");
    ASSERT_TRUE(second.waitFor("start 1 0")) << second.rec->joined();
    // (A thread names itself once it runs, after its creator's name; the server's connection
    // threads keep "userver".)
    EXPECT_GE(threadsNamed({"userver"}), 1);
    EXPECT_GE(threadsNamed({"transcoder"}), 2) << publictest::joined(publictest::threadNames());
    EXPECT_TRUE(first.stops().empty()) << first.rec->joined();

    const UServer* shared = b->server()->server();
    first.end();
    EXPECT_EQ(a->server(), nullptr);
    a.reset();
    ASSERT_NE(b->server(), nullptr);
    EXPECT_EQ(b->server()->server(), shared);
    ASSERT_NE(b->server()->job(0), nullptr);
    EXPECT_FALSE(b->server()->job(0)->transcoder()->finished());
    ASSERT_TRUE(second.waitFor("stop")) << second.rec->joined();
    platform::drain_main_queue();
    EXPECT_EQ(second.milestones(), (std::vector<std::string>{"prepared", "start 1 0", "stop 100"})) << second.rec->joined();
    EXPECT_EQ(second.blocks, std::vector<std::string>{"success 1"});
    const auto ts = checkedTimes(second);
    ASSERT_FALSE(ts.empty());
    EXPECT_GE(ts.back(), 5.0) << second.rec->joined();
    second.end();
    b.reset();
    EXPECT_EQ(threadsNamed({"userver", "transcoder"}), 0);
  }
  EXPECT_TRUE(publictest::threadsBackTo(baseline)) << publictest::joined(publictest::threadNames()) << "; baseline "
                                                   << baseline;
}

// The port set for the server is held by another socket: the public player reports stop 1007 and
// its failure block gets 1007; nothing is left running. The same port once free serves again.
TEST_F(SchemeTwoTest, ASetPortThatIsTakenStopsWith1007) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  platform::SettingsStore::standard()->set(kLocalHlsPortSetting, int64_t{port});
  {
    PublicPlay p;
    setVideo(p);
    p.play(DVCorePlayerSchemeTranscoding);
    ASSERT_TRUE(p.waitFor("stop", 30000)) << p.rec->joined();
    platform::drain_main_queue();
    EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 1007"}) << p.rec->joined();
    EXPECT_EQ(p.blocks, std::vector<std::string>{"failure 1007"});
    EXPECT_FALSE(p.rec->hasPrefix("prepared"));
    EXPECT_EQ(threadsNamed({"userver", "transcoder"}), 0);
  }
  ::close(fd);
  PublicPlay p;
  setVideo(p);
  p.play(DVCorePlayerSchemeTranscoding);
  auto scheme = transcodingPlayerOf(*p.player);
  ASSERT_NE(scheme, nullptr);
  ASSERT_NE(scheme->server(), nullptr);
  EXPECT_EQ(scheme->server()->port(), port);
  ASSERT_TRUE(p.waitFor("stop")) << p.rec->joined();
  EXPECT_EQ(p.stops(), std::vector<std::string>{"stop 100"}) << p.rec->joined();
}

// A scheme 3 and a scheme 2 playback from public players, ended with deinit while they play:
// afterwards no thread of theirs is left (platform player loaders, audio, jobs, server).
TEST_F(SchemeTwoTest, DeinitLeavesNoThreadOfEitherScheme) {
  const size_t baseline = publictest::baselineThreads();
  {
    PublicPlay two, three;
    setVideo(two);
    three.item->qualities[DVCorePlayerQualityHd2] = {urlItem(nginx.url("/hls/v.m3u8"), 4, 0)};
    two.play(DVCorePlayerSchemeTranscoding);
    three.play(DVCorePlayerSchemeAVPlayer);
    ASSERT_TRUE(runUntil([&] { return two.rec->hasPrefix("start 1 0") && three.rec->hasPrefix("start 1 0"); }))
        << two.rec->joined() << "--\n" << three.rec->joined();
    EXPECT_GT(publictest::threadNames().size(), baseline);
    EXPECT_GE(threadsNamed({"transcoder"}), 1);
    EXPECT_GE(threadsNamed({"userver"}), 1);
    two.player->deinit();
    three.player->deinit();
    two.end();
    three.end();
    EXPECT_EQ(threadsNamed({"userver", "transcoder"}), 0);
    EXPECT_TRUE(two.stops().empty()) << two.rec->joined();
    EXPECT_TRUE(three.stops().empty()) << three.rec->joined();
  }
  EXPECT_TRUE(publictest::threadsBackTo(baseline)) << publictest::joined(publictest::threadNames()) << "; baseline "
                                                   << baseline;
}
