// Software decoding plus NV12 conversion through the pipeline, against the ffmpeg tool doing the
// same work on one thread (`ffmpeg -threads 1 -filter_threads 1 -i clip -pix_fmt nv12 -f null -`),
// on a 4K and a 1080p 2:1 (equirectangular) clip, in interleaved rounds. Ours: one decoder thread,
// timed from start to the last picture taken off the decoder (its prepare, the opening and probing,
// left out); the tool: its -benchmark rtime, which also leaves out its process start, its opening
// and probing. Prints per clip the ratio ours / tool of the two times, per round, with its median
// and spread (min-max), and the payload copies per frame that the frame queues made.
//
//   bench_decode [--seconds N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "engine/pipeline/quvix.h"
#include "engine/core/uqueue.h"
#include "platform/log.h"
#include "support/media.h"

namespace {

class CountingListener : public QuvixListener {
 public:
  void notify(int msg, int, int) override {
    if (msg == MEDIA_INFO_PREPARED) prepared = true;
    if (msg == MEDIA_INFO_PREPARE_ERROR || msg == MEDIA_INFO_DATA_SOURCE_ERROR) failed = true;
  }
  void onFatal(int, int, const char*) override {}
  std::atomic<bool> prepared{false};
  std::atomic<bool> failed{false};
};

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
  double seconds = 0;
  int64_t frames = 0;
  double copiesPerFrame = 0;
};

Result runPipeline(const std::string& path, double durationS, int64_t expectFrames, int threads) {
  Result r;
  Quvix q(900 + threads);
  auto* listener = new CountingListener;
  q.setListener(std::unique_ptr<QuvixListener>(listener));
  q.setAllowLocalFiles(true);
  q.setDecoderThreads(threads);
  char text[4096];
  std::snprintf(text, sizeof text,
                "#PLSEXTM3U\n#EXT-X-TARGETDURATION:%d\n#EXT-X-VERSION:2\n#EXTINF:%.3f\n%s\n#EXT-X-ENDLIST\n",
                static_cast<int>(durationS * 1000), durationS, path.c_str());
  q.setDataSource(text, false);
  q.prepareAsync();
  while (!listener->prepared && !listener->failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (listener->failed) return r;
  uint64_t copies0 = UQueueCopyStats::copies.load();
  double t0 = nowSeconds();
  q.start();
  UDecoder* dec = q.videoDecoder();
  VideoFrameInfo info;
  while (r.frames < expectFrames && nowSeconds() - t0 < 600) {
    if (ULink* f = dec->getFrame(&info, false)) {
      ++r.frames;
      q.putVideoFrame(f);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  r.seconds = nowSeconds() - t0;
  r.copiesPerFrame = r.frames ? double(UQueueCopyStats::copies.load() - copies0) / double(r.frames) : 0;
  q.stop();
  q.release();
  return r;
}

// The tool's own measure of its decoding loop ("-benchmark" rtime), so its process start-up and
// probing are left out as the pipeline's prepare is.
double runFfmpeg(const std::string& path) {
  int status = 0;
  std::string out = testsupport::run_command(
      "ffmpeg -benchmark -nostdin -filter_threads 1 -threads 1 -i '" + path + "' -pix_fmt nv12 -f null - 2>&1",
      &status);
  size_t at = out.find("rtime=");
  if (status != 0 || at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + 6);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_decode [--seconds N] [--rounds N]\n"
    "Software decoding plus NV12 conversion through the pipeline against the ffmpeg tool doing the same\n"
    "on one thread, on a 4K and a 1080p 2:1 clip: the ratio ours / tool per round, its median and\n"
    "spread, and the payload copies per frame.\n"
    "options:\n"
    "  --seconds N   length of the clips (2)\n"
    "  --rounds N    interleaved rounds (3)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  int seconds = 2, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  platform::set_log_to_stdout(false);
  struct Clip {
    const char* label;
    int w, h;
  };
  const Clip clips[] = {{"4K 2:1 (3840x1920)", 3840, 1920}, {"1080p 2:1 (1920x960)", 1920, 960}};
  std::printf("%d interleaved rounds; fps: medians; ratio: ours / tool time, median (min-max) of the rounds\n",
              rounds);
  std::printf("%-22s %8s %10s %10s %-20s %14s %12s\n", "clip", "frames", "ours fps", "ffmpeg fps",
              "ratio (spread)", "copies/frame", "ours auto fps");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& c : clips) {
    char name[128], args[512];
    std::snprintf(name, sizeof name, "bench-equirect-%dx%d-%ds.mp4", c.w, c.h, seconds);
    std::snprintf(args, sizeof args,
                  "-f lavfi -i testsrc2=size=%dx%d:rate=30:duration=%d -c:v libx264 -preset veryfast -profile:v high "
                  "-bf 3 -g 30 -pix_fmt yuv420p",
                  c.w, c.h, seconds);
    std::string path = testsupport::ensure_media(name, args);
    if (path.empty()) return 1;
    const int64_t frames = int64_t(seconds) * 30;
    std::vector<double> oursFps, ffFps, autoFps, ratios;
    int64_t oursFrames = 0;
    double copies = 0;
    for (int r = 0; r < rounds; ++r) {
      const double ff = runFfmpeg(path);
      const Result ours = runPipeline(path, seconds, frames, 1);
      const Result autoThreads = runPipeline(path, seconds, frames, 0);
      oursFrames = ours.frames;
      copies = ours.copiesPerFrame;
      if (ff > 0) ffFps.push_back(double(frames) / ff);
      if (ours.seconds > 0 && ours.frames == frames) oursFps.push_back(double(ours.frames) / ours.seconds);
      if (autoThreads.seconds > 0) autoFps.push_back(double(autoThreads.frames) / autoThreads.seconds);
      if (ff > 0 && ours.seconds > 0 && ours.frames == frames) ratios.push_back(ours.seconds / ff);
    }
    char ratio[48] = "-";
    if (!ratios.empty())
      std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%-22s %8lld %10.1f %10.1f %-20s %14.2f %12.1f\n", c.label, static_cast<long long>(oursFrames),
                median(oursFps), median(ffFps), ratio, copies, median(autoFps));
  }
  std::printf("(ours: one decoder thread, as the tool's -threads 1 -filter_threads 1, timed from start to the last\n"
              " picture taken; the tool: its -benchmark rtime; ratio below 1: ours is faster; auto: FFmpeg's own\n"
              " thread count; copies/frame: payload copies made by the frame queues; pictures are scaled straight\n"
              " into their slot)\n");
  return 0;
}
