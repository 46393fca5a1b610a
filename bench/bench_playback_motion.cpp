// Figures of the playback screen's motion path, with the real screen playing a 2:1 clip through the
// player SDK on llvmpipe while motion samples arrive from a sensor thread at 100 Hz:
//  1. latency from a sample's hand-over by the source to the player's `setRotationMatrix` returning
//     on the screen's motion queue, p50 / p99 / max;
//  2. age of the matrix at the frame that uses it: from `setRotationMatrix` returning to the first
//     and to the second frame presented after it. The render thread reads the matrix when it starts
//     a frame, so the first present may still show the matrix before (a frame in flight) and the
//     second surely shows this one: the two bound the age from below and above.
//
//   bench_playback_motion [samples]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/playback/video_play_view_controller.h"
#include "app/services/reachability.h"
#include "bench_usage.h"
#include "platform/clock.h"
#include "platform/motion_manager.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "visitor_host.h"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("  %-46s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu samples)\n", what, percentile(us, 0.5),
              percentile(us, 0.99), us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()), us.size());
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_playback_motion [SAMPLES]\n"
    "The playback screen's motion path while a 2:1 clip plays on llvmpipe and motion samples arrive at\n"
    "100 Hz: a sample's hand-over to setRotationMatrix returned (p50, p99, max), and from there to the\n"
    "first and second frame presented.\n"
    "options:\n"
    "  SAMPLES   motion samples (1000, at least 10)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  const std::string clip = testsupport::ensure_media(
      "bench_playback_motion_2to1.mp4",
      "-f lavfi -i testsrc2=size=1280x640:rate=30:duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30");
  if (clip.empty()) return 1;
  testsupport::NginxServer server("127.0.0.1");
  server.add_file("media/clip.mp4", clip);
  if (!server.start()) return 1;

  DVCorePlayer::setSearchDevicesOnCreate(false);
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  VideoPlayViewController::setMotionSourceFactory([source] { return source; });

  platform::ui::testing::DriverOptions options;
  options.screen = {375, 667};
  options.scale = 2;
  options.fail = [](const std::string& m) { std::fprintf(stderr, "driver: %s\n", m.c_str()); };
  platform::ui::testing::Driver d(options);
  auto nav = platform::ui::make<platform::ui::NavigationController>(platform::ui::make<platform::ui::ViewController>());
  d.setRoot(nav);
  d.settle();

  const apputils::Json info = {
      {"status", "success"},
      {"title", "bench"},
      {"videoid", "bench"},
      {"results",
       {{"hd2", {{{"url", server.url("/media/clip.mp4") + "?bench=1"}, {"fileid", "f"}, {"id", 1}, {"seconds", 60}, {"size", 1}}}}}}};
  auto host = std::make_shared<bench::VisitorHost>();
  auto screen = VideoPlayViewController::create(info, "bench", host);
  nav->pushViewController(screen, false);
  d.settle();
  std::shared_ptr<DVCoreSoftwarePlayerView> view;
  const bool playing = d.runUntil(
      [&] {
        auto internal = screen->player()->internalPlayer();
        if (internal && internal->view())
          view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView());
        return view && view->eaglLayer()->presentedFrames() > 10;
      },
      120);
  if (!playing) {
    std::fprintf(stderr, "the clip did not play\n");
    return 1;
  }
  auto layer = view->eaglLayer();

  std::vector<double> latency;
  std::vector<int64_t> sentAt;
  std::vector<int64_t> presents;  // steady time at which each present was seen
  latency.reserve(static_cast<size_t>(samples));
  std::atomic<bool> done{false};
  // The frame watcher: the time of every present, seen by polling the layer's counter.
  std::thread watcher([&] {
    uint64_t seen = layer->presentedFrames();
    while (!done.load()) {
      const uint64_t now = layer->presentedFrames();
      for (; seen < now; ++seen) presents.push_back(platform::now_us());
      std::this_thread::yield();
    }
  });
  // The sensor: one sample every 10 ms on the steady clock; after each it waits for the matrix made
  // from it (far shorter than the period).
  std::thread sensor([&] {
    int64_t next = platform::now_us();
    for (int i = 1; i <= samples; ++i) {
      while (platform::now_us() < next) std::this_thread::yield();
      next += 10000;
      const double yaw = 0.01 * i;
      const int64_t pushed = platform::now_us();
      source->push({0, 0, std::sin(yaw / 2), std::cos(yaw / 2)});
      const int64_t deadline = pushed + 2000000;
      while (screen->lastMatrixSequence() < static_cast<uint64_t>(i) && platform::now_us() < deadline)
        std::this_thread::yield();
      if (screen->lastMatrixSequence() < static_cast<uint64_t>(i)) continue;
      const int64_t sent = screen->lastMatrixSentAtUs();
      latency.push_back(static_cast<double>(sent - pushed));
      sentAt.push_back(sent);
    }
    // Two more frame periods, so that the last matrices have their frames.
    const int64_t tail = platform::now_us() + 200000;
    while (platform::now_us() < tail) std::this_thread::yield();
    done = true;
  });
  d.runUntil([&] { return done.load(); }, samples / 100.0 + 120);
  sensor.join();
  watcher.join();
  std::vector<double> age, age2;
  for (const int64_t sent : sentAt) {
    auto first = std::upper_bound(presents.begin(), presents.end(), sent);
    if (first == presents.end()) continue;
    age.push_back(static_cast<double>(*first - sent));
    if (first + 1 != presents.end()) age2.push_back(static_cast<double>(*(first + 1) - sent));
  }

  std::printf("playback screen motion, %d samples at 100 Hz, 1280 x 640 clip drawn on the sphere into %g x %g points at scale %g\n",
              samples, options.screen.width, options.screen.height, options.scale);
  report("sample -> setRotationMatrix returned", latency);
  report("setRotationMatrix -> first frame presented", age);
  report("setRotationMatrix -> second frame presented", age2);
  std::printf("  frames presented during the run: %llu\n", static_cast<unsigned long long>(layer->presentedFrames()));

  nav->popViewController(false);
  screen.reset();
  d.settle();
  d.runUntil([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 30);
  VideoPlayViewController::setMotionSourceFactory(nullptr);
  return 0;
}
