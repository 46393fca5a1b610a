// The platform-player schemes, all figures from the same run on the same 60 s input (1280x640
// H.264 + AAC) served by nginx:
//  - scheme 3 (`DVCoreAVPlayer`) on HLS made by the ffmpeg tool: creation to prepared, and the seek
//    latency from seekToTime to the seek-done report (the queue player reports it once the item
//    shows its first picture at the new place), against the queue player's own exact seek;
//  - scheme 2 (`DVCoreTranscodingPlayer`) on the same video as six 10 s MP4 pieces: creation to
//    prepared (remux job, loopback server, local HLS), and the seek latency, where a seek beyond the
//    remuxed part restarts the job's writer; and creation to prepared of a second scheme 2 player
//    while one plays (the two share the loopback server, each with its own job).
//
//   bench_transcoding [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "engine/transcoding/pelto_player_ios.h"
#include "platform/queue_player.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "sdk/avplayer/av_player_recorder.h"
#include "sdk/dv_core_av_player.h"
#include "sdk/dv_core_transcoding_player.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kPiece = 10;
const double kTargets[] = {45.0, 12.0, 30.0, 25.0, 55.0, 20.0};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Run {
  double prepared = -1;
  std::vector<double> seeks;
};

// Creation to prepared, then one seek after another, each timed to its seek-done report.
Run playAndSeek(const std::function<std::shared_ptr<DVCoreSchemePlayerFeature>()>& create) {
  Run r;
  auto d = std::make_shared<avtest::Recorder>();
  const double t0 = now();
  auto p = create();
  if (!p) return r;
  p->setDelegate(d);
  if (!platform::run_main_until([&] { return d->has("start 1 0") || d->stops > 0; }, 120000) || d->stops > 0) {
    p->deinit();
    return r;
  }
  r.prepared = now() - t0;
  for (double t : kTargets) {
    const long before = d->count("seekdone");
    const double s = now();
    p->seekToTime(t);
    if (!platform::run_main_until([&] { return d->count("seekdone") > before || d->stops > 0; }, 120000)) break;
    if (d->stops > 0) break;
    r.seeks.push_back(now() - s);
  }
  p->deinit();
  platform::drain_main_queue();
  return r;
}

// Creation to the video start of a player made while `running` plays; -1 when it did not start.
double secondPlayerStart(const std::function<std::shared_ptr<DVCoreSchemePlayerFeature>()>& create) {
  auto d1 = std::make_shared<avtest::Recorder>();
  auto running = create();
  if (!running) return -1;
  running->setDelegate(d1);
  double took = -1;
  if (platform::run_main_until([&] { return d1->has("start 1 0") || d1->stops > 0; }, 120000) && d1->stops == 0) {
    auto d2 = std::make_shared<avtest::Recorder>();
    const double t0 = now();
    auto second = create();
    if (second) {
      second->setDelegate(d2);
      if (platform::run_main_until([&] { return d2->has("start 1 0") || d2->stops > 0; }, 120000) && d2->stops == 0) {
        took = now() - t0;
      }
      second->deinit();
    }
  }
  running->deinit();
  platform::drain_main_queue();
  return took;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_transcoding [ROUNDS]\n"
    "The platform-player schemes on the same 60 s video served by nginx: scheme 3 on HLS made by the\n"
    "ffmpeg tool and scheme 2 on six 10 s MP4 pieces, creation to prepared and seek latency against\n"
    "the queue player's own exact seek; a second scheme 2 player's start while one plays.\n"
    "options:\n"
    "  ROUNDS   rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
  const int count = kSeconds / kPiece;
  for (int i = 0; i < count; ++i) nginx.add_file("v/seg" + std::to_string(i) + ".mp4", pieces + "/seg" + std::to_string(i) + ".mp4");
  for (int i = 0; i < kSeconds / 2; ++i) nginx.add_file("hls/s" + std::to_string(i) + ".ts", hls + "/s" + std::to_string(i) + ".ts");
  nginx.add_file("hls/v.m3u8", hls + "/v.m3u8");
  if (!nginx.start()) return 1;

  const std::string home = testsupport::make_scratch_dir("bench-transcoding-home");
  ::setenv("ZIZEZER_HOME", home.c_str(), 1);
  platform::SettingsStore::standard()->set(kLocalHlsPortSetting, int64_t{0});
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
  for (int i = 0; i < count; ++i) {
    list += "#EXTINF:10,\n" + nginx.url("/v/seg" + std::to_string(i) + ".mp4") + "?ts_start=" + std::to_string(i * kPiece) +
            "&ts_end=" + std::to_string((i + 1) * kPiece) + "&\n";
  }
  list += "#EXT-X-ENDLIST\n";
  const std::string listPath = home + "/list.m3u8";
  std::ofstream(listPath) << list;

  auto scheme3 = [&]() -> std::shared_ptr<DVCoreSchemePlayerFeature> {
    auto item = DVCorePlayerItemInternal::create();
    item->setVideoURLs({avtest::segment(nginx.url("/hls/v.m3u8"), kSeconds, nginx.url("/hls/v.m3u8"))});
    return DVCoreAVPlayer::create(item, DVCorePlayerSchemeAVPlayer);
  };
  auto scheme2 = [&]() -> std::shared_ptr<DVCoreSchemePlayerFeature> {
    auto item = DVCorePlayerItemInternal::create();
    DVCoreSchemeURLItemList segs;
    for (int i = 0; i < count; ++i) {
      segs.push_back(avtest::segment(nginx.url("/v/seg" + std::to_string(i) + ".mp4"), kPiece, std::nullopt,
                                     i == 0 ? std::optional<std::string>(listPath) : std::nullopt));
    }
    item->setVideoURLs(segs);
    return DVCoreTranscodingPlayer::create(item, DVCorePlayerSchemeTranscoding);
  };

  std::vector<double> prepared3, prepared2, seeks3, seeks2, raw, secondPrepared2;
  for (int r = 0; r < rounds; ++r) {
    Run a = playAndSeek(scheme3);
    Run b = playAndSeek(scheme2);
    if (a.prepared < 0 || b.prepared < 0) {
      std::fprintf(stderr, "a player did not start (scheme 3: %.3f, scheme 2: %.3f)\n", a.prepared, b.prepared);
      return 1;
    }
    prepared3.push_back(a.prepared);
    prepared2.push_back(b.prepared);
    const double second = secondPlayerStart(scheme2);
    if (second < 0) {
      std::fprintf(stderr, "a second scheme 2 player did not start while one played\n");
      return 1;
    }
    secondPrepared2.push_back(second);
    seeks3.insert(seeks3.end(), a.seeks.begin(), a.seeks.end());
    seeks2.insert(seeks2.end(), b.seeks.begin(), b.seeks.end());

    // The queue player's own exact seek on the same HLS, without the scheme player around it.
    auto item = platform::PlayerItem::create(nginx.url("/hls/v.m3u8"));
    auto qp = platform::QueuePlayer::create({item});
    platform::run_main_until([&] { return item->status() != platform::PlayerStatus::kUnknown; }, 60000);
    qp->play();
    for (double t : kTargets) {
      bool done = false;
      const double s = now();
      qp->seekToTime(t, 0, 0, [&](bool) { done = true; });
      platform::run_main_until([&] { return done; }, 60000);
      raw.push_back(now() - s);
    }
    qp->removeAllItems();
    platform::drain_main_queue();
  }

  std::printf("input: %d s of 1280x640 H.264 + AAC; %d rounds of %zu seeks each (medians)\n", kSeconds, rounds,
              std::size(kTargets));
  std::printf("scheme 3 on the tool's HLS: creation to video start %.3f s\n", median(prepared3));
  std::printf("scheme 3 seek to the first picture at the new place: median %.3f s, max %.3f s\n", median(seeks3),
              maxOf(seeks3));
  std::printf("queue player's own exact seek on the same HLS:       median %.3f s, max %.3f s\n", median(raw),
              maxOf(raw));
  std::printf("scheme 3 / queue player seek: %.2f\n", median(raw) > 0 ? median(seeks3) / median(raw) : 0.0);
  std::printf("scheme 2 (remux to local HLS) on 10 s MP4 pieces: creation to video start %.3f s\n", median(prepared2));
  std::printf("scheme 2 seek (writer restarted beyond the remuxed part): median %.3f s, max %.3f s\n", median(seeks2),
              maxOf(seeks2));
  std::printf("scheme 2, a second player while one plays: creation to video start %.3f s\n", median(secondPrepared2));
  return 0;
}
