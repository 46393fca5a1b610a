// The playlist reader over real media: segments cut by the ffmpeg tool, served by nginx (or our
// fault server), joined through a playlist text.
#include "ffmpeg_additions/playlist_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ffmpeg_additions/name_resolver.h"
#include "ffmpeg_additions/shared_state.h"
#include "ffx_media.h"
#include "ffx_stalling_server.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace ffmpeg_additions {
namespace {
namespace playlist_reader_test {

struct Got {
  int item = -1;
  int stream = -1;
  double dts = NAN, pts = NAN;  // playlist time, seconds
  bool key = false;
  bool new_extradata = false;
  int size = 0;
};

struct ReadAll {
  std::vector<Got> packets;
  int end = 0;
};

double seconds(int64_t t, AVRational tb) { return t == AV_NOPTS_VALUE ? NAN : static_cast<double>(t) * av_q2d(tb); }

ReadAll read_all(PlaylistReader& reader, size_t limit = 100000) {
  ReadAll r;
  PlaylistPacket pkt;
  while (r.packets.size() < limit) {
    int e = reader.read(pkt);
    if (e < 0) {
      r.end = e;
      break;
    }
    const AVRational tb = reader.stream(pkt.packet->stream_index)->time_base;
    Got g;
    g.item = pkt.item_index;
    g.stream = pkt.packet->stream_index;
    g.dts = seconds(pkt.playlist_dts, tb);
    g.pts = seconds(pkt.playlist_pts, tb);
    g.key = pkt.packet->flags & AV_PKT_FLAG_KEY;
    g.size = pkt.packet->size;
    size_t size = 0;
    g.new_extradata = av_packet_get_side_data(pkt.packet, AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr;
    r.packets.push_back(g);
  }
  return r;
}

std::string playlist(const std::vector<std::string>& urls, const std::vector<double>& extinf = {}) {
  std::string t = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(urls.size() * 2000) +
                  "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  for (size_t i = 0; i < urls.size(); ++i) {
    char d[32];
    std::snprintf(d, sizeof d, "%g", extinf.empty() ? 2.0 : extinf[i]);
    t += std::string("#EXTINF:") + d + "\n" + urls[i] + "\n";
  }
  return t + "#EXT-X-ENDLIST\n";
}

// Collects log lines that contain `needle` while alive.
class LogCounter {
 public:
  explicit LogCounter(std::string needle) : needle_(std::move(needle)) {
    platform::set_log_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.find(needle_) != std::string_view::npos) lines_.emplace_back(line);
    });
  }
  ~LogCounter() { platform::set_log_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::string needle_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PlaylistReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 500 ms first look of the name resolution is kept by the resolver's own tests.
    set_default_name_resolver_timing({20000, 10000000});
    ASSERT_EQ(rwstream_init("", 32, 32), 0);
  }
  void SetUp() override { ASSERT_TRUE(nginx_.start()); }

  std::vector<std::string> serve(const std::vector<std::string>& files) {
    std::vector<std::string> urls;
    for (const auto& f : files) {
      std::string rel = "m/" + std::to_string(served_++) + "-" + f.substr(f.rfind('/') + 1);
      nginx_.add_file(rel, f);
      urls.push_back(nginx_.url("/" + rel));
    }
    return urls;
  }

  // The same segments as "rwstream://" addresses for the stream cache.
  static std::vector<std::string> rwstream(const std::vector<std::string>& urls, int player = 7) {
    std::vector<std::string> out;
    for (const auto& u : urls)
      out.push_back("rwstream://[[:url=\"" + u + "\":]][[:playerid=\"" + std::to_string(player) +
                    "\":]][[:ads=\"0\":]]");
    return out;
  }
  std::vector<std::string> serve_as(const std::string& scheme, const std::vector<std::string>& files) {
    auto urls = serve(files);
    return scheme == "rwstream" ? rwstream(urls) : urls;
  }

  testsupport::NginxServer nginx_;
  int served_ = 0;
};

// Per stream, playlist time never steps back, and across each item boundary it goes on from where
// it was, give or take a frame or two: no jump forward into an item, none back out of it.
void expect_continuous(const std::vector<Got>& packets, int streams, int items) {
  for (int s = 0; s < streams; ++s) {
    double prev = -INFINITY;
    int prev_item = -1;
    for (size_t k = 0; k < packets.size(); ++k) {
      const Got& g = packets[k];
      if (g.stream != s || std::isnan(g.dts)) continue;
      ASSERT_GE(g.dts, prev) << "stream " << s << " packet " << k << " item " << g.item;
      if (g.item != prev_item && prev_item >= 0) {
        EXPECT_EQ(g.item, prev_item + 1) << "stream " << s;
        EXPECT_LT(g.dts - prev, 0.15) << "stream " << s << " boundary " << prev_item;
      }
      prev = g.dts;
      prev_item = g.item;
    }
    EXPECT_EQ(prev_item, items - 1) << "stream " << s;
  }
}

// Cases over the ways segments are cut, the scheme they are read through and their container.
class PlaylistReaderCuts : public PlaylistReaderTest,
                           public ::testing::WithParamInterface<std::tuple<ffxtest::Cut, std::string, std::string>> {};

INSTANTIATE_TEST_SUITE_P(
    Segments, PlaylistReaderCuts,
    ::testing::Combine(::testing::Values(ffxtest::Cut::kFromZero, ffxtest::Cut::kToolDefaults, ffxtest::Cut::kResetOnly),
                       ::testing::Values("http", "rwstream"), ::testing::Values("mp4", "flv", "ts")),
    [](const auto& info) {
      std::string name = std::string(ffxtest::cut_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param) +
                         "_" + std::get<2>(info.param);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

class PlaylistReaderSeekCuts : public PlaylistReaderTest,
                               public ::testing::WithParamInterface<std::tuple<ffxtest::Cut, std::string>> {};

INSTANTIATE_TEST_SUITE_P(
    Segments, PlaylistReaderSeekCuts,
    ::testing::Combine(::testing::Values(ffxtest::Cut::kFromZero, ffxtest::Cut::kToolDefaults, ffxtest::Cut::kResetOnly),
                       ::testing::Values("mp4", "flv", "ts")),
    [](const auto& info) {
      std::string name = std::string(ffxtest::cut_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param);
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Every packet of every stream of every segment arrives, in the segment's order, with playlist times
// equal to what ffprobe reports moved to the item's base: the item's own start goes to its base,
// which is where the earlier segments' content ends. Segments cut with the ffmpeg tool's defaults
// start well after 0 (MPEG-TS near 1.4 s, later pieces where the source had them).
// One case per cut, scheme and container: each reads three segments and probes them with the
// ffmpeg tool, and all eighteen in one case took longer than a case may at load 75.
TEST_P(PlaylistReaderCuts, EveryPacketArrivesWithContinuousPlaylistTime) {
  const auto& [cut, scheme, container] = GetParam();
  {
    auto segs = ffxtest::segments(container, 6, 2, cut);
    ASSERT_EQ(segs.size(), 3u);
    PlaylistReader reader;
    ASSERT_EQ(reader.open(playlist(serve_as(scheme, segs)), {}), 0);
    ASSERT_EQ(reader.stream_count(), 2);
    EXPECT_EQ(reader.stream(0)->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(reader.stream(1)->codecpar->codec_id, AV_CODEC_ID_AAC);
    ReadAll all = read_all(reader);
    EXPECT_EQ(all.end, AVERROR_EOF);

    double base = 0;
    size_t k = 0;
    for (int i = 0; i < 3; ++i) {
      ffxtest::ProbedFile probe = ffxtest::probe_file(segs[static_cast<size_t>(i)]);
      const double start = probe.start_time;
      if (i > 0 && cut == ffxtest::Cut::kToolDefaults) {
        EXPECT_GT(start, 1.9) << "item " << i;
      }
      if (container == "ts" && cut != ffxtest::Cut::kFromZero) {
        EXPECT_GT(start, 1.3) << "item " << i;
      }
      EXPECT_NEAR(reader.items()[static_cast<size_t>(i)].base_us / 1e6, base, 5e-6) << i;
      for (const auto& want : probe.packets) {
        ASSERT_LT(k, all.packets.size()) << "item " << i;
        const Got& got = all.packets[k++];
        ASSERT_EQ(got.item, i);
        ASSERT_EQ(got.stream, want.stream_index);
        EXPECT_NEAR(got.dts, std::max(0.0, want.dts - start + base), 0.0015) << "item " << i << " packet " << k;
        EXPECT_NEAR(got.pts, want.pts - start + base, 0.0015) << "item " << i << " packet " << k;
      }
      base += probe.content_end() - start;
    }
    EXPECT_EQ(k, all.packets.size());
    EXPECT_NEAR(reader.duration_us() / 1e6, base, 1e-3);
    expect_continuous(all.packets, 2, 3);
  }
}

// Items in different containers (time bases 1/12800, 1/1000, 1/90000) feed one set of streams: the
// packets are rescaled into the first item's time bases and a decoder opened from the reader's
// stream decodes every video packet, following the extradata the reader announces. The FLV and
// MPEG-TS pieces keep the times the tool gave them (2 s and 5.4 s in), the MP4 ones start at 0:
// playlist time still runs on without a step back or a jump.
TEST_F(PlaylistReaderTest, MixedContainersDecodeAsOneStream) {
  const auto defaults = ffxtest::Cut::kToolDefaults;
  auto mp4 = ffxtest::segments("mp4"), flv = ffxtest::segments("flv", 6, 2, defaults),
       ts = ffxtest::segments("ts", 6, 2, defaults);
  ASSERT_EQ(ts.size(), 3u);
  const std::vector<std::string> files = {mp4[0], flv[1], ts[2], mp4[0]};
  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist(serve(files)), {}), 0);
  const AVStream* video = reader.stream(0);
  ASSERT_NE(video, nullptr);
  const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  ASSERT_GE(avcodec_parameters_to_context(dec, video->codecpar), 0);
  ASSERT_GE(avcodec_open2(dec, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();

  std::map<int, int> video_packets_per_item, side_data_per_item;
  int sent = 0, decoded = 0;
  double last_dts = -1;
  int last_item = 0;
  PlaylistPacket pkt;
  int e;
  while ((e = reader.read(pkt)) == 0) {
    if (pkt.packet->stream_index != 0) continue;
    ++video_packets_per_item[pkt.item_index];
    size_t size = 0;
    if (av_packet_get_side_data(pkt.packet, AV_PKT_DATA_NEW_EXTRADATA, &size)) ++side_data_per_item[pkt.item_index];
    const double dts = seconds(pkt.playlist_dts, video->time_base);
    EXPECT_GE(dts, last_dts) << "item " << pkt.item_index;
    if (pkt.item_index != last_item) {
      EXPECT_LT(dts - last_dts, 0.15) << "item " << pkt.item_index;
    }
    last_dts = dts;
    last_item = pkt.item_index;
    ASSERT_EQ(avcodec_send_packet(dec, pkt.packet), 0) << "item " << pkt.item_index;
    ++sent;
    while (avcodec_receive_frame(dec, frame) == 0) ++decoded;
  }
  EXPECT_EQ(e, AVERROR_EOF);
  avcodec_send_packet(dec, nullptr);
  while (avcodec_receive_frame(dec, frame) == 0) ++decoded;
  av_frame_free(&frame);
  avcodec_free_context(&dec);

  for (int i = 0; i < 4; ++i) {
    int want = 0;
    for (const auto& p : ffxtest::probe_file(files[static_cast<size_t>(i)]).packets) want += p.stream_index == 0;
    EXPECT_EQ(video_packets_per_item[i], want) << "item " << i;
  }
  EXPECT_EQ(decoded, sent);
  // MPEG-TS carries Annex B, the MP4 after it avcC again: both changes are announced.
  EXPECT_EQ(side_data_per_item[2], 1);
  EXPECT_EQ(side_data_per_item[3], 1);
  EXPECT_NEAR(last_dts, reader.duration_us() / 1e6, 0.2);
}

// A seek lands on the item that holds the target, on the last key frame at or before the target's
// place in that item's content (its offset from the item's base, counted from where the item's own
// time line starts); reading then goes on across the following item boundaries.
// One case per cut and container (over HTTP), as above.
TEST_P(PlaylistReaderSeekCuts, SeekLandsOnTheRightItemNearTheTarget) {
  const auto& [cut, container] = GetParam();
  {
    auto segs = ffxtest::segments(container, 6, 2, cut);
    ASSERT_EQ(segs.size(), 3u);
    std::vector<ffxtest::ProbedFile> probes;
    for (const auto& f : segs) probes.push_back(ffxtest::probe_file(f));
    PlaylistReader reader;
    ASSERT_EQ(reader.open(playlist(serve(segs)), {}), 0);
    const AVRational tb = reader.stream(0)->time_base;
    struct Case {
      int64_t target_ms;
      int item;
      int stream;
    };
    const Case cases[] = {{4100, 2, 0}, {500, 0, 0}, {2500, 1, 0}, {5500, 2, 0},
                          {1900, 0, 0}, {3000, 1, -1}, {0, 0, 0}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target_ms);
      const int64_t ts = c.stream < 0 ? c.target_ms * 1000 : av_rescale_q(c.target_ms, {1, 1000}, tb);
      ASSERT_EQ(reader.seek(c.stream, ts, AVSEEK_FLAG_BACKWARD), 0);
      EXPECT_EQ(reader.current_item(), c.item);
      PlaylistPacket pkt;
      do {
        ASSERT_EQ(reader.read(pkt), 0);
      } while (pkt.packet->stream_index != 0);
      ASSERT_EQ(pkt.item_index, c.item);
      // A backward seek resumes at a key frame (MPEG-TS included, whose demuxer seeks by time).
      EXPECT_TRUE(pkt.packet->flags & AV_PKT_FLAG_KEY);
      const ffxtest::ProbedFile& probe = probes[static_cast<size_t>(c.item)];
      const double base = reader.items()[static_cast<size_t>(c.item)].base_us / 1e6;
      const double offset = c.target_ms / 1000.0 - base;
      ASSERT_GE(offset, 0);
      // The key frame the seek must find: the last one at or before the offset, or the first one
      // when the content starts with something else.
      double want = NAN;
      for (const auto& p : probe.packets) {
        if (p.stream_index != 0 || !p.key) continue;
        if (std::isnan(want) || p.pts - probe.start_time <= offset + 1e-6) want = p.pts;
      }
      ASSERT_FALSE(std::isnan(want));
      // The packet's own time (the item's time line) and its playlist time agree with the file.
      EXPECT_NEAR(seconds(pkt.packet->pts, tb), want, 0.0015);
      const double at = seconds(pkt.playlist_pts, tb);
      EXPECT_NEAR(at, want - probe.start_time + base, 0.0015);
      EXPECT_LE(std::fabs(at - c.target_ms / 1000.0), 1.0) << at;
    }
    // After the last seek (to 0) everything up to the end still arrives.
    ReadAll rest = read_all(reader);
    EXPECT_EQ(rest.end, AVERROR_EOF);
    EXPECT_EQ(rest.packets.back().item, 2);
  }
}

// Seek targets and start times at the ends of the 64-bit range, and items whose "#EXTINF:" values
// are far off, keep every time sum inside the range (the asan preset's UBSan stops on an overflow):
// a seek past the end lands in the last item, one before 0 in the first.
TEST_F(PlaylistReaderTest, TimesNearTheEndsOfTheRangeStayInside) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  auto segs = ffxtest::segments("ts", 6, 2, ffxtest::Cut::kToolDefaults);
  const auto urls = serve(segs);
  // 1e9 s per item before the items open; the reader corrects them from the media.
  for (const auto& extinf : {std::vector<double>{2, 2, 2}, std::vector<double>{1e9, 1e9, 1e9}}) {
    SCOPED_TRACE(extinf[0]);
    PlaylistReader reader;
    ASSERT_EQ(reader.open(playlist(urls, extinf), {}), 0);
    struct Case {
      int stream;
      int64_t ts;
      int flags;
      int item;  // -1: the seek may fail, but must not break later reads
    };
    const Case cases[] = {
        {-1, kMax, AVSEEK_FLAG_BACKWARD, 2}, {0, kMax, AVSEEK_FLAG_BACKWARD, 2},
        {1, kMax - 1, AVSEEK_FLAG_BACKWARD, 2}, {-1, kMin + 1, AVSEEK_FLAG_BACKWARD, 0},
        {0, kMin + 1, 0, 0},  {-1, kMax, 0, -1}, {0, kMax / 2, 0, -1},
        {0, -(kMax / 2), AVSEEK_FLAG_BACKWARD, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ts);
      const int r = reader.seek(c.stream, c.ts, c.flags);
      if (c.item < 0) continue;
      ASSERT_EQ(r, 0);
      EXPECT_EQ(reader.current_item(), c.item);
      PlaylistPacket pkt;
      ASSERT_EQ(reader.read(pkt), 0);
      EXPECT_EQ(pkt.item_index, c.item);
      EXPECT_GE(pkt.playlist_dts, 0);
    }
    ASSERT_EQ(reader.seek(-1, 0, AVSEEK_FLAG_BACKWARD), 0);
    ReadAll all = read_all(reader);
    EXPECT_EQ(all.end, AVERROR_EOF);
    expect_continuous(all.packets, 2, 3);
  }
  for (const int64_t start_ms : {kMax, kMax / 1000, kMax / 1000 + 1, int64_t{2000000000000}}) {
    PlaylistReader reader;
    PlaylistOpenOptions o;
    o.start_time_ms = start_ms;
    ASSERT_EQ(reader.open(playlist(urls), o), 0) << start_ms;
    EXPECT_EQ(reader.current_item(), 2) << start_ms;
  }
}

TEST_F(PlaylistReaderTest, StartTimeOpensTheChosenItem) {
  auto segs = ffxtest::segments("mp4");
  const auto urls = serve(segs);
  struct Case {
    int64_t start_ms;
    int item;
  };
  const Case cases[] = {{-1234, 0}, {0, 0}, {2500, 1}, {4000, 2}, {9000, 2}};
  for (const auto& c : cases) {
    PlaylistReader reader;
    PlaylistOpenOptions o;
    o.start_time_ms = c.start_ms;
    int opened = 0;
    o.item_opened = [&](int a, int b) {
      EXPECT_EQ(a, 0);
      EXPECT_EQ(b, 0);
      EXPECT_EQ(ff_get_cur_idx(), c.item);
      ++opened;
    };
    ASSERT_EQ(reader.open(playlist(urls), o), 0) << c.start_ms;
    EXPECT_EQ(reader.current_item(), c.item) << c.start_ms;
    EXPECT_EQ(opened, 1);
    PlaylistPacket pkt;
    ASSERT_EQ(reader.read(pkt), 0);
    EXPECT_EQ(pkt.item_index, c.item) << c.start_ms;
  }
}

// A missing segment: the next-item open is tried three times, then the read fails with -5 recorded.
TEST_F(PlaylistReaderTest, MissingItemFailsTheReadAfterThreeAttempts) {
  for (const std::string scheme : {"http", "rwstream"}) {
  SCOPED_TRACE(scheme);
  auto segs = ffxtest::segments("ts");
  auto urls = serve(segs);
  urls[1] = nginx_.url("/m/absent.ts");
  if (scheme == "rwstream") urls = rwstream(urls);
  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist(urls), {}), 0);
  LogCounter failures("in read_packet open stream failed");
  ReadAll all = read_all(reader);
  EXPECT_EQ(all.end, scheme == "http" ? AVERROR_HTTP_NOT_FOUND : kRwsNoSize);
  EXPECT_EQ(reader.network_io_error(), AVERROR(EIO));
  EXPECT_EQ(reader.last_io_result(), AVERROR(EIO));
  EXPECT_EQ(failures.lines().size(), 3u);
  ASSERT_FALSE(all.packets.empty());
  EXPECT_EQ(all.packets.back().item, 0);
  EXPECT_EQ(reader.current_item(), 1);
  }
}

TEST_F(PlaylistReaderTest, OpenFailuresAreReportedInNetworkIoError) {
  auto segs = ffxtest::segments("ts");
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"#PLSEXTM3U", kPlaylistInvalid},
      {"#PLSEXTM3U\n#EXTINF:x\n" + nginx_.url("/a") + "\n", kPlaylistInvalid},
      {"#PLSEXTM3U\n" + nginx_.url("/a") + "\n", kPlaylistInvalid},  // no "#EXTINF": not ours
      {"#PLSEXTM3U\n#EXTINF:3\n#EXT-X-ENDLIST\n", AVERROR_EOF},
      {playlist({nginx_.url("/m/absent.ts")}), AVERROR_HTTP_NOT_FOUND},
  };
  for (const auto& c : cases) {
    PlaylistReader reader;
    EXPECT_EQ(reader.open(c.text, {}), c.want) << c.text;
    EXPECT_EQ(reader.network_io_error(), c.want) << c.text;
    EXPECT_EQ(reader.stream_count(), 0);
  }
}

// Items reach only our "rwstream" input, http and https, and local files when the caller plays a
// local item; never another protocol, a demuxer that opens further URLs, or a foreign codec.
TEST_F(PlaylistReaderTest, ItemsReachOnlyAllowedInputs) {
  auto segs = ffxtest::segments("ts");
  const std::string local = segs[0];
  nginx_.write_file("m/nested.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                        serve({segs[1]})[0] + "\n#EXT-X-ENDLIST\n");
  nginx_.write_file("m/list.txt", "file '" + local + "'\n");
  const std::string foreign = serve({ffxtest::foreign_codec_segment()})[0];
  struct Case {
    std::string url;
    bool allow_local;
    bool opens;
  };
  const Case cases[] = {
      {local, false, false},
      {"file:" + local, false, false},
      {local, true, true},
      {"file:" + local, true, true},
      {"concat:" + local, true, false},
      {"subfile,,start,0,end,0,,:" + local, true, false},
      {"ftp://127.0.0.1:1/x.ts", true, false},
      {"tcp://127.0.0.1:1", true, false},
      {nginx_.url("/m/nested.m3u8"), true, false},
      {nginx_.url("/m/list.txt"), true, false},
      {serve({segs[0]})[0], false, true},
  };
  for (const auto& c : cases) {
    PlaylistReader reader;
    PlaylistOpenOptions o;
    o.allow_local_files = c.allow_local;
    const int r = reader.open(playlist({c.url}), o);
    EXPECT_EQ(r == 0, c.opens) << c.url << " -> " << r;
  }
  // A later item whose video is another codec is refused, not passed on.
  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist({serve({segs[0]})[0], foreign}), {}), 0);
  ReadAll all = read_all(reader);
  EXPECT_EQ(all.end, AVERROR_INVALIDDATA);
  for (const auto& g : all.packets) EXPECT_EQ(g.item, 0);
}

// A scheme is the same whatever its case: "HTTP://" and "Http://" items are read like "http://"
// ones (FFmpeg itself knows only the lower-case names), and so are "RWSTREAM://" and "FILE:".
TEST_F(PlaylistReaderTest, SchemesAreReadWithoutRegardToCase) {
  auto segs = ffxtest::segments("ts");
  const std::string url = serve({segs[0]})[0];
  ASSERT_EQ(url.rfind("http://", 0), 0u);
  const std::string rest = url.substr(4);  // "://127.0.0.1:port/..."
  const size_t want = ffxtest::probe_file(segs[0]).packets.size();
  std::string rws = rwstream({url}, 11)[0];
  rws.replace(0, 8, "RWSTREAM");
  struct Case {
    std::string url;
    bool allow_local;
  };
  const Case cases[] = {
      {"HTTP" + rest, false}, {"Http" + rest, false}, {"hTTp" + rest, false},
      {rws, false},           {"FILE:" + segs[0], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PlaylistReader reader;
    PlaylistOpenOptions o;
    o.allow_local_files = c.allow_local;
    ASSERT_EQ(reader.open(playlist({c.url}), o), 0);
    EXPECT_EQ(reader.items()[0].url, c.url);  // the text's own form is kept
    ReadAll all = read_all(reader);
    EXPECT_EQ(all.end, AVERROR_EOF);
    EXPECT_EQ(all.packets.size(), want);
  }
  // Unknown schemes stay refused in any case.
  PlaylistReader reader;
  EXPECT_EQ(reader.open(playlist({"FTP://127.0.0.1:1/x.ts"}), {}), AVERROR_PROTOCOL_NOT_FOUND);
}

// A shared text is read where it lies: each item is a view into it, not a copy of its line, and
// is opened by the address the caller's rule makes of its line, when it is opened.
TEST_F(PlaylistReaderTest, ASharedTextIsReadWhereItLiesAndItemsOpenByTheAddressOfTheirLine) {
  const auto segs = ffxtest::segments("ts");
  ASSERT_GE(segs.size(), 2u);
  const std::vector<std::string> urls = serve({segs[0], segs[1]});
  const size_t want = ffxtest::probe_file(segs[0]).packets.size() + ffxtest::probe_file(segs[1]).packets.size();
  const auto text = std::make_shared<const std::string>(playlist({"item:0", "item:1"}));
  std::vector<std::string> asked;
  PlaylistOpenOptions o;
  o.item_address = [&](const std::string& line) {
    if (asked.empty() || asked.back() != line) asked.push_back(line);
    return urls.at(static_cast<size_t>(line.back() - '0'));
  };
  PlaylistReader reader;
  ASSERT_EQ(reader.open(text, o), 0);
  ASSERT_EQ(reader.items().size(), 2u);
  for (const auto& item : reader.items()) {
    EXPECT_GE(item.url.data(), text->data()) << item.url;
    EXPECT_LE(item.url.data() + item.url.size(), text->data() + text->size()) << item.url;
  }
  EXPECT_EQ(reader.items()[1].url, "item:1");
  ReadAll all = read_all(reader);
  EXPECT_EQ(all.end, AVERROR_EOF);
  EXPECT_EQ(all.packets.size(), want);
  EXPECT_EQ(asked, (std::vector<std::string>{"item:0", "item:1"}));
}

TEST_F(PlaylistReaderTest, HttpItemsSendTheUserAgentAndRecordTheAddress) {
  auto segs = ffxtest::segments("ts");
  std::string body;
  {
    std::ifstream in(segs[0], std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send(testsupport::FaultServer::response(200, "OK", body, {{"Content-Type", "video/mp2t"}}));
  }, "127.0.0.3");
  ASSERT_TRUE(server.start());
  ff_http_set_user_agent("zizezer-test/1.0");
  ff_set_cdn_ip(0);
  ff_set_status_code(0);
  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist({server.url("/a.ts")}), {}), 0);
  ff_http_set_user_agent(nullptr);
  ReadAll all = read_all(reader);
  EXPECT_EQ(all.end, AVERROR_EOF);
  ASSERT_GE(server.requests().size(), 1u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), "zizezer-test/1.0");
  const unsigned char want[4] = {127, 0, 0, 3};
  int ip = ff_get_cdn_ip();
  EXPECT_EQ(std::memcmp(&ip, want, 4), 0);
  EXPECT_EQ(ff_get_status_code(), kFfStatusNameResolved);
}

// A seek whose nested seeks keep failing tries the target, then 1..9 s before it, then 1..11 s after
// it: 21 attempts, then it fails. (One-second MP4 items with one key frame each: a forward seek to the
// middle of an item finds no key frame at or after the target.)
TEST_F(PlaylistReaderTest, FailingSeekMakesTwentyOneAttempts) {
  auto segs = ffxtest::segments("mp4", 30, 1);
  ASSERT_EQ(segs.size(), 30u);
  PlaylistReader reader;
  std::vector<double> extinf(segs.size(), 1.0);
  ASSERT_EQ(reader.open(playlist(serve(segs), extinf), {}), 0);
  LogCounter attempts("prev_item_index = ");
  const int r = reader.seek(-1, 15500000, 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(reader.last_io_result(), r);
  const auto lines = attempts.lines();
  ASSERT_EQ(lines.size(), 21u);
  // Each attempt's target decides its item: 15.5 s, 14.5 ... 6.5 s, then 16.5 ... 26.5 s.
  const int want_items[] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
  for (size_t k = 0; k < lines.size(); ++k) {
    const size_t at = lines[k].find("cur_playitem_index = ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::atoi(lines[k].c_str() + at + 21), want_items[k]) << lines[k];
  }
  // A seek that can succeed still does, and reading goes on from there.
  ASSERT_EQ(reader.seek(-1, 15500000, AVSEEK_FLAG_BACKWARD), 0);
  PlaylistPacket pkt;
  ASSERT_EQ(reader.read(pkt), 0);
  EXPECT_EQ(pkt.item_index, 15);
}

// An interrupt ends a read with AVERROR_EXIT; once it is lifted, reading goes on where it stopped:
// no packet is lost or handed out twice.
TEST_F(PlaylistReaderTest, ReadGoesOnAfterAnInterruptIsLifted) {
  auto segs = ffxtest::segments("mp4");
  const auto urls = rwstream(serve(segs), 9);
  std::vector<Got> want;
  {
    PlaylistReader reader;
    ASSERT_EQ(reader.open(playlist(urls), {}), 0);
    want = read_all(reader).packets;
  }
  static std::atomic<bool> stop{false};
  PlaylistOpenOptions o;
  o.interrupt = {[](void*) { return stop.load() ? 1 : 0; }, nullptr};
  // In the middle of an item, and right where the next item has to be opened.
  const size_t first_item = static_cast<size_t>(
      std::count_if(want.begin(), want.end(), [](const Got& g) { return g.item == 0; }));
  int player = 10;
  for (const size_t at : {size_t{200}, first_item}) {
    SCOPED_TRACE(at);
    stop = false;
    PlaylistReader reader;
    ASSERT_EQ(reader.open(playlist(rwstream(serve(segs), player++)), o), 0);
    ReadAll first = read_all(reader, at);
    ASSERT_EQ(first.packets.size(), at);
    stop = true;
    ReadAll during = read_all(reader);  // what FFmpeg still had buffered, then the interrupt
    EXPECT_EQ(during.end, AVERROR_EXIT);
    EXPECT_EQ(reader.read(*std::make_unique<PlaylistPacket>()), AVERROR_EXIT);  // still interrupted
    EXPECT_NE(reader.network_io_error(), AVERROR_EOF);
    stop = false;
    ReadAll after = read_all(reader);
    EXPECT_EQ(after.end, AVERROR_EOF);
    std::vector<Got> got = first.packets;
    got.insert(got.end(), during.packets.begin(), during.packets.end());
    got.insert(got.end(), after.packets.begin(), after.packets.end());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].stream, want[k].stream) << k;
      EXPECT_DOUBLE_EQ(got[k].dts, want[k].dts) << k;
      EXPECT_EQ(got[k].item, want[k].item) << k;
      EXPECT_EQ(got[k].size, want[k].size) << k;
    }
  }
}

// A read that waits for data that does not come ends promptly, with AVERROR_EXIT, once the
// pipeline's interrupt fires.
TEST_F(PlaylistReaderTest, InterruptEndsAWaitingReadPromptly) {
  // An MP4 with its index in front: the open reads the header and a few frames, not the held part
  // (FLV and MPEG-TS inputs read up to five seconds while looking for streams).
  const std::string seg = ffxtest::faststart_segment();
  std::string body;
  {
    std::ifstream in(seg, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  ffxtest::StallingServer server(body, body.size() * 7 / 10);
  ASSERT_TRUE(server.start());
  static std::atomic<bool> stop{false};
  stop = false;
  std::atomic<int> packets{0}, result{1};
  std::atomic<int64_t> ended_at{0};
  std::thread worker([&] {
    PlaylistOpenOptions o;
    o.interrupt = {[](void*) { return stop.load() ? 1 : 0; }, reinterpret_cast<void*>(12)};
    o.cache_interrupt = [](int) { return stop.load() ? 1 : 0; };
    PlaylistReader reader;
    int r = reader.open(playlist(rwstream({server.url("/v.mp4")}, 12)), o);
    PlaylistPacket pkt;
    while (r == 0 && (r = reader.read(pkt)) == 0) ++packets;
    result = r;
    ended_at = platform::now_ms();
  });
  // Wait until the packets stop coming: the reader waits for the held-back bytes.
  const int64_t deadline = platform::now_ms() + 20000;
  int seen = -1;
  int64_t still_since = platform::now_ms();
  while (platform::now_ms() < deadline && ended_at == 0) {
    const int n = packets;
    if (n != seen) {
      seen = n;
      still_since = platform::now_ms();
    } else if (n > 0 && platform::now_ms() - still_since >= 500) {
      break;
    }
    platform::sleep_ms(10);
  }
  const int64_t stopped_at = platform::now_ms();
  EXPECT_EQ(ended_at.load(), 0);  // still waiting when the interrupt comes
  stop = true;
  const int64_t late_ms = ffxtest::wait_for_interrupted_read(ended_at, stopped_at);
  worker.join();
  server.release();
  EXPECT_GT(packets.load(), 0);
  EXPECT_EQ(result.load(), AVERROR_EXIT);
  EXPECT_LT(ended_at - stopped_at, ffxtest::prompt_end_ms(late_ms)) << "threads woken up to " << late_ms << " ms late";
  rwstream_set_interrupt_callback(nullptr);  // the cache's callback is process-wide
  server.stop();
}

// Seeks that cannot work record their status: 404 without a stream, 402 when no item opens.
TEST_F(PlaylistReaderTest, FailedSeeksRecordTheirStatus) {
  PlaylistReader unopened;
  ff_set_status_code(0);
  EXPECT_LT(unopened.seek(-1, 0, 0), 0);
  EXPECT_EQ(ff_get_status_code(), kFfStatusSeekNoStream);

  auto segs = ffxtest::segments("flv");
  auto urls = serve(segs);
  urls[1] = nginx_.url("/m/absent.flv");
  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist(urls), {}), 0);
  LogCounter opens("in seek open stream failed");
  ff_set_status_code(0);
  EXPECT_EQ(reader.seek(-1, 3000000, AVSEEK_FLAG_BACKWARD), AVERROR_HTTP_NOT_FOUND);
  EXPECT_EQ(ff_get_status_code(), kFfStatusSeekOpenFailed);
  EXPECT_EQ(opens.lines().size(), 3u);
  EXPECT_EQ(reader.seek(0, 0, AVSEEK_FLAG_BYTE), AVERROR(ENOSYS));
  // Elsewhere the playlist still seeks and reads.
  ASSERT_EQ(reader.seek(-1, 4500000, AVSEEK_FLAG_BACKWARD), 0);
  PlaylistPacket pkt;
  ASSERT_EQ(reader.read(pkt), 0);
  EXPECT_EQ(pkt.item_index, 2);
}

// Two playlists read at the same time on two threads each read their own items.
TEST_F(PlaylistReaderTest, TwoReadersOnTwoThreadsReadTheirOwnItems) {
  auto mp4 = ffxtest::segments("mp4"), ts = ffxtest::segments("ts");
  const std::vector<std::vector<std::string>> sets = {{mp4[0], mp4[1]}, {ts[2], ts[1], ts[0]}};
  std::vector<std::string> texts;
  std::vector<size_t> want;
  for (const auto& set : sets) {
    texts.push_back(playlist(texts.empty() ? serve(set) : rwstream(serve(set), 8)));
    size_t n = 0;
    for (const auto& f : set) n += ffxtest::probe_file(f).packets.size();
    want.push_back(n);
  }
  std::vector<ReadAll> got(2);
  std::vector<int> opened(2, -99);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        PlaylistReader reader;
        opened[t] = reader.open(texts[t], {});
        if (opened[t] != 0) return;
        got[t] = read_all(reader);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 2; ++t) {
    ASSERT_EQ(opened[t], 0);
    EXPECT_EQ(got[t].end, AVERROR_EOF);
    EXPECT_EQ(got[t].packets.size(), want[t]);
    EXPECT_EQ(got[t].packets.back().item, static_cast<int>(sets[t].size()) - 1);
  }
}

// Segments made one by one (each AAC stream with the encoder's priming in front and its padding
// behind, both marked in the MP4's edit list) decode through the reader to exactly the sound they
// declare: no padding between two segments, where a decoder that played it had 17 ms of silence at
// every join, and the declared length in all.
TEST_F(PlaylistReaderTest, SegmentsMadeApartDecodeToTheirDeclaredSoundWithoutGapsAtTheJoins) {
  const auto files = ffxtest::segments_made_apart(3);
  ASSERT_EQ(files.size(), 3u);
  int64_t declared = 0;  // samples, from each file's audio stream (its edit list)
  for (const auto& f : files) {
    AVFormatContext* ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, f.c_str(), nullptr, nullptr), 0) << f;
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    const int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(a, 0);
    const AVStream* s = ctx->streams[a];
    declared += av_rescale_q(s->duration, s->time_base, AVRational{1, s->codecpar->sample_rate});
    avformat_close_input(&ctx);
  }
  ASSERT_EQ(declared, 3 * 4 * 44100);

  PlaylistReader reader;
  ASSERT_EQ(reader.open(playlist(serve(files), {4, 4, 4}), {}), 0);
  int audio = -1;
  for (int i = 0; i < reader.stream_count(); ++i)
    if (reader.stream(i)->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = i;
  ASSERT_GE(audio, 0);
  const AVCodec* codec = avcodec_find_decoder(reader.stream(audio)->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  ASSERT_GE(avcodec_parameters_to_context(dec, reader.stream(audio)->codecpar), 0);
  dec->pkt_timebase = reader.stream(audio)->time_base;
  ASSERT_GE(avcodec_open2(dec, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  std::vector<float> left;
  auto take = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) {
      ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      const auto* l = reinterpret_cast<const float*>(frame->extended_data[0]);
      left.insert(left.end(), l, l + frame->nb_samples);
    }
  };
  PlaylistPacket pkt;
  int e;
  while ((e = reader.read(pkt)) == 0) {
    if (pkt.packet->stream_index != audio) continue;
    ASSERT_EQ(avcodec_send_packet(dec, pkt.packet), 0) << "item " << pkt.item_index;
    take();
  }
  EXPECT_EQ(e, AVERROR_EOF);
  avcodec_send_packet(dec, nullptr);
  take();
  av_frame_free(&frame);
  avcodec_free_context(&dec);

  EXPECT_EQ(static_cast<int64_t>(left.size()), declared) << "decoded samples against the declared length";
  // No 10 ms window, in 1 ms steps, below a quarter of the tone's level (the sine source's
  // amplitude is 1/8: RMS 0.088).
  const size_t window = 441, step = 44;
  const double quiet = 0.125 / std::sqrt(2.0) / 4;
  std::vector<double> silentAt;
  for (size_t i = 0; i + window <= left.size(); i += step) {
    double sum = 0;
    for (size_t k = i; k < i + window; ++k) sum += double(left[k]) * left[k];
    if (std::sqrt(sum / window) <= quiet && (silentAt.empty() || i / 44100.0 > silentAt.back() + 0.05))
      silentAt.push_back(i / 44100.0);
  }
  std::string where;
  for (double t : silentAt) where += " " + std::to_string(t) + " s";
  EXPECT_TRUE(silentAt.empty()) << "silent 10 ms windows at" << where;
}

}  // namespace playlist_reader_test
}  // namespace
}  // namespace ffmpeg_additions
