// Figures of the output threads with real pipelines (media made with the ffmpeg tool):
//  1. audio clock drift over 60 s of paced playback: a 62 s tone through the pipeline, the audio
//     thread and the platform audio queue's paced null sink; the queue's played-frame clock against
//     the wall clock (goal: under 10 ms);
//  2. frames dropped when drawing a 4K (3840 x 1920) 2:1 video on llvmpipe, panoramic and normal
//     mode, with the sound playing so that audio/video synchronisation decides what is shown;
//  3. A/V lead of the drawn frames of a small 4 s video with sound: how far each frame is ahead of
//     the audio clock when it reaches the screen (the pipeline shows a frame once it is at most
//     100 ms ahead; one frame interval, 40 ms, late or early is the window), the median and the
//     share inside the window, and how many of the 100 frames were drawn.
//
//   bench_render [drift-seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "engine/output/urender_headless_view.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/media.h"

namespace {

class Events : public QuvixListener {
 public:
  // The pipeline reports its progress only as message codes here. The ones not listed are ignored,
  // and both error codes end up in the same flag, so open() learns that preparing failed but not
  // why.
  void notify(int msg, int, int) override {
    if (msg == MEDIA_INFO_PREPARED) prepared = true;
    if (msg == MEDIA_INFO_COMPLETED) completed = true;
    if (msg == MEDIA_INFO_PREPARE_ERROR || msg == MEDIA_INFO_DATA_SOURCE_ERROR) failed = true;
  }
  void onFatal(int, int, const char*) override {}
  // Each flag is only ever set, so a poller cannot miss a short-lived state. They are atomic
  // because the benchmark's thread polls them while notify sets them from whichever thread the
  // pipeline calls it on.
  std::atomic<bool> prepared{false}, completed{false}, failed{false};
};

class Owner : public URenderOwner {
 public:
  bool isRenderEnabled() override { return true; }
  int onSnapshotData(SnapshotPixels, int, int) override { return 0; }
};

// Polls f every 2 ms. f is tested before the deadline, so it runs at least once even with a
// timeout of 0, and a condition that became true during the last sleep still counts as success.
template <class F>
bool waitFor(F f, int timeoutMs) {
  const int64_t end = platform::now_ms() + timeoutMs;
  while (!f()) {
    if (platform::now_ms() > end) return false;
    platform::sleep_ms(2);
  }
  return true;
}

struct Opened {
  std::unique_ptr<Quvix> q;
  // Borrowed: the listener itself is handed over to the pipeline in open(), so this pointer may be
  // used only while q is set.
  Events* events = nullptr;
};

// Builds a pipeline for one local file and waits until it is prepared. Failure is reported through
// an empty q, which callers must test before touching either member. The static counter gives each
// pipeline of the run its own number, beginning with 5001.
Opened open(const std::string& path, int seconds) {
  static int id = 5000;
  Opened o;
  auto events = std::make_unique<Events>();
  o.events = events.get();
  o.q = std::make_unique<Quvix>(++id);
  o.q->setListener(std::move(events));
  o.q->setAllowLocalFiles(true);
  // The file is wrapped in a one-entry playlist that gives the duration in two scales: for 4
  // seconds, TARGETDURATION is 4000 and EXTINF is 4.
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" +
                           path + "\n#EXT-X-ENDLIST\n";
  // The steps short-circuit, so nothing is prepared if the source was refused. The wait also ends
  // on the failed flag, which saves the full minute after an error; the last test then tells
  // success from failure or timeout.
  if (o.q->setDataSource(text.c_str(), false) != 0 || o.q->prepareAsync() != 0 ||
      !waitFor([&] { return o.events->prepared.load() || o.events->failed.load(); }, 60000) ||
      !o.events->prepared.load()) {
    o.q.reset();
  }
  return o;
}

// Compares two elapsed times with a common origin, the first change of the played-frame count, so
// the start-up delay of the pipeline and the queue is not counted as drift.
int drift(int seconds) {
  // The tone lasts two seconds longer than the measurement, so the sound does not run out before
  // the last sample is taken.
  const std::string path = testsupport::ensure_media(
      "bench-tone-" + std::to_string(seconds + 2) + "s.m4a",
      "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds + 2) +
          " -ac 2 -c:a aac -b:a 96k");
  if (path.empty()) return 1;
  Opened o = open(path, seconds + 2);
  if (!o.q) {
    std::printf("drift: pipeline did not prepare\n");
    return 1;
  }
  Owner owner;
  URenderAudioQueue audio("audioqueue", &owner);
  audio.start();
  o.q->start();
  if (audio.connect(o.q.get()) != 0) return 1;
  // Each change of the played-frame count is a buffer that finished its paced time.
  int64_t last = 0, firstUs = -1, firstFrames = 0;
  double worst = 0, final = 0;
  // Half a second more than the measured time, because the origin is set only at the first
  // finished buffer. Normally the break below ends the loop; this limit ends it if the count stops
  // moving.
  const int64_t end = platform::now_us() + static_cast<int64_t>(seconds) * 1000000 + 500000;
  while (platform::now_us() < end) {
    const int64_t played = audio.queuePlayedFrames();
    if (played != last) {
      const int64_t now = platform::now_us();
      if (firstUs < 0) {
        firstUs = now;
        firstFrames = played;
      } else {
        // For example, 441000 frames since the origin are 10000 ms of sound. If the wall clock has
        // moved 10004 ms, final is +4 ms: the sound is behind. A negative value means that it runs
        // ahead.
        const double audioMs = (played - firstFrames) * 1000.0 / 44100.0;
        const double wallMs = (now - firstUs) / 1000.0;
        final = wallMs - audioMs;
        worst = std::max(worst, std::fabs(final));
        if (wallMs >= seconds * 1000.0) break;
      }
      last = played;
    }
    // The sleep bounds how late a change is noticed, about 0.2 ms plus scheduling, which is small
    // against the 10 ms goal.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  audio.disconnect();
  audio.stop();
  o.q->stop();
  o.q->release();
  std::printf("audio clock drift over %d s of paced playback: %+.2f ms at the end (wall minus played), "
              "largest %.2f ms (goal: under 10 ms)\n",
              seconds, final, worst);
  return 0;
}

// Plays the 4 s file once in the given mode and view size. Dropped frames are not observed
// directly: they are the 100 frames of the file less those drawn, so 90 drawn gives 10 dropped, or
// 10.0 %.
int drawing4k(int mode, int viewW, int viewH) {
  constexpr int kSeconds = 4, kFps = 25;
  const std::string path = testsupport::ensure_media(
      "bench-4k-2to1-4s.mp4",
      "-f lavfi -i testsrc2=size=3840x1920:rate=25:duration=4 -f lavfi -i "
      "sine=frequency=1000:sample_rate=44100:duration=5 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "
      "-c:a aac -ac 2 -shortest");
  if (path.empty()) return 1;
  Opened o = open(path, kSeconds);
  if (!o.q) {
    std::printf("4K: pipeline did not prepare\n");
    return 1;
  }
  Owner owner;
  URenderHeadlessView view(viewW, viewH);
  URenderByEgl render("render", &owner, mode);
  URenderAudioQueue audio("audioqueue", &owner);
  view.setDrawFunction([&] { render.renderFrame(); });
  render.start();
  audio.start();
  o.q->setVideoInfoListener(&view);
  const int64_t t0 = platform::now_ms();
  o.q->start();
  render.connect(o.q.get());
  audio.connect(o.q.get());
  waitFor([&] { return o.events->completed.load(); }, 120000);
  // Completion comes from the pipeline, while the drawing happens on the render side, so the last
  // frame may still be due. Its time is 99 * 40 = 3960 ms, and the 1 ms taken off absorbs
  // rounding. If that frame was dropped, the wait gives up after 5 s, and that time is part of the
  // printed wall time.
  waitFor([&] { return render.lastFrameTimeMs() >= (kSeconds * kFps - 1) * 1000.0 / kFps - 1; }, 5000);
  const int64_t wall = platform::now_ms() - t0;
  // Both outputs hold the pipeline they were connected to, so they are disconnected and their
  // threads stopped before it is stopped and released. Only then is framesDrawn read, when no more
  // frames can be added.
  audio.disconnect();
  render.disconnect();
  render.stop();
  audio.stop();
  const int64_t drawn = render.framesDrawn();
  o.q->stop();
  o.q->release();
  std::printf("4K 3840x1920 on llvmpipe, %s into %dx%d: %d frames in the file, %lld drawn, %lld dropped "
              "(%.1f %%), %lld ms for %d s of video\n",
              mode == URENDER_MODE_PANORAMIC ? "sphere" : "normal (sharpening pass + turn)", viewW, viewH,
              kSeconds * kFps, static_cast<long long>(drawn), static_cast<long long>(kSeconds * kFps - drawn),
              100.0 * static_cast<double>(kSeconds * kFps - drawn) / (kSeconds * kFps), static_cast<long long>(wall),
              kSeconds);
  return 0;
}

// Samples the lead at each present through the view's hook. A positive lead means that the picture
// is ahead of the sound: a frame of 1000 ms shown while the audio is at 920 ms has a lead of 80
// ms.
int avLead() {
  constexpr int kSeconds = 4;
  constexpr double kLeadMs = 100, kFrameIntervalMs = 40;
  const std::string path = testsupport::ensure_media(
      "bench-lead-256x128-4s.mp4",
      "-f lavfi -i testsrc2=size=256x128:rate=25:duration=4 -f lavfi -i "
      "sine=frequency=1000:sample_rate=44100:duration=4 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -ac 2");
  if (path.empty()) return 1;
  Opened o = open(path, kSeconds);
  if (!o.q) {
    std::printf("A/V lead: pipeline did not prepare\n");
    return 1;
  }
  Owner owner;
  URenderHeadlessView view(256, 128);
  URenderByEgl render("render", &owner, URENDER_MODE_NORMAL);
  URenderAudioQueue audio("audioqueue", &owner);
  // Guards leads and presents, which the present hook writes while the pipeline plays and this
  // function reads afterwards.
  std::mutex mutex;
  std::vector<double> leads;
  int64_t presents = 0;
  view.setDrawFunction([&] { render.renderFrame(); });
  view.setPresentHook([&](platform::GlLayer&) {
    const double frameMs = render.lastFrameTimeMs(), audioMs = audio.lastTakenMs();
    std::lock_guard<std::mutex> lock(mutex);
    // Counts frames presented before the first sound too, so presents can be larger than the
    // number of leads.
    ++presents;
    if (audioMs >= 0) leads.push_back(frameMs - audioMs);  // before the first sound: frame-rate paced
  });
  render.start();
  audio.start();
  o.q->setVideoInfoListener(&view);
  o.q->start();
  render.connect(o.q.get());
  audio.connect(o.q.get());
  waitFor([&] { return o.events->completed.load(); }, 120000);
  // Frames are 40 ms apart, so the one at 3920 ms is the first to satisfy this. The wait can
  // therefore end even when the last frame, at 3960 ms, is dropped.
  waitFor([&] { return render.lastFrameTimeMs() >= 3900; }, 30000);
  audio.disconnect();
  render.disconnect();
  render.stop();
  audio.stop();
  o.q->stop();
  o.q->release();
  std::lock_guard<std::mutex> lock(mutex);
  if (leads.empty()) {
    std::printf("A/V lead: no frame drawn while the sound played\n");
    return 1;
  }
  std::sort(leads.begin(), leads.end());
  // With an even count this takes the upper of the two middle values: index 50 of 100.
  const double median = leads[leads.size() / 2];
  const auto inWindow = std::count_if(leads.begin(), leads.end(), [&](double l) {
    // Accepts leads from -40 to 140 ms. The share printed below is taken of the leads collected,
    // not of the 100 frames in the file.
    return l >= -kFrameIntervalMs && l <= kLeadMs + kFrameIntervalMs;
  });
  std::printf("A/V lead of drawn frames (256x128, 4 s): %lld of %d frames drawn, median lead %.1f ms "
              "(due at <= %.0f ms), %.1f %% within [-%.0f, %.0f] ms, earliest %.1f ms, latest %.1f ms\n",
              static_cast<long long>(presents), kSeconds * 25, median, kLeadMs,
              100.0 * static_cast<double>(inWindow) / static_cast<double>(leads.size()), kFrameIntervalMs,
              kLeadMs + kFrameIntervalMs, leads.back(), leads.front());
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_render [DRIFT_SECONDS]\n"
    "The output threads with real pipelines: frames dropped drawing a 4K 2:1 video on llvmpipe\n"
    "(panoramic and normal), the A/V lead of the drawn frames of a 4 s video, and the audio clock's\n"
    "drift against the wall clock over paced playback.\n"
    "options:\n"
    "  DRIFT_SECONDS   seconds of paced playback for the drift (60)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  // Text that is not a number becomes 0 in atoi and is raised to 1, so the drift run lasts at
  // least one second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  platform::set_log_to_stdout(false);
  // The results are joined with |=, so a benchmark that fails does not keep the later ones from
  // running, yet the exit status still shows it.
  int rc = 0;
  rc |= drawing4k(URENDER_MODE_PANORAMIC, 1280, 720);
  rc |= drawing4k(URENDER_MODE_NORMAL, 1280, 640);
  rc |= avLead();
  rc |= drift(seconds);
  return rc;
}
