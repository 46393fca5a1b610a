// Software decoding plus NV12 conversion through the pipeline, against the ffmpeg tool doing the
// same work on one thread (`ffmpeg -threads 1 -i clip -pix_fmt nv12 -f null -`), on a 4K and a
// 1080p 2:1 (equirectangular) clip. Prints the ratio of the two speeds and the payload copies
// per frame that the frame queues made.
//
//   bench_decode [--seconds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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
      "ffmpeg -benchmark -nostdin -threads 1 -i '" + path + "' -pix_fmt nv12 -f null - 2>&1", &status);
  size_t at = out.find("rtime=");
  if (status != 0 || at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 2;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  platform::set_log_to_stdout(false);
  struct Clip {
    const char* label;
    int w, h;
  };
  const Clip clips[] = {{"4K 2:1 (3840x1920)", 3840, 1920}, {"1080p 2:1 (1920x960)", 1920, 960}};
  std::printf("%-22s %8s %10s %10s %8s %14s %12s\n", "clip", "frames", "ours fps", "ffmpeg fps", "ratio",
              "copies/frame", "ours auto fps");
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
    double ff = runFfmpeg(path);
    Result ours = runPipeline(path, seconds, frames, 1);
    Result autoThreads = runPipeline(path, seconds, frames, 0);
    double oursFps = ours.seconds > 0 ? double(ours.frames) / ours.seconds : 0;
    double ffFps = ff > 0 ? double(frames) / ff : 0;
    double autoFps = autoThreads.seconds > 0 ? double(autoThreads.frames) / autoThreads.seconds : 0;
    std::printf("%-22s %8lld %10.1f %10.1f %7.0f%% %14.2f %12.1f\n", c.label, static_cast<long long>(ours.frames),
                oursFps, ffFps, ffFps > 0 ? 100.0 * oursFps / ffFps : 0, ours.copiesPerFrame, autoFps);
  }
  std::printf("(ours: one decoder thread, as the tool's -threads 1, timed from start to the last picture taken;\n"
              " the tool: its -benchmark rtime; auto: FFmpeg's own thread count;\n"
              " copies/frame: payload copies made by the frame queues; pictures are scaled straight into their slot)\n");
  return 0;
}
