// Local HLS figures, all in the same run on the same machine:
//  - remux throughput of a job (playlist reader -> stream copy -> HLS writer into circle buffers)
//    over six 10 s pieces, and of the same remux from the one MP4 address (no playlist reader),
//    against `ffmpeg -c copy -f hls` of that MP4 address from the same nginx into segment files;
//    interleaved rounds, each side timed from its start to its last segment closed (the tool's
//    process start, measured in the same round as `ffmpeg -version`, taken off its time); the ratio
//    ours / tool per round with its median and spread (min-max), the single address being the same
//    work as the tool's;
//  - time from prepare to the first segment answered by the loopback server;
//  - memory the circle buffers hold per minute of video;
//  - seek latency of the queue player on HLS made by the ffmpeg tool (exact seeks).
//
//   bench_hls [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_usage.h"
#include "engine/transcoding/pelto_player_ios.h"
#include "ffmpeg_additions/circle_buffer.h"
#include "platform/log.h"
#include "platform/queue_player.h"
#include "platform/run_loop.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/raw_http.h"
#include "support/test_paths.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kPiece = 10;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_hls [ROUNDS]\n"
    "Local HLS: remux throughput of a job (playlist reader, stream copy, HLS writer into circle\n"
    "buffers) against `ffmpeg -c copy -f hls` from the same nginx; prepare to the first segment\n"
    "answered by the loopback server; memory per minute of video; seek latency of the queue player.\n"
    "options:\n"
    "  ROUNDS   interleaved rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  platform::set_log_to_stdout(false);  // the engine's log would bury the figures
  const std::string src = testsupport::ensure_media(
      "bench-hls-src-60s.mp4",
      "-f lavfi -i testsrc2=size=1280x640:rate=30:duration=60 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60"
      " -c:v libx264 -preset veryfast -b:v 4M -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  const std::string pieces = testsupport::ensure_file(
      "bench-hls-pieces",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -reset_timestamps 1 -f segment -segment_time 10 -segment_format mp4 {out}/seg%d.mp4");
  const std::string hls = testsupport::ensure_file(
      "bench-hls-tool-hls",
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename {out}/s%d.ts {out}/v.m3u8");
  if (src.empty() || pieces.empty() || hls.empty()) return 1;

  testsupport::NginxServer nginx;
  nginx.add_file("src.mp4", src);
  const int count = kSeconds / kPiece;
  for (int i = 0; i < count; ++i) nginx.add_file("v/seg" + std::to_string(i) + ".mp4", pieces + "/seg" + std::to_string(i) + ".mp4");
  for (int i = 0; i < kSeconds / 2; ++i) nginx.add_file("hls/s" + std::to_string(i) + ".ts", hls + "/s" + std::to_string(i) + ".ts");
  nginx.add_file("hls/v.m3u8", hls + "/v.m3u8");
  if (!nginx.start()) return 1;
  std::ifstream in(src, std::ios::binary | std::ios::ate);
  const double inputMB = static_cast<double>(in.tellg()) / (1024.0 * 1024.0);

  const std::string dir = testsupport::make_scratch_dir("bench-hls");
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
  std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:60000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  for (int i = 0; i < count; ++i) {
    const std::string url = nginx.url("/v/seg" + std::to_string(i) + ".mp4");
    list += "#EXTINF:10,\n" + url + "?ts_start=" + std::to_string(i * kPiece) + "&ts_end=" + std::to_string((i + 1) * kPiece) + "&\n";
    text += "#EXTINF:10\n" + url + "\n";
  }
  list += "#EXT-X-ENDLIST\n";
  text += "#EXT-X-ENDLIST\n";
  std::ofstream(dir + "/list.m3u8") << list;
  const std::string listPath = dir + "/list.m3u8";

  const std::string one = dir + "/one.m3u8";
  std::ofstream(one) << "#EXTM3U\n#EXTINF:60,\n" + nginx.url("/src.mp4") + "?ts_start=0&ts_end=60&\n#EXT-X-ENDLIST\n";
  std::vector<double> ours, single, firstSegment, tool, toolStart, ratios, singleRatios;
  double heldMB = 0;
  for (int r = 0; r < rounds; ++r) {
    const char* paths[] = {listPath.c_str()};
    PeltoPlayer_IOS player(dir.c_str());
    player.setPort(0);
    if (player.setDataSource(text.c_str(), paths, 1) != 0) return 1;
    const double t0 = now();
    if (player.prepare() != 0) return 1;
    if (testsupport::raw_http(player.port(), "/0/0.ts").status != 200) return 1;
    firstSegment.push_back(now() - t0);
    UTranscoder* tr = player.job(0)->transcoder();
    while (tr->lastSegmentsClosed() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ours.push_back(now() - t0);
    auto* f = ffmpeg_additions::CircleBufferFactory::get("0", false);
    int64_t held = 0;
    for (const auto& n : f->names()) held += f->lookup(n)->totalBytes();
    heldMB = static_cast<double>(held) / (1024.0 * 1024.0);
    player.release();

    // The same remux from the one MP4 address (no playlist reader in the path): the tool's work.
    {
      auto* f = ffmpeg_additions::CircleBufferFactory::get("bench-single", true);
      f->clearCircleQueues(true, nullptr);
      const std::string url = nginx.url("/src.mp4");
      UTranscoder tr("transcoder", url.c_str(), "peltopipe://bench-single/.m3u8", one.c_str(), nullptr);
      const double s = now();
      tr.start();
      while (tr.lastSegmentsClosed() < 1 && !tr.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      single.push_back(now() - s);
      tr.stop();
      f->clearCircleQueues(true, nullptr);
    }

    // The tool's process start and library loading, measured in the same round, come off its time.
    const double t2 = now();
    testsupport::run_command("ffmpeg -hide_banner -version >/dev/null 2>&1");
    toolStart.push_back(now() - t2);
    const double t1 = now();
    int status = 0;
    testsupport::run_command("ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + nginx.url("/src.mp4") +
                                 "' -c copy -f hls -hls_time 10 -hls_segment_filename '" + dir + "/t%d.ts' '" + dir + "/t.m3u8'",
                             &status);
    tool.push_back(now() - t1 - toolStart.back());
    if (status != 0) return 1;
    ratios.push_back(ours.back() / tool.back());
    singleRatios.push_back(single.back() / tool.back());
  }

  // Seek latency of the queue player on the tool's HLS.
  std::vector<double> seeks;
  {
    auto item = platform::PlayerItem::create(nginx.url("/hls/v.m3u8"));
    auto qp = platform::QueuePlayer::create({item});
    platform::run_main_until([&] { return item->status() != platform::PlayerStatus::kUnknown; }, 60000);
    const double targets[] = {45.0, 5.0, 30.0, 12.0, 55.0, 20.0};
    for (double t : targets) {
      bool done = false;
      const double s = now();
      qp->seekToTime(t, 0, 0, [&](bool) { done = true; });
      platform::run_main_until([&] { return done; }, 60000);
      seeks.push_back(now() - s);
    }
  }

  const double o = median(ours), t = median(tool);
  std::printf("input: %d s of 1280x640 H.264 + AAC, %.1f MiB, %d pieces of %d s (rounds: %d, medians)\n", kSeconds,
              inputMB, count, kPiece, rounds);
  std::printf("remux job (reader -> copy -> writer -> circle buffers): %.3f s, %.1f MiB/s, %.0fx real time\n", o,
              inputMB / o, kSeconds / o);
  std::printf("ffmpeg -c copy -f hls (same input, same nginx):        %.3f s, %.1f MiB/s, %.0fx real time\n", t,
              inputMB / t, kSeconds / t);
  std::printf("remux of the single MP4 address (no playlist reader):  %.3f s, %.1f MiB/s\n", median(single),
              inputMB / median(single));
  std::sort(ratios.begin(), ratios.end());
  std::sort(singleRatios.begin(), singleRatios.end());
  std::printf("ours / tool time, per round (the tool's process start, %.3f s as ffmpeg -version, taken off its "
              "time): single MP4 address (the same work) median %.2f (rounds %.2f-%.2f); job over the pieces median "
              "%.2f (rounds %.2f-%.2f)\n",
              median(toolStart), median(singleRatios), singleRatios.front(), singleRatios.back(), median(ratios),
              ratios.front(), ratios.back());
  std::printf("time to first segment (prepare -> 0/0.ts answered): %.3f s\n", median(firstSegment));
  std::printf("circle buffers held after the whole input: %.1f MiB = %.1f MiB per minute of video\n", heldMB,
              heldMB * 60.0 / kSeconds);
  std::printf("queue player exact seek on HLS (6 seeks): median %.3f s, max %.3f s\n", median(seeks),
              *std::max_element(seeks.begin(), seeks.end()));
  return 0;
}
