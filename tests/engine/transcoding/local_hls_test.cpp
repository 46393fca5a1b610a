// Local HLS jobs end to end: MP4 pieces (H.264 in AVCC, AAC) made by the ffmpeg tool and served by
// nginx are remuxed by the job threads into the circle buffers and fetched back from the loopback
// server over real sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/transcoding/pelto_player_ios.h"
#include "ffmpeg_additions/circle_buffer.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/raw_http.h"
#include "support/test_paths.h"
#include "support/process.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using Reply = testsupport::RawReply;

Reply raw_get(int port, const std::string& path, const std::string& method = "GET") {
  return testsupport::raw_http(port, path, method);
}

std::string write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// 30 s of H.264 (key frame every second) and AAC, cut into three 10 s MP4 pieces; a 4 s MP4 ad.
struct Media {
  std::string dir;
  std::string ad;
};
Media media() {
  Media m;
  const std::string src = testsupport::ensure_media(
      "lhls-src-30s.mp4",
      "-f lavfi -i testsrc2=size=320x160:rate=25:duration=30 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=30"
      " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p -c:a aac -ac 2"
      " -b:a 64k -shortest");
  m.dir = testsupport::ensure_file(
      "lhls-pieces-mp4",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -reset_timestamps 1 -f segment -segment_time 10 -segment_format mp4 {out}/seg%d.mp4");
  m.ad = testsupport::ensure_media(
      "lhls-ad-4s.mp4",
      "-f lavfi -i testsrc=size=320x160:rate=25:duration=4 -f lavfi -i sine=frequency=880:sample_rate=44100:duration=4"
      " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  return m;
}

std::string segment_list(const std::vector<std::string>& urls, const std::vector<double>& seconds) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
  double at = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    t += "#EXTINF:" + std::to_string(seconds[i]) + ",\n";
    t += urls[i] + "?ts_start=" + std::to_string(at) + "&ts_end=" + std::to_string(at + seconds[i]) + "&x=1\n";
    at += seconds[i];
  }
  return t + "#EXT-X-ENDLIST\n";
}

struct ProbedSegment {
  bool ok = false;
  bool annexB = true;
  bool keyFirst = false;
  double firstPts = NAN, end = NAN;  // seconds, video
  int videoPackets = 0;
};

ProbedSegment probe_segment(const std::string& bytes, const std::string& path) {
  write_text(path, bytes);
  ProbedSegment p;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) return p;
  avformat_find_stream_info(ic, nullptr);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    AVStream* st = ic->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (p.videoPackets == 0) p.keyFirst = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      const bool start_code = pkt->size >= 4 && pkt->data[0] == 0 && pkt->data[1] == 0 &&
                              (pkt->data[2] == 1 || (pkt->data[2] == 0 && pkt->data[3] == 1));
      if (!start_code) p.annexB = false;
      const double t = pkt->pts * av_q2d(st->time_base);
      const double e = (pkt->pts + pkt->duration) * av_q2d(st->time_base);
      if (std::isnan(p.firstPts) || t < p.firstPts) p.firstPts = t;
      if (std::isnan(p.end) || e > p.end) p.end = e;
      ++p.videoPackets;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  p.ok = p.videoPackets > 0;
  return p;
}

template <class F>
bool wait_for(F done, int timeout_ms = 120000) {
  for (int i = 0; i < timeout_ms / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class LocalHls : public ::testing::Test {
 protected:
  void SetUp() override {
    m = media();
    ASSERT_FALSE(m.dir.empty());
    for (int i = 0; i < 3; ++i) nginx.add_file("v/seg" + std::to_string(i) + ".mp4", m.dir + "/seg" + std::to_string(i) + ".mp4");
    nginx.add_file("ads/ad.mp4", m.ad);
    ASSERT_TRUE(nginx.start());
    root = testsupport::make_scratch_dir("lhls-root");
    lists = testsupport::make_scratch_dir("lhls-lists");
    for (int i = 0; i < 3; ++i) videoUrls.push_back(nginx.url("/v/seg" + std::to_string(i) + ".mp4"));
  }

  std::string playlistText(bool withAd) const {
    std::string t = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:30000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
    if (withAd) t += "#EXTINF:4 PRE_AD\n" + nginx.url("/ads/ad.mp4") + "\n";
    for (const auto& u : videoUrls) t += "#EXTINF:10\n" + u + "\n";
    return t + "#EXT-X-ENDLIST\n";
  }

  Media m;
  testsupport::NginxServer nginx;
  std::string root, lists;
  std::vector<std::string> videoUrls;
};

}  // namespace

// The video job: three segments fetched from the loopback server are Annex B, start with a key
// frame where the source pieces begin, follow each other without a gap, and decode as one; the
// local playlist names them. A segment no longer buffered is written again through a seek.
TEST_F(LocalHls, VideoJobServesContinuousAnnexBSegments) {
  const std::string list = write_text(lists + "/video.m3u8", segment_list(videoUrls, {10, 10, 10}));
  const char* paths[] = {list.c_str()};
  PeltoPlayer_IOS player(root.c_str());
  player.setPort(0);
  ASSERT_EQ(player.setDataSource(playlistText(false).c_str(), paths, 1), 0);
  ASSERT_EQ(player.prepare(), 0);
  const int port = player.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(player.playlistURL(0), "http://127.0.0.1:" + std::to_string(port) + "/pelto_mobile_0.m3u8");

  Reply pl = raw_get(port, "/pelto_mobile_0.m3u8");
  ASSERT_EQ(pl.status, 200);
  EXPECT_NE(pl.body.find("\n0/0.ts\n"), std::string::npos) << pl.body;
  EXPECT_NE(pl.body.find("\n0/2.ts\n"), std::string::npos);
  EXPECT_EQ(pl.body.find("http://"), std::string::npos);

  std::string joined;
  double prevEnd = NAN;
  for (int k = 0; k < 3; ++k) {
    Reply seg = raw_get(port, "/0/" + std::to_string(k) + ".ts");
    ASSERT_EQ(seg.status, 200) << k;
    auto p = probe_segment(seg.body, root + "/probe" + std::to_string(k) + ".ts");
    ASSERT_TRUE(p.ok) << k;
    EXPECT_TRUE(p.annexB) << k;
    EXPECT_TRUE(p.keyFirst) << k;
    if (k > 0) {
      EXPECT_NEAR(p.firstPts, prevEnd, 0.05) << "gap before segment " << k;
    }
    EXPECT_NEAR(p.end - p.firstPts, 10.0, 0.1) << k;
    prevEnd = p.end;
    joined += seg.body;
  }
  write_text(root + "/joined.ts", joined);
  int status = 0;
  EXPECT_EQ(testsupport::run_command("ffmpeg -nostdin -v error -i '" + root + "/joined.ts' -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);

  UTranscoder* tr = player.job(0)->transcoder();
  ASSERT_TRUE(wait_for([&] { return tr->lastSegmentsClosed() == 1; }));

  // Gone from the folder: asking for it again makes the writer restart there.
  auto* folder = ffmpeg_additions::CircleBufferFactory::get("0", false);
  ASSERT_NE(folder, nullptr);
  folder->clearCircleQueues(true, nullptr);
  Reply again = raw_get(port, "/0/1.ts");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(tr->seeksDone(), 1);
  auto p = probe_segment(again.body, root + "/again.ts");
  EXPECT_TRUE(p.keyFirst);
  EXPECT_NEAR(p.firstPts, 10.0 + (prevEnd - 30.0), 0.05);
  EXPECT_TRUE(wait_for([&] { return tr->lastSegmentsClosed() == 2; }));

  player.release();
  EXPECT_EQ(testsupport::threads_named_after_exit({"transcoder", "userver"}), 0);
}

// With a pre-roll, job 0 remuxes the ad with the ad's own list and job 1 the video with its list;
// the ad's input has no line end left.
TEST_F(LocalHls, PreRollJobsPairWithTheirOwnLists) {
  const std::string adList = write_text(lists + "/ad.m3u8", segment_list({nginx.url("/ads/ad.mp4")}, {4}));
  const std::string videoList = write_text(lists + "/video.m3u8", segment_list(videoUrls, {10, 10, 10}));
  const char* paths[] = {adList.c_str(), videoList.c_str()};
  PeltoPlayer_IOS player(root.c_str());
  player.setPort(0);
  ASSERT_EQ(player.setDataSource(playlistText(true).c_str(), paths, 2), 0);
  ASSERT_EQ(player.count(), 2);
  EXPECT_EQ(player.inputs()[0], nginx.url("/ads/ad.mp4"));
  EXPECT_EQ(player.inputs()[1].find("PRE_AD"), std::string::npos);
  ASSERT_EQ(player.prepare(), 0);
  const int port = player.port();

  Reply ad = raw_get(port, "/0/0.ts");
  ASSERT_EQ(ad.status, 200);
  auto pa = probe_segment(ad.body, root + "/ad.ts");
  EXPECT_TRUE(pa.annexB);
  EXPECT_NEAR(pa.end - pa.firstPts, 4.0, 0.1);
  EXPECT_EQ(raw_get(port, "/0/1.ts").status, 404);  // the ad's list has one segment

  Reply v = raw_get(port, "/1/2.ts");
  ASSERT_EQ(v.status, 200);
  auto pv = probe_segment(v.body, root + "/v2.ts");
  EXPECT_TRUE(pv.keyFirst);
  EXPECT_NEAR(pv.end - pv.firstPts, 10.0, 0.1);
  player.release();
  EXPECT_EQ(testsupport::threads_named_after_exit({"transcoder", "userver"}), 0);
}

// Only the generated names are served: every other path, "..", absolute forms and escapes get 404;
// a file of the document root that is not a generated playlist is never reached.
TEST_F(LocalHls, ServesOnlyGeneratedNames) {
  const std::string list = write_text(lists + "/video.m3u8", segment_list(videoUrls, {10, 10, 10}));
  write_text(root + "/secret.txt", "secret");
  write_text(root + "/services.json", "{}");
  const char* paths[] = {list.c_str()};
  PeltoPlayer_IOS player(root.c_str());
  player.setPort(0);
  ASSERT_EQ(player.setDataSource(playlistText(false).c_str(), paths, 1), 0);
  ASSERT_EQ(player.prepare(), 0);
  const int port = player.port();
  const char* refused[] = {"/", "/secret.txt", "/services.json", "/..", "/../secret.txt", "/0/../secret.txt",
                           "/pelto_mobile_0.m3u8/../secret.txt", "/pelto_mobile_1.m3u8", "/pelto_mobile_00.m3u8",
                           "/pelto_mobile_-0.m3u8", "/0/3.ts", "/0/-1.ts", "/00/1.ts", "/0/01.ts", "/1/0.ts",
                           "//secret.txt", "/%2e%2e/secret.txt", "/0/%30.ts", "http://127.0.0.1/0/0.ts",
                           "/etc/passwd", "/0/99999999999999999999.ts", "/0/0.ts/", "/0//0.ts"};
  for (const char* path : refused) EXPECT_EQ(raw_get(port, path).status, 404) << path;
  // Every request came on its own connection; the threads of closed ones do not pile up.
  ASSERT_TRUE(wait_for([&] { return player.server()->liveConnections() == 0; }));
  EXPECT_EQ(raw_get(port, "/").status, 404);
  EXPECT_EQ(player.server()->connectionThreads(), 1u);
  EXPECT_EQ(player.server()->answered(404), static_cast<int>(std::size(refused)) + 1);
  EXPECT_EQ(raw_get(port, "/pelto_mobile_0.m3u8", "POST").status, 405);
  EXPECT_EQ(raw_get(port, "/pelto_mobile_0.m3u8?x=../secret.txt").status, 200);
  Reply head = raw_get(port, "/pelto_mobile_0.m3u8", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  player.release();
}

// A port another socket holds is refused (prepare fails) instead of shared; nothing is left running.
TEST_F(LocalHls, RefusesATakenPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string list = write_text(lists + "/video.m3u8", segment_list(videoUrls, {10, 10, 10}));
  const char* paths[] = {list.c_str()};
  PeltoPlayer_IOS player(root.c_str());
  player.setPort(ntohs(a.sin_port));
  ASSERT_EQ(player.setDataSource(playlistText(false).c_str(), paths, 1), 0);
  EXPECT_EQ(player.prepare(), -1);
  EXPECT_EQ(player.server(), nullptr);
  ::close(fd);
  EXPECT_EQ(testsupport::threads_named_after_exit({"transcoder", "userver"}), 0);
}

// Bad data sources: a clear refusal, never a crash.
TEST(LocalHlsSetup, RefusesBadDataSources) {
  const char* one[] = {"/tmp/a.m3u8"};
  const char* two[] = {"/tmp/a.m3u8", "/tmp/b.m3u8"};
  const char* missing[] = {"/tmp/a.m3u8", nullptr};
  PeltoPlayer_IOS p("/tmp");
  EXPECT_EQ(p.setDataSource(nullptr, one, 1), -1);
  EXPECT_EQ(p.setDataSource("", one, 1), -1);
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n", one, 0), -1);
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n", one, 65), -1);
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n#EXTINF:4 PRE_AD\nhttp://a/ad.mp4\n", one, 1), -1);  // two streams
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n#EXTINF:4 PRE_AD\nhttp://a/ad.mp4\n", missing, 2), -1);
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n#EXTINF:4 PRE_AD\nhttp://a/ad.mp4\n", two, 2), 0);
  EXPECT_EQ(p.inputs()[0], "http://a/ad.mp4");
  EXPECT_EQ(p.setDataSource("#PLSEXTM3U\n#EXTINF:4 PRE_AD", one, 1), 0);  // entry without address
  EXPECT_EQ(p.count(), 1);
  p.release();
  EXPECT_EQ(p.count(), 0);
}

TEST(LocalHlsSetup, LocalPlaylistFromSegmentList) {
  const std::string dir = testsupport::make_scratch_dir("lhls-gen");
  write_text(dir + "/list.m3u8", "#EXTM3U\nhttp://cdn/a.ts?ts_start=0&ts_end=10&\n#EXTINF:10,\r\nhttp://cdn/b.ts\nhttp:/\n");
  EXPECT_EQ(generateM3u8File(0, dir + "/list.m3u8", localPlaylistPath(dir, 0)), 2);
  std::ifstream f(dir + "/pelto_mobile_0.m3u8");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "#EXTM3U\n0/0.ts\n#EXTINF:10,\n0/1.ts\nhttp:/\n");
  EXPECT_EQ(localPlaylistPath("/docs/", 3), "/docs/pelto_mobile_3.m3u8");
  EXPECT_EQ(localPlaylistPath("/docs", 3), "/docs/pelto_mobile_3.m3u8");
  EXPECT_EQ(generateM3u8File(0, dir + "/none.m3u8", dir + "/x.m3u8"), -1);
  EXPECT_EQ(generateM3u8File(0, "", dir + "/x.m3u8"), -1);
  EXPECT_EQ(generateM3u8File(0, dir + "/list.m3u8", dir + "/no/such/dir/x.m3u8"), -1);
}

// A writer that has filled its folder (20 segments nobody asked for) waits for room; a request for a
// segment beyond them still gets an answer: the finished segments go and the writer restarts there.
TEST(LocalHlsFullFolder, RequestBeyondAFullFolderIsAnswered) {
  const std::string src = testsupport::ensure_media(
      "lhls-src-24s.mp4",
      "-f lavfi -i testsrc2=size=160x80:rate=10:duration=24 -c:v libx264 -preset veryfast -g 10 -keyint_min 10"
      " -sc_threshold 0 -pix_fmt yuv420p");
  const std::string pieces = testsupport::ensure_file(
      "lhls-pieces-1s",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -reset_timestamps 1 -f segment -segment_time 1 -segment_format mp4 {out}/seg%d.mp4");
  ASSERT_FALSE(pieces.empty());
  testsupport::NginxServer nginx;
  std::vector<std::string> urls;
  std::vector<double> seconds;
  std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:24000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  for (int i = 0; i < 24; ++i) {
    nginx.add_file("p/seg" + std::to_string(i) + ".mp4", pieces + "/seg" + std::to_string(i) + ".mp4");
    urls.push_back(nginx.url("/p/seg" + std::to_string(i) + ".mp4"));
    seconds.push_back(1);
  }
  ASSERT_TRUE(nginx.start());
  for (int i = 0; i < 24; ++i) text += "#EXTINF:1\n" + nginx.url("/p/seg" + std::to_string(i) + ".mp4") + "\n";
  text += "#EXT-X-ENDLIST\n";
  const std::string root = testsupport::make_scratch_dir("lhls-full");
  const std::string list = write_text(root + "/list.m3u8", segment_list(urls, seconds));
  const char* paths[] = {list.c_str()};
  PeltoPlayer_IOS player(root.c_str());
  player.setPort(0);
  ASSERT_EQ(player.setDataSource(text.c_str(), paths, 1), 0);
  ASSERT_EQ(player.prepare(), 0);
  auto* folder = ffmpeg_additions::CircleBufferFactory::get("0", false);
  ASSERT_NE(folder, nullptr);
  ASSERT_TRUE(wait_for([&] { return folder->waitingCreators() == 1; }));
  EXPECT_EQ(folder->count(), 20);
  Reply r = raw_get(player.port(), "/0/22.ts");
  ASSERT_EQ(r.status, 200);
  auto p = probe_segment(r.body, root + "/22.ts");
  EXPECT_TRUE(p.keyFirst);
  EXPECT_NEAR(p.firstPts, 22.0, 0.3);
  EXPECT_EQ(player.job(0)->transcoder()->seeksDone(), 1);
  player.release();
  EXPECT_EQ(testsupport::threads_named_after_exit({"transcoder", "userver"}), 0);
}
