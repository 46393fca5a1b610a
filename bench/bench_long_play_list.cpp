// Tap to first picture for a play answer of many segments, against the ffmpeg tool opening an HLS
// list of the same length from the same loopback server.
//
// The loopback backend runs in this process. For each length (1,000, 10,000 and 33,000 segments by
// default) the play service answers with the catalogue's first video whose "hd2" list is its first
// segment repeated that many times, and the media server serves an HLS list of as many entries,
// each that segment remuxed to MPEG-TS (HLS reads an entry once from its start, and the MP4 keeps
// its index at its end), with its length.
//  ours:  the playback screen on the view layer's driver, with the real player drawing on
//         llvmpipe: from the play request (the tap) to the first picture the view presents, wall
//         time; the screen is closed and gone before the next side runs.
//  peer:  `ffmpeg -i <list> -frames:v 1 -f null -`, wall time of the whole process (its start
//         included, which counts against it).
// Our side runs with the allocator set up as the zizezer program sets it.
// Rounds are interleaved, the side that goes first alternating; each length's median (min-max) and
// the ratio ours / peer per round are printed, with the load average at each round's end and the
// cores the process (and ffmpeg, which inherits them) may use.
//
//   bench_long_play_list [rounds] [length ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/playback/video_info.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/play_info.h"
#include "app/services/reachability.h"
#include "app/services/services_config.h"
#include "backend/loopback_backend.h"
#include "bench_machine.h"
#include "bench_usage.h"
#include "visitor_host.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/motion_manager.h"
#include "platform/process_memory.h"
#include "platform/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace {

using apputils::Json;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string spread(const std::vector<double>& v, const char* format) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, percentile(v, 0.5), percentile(v, 0), percentile(v, 1));
  return buf;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Bench {
 public:
  Bench() {
    platform::ui::testing::DriverOptions o;
    o.screen = {375, 667};
    o.scale = 2;
    o.fail = [](const std::string& m) { std::fprintf(stderr, "driver: %s\n", m.c_str()); };
    driver_ = std::make_unique<platform::ui::testing::Driver>(o);
    nav_ = platform::ui::make<platform::ui::NavigationController>(platform::ui::make<platform::ui::ViewController>());
    driver_->setRoot(nav_);
    driver_->settle();
  }

  // The catalogue's own play answer for `vid`, as the app reads it; nothing on failure.
  std::optional<Json> answerFor(const std::string& vid) {
    bool done = false;
    std::optional<Json> out;
    appplayback::requestVideoInfo(
        vid,
        [&](std::optional<Json>&& info, const std::string&) {
          out = std::move(info);
          done = true;
        },
        [&](const appservices::HttpError&) { done = true; });
    driver_->runUntil([&] { return done; }, 120);
    return out;
  }

  // Seconds from the play request to the first presented picture; -1 on failure. The screen is
  // closed and gone when this returns.
  double tapToFirstPicture(const std::string& vid) {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<VideoPlayViewController> screen;
    bool failed = false;
    appplayback::requestVideoInfo(
        vid,
        [&](std::optional<Json>&& info, const std::string& id) {
          screen = VideoPlayViewController::create(std::move(info), id, host_);
          nav_->pushViewController(screen, true);
        },
        [&](const appservices::HttpError&) { failed = true; });
    const bool shown = driver_->runUntil(
        [&] {
          if (failed || !screen || !screen->player()) return failed;
          auto internal = screen->player()->internalPlayer();
          auto view = internal && internal->view()
                          ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView())
                          : nullptr;
          return view && view->eaglLayer()->presentedFrames() > 0;
        },
        300);
    const double seconds = secondsSince(t0);
    nav_->popToRootViewController(false);
    screen.reset();
    driver_->settle();
    driver_->advance(10);  // the overlays' auto-hide timers let the screen go
    driver_->runUntil([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 120);
    return shown && !failed ? seconds : -1;
  }

 private:
  std::unique_ptr<platform::ui::testing::Driver> driver_;
  std::shared_ptr<platform::ui::NavigationController> nav_;
  std::shared_ptr<bench::VisitorHost> host_ = std::make_shared<bench::VisitorHost>();
};

// `base` with its "hd2" list made `n` copies of its first segment, numbered from 1.
std::string answerOfLength(const Json& base, size_t n) {
  Json a = base;
  const Json first = a["results"]["hd2"][0];
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Json seg = first;
    seg["id"] = i + 1;
    list.push_back(std::move(seg));
  }
  a["results"]["hd2"] = std::move(list);
  return a.dump();
}

// An HLS list of `n` entries, each `address` lasting `seconds`.
std::string hlsListOf(const std::string& address, double seconds, size_t n) {
  char head[160];
  std::snprintf(head, sizeof head, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:0\n",
                static_cast<int>(seconds + 0.999));
  char inf[64];
  std::snprintf(inf, sizeof inf, "#EXTINF:%.3f,\n", seconds);
  std::string text = head;
  text.reserve(text.size() + n * (address.size() + 32) + 16);
  for (size_t i = 0; i < n; ++i) text.append(inf).append(address).append("\n");
  return text + "#EXT-X-ENDLIST\n";
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_long_play_list [ROUNDS] [LENGTH ...]\n"
    "Tap to first picture for a play answer of many segments (the playback screen with the real\n"
    "player on llvmpipe, against an in-process loopback backend) against `ffmpeg -i <list> -frames:v 1`\n"
    "opening an HLS list of the same length from the same loopback server; interleaved rounds.\n"
    "options:\n"
    "  ROUNDS       interleaved rounds (5)\n"
    "  LENGTH ...   segments in the list (1000 10000 33000)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_up_player_allocator();  // as the zizezer program does, before any thread starts
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<size_t> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  if (lengths.empty()) lengths = {1000, 10000, 33000};

  const std::string dir = testsupport::make_scratch_dir("bench-long-play-list");
  platform::set_env_override("ZIZEZER_HOME", dir);
  platform::set_log_to_stdout(false);  // the figures alone on standard output
  loopback::Options o;
  o.configPath = std::string(ZZ_SOURCE_DIR) + "/app/services/config/services.json";
  o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
  loopback::LoopbackBackend backend(o);
  std::string error;
  const std::string config = dir + "/client-services.json";
  if (!backend.start(&error) || !backend.writeClientConfig(config, &error)) {
    std::fprintf(stderr, "backend: %s\n", error.c_str());
    return 1;
  }
  platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
  appservices::reload_services_config();
  DVCorePlayer::setSearchDevicesOnCreate(false);
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
  auto motion = std::make_shared<platform::ScriptedMotionSource>();
  VideoPlayViewController::setMotionSourceFactory([motion] { return motion; });

  int status = 0;
  {
    Bench bench;
    const std::string vid = backend.catalogue()[0].id;
    const auto base = bench.answerFor(vid);
    auto info = base ? PlayInfo::Instance(*base) : nullptr;
    auto first = info ? info->segments("hd2") : std::nullopt;
    if (!first || first->empty()) {
      std::fprintf(stderr, "no play answer with an hd2 segment\n");
      return 1;
    }
    // Once, uncounted: the GL driver, the decoders and the caches are made on the first play.
    if (bench.tapToFirstPicture(vid) < 0) {
      std::fprintf(stderr, "the catalogue's own answer did not play\n");
      return 1;
    }
    // The segment's MP4 keeps its index at the end, which HLS, reading each entry once from its
    // start, cannot take: ffmpeg's entries are the same pictures remuxed to MPEG-TS, served from
    // memory by the same media server.
    const auto& segs = backend.catalogue()[0].qualities.at("hd2");
    const std::string ts = dir + "/segment.ts";
    int remuxed = -1;
    testsupport::run_command("ffmpeg -nostdin -v error -y -i '" + segs.front().file + "' -c copy -f mpegts '" + ts + "' 2>&1",
                             &remuxed);
    std::string tsBytes;
    if (FILE* f = remuxed == 0 ? std::fopen(ts.c_str(), "rb") : nullptr) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) tsBytes.append(buf, n);
      std::fclose(f);
    }
    if (tsBytes.empty()) {
      std::fprintf(stderr, "the segment could not be remuxed to MPEG-TS\n");
      return 1;
    }
    const std::string mediaBase = "http://127.0.0.1:" + std::to_string(backend.mediaPort());
    const std::string listUrl = mediaBase + "/long-list.m3u8";
    loopback::Fault segment;
    segment.status = 200;
    segment.contentType = "video/mp2t";
    segment.body = tsBytes;
    std::vector<std::vector<double>> ours(lengths.size()), peer(lengths.size()), ratio(lengths.size());
    std::vector<std::string> roundLines;
    for (int r = 0; r < rounds && status == 0; ++r) {
      for (size_t l = 0; l < lengths.size() && status == 0; ++l) {
        const size_t n = lengths[l];
        loopback::Fault answer;
        answer.playAnswer = answerOfLength(*base, n);
        backend.setFault("/common/v3/play", answer);
        loopback::Fault list;
        list.status = 200;
        list.contentType = "application/vnd.apple.mpegurl";
        list.body = hlsListOf(mediaBase + "/peer/segment.ts", first->front().seconds, n);
        backend.setFault("/long-list.m3u8", list);
        backend.setFault("/peer/segment.ts", segment);
        double oursS = -1, peerS = -1;
        const auto runOurs = [&] { oursS = bench.tapToFirstPicture(vid); };
        const auto runPeer = [&] {
          int exitStatus = -1;
          const auto t0 = std::chrono::steady_clock::now();
          const std::string out = testsupport::run_command(
              "ffmpeg -nostdin -hide_banner -v error -i '" + listUrl + "' -frames:v 1 -f null - 2>&1", &exitStatus);
          peerS = secondsSince(t0);
          if (exitStatus != 0) {
            std::fprintf(stderr, "ffmpeg (%zu entries): %s\n", n, out.c_str());
            peerS = -1;
          }
        };
        bench::inAlternatingOrder(r, runPeer, runOurs);
        backend.clearFaults();
        if (oursS < 0 || peerS < 0) {
          std::fprintf(stderr, "round %d, %zu segments: %s failed\n", r, n, oursS < 0 ? "ours" : "ffmpeg");
          status = 1;
          break;
        }
        ours[l].push_back(oursS);
        peer[l].push_back(peerS);
        ratio[l].push_back(oursS / peerS);
        char line[200];
        std::snprintf(line, sizeof line, "    round %d, %6zu segments (%s first, load %s): ours %.2f s, ffmpeg %.2f s, ratio %.2f",
                      r, n, r % 2 == 0 ? "ffmpeg" : "ours", bench::loadNow().c_str(), oursS, peerS, oursS / peerS);
        roundLines.push_back(line);
        std::printf("%s\n", line);
        std::fflush(stdout);
      }
    }
    if (status == 0) {
      std::printf("tap to first picture against ffmpeg opening an HLS list of as many segments, %d interleaved rounds, on %s:\n",
                  rounds, bench::coresAllowed().c_str());
      for (size_t l = 0; l < lengths.size(); ++l)
        std::printf("  %6zu segments: ours %s, ffmpeg %s, ours / ffmpeg %s: %s\n", lengths[l],
                    spread(ours[l], "%.2f s (%.2f-%.2f)").c_str(), spread(peer[l], "%.2f s (%.2f-%.2f)").c_str(),
                    spread(ratio[l], "%.2f (%.2f-%.2f)").c_str(),
                    percentile(ours[l], 0.5) <= percentile(peer[l], 0.5) ? "no slower" : "SLOWER");
    }
  }
  platform::drain_main_queue();
  VideoPlayViewController::setMotionSourceFactory(nullptr);
  appservices::setNetworkStatusOverride(std::nullopt);
  backend.stop();
  return status;
}
