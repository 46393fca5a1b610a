// Playlist reader figures, all taken in the same run on the same machine: demultiplexing a
// 20-segment playlist whose segments come from the stream cache's disk cache (after one warm-up
// pass; the bytes the cache still downloads during the timed rounds are printed), against FFmpeg's
// concat demuxer reading every packet of the same segment files in this process, in interleaved
// rounds; the rate ratio is taken per round and printed with its median and spread (min-max). Goal:
// at least 90 % of the concat demuxer's packet rate. The ffmpeg tool's time for the same
// (`ffmpeg -f concat -safe 0 -i list.txt -c copy -f null -`) is printed beside for reference; it
// takes in a process start, so it is not compared.
//
//   bench_playlist [rounds=5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench_usage.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/rwstream.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

constexpr int kSegments = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> make_segments() {
  const std::string src = testsupport::ensure_media(
      "bench-playlist-src-40s.mp4",
      "-f lavfi -i testsrc2=size=512x256:rate=25:duration=40 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=40 -c:v libx264 -preset veryfast -g 25 "
      "-keyint_min 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k -shortest");
  const std::string dir = testsupport::ensure_file(
      "bench-playlist-seg-mp4",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -f segment -segment_time 2 -reset_timestamps 1 -segment_format mp4 {out}/seg%d.mp4");
  std::vector<std::string> out;
  for (int i = 0; i < kSegments; ++i) out.push_back(dir + "/seg" + std::to_string(i) + ".mp4");
  return out;
}

std::string playlist(const std::vector<std::string>& urls) {
  std::string t = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:40000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  for (const auto& u : urls) t += "#EXTINF:2\n" + u + "\n";
  return t + "#EXT-X-ENDLIST\n";
}

// A round that has not finished after a minute is given up rather than waited for.
int64_t g_deadline_ms = 0;
int past_deadline(void*) { return platform::now_ms() > g_deadline_ms ? 1 : 0; }

// Packets read, or -1.
int64_t read_playlist(const std::string& text, bool local) {
  ffmpeg_additions::PlaylistReader reader;
  ffmpeg_additions::PlaylistOpenOptions o;
  o.allow_local_files = local;
  g_deadline_ms = platform::now_ms() + 60000;
  o.interrupt = {past_deadline, nullptr};
  if (reader.open(text, o) != 0) return -1;
  ffmpeg_additions::PlaylistPacket pkt;
  int64_t n = 0;
  int r;
  while ((r = reader.read(pkt)) == 0) ++n;
  return r == AVERROR_EOF ? n : -1;
}

int64_t read_concat(const std::string& list) {
  AVFormatContext* ctx = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "safe", "0", 0);
  const AVInputFormat* concat = av_find_input_format("concat");
  int r = avformat_open_input(&ctx, list.c_str(), concat, &opts);
  av_dict_free(&opts);
  if (r < 0) return -1;
  avformat_find_stream_info(ctx, nullptr);
  AVPacket* pkt = av_packet_alloc();
  int64_t n = 0;
  while ((r = av_read_frame(ctx, pkt)) == 0) {
    ++n;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return r == AVERROR_EOF ? n : -1;
}

struct Figure {
  const char* name;
  double ms;
  int64_t packets;
};

}  // namespace

constexpr const char* kUsage =
    "usage: bench_playlist [ROUNDS]\n"
    "The playlist reader demultiplexing a 20-segment playlist from the stream cache's disk cache\n"
    "against FFmpeg's concat demuxer on the same segment files in this process (packet rate ratio per\n"
    "round, its median and spread); the ffmpeg tool's time beside for reference.\n"
    "options:\n"
    "  ROUNDS   interleaved rounds (5)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  platform::set_log_to_stdout(false);
  av_log_set_level(AV_LOG_ERROR);
  const auto files = make_segments();

  const std::string scratch = testsupport::make_scratch_dir("bench-playlist");
  const std::string list = scratch + "/list.txt";
  {
    std::ofstream l(list);
    for (const auto& f : files) l << "file '" << f << "'\n";
  }

  testsupport::NginxServer nginx;
  std::vector<std::string> addresses;
  for (int i = 0; i < kSegments; ++i)
    nginx.add_file("v/fileid/bench" + std::to_string(i) + "/seg.mp4", files[static_cast<size_t>(i)]);
  if (!nginx.start()) return 1;
  for (int i = 0; i < kSegments; ++i)
    addresses.push_back("rwstream://[[:url=\"" + nginx.url("/v/fileid/bench" + std::to_string(i) + "/seg.mp4") +
                        "\":]][[:playerid=\"1\":]][[:ads=\"0\":]]");
  if (rwstream_init((scratch + "/cache").c_str(), 256, 64) != 0) return 1;

  const std::string cached_text = playlist(addresses);
  const std::string local_text = playlist(files);
  // The first pass downloads every segment into the disk cache.
  const int64_t warm = read_playlist(cached_text, false);
  const uint32_t kb_after_warm = rwstream_get_speed();
  const int64_t want = read_concat(list);
  std::printf("segments %d, packets: playlist %lld, concat %lld\n", kSegments,
              static_cast<long long>(warm), static_cast<long long>(want));
  if (warm <= 0 || warm != want) return 1;

  std::vector<double> t_cached, t_local, t_concat, t_tool;
  std::string per_round;
  for (int r = 0; r < rounds; ++r) {
    const uint32_t kb = rwstream_get_speed();
    int64_t s = platform::now_us();
    if (read_playlist(cached_text, false) != want) {
      std::printf("playlist over the disk cache failed\n");
      return 1;
    }
    t_cached.push_back((platform::now_us() - s) / 1000.0);
    per_round.append(" ").append(std::to_string(rwstream_get_speed() - kb));
    s = platform::now_us();
    if (read_playlist(local_text, true) != want) return 1;
    t_local.push_back((platform::now_us() - s) / 1000.0);
    s = platform::now_us();
    if (read_concat(list) != want) return 1;
    t_concat.push_back((platform::now_us() - s) / 1000.0);
    s = platform::now_us();
    int status = 0;
    testsupport::run_command("ffmpeg -nostdin -hide_banner -loglevel error -f concat -safe 0 -i '" + list +
                                 "' -c copy -f null - 2>&1",
                             &status);
    if (status != 0) return 1;
    t_tool.push_back((platform::now_us() - s) / 1000.0);
  }
  const uint32_t kb_downloaded = rwstream_get_speed() - kb_after_warm;
  nginx.stop();
  const Figure figures[] = {
      {"playlist reader, rwstream items from the disk cache", median(t_cached), want},
      {"playlist reader, local file items", median(t_local), want},
      {"concat demuxer in-process, same files", median(t_concat), want},
      {"ffmpeg -f concat ... -c copy -f null - (whole process)", median(t_tool), want},
  };
  for (const auto& f : figures)
    std::printf("%-58s %9.1f ms  %10.0f packets/s\n", f.name, f.ms, f.packets / (f.ms / 1000.0));
  std::printf("downloaded during the timed rounds: %u kB (0: every segment came from the cache);"
              " per round:%s\n", kb_downloaded, per_round.c_str());
  // Each round's pair ran under the same load: the ratio is taken per round, then its spread.
  std::vector<double> rates;
  for (size_t r = 0; r < t_cached.size(); ++r) rates.push_back(100.0 * t_concat[r] / t_cached[r]);
  std::sort(rates.begin(), rates.end());
  std::printf("rate of the disk-cache playlist against the concat demuxer in-process (ours / concat packets per "
              "second): median %.0f %% (rounds %.0f-%.0f %%; goal >= 90 %%); the ffmpeg tool's row includes its "
              "process start and is not compared\n",
              median(rates), rates.front(), rates.back());
  return 0;
}
