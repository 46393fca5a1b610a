// A generated 2:1 test video with sound played through the engine's pipeline and both output
// threads: the picture drawn on the sphere (headless view, surfaceless GL) while a scripted
// rotation turns the view once around, some presented frames and a snapshot written as PNG, the
// sound written as WAV; frame and audio counts are printed against the duration.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "demo_step.h"
#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "engine/output/urender_headless_view.h"
#include "platform/audio_queue.h"
#include "platform/clock.h"
#include "platform/gl_image.h"
#include "platform/log.h"

namespace {

constexpr int kSeconds = 4;
constexpr int kFps = 25;
constexpr int kViewW = 640;
constexpr int kViewH = 360;
constexpr int kSampleRate = 44100;
constexpr int kPngEvery = 25;  // presented frames between two PNG files

// Turns the pipeline's messages into flags that the step polls. They are atomic so that notify may
// run on a thread other than the step's. Both kinds of preparation error end in the same failed
// flag.
class DemoListener : public QuvixListener {
 public:
  void notify(int msg, int, int) override {
    if (msg == MEDIA_INFO_PREPARED) prepared = true;
    if (msg == MEDIA_INFO_COMPLETED) completed = true;
    if (msg == MEDIA_INFO_PREPARE_ERROR || msg == MEDIA_INFO_DATA_SOURCE_ERROR) failed = true;
  }
  void onFatal(int, int, const char*) override {}
  std::atomic<bool> prepared{false}, completed{false}, failed{false};
};

class DemoOwner : public URenderOwner {
 public:
  explicit DemoOwner(std::string path) : path_(std::move(path)) {}
  bool isRenderEnabled() override { return true; }
  // done is set last, after the file is written, so whoever sees done also sees the final value of
  // written. It is set for an empty snapshot too, which ends the wait with written still false.
  int onSnapshotData(SnapshotPixels pixels, int width, int height) override {
    if (pixels && width > 0 && height > 0) {
      platform::GlImage img;
      img.width = width;
      img.height = height;
      // Four bytes a pixel; the cast makes the whole product size_t. A 640x360 picture takes
      // 921600 bytes.
      img.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * height * 4);
      written = platform::write_png(path_, img);
    }
    done = true;
    return 0;
  }
  std::atomic<bool> done{false};
  std::atomic<bool> written{false};

 private:
  std::string path_;
};

// Attitude turned about the vertical axis (column-major).
void yawMatrix(double radians, float m[16]) {
  const float c = static_cast<float>(std::cos(radians)), s = static_cast<float>(std::sin(radians));
  // Each group of four is a column. At a quarter turn c is 0 and s is 1, so the first column is
  // (0, 0, -1, 0): the x axis goes to -z, while y stays where it is.
  const float r[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
  std::copy(r, r + 16, m);
}

template <class F>
bool waitFor(F f, int timeoutMs) {
  // The condition is tested before the clock, so one that already holds returns true without a
  // sleep, even with a timeout of 0.
  const int64_t end = platform::now_ms() + timeoutMs;
  while (!f()) {
    if (platform::now_ms() > end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

int render_step(demo::Context& ctx) {
  namespace fs = std::filesystem;
  const std::string dir = ctx.step_dir();
  const std::string media = dir + "/sphere-2to1.mp4";
  const std::string cmd = "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=1024x512:rate=" +
                          std::to_string(kFps) + ":duration=" + std::to_string(kSeconds) +
                          " -f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(kSampleRate) +
                          ":duration=" + std::to_string(kSeconds) +
                          " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 '" + media + "'";
  if (ctx.timed("generate 2:1 video with sound", [&] { return std::system(cmd.c_str()); }) != 0) return 1;

  auto listener = std::make_unique<DemoListener>();
  // Ownership of the listener moves into the pipeline below; this plain pointer is how the step
  // still reads the flags, and it must not be used once the listener is gone.
  DemoListener* events = listener.get();
  auto q = std::make_unique<Quvix>(9001);
  q->setListener(std::move(listener));
  q->setAllowLocalFiles(true);
  // The target duration is in milliseconds and EXTINF in seconds, so the 4 s video is written as
  // 4000 and 4.
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(kSeconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(kSeconds) + "\n" +
                           media + "\n#EXT-X-ENDLIST\n";
  if (q->setDataSource(text.c_str(), false) != 0 || q->prepareAsync() != 0) return 1;
  // Waiting for failed as well ends the wait at once on a bad source instead of after 30 s. The
  // second test is needed because the wait also succeeds when failed is what came.
  if (!waitFor([&] { return events->prepared.load() || events->failed.load(); }, 30000) || !events->prepared) {
    ctx.note("pipeline did not prepare");
    return 1;
  }

  // Declared before the outputs, which keep a pointer to it, so it is destroyed after them.
  DemoOwner owner(dir + "/snapshot.png");
  URenderHeadlessView view(kViewW, kViewH);
  URenderByEgl render("render", &owner, URENDER_MODE_PANORAMIC);
  URenderAudioQueue audio("audioqueue", &owner);
  const std::string wav = dir + "/sound.wav";
  // The sound is judged later by the size of this file, so one left by an earlier run must not be
  // there to be measured.
  fs::remove(wav);
  audio.setSink(platform::make_wav_audio_sink(wav));
  std::atomic<int> pngs{0};
  std::atomic<int> presents{0};
  // This and the present hook hold references to locals of this function, and both are set before
  // the video can reach the view.
  view.setDrawFunction([&] { render.renderFrame(); });
  view.setPresentHook([&](platform::GlLayer& layer) {
    int n = ++presents;
    // Picks presented frames 1, 26, 51, 76 and so on, so 100 presented frames give four files and
    // even a very short play gives one.
    if (n % kPngEvery == 1) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame-%03d.png", n);
      if (platform::write_png(dir + name, layer.readPresented())) ++pngs;
    }
  });
  render.setGyroscope(true);
  render.start();
  audio.start();
  q->setVideoInfoListener(&view);
  // Zero point for the rotation, the time limit and the wall time, taken just before the pipeline
  // starts.
  const int64_t t0 = platform::now_ms();
  q->start();
  render.connect(q.get());
  audio.connect(q.get());

  // The scripted rotation: once around in the play's duration, updated like motion samples.
  bool snapshotAsked = false;
  // The limit is 24 s, the 4 s of video and 20 s to spare, so a pipeline that never reports its
  // end can't hang the demo.
  while (!events->completed.load() && platform::now_ms() - t0 < kSeconds * 1000 + 20000) {
    // The share of the play's duration that has passed: 2000 ms gives 0.5, a half turn. It exceeds
    // 1 when the play runs late, and the min below then holds the view at the full turn.
    const double t = static_cast<double>(platform::now_ms() - t0) / (kSeconds * 1000.0);
    float m[16];
    yawMatrix(2 * M_PI * std::min(1.0, t), m);
    render.setRotationMatrix(16, m);
    // The flag makes this a single request, at the first sample past the middle.
    if (!snapshotAsked && t > 0.5) {
      render.requestSnapshot();
      snapshotAsked = true;
    }
    platform::sleep_ms(20);
  }
  // The pipeline's end may be reported while sound is still queued, so the step waits until 3970
  // ms have been played; the 30 ms are tolerance. The result is not used, as the checks at the end
  // judge the sound by its file.
  waitFor([&] { return audio.playedUntilMs() >= kSeconds * 1000 - 30; }, 10000);
  waitFor([&] { return owner.done.load(); }, 5000);
  const int64_t wall = platform::now_ms() - t0;
  // The outputs are detached from the pipeline and their threads stopped before the pipeline
  // itself is stopped and released, so neither pulls from it while it goes down. The counters are
  // read after the stops, when they no longer move.
  audio.disconnect();
  render.disconnect();
  render.stop();
  audio.stop();
  const int64_t framesDrawn = render.framesDrawn();
  const int64_t audioFrames = audio.framesPlayed();
  q->stop();
  q->release();

  const auto wavBytes = fs::exists(wav) ? fs::file_size(wav) : 0;
  // Takes off the 44-byte WAV header and divides by 4 bytes a frame, as for two 16-bit channels:
  // 705600 bytes of sound are 4.0 s. A missing file or a bare header counts as 0 s.
  const double soundSeconds = wavBytes > 44 ? static_cast<double>(wavBytes - 44) / (kSampleRate * 4.0) : 0;
  ctx.note("duration %d s at %d fps: %d frames in the file", kSeconds, kFps, kSeconds * kFps);
  ctx.note("frames drawn on the sphere: %lld, presented: %d, wall time %lld ms", static_cast<long long>(framesDrawn),
           presents.load(), static_cast<long long>(wall));
  ctx.note("audio frames played: %lld; sound in %s: %.3f s of %d s", static_cast<long long>(audioFrames),
           wav.c_str(), soundSeconds, kSeconds);
  ctx.note("PNG frames: %d in %s; snapshot at half time: %s", pngs.load(), dir.c_str(),
           owner.written ? "snapshot.png" : "none");
  // The render thread drops pictures that are late against the sound, so on a loaded machine fewer
  // are drawn; the play is judged by its end, pictures through the whole play and all of the sound.
  bool ok = true;
  // Notes the reason and carries on, so one run shows each check that failed rather than just the
  // first.
  auto fail = [&](const char* why) {
    ctx.note("not as it should be: %s", why);
    ok = false;
  };
  if (!events->completed) fail("the pipeline did not report its end");
  // With 4 s of video this asks for at least 4 pictures out of the 100 in the file.
  if (framesDrawn < kSeconds) fail("fewer than one picture a second was drawn");
  // Half a second may be missing: 3.5 s or less fails.
  if (soundSeconds <= kSeconds - 0.5) fail("the sound is shorter than the video");
  if (pngs.load() == 0) fail("no PNG frame was written");
  return ok ? 0 : 1;
}

}  // namespace

ZZ_DEMO_STEP(40, "render", render_step);
