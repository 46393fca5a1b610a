// The transcoding scheme end to end: MP4 pieces (H.264 in AVCC, AAC) made by the ffmpeg tool and
// served by nginx are remuxed by the jobs into local HLS, served by the loopback server on a port
// from the settings, and played by the platform player; the delegate records what reaches it.
#include "sdk/dv_core_transcoding_player.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/transcoding/pelto_player_ios.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "sdk/avplayer/av_player_recorder.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/internal/internal_test_support.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/raw_http.h"
#include "support/test_paths.h"
#include "support/process.h"

namespace {

using avtest::Recorder;
using avtest::segment;

std::vector<std::string> threadNames() { return testsupport::thread_names(); }

int jobThreads() {
  int n = 0;
  for (const auto& t : threadNames()) n += t == "transcoder" || t == "userver";
  return n;
}

// The jobs' threads left once every joined one has also left the kernel's list (bounded).
int jobThreadsAfterExit() { return testsupport::threads_named_after_exit({"transcoder", "userver"}); }

// The threads of the process before a player exists. One thread is started and joined first: the
// thread sanitizer starts a background thread of its own with the process's first new thread.
size_t baselineThreads() {
  std::thread([] {}).join();
  return threadNames().size();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Waits (bounded) until the process has no more threads than `baseline` and none of the jobs'.
bool threadsBackTo(size_t baseline) {
  return platform::run_main_until([&] { return threadNames().size() <= baseline && jobThreads() == 0; }, 60000);
}

std::string writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The segment list a stream's jobs cut by: each address carries its bounds in the query.
std::string segmentList(const std::vector<std::string>& urls, double seconds) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < urls.size(); ++i) {
    t += "#EXTINF:" + std::to_string(seconds) + ",\n";
    t += urls[i] + "?ts_start=" + std::to_string(i * seconds) + "&ts_end=" + std::to_string((i + 1) * seconds) + "&\n";
  }
  return t + "#EXT-X-ENDLIST\n";
}

class TranscodingPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = testsupport::ensure_media(
        "tp-src-6s.mp4",
        "-f lavfi -i testsrc2=size=160x96:rate=25:duration=6 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6"
        " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
    ASSERT_FALSE(src.empty());
    const std::string pieces = testsupport::ensure_file(
        "tp-pieces-3s",
        "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
            "' -c copy -reset_timestamps 1 -f segment -segment_time 3 -segment_format mp4 {out}/seg%d.mp4");
    ASSERT_FALSE(pieces.empty());
    const std::string ad = testsupport::ensure_media(
        "tp-ad-2s.mp4",
        "-f lavfi -i color=c=red:size=160x96:rate=25:duration=2 -f lavfi -i sine=frequency=880:sample_rate=44100:duration=2"
        " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
    ASSERT_FALSE(ad.empty());
    for (int i = 0; i < 2; ++i) nginx.add_file("v/seg" + std::to_string(i) + ".mp4", pieces + "/seg" + std::to_string(i) + ".mp4");
    nginx.add_file("ads/ad.mp4", ad);
    ASSERT_TRUE(nginx.start());

    home = testsupport::make_scratch_dir("tp-home");
    ::setenv("ZIZEZER_HOME", home.c_str(), 1);
    platform::SettingsStore::standard()->set(kLocalHlsPortSetting, int64_t{0});
    lists = testsupport::make_scratch_dir("tp-lists");
    for (int i = 0; i < 2; ++i) videoUrls.push_back(nginx.url("/v/seg" + std::to_string(i) + ".mp4"));
    videoList = writeText(lists + "/video.m3u8", segmentList(videoUrls, 3));
    adList = writeText(lists + "/ad.m3u8", segmentList({nginx.url("/ads/ad.mp4")}, 2));
  }
  void TearDown() override {
    for (auto& p : players) {
      if (p) p->deinit();
    }
    players.clear();
    platform::drain_main_queue();
    ::unsetenv("ZIZEZER_HOME");
  }

  // The video's two 3 s pieces; the list on the first one only, as the play answer gives it.
  DVCoreSchemeURLItemList videoSegments() const {
    return {segment(videoUrls[0], 3, std::nullopt, videoList), segment(videoUrls[1], 3)};
  }
  std::shared_ptr<DVCorePlayerItemInternal> videoItem() const {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs(videoSegments());
    return item;
  }
  std::shared_ptr<DVCoreTranscodingPlayer> make(const std::shared_ptr<DVCorePlayerItemInternal>& item,
                                                const std::shared_ptr<Recorder>& d) {
    auto p = DVCoreTranscodingPlayer::create(item, DVCorePlayerSchemeTranscoding);
    if (p) {
      p->setDelegate(d);
      players.push_back(p);
    }
    return p;
  }
  static bool runUntil(const std::function<bool()>& done, int64_t ms = 120000) {
    return platform::run_main_until(done, ms);
  }

  testsupport::NginxServer nginx;
  std::string home, lists, videoList, adList;
  std::vector<std::string> videoUrls;
  std::vector<std::shared_ptr<DVCoreTranscodingPlayer>> players;
};

}  // namespace

// The video plays to its end through the loopback server: prepared, start, whole-second positions
// that grow up to the end, one stop 100, every call sent by the transcoding player itself. The
// played item has one video record on the loopback address; the caller's records are untouched.
// After deinit no thread of the player is left.
TEST_F(TranscodingPlayerTest, Mp4ItemPlaysToItsEndThroughTheLoopbackServer) {
  const size_t baseline = baselineThreads();
  auto d = std::make_shared<Recorder>();
  auto item = videoItem();
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->server(), nullptr);
  const int port = p->server()->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(p->pathsCount(), 1);

  auto played = p->transcodingPlayerItem();
  ASSERT_NE(played, nullptr);
  ASSERT_EQ(played->videoURLs().size(), 1u);
  const auto& v = played->videoURLs()[0];
  const std::string local = "http://127.0.0.1:" + std::to_string(port) + "/pelto_mobile_0.m3u8";
  EXPECT_EQ(v->url(), local);
  EXPECT_EQ(v->m3u8URL(), local);
  EXPECT_EQ(v->itemid(), 1);
  EXPECT_EQ(v->seconds(), 6.0);
  EXPECT_EQ(item->videoURLs()[0]->url(), videoUrls[0]);
  EXPECT_EQ(item->videoURLs()[0]->m3u8URL(), std::nullopt);
  EXPECT_EQ(item->videoURLs().size(), 2u);

  // The platform player only ever sees the local HLS.
  EXPECT_EQ(p->avPlayer()->queuePlayer()->currentItem()->url(), local);
  // Advertisements cannot join a stream that is being remuxed already.
  EXPECT_FALSE(p->addPostAdURLItems({segment(nginx.url("/ads/ad.mp4"), 2)}));
  EXPECT_FALSE(p->addMidAdURLItems({segment(nginx.url("/ads/ad.mp4"), 2)}));
  EXPECT_TRUE(played->postAdURLs().empty());

  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 1 0", "stop 100 [100,0]"}));
  EXPECT_TRUE(d->allFrom(p.get()));
  EXPECT_EQ(p->delegate(), nullptr);
  ASSERT_GE(d->positions.size(), 2u);
  for (size_t i = 0; i < d->positions.size(); ++i) {
    EXPECT_EQ(d->positions[i], std::floor(d->positions[i]));
    if (i) {
      EXPECT_GE(d->positions[i], d->positions[i - 1]);
    }
  }
  EXPECT_GE(d->positions.back(), 4.0);
  EXPECT_LE(d->positions.back(), 6.0);
  EXPECT_GE(p->server()->server()->answered(200), 3);  // the playlist and both segments
  EXPECT_EQ(p->server()->server()->answered(404), 0);

  p->deinit();
  p->deinit();
  EXPECT_EQ(p->server(), nullptr);
  EXPECT_EQ(p->avPlayer(), nullptr);
  EXPECT_TRUE(threadsBackTo(baseline)) << joined(threadNames()) << "; baseline " << baseline;
}

// With a pre-roll, job 0 remuxes the ad with the ad's list and job 1 the video with the video's:
// the pre-roll plays from the first local playlist (one 2 s segment), then the video from the
// second. The caller's pre-roll record keeps its own address; the played one is a copy.
TEST_F(TranscodingPlayerTest, PreRollPairsWithItsOwnSegmentList) {
  auto d = std::make_shared<Recorder>();
  auto item = videoItem();
  auto pre = segment(nginx.url("/ads/ad.mp4"), 2, std::nullopt, adList);
  item->setPreAdURLs({pre});
  auto p = make(item, d);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pathsCount(), 2);
  const std::string base = "http://127.0.0.1:" + std::to_string(p->server()->port());
  auto played = p->transcodingPlayerItem();
  ASSERT_EQ(played->preAdURLs().size(), 1u);
  EXPECT_NE(played->preAdURLs()[0].get(), pre.get());
  EXPECT_EQ(played->preAdURLs()[0]->url(), base + "/pelto_mobile_0.m3u8");
  EXPECT_EQ(played->preAdURLs()[0]->seconds(), 2.0);
  EXPECT_EQ(played->videoURLs()[0]->url(), base + "/pelto_mobile_1.m3u8");
  EXPECT_EQ(played->videoURLs()[0]->seconds(), 6.0);
  EXPECT_EQ(pre->url(), nginx.url("/ads/ad.mp4"));
  EXPECT_EQ(pre->m3u8FilePath(), adList);
  EXPECT_EQ(p->currentShowType(), DVCoreShowTypePreAd);

  // Each job's playlist lists its own stream's segments.
  auto adPlaylist = testsupport::raw_http(p->server()->port(), "/pelto_mobile_0.m3u8");
  ASSERT_EQ(adPlaylist.status, 200);
  EXPECT_NE(adPlaylist.body.find("\n0/0.ts\n"), std::string::npos) << adPlaylist.body;
  EXPECT_EQ(adPlaylist.body.find("0/1.ts"), std::string::npos) << adPlaylist.body;
  auto videoPlaylist = testsupport::raw_http(p->server()->port(), "/pelto_mobile_1.m3u8");
  ASSERT_EQ(videoPlaylist.status, 200);
  EXPECT_NE(videoPlaylist.body.find("\n1/1.ts\n"), std::string::npos) << videoPlaylist.body;

  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 2 0", "finish 2 0", "start 1 0",
                                                       "stop 100 [100,0]"}));
  EXPECT_TRUE(d->allFrom(p.get()));
  EXPECT_FALSE(d->cutdowns.empty());  // the pre-roll counted down
  EXPECT_EQ(pre->url(), nginx.url("/ads/ad.mp4"));
}

// A port another socket holds: the player is made but runs nothing and reports stop 1007 with
// [1007,98] once, after its delegate is set; no job thread runs; a seek is answered NO.
TEST_F(TranscodingPlayerTest, TakenPortRefusesToPlayWithAStopCode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  platform::SettingsStore::standard()->set(kLocalHlsPortSetting, int64_t{ntohs(a.sin_port)});

  const size_t baseline = baselineThreads();
  auto d = std::make_shared<Recorder>();
  auto p = make(videoItem(), d);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->portTaken());
  EXPECT_EQ(p->server(), nullptr);
  EXPECT_EQ(p->avPlayer(), nullptr);
  EXPECT_NE(p->view(), nullptr);
  EXPECT_EQ(jobThreads(), 0);
  p->prepare();
  p->play();
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }, 30000));
  platform::drain_main_queue();
  EXPECT_EQ(d->events, (std::vector<std::string>{"stop 1007 [1007,98]"}));
  EXPECT_TRUE(d->allFrom(p.get()));
  p->play();
  platform::drain_main_queue();
  EXPECT_EQ(d->stops, 1);
  EXPECT_EQ(p->duration(), 0.0);
  EXPECT_FALSE(p->isPlaying());
  // A seek of a player that plays nothing is answered NO, from the loop as any seek's answer.
  std::vector<bool> answers;
  p->seekToTime(2, [&](bool done) { answers.push_back(done); });
  EXPECT_TRUE(answers.empty());
  platform::drain_main_queue();
  EXPECT_EQ(answers, std::vector<bool>{false});
  p->deinit();
  ::close(fd);
  EXPECT_TRUE(threadsBackTo(baseline));
}

// Items whose streams cannot each be paired with their own list, or whose jobs cannot start, make
// no player, and leave no thread behind.
TEST_F(TranscodingPlayerTest, ItemsThatCannotBeRemuxedMakeNoPlayer) {
  EXPECT_EQ(DVCoreTranscodingPlayer::create(nullptr, 2), nullptr);
  struct Case {
    const char* name;
    DVCoreSchemeURLItemList video, pre;
  };
  const Case cases[] = {
      {"no segments", {}, {}},
      {"no segment list", {segment(videoUrls[0], 3), segment(videoUrls[1], 3)}, {}},
      {"pre-roll without its list", videoSegments(), {segment(nginx.url("/ads/ad.mp4"), 2)}},
      {"pre-roll address not http", videoSegments(), {segment("ftp://127.0.0.1/ad.mp4", 2, std::nullopt, adList)}},
      {"pre-roll without address", videoSegments(), {segment(std::nullopt, 2, std::nullopt, adList)}},
      {"list file missing", {segment(videoUrls[0], 3, std::nullopt, lists + "/none.m3u8")}, {}},
      {"line feed in an address", {segment(videoUrls[0] + "\n#EXTINF:1", 3, std::nullopt, videoList)}, {}},
  };
  for (const auto& c : cases) {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs(c.video);
    item->setPreAdURLs(c.pre);
    EXPECT_EQ(DVCoreTranscodingPlayer::create(item, 2), nullptr) << c.name;
    EXPECT_EQ(jobThreadsAfterExit(), 0) << c.name;
  }
}

// A player let go while it plays (no deinit) stops and joins the jobs, the server and the platform
// player in its destructor.
TEST_F(TranscodingPlayerTest, DestructorStopsEverythingWhilePlaying) {
  const size_t baseline = baselineThreads();
  auto d = std::make_shared<Recorder>();
  auto p = DVCoreTranscodingPlayer::create(videoItem(), 2);
  ASSERT_NE(p, nullptr);
  p->setDelegate(d);
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0"); }));
  EXPECT_GT(jobThreads(), 0);
  p.reset();
  platform::drain_main_queue();
  EXPECT_EQ(jobThreadsAfterExit(), 0);
  EXPECT_TRUE(threadsBackTo(baseline)) << joined(threadNames()) << "; baseline " << baseline;
  EXPECT_EQ(d->stops, 0);
}

// A seek into the second local segment is reported done, positions go on from there in whole
// seconds, and the video still ends once, as finished.
TEST_F(TranscodingPlayerTest, SeekIntoTheLaterSegmentThenPlaysToTheEnd) {
  auto d = std::make_shared<Recorder>();
  auto p = make(videoItem(), d);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(runUntil([&] { return d->has("start 1 0"); }));
  p->seekToTime(4);
  ASSERT_TRUE(runUntil([&] { return d->has("seekdone") || d->stops > 0; }));
  ASSERT_EQ(d->stops, 0) << d->events.back();
  EXPECT_FALSE(p->isSeeking());
  d->positions.clear();
  ASSERT_TRUE(runUntil([&] { return !d->positions.empty() || d->stops > 0; }));
  if (!d->positions.empty()) {
    EXPECT_GE(d->positions.front(), 4.0);
  }
  ASSERT_TRUE(runUntil([&] { return d->stops > 0; }));
  platform::drain_main_queue();
  EXPECT_EQ(d->milestones(), (std::vector<std::string>{"prepared", "start 1 0", "seekdone", "stop 100 [100,0]"}));
  for (double pos : d->positions) EXPECT_EQ(pos, std::floor(pos));
  EXPECT_EQ(p->server()->server()->answered(404), 0);
}

// Scheme 2 chosen by number: the internal player makes the transcoding player, shows its view and
// passes its events on until the video's end.
TEST_F(TranscodingPlayerTest, SchemeTwoThroughTheInternalPlayerPlaysToTheEnd) {
  auto rec = std::make_shared<internaltest::RecordingInternalDelegate>();
  auto p = DVCorePlayerInternal::create(videoItem(), DVCorePlayerSchemeTranscoding);
  ASSERT_NE(p, nullptr);
  auto scheme = std::dynamic_pointer_cast<DVCoreTranscodingPlayer>(p->schemePlayer());
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(p->view()->schemePlayerView(), scheme->view());
  p->setDelegate(rec);
  auto seen = [&](const std::string& prefix) {
    for (const auto& line : rec->calls.lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  p->prepare();
  ASSERT_TRUE(runUntil([&] { return seen("prepared") || seen("stop "); }));
  p->play();
  ASSERT_TRUE(runUntil([&] { return seen("stop "); }));
  std::vector<std::string> milestones;
  for (const auto& line : rec->calls.lines()) {
    if (line == "prepared" || line.rfind("start ", 0) == 0 || line.rfind("stop ", 0) == 0) milestones.push_back(line);
  }
  EXPECT_EQ(milestones, (std::vector<std::string>{"prepared", "start 1 0", "stop 100"}));
  p->deinit();
  platform::drain_main_queue();
}
