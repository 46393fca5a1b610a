// Figures of the software player's view:
//  1. present of the GL layer per frame, with and without read-back, at 750 x 1334 and 1920 x 1080;
//  2. frames per second of the whole render path (controller, render thread, drawing gate, present
//     with read-back off) for 1920 x 1080 and 3840 x 1920 sources, flat, on the sphere and split,
//     against the frame rate of the source.
//
//   bench_sdk_view [presents] [seconds]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "engine/controller/controller_codes.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/gl_layer.h"
#include "platform/log.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_software_player_view.h"
#include "engine_codes.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {

using bench::Codes;

// Returns the mean time of one render() in milliseconds, or -1 when the layer can't set up its
// render properties. The content scale of 1 makes the bounds count as pixels, and `frames` must be
// above zero because the total is divided by it.
double presentMs(int w, int h, bool readBack, int frames) {
  auto layer = std::make_shared<DVCoreEAGLLayer>();
  layer->setBounds({0, 0, static_cast<double>(w), static_cast<double>(h)});
  layer->setContentsScale(1);
  layer->setReadBack(readBack);
  if (!layer->setupRenderProperties()) return -1;
  // Done before the clock starts, so that setup and this first clean-up stay out of the mean.
  layer->cleanUpScreen();
  const int64_t t0 = platform::now_us();
  for (int i = 0; i < frames; ++i) layer->render();
  const int64_t t1 = platform::now_us();
  layer->releaseContext();
  // Microseconds to milliseconds, then per frame: 120000 us over 60 frames gives 2.0.
  return static_cast<double>(t1 - t0) / 1000.0 / frames;
}

// The GL layer's own read-back alone (no picture for the snapshot renderer made from it).
double readPresentedMs(int w, int h, int frames) {
  auto gl = platform::GlLayer::create(w, h);
  if (!gl) return -1;
  // One present ahead of the clock, so that the loop times read-backs alone.
  gl->present();
  const int64_t t0 = platform::now_us();
  size_t bytes = 0;
  // Adding up the sizes uses each result and doubles as a check: a total of zero bytes makes the
  // function return -1 instead of a time.
  for (int i = 0; i < frames; ++i) bytes += gl->readPresented().rgba.size();
  const int64_t t1 = platform::now_us();
  return bytes > 0 ? static_cast<double>(t1 - t0) / 1000.0 / frames : -1;
}

// Keeps its zeros and ok = false unless a first picture was presented.
struct PlayFigure {
  double fps = 0;
  uint64_t presents = 0;
  bool ok = false;
};

// Plays one source from preparation to its end in a fresh view and engine. Mode 0 is flat, 1 the
// sphere, and 2 the sphere with split sight on top.
PlayFigure play(platform::ui::testing::Driver& d, const std::string& url, int seconds, int mode) {
  PlayFigure out;
  Codes codes;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(platform::ui::Rect{0, 0, 640, 360});
  d.window()->addSubview(view);
  auto engine = std::make_unique<PeltoPlayer>();
  DVCoreVideoInfoNotify notify(view);
  engine->setListener(&codes);
  engine->setVideoInfoListener(&notify);
  // The view is handed a raw pointer while this function keeps ownership, hence the teardown order
  // at the end.
  view->setPeltoPlayer(engine.get(), 0);
  view->setSpheer(mode != 0);
  engine->setSpheer(mode != 0 ? 1 : 0);
  engine->setSplitSight(mode == 2);
  // A playlist with a single entry. The target duration is written in milliseconds and EXTINF in
  // seconds, so a 4 s source gives 4000 and 4.
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" + url +
                           "\n#EXT-X-ENDLIST\n";
  // The conditions short-circuit: a step that fails skips the later ones and goes straight to the
  // teardown.
  if (engine->setDataSourceCommon(text.c_str(), 0) == 0 && engine->prepareAsync() == 0 &&
      d.runUntil([&] { return codes.has(MEDIA_INFO_PLAYER_PREPARED); }, 60)) {
    engine->start();
    if (d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60)) {
      // Counting starts after the first presented picture, which leaves opening and preparation
      // out of the rate.
      const uint64_t p0 = view->eaglLayer()->presentedFrames();
      const int64_t t0 = platform::now_us();
      // The limit grows with the source, 46 for 4 s, so a path slower than real time can still
      // reach the end.
      d.runUntil([&] { return codes.has(MEDIA_INFO_ALL_END); }, seconds * 4 + 30);
      const int64_t t1 = platform::now_us();
      out.presents = view->eaglLayer()->presentedFrames() - p0;
      // 120 presents in 4000000 us give 30 fps.
      out.fps = static_cast<double>(out.presents) / (static_cast<double>(t1 - t0) / 1e6);
      out.ok = true;
    }
  }
  // The view lets go of the engine before the engine is destroyed.
  view->deinit();
  engine.reset();
  view->removeFromSuperview();
  return out;
}

}  // namespace

// The defaults quoted here are repeated by hand in main; change both together.
constexpr const char* kUsage =
    "usage: bench_sdk_view [PRESENTS] [SECONDS]\n"
    "The software player's view: present of the GL layer per frame with and without read-back, and\n"
    "frames per second of the whole render path for 1920 x 1080 and 3840 x 1920 sources, flat, on the\n"
    "sphere and split.\n"
    "options:\n"
    "  PRESENTS   presents per size (60)\n"
    "  SECONDS    seconds of each source (4)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  // atoi yields 0 for text that is not a number; raising it to 1 keeps the per-frame divisions
  // valid.
  const int presents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  platform::set_log_to_stdout(false);
  platform::ui::testing::DriverOptions options;
  options.scale = 1;
  options.fail = [](const std::string& m) { std::fprintf(stderr, "driver: %s\n", m.c_str()); };
  platform::ui::testing::Driver d(options);

  std::printf("present per frame (ms), %d frames each\n", presents);
  for (auto [w, h] : {std::pair{750, 1334}, std::pair{1920, 1080}}) {
    const double plain = presentMs(w, h, false, presents);
    const double back = presentMs(w, h, true, presents);
    const double raw = readPresentedMs(w, h, presents);
    // A measurement that failed shows up as -1.000.
    std::printf("  %4d x %4d   present %7.3f   present + read-back %7.3f   (of which GL read-back %7.3f)\n", w, h,
                plain, back, raw);
  }

  PeltoPlayer::initStreamCache("", 32, 64);
  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  const int fps = 30;
  std::printf("whole render path, %d s sources at %d fps into a 640 x 360 view (frames presented per second)\n",
              seconds, fps);
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 1920}}) {
    // Size and length are part of the name, so sources made with different arguments don't share a
    // file.
    const std::string name = "bench_sdk_view_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                             std::to_string(seconds) + "s.mp4";
    const std::string path = testsupport::ensure_media(
        name, "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" +
                  std::to_string(fps) + ":duration=" + std::to_string(seconds) +
                  " -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p");
    nginx.add_file("m/" + name, path);
    const char* modes[] = {"flat", "sphere", "split"};
    // The index serves both as play()'s mode and as the position of its label, so the order of
    // `modes` matters.
    for (int mode = 0; mode < 3; ++mode) {
      const PlayFigure f = play(d, nginx.url("/m/" + name), seconds, mode);
      // The share is against the source's rate: 27 fps of 30 prints 90%.
      std::printf("  %4d x %4d  %-6s  %6.1f fps (%3.0f%% of the source), %llu frames%s\n", w, h, modes[mode], f.fps,
                  100.0 * f.fps / fps, static_cast<unsigned long long>(f.presents), f.ok ? "" : "  (did not play)");
    }
  }
  return 0;
}
