// Milliseconds per frame of the drawing core on llvmpipe (flat, sphere and split view of 1080p and
// 4K 2:1 NV12 sources, 1920 x 960 and 3840 x 1920 as the players draw them, into a 1280 x 720
// view), against ffmpeg's v360 filter producing the same view size from the same frames, in the
// same run.
//
//   bench_gl_drawing [frames-per-case] [rounds]
//
// The machine may be shared: each case runs in several rounds, ours and ffmpeg's one after the
// other in each round; the ratio ours / ffmpeg is taken per round (both under the same load) and its
// median and spread (min-max over the rounds) are printed, for real and for processor time.
//
// Each of our frames is: upload of the NV12 frame (once per eye in split view, as the device does),
// the draw, and glFinish; "split1" is split view with the frame uploaded once, for comparison. The
// "+ read-back" column adds glReadPixels of the whole view, which is what ffmpeg's figure includes
// (its output frames land in memory), so the ratios take ours with read-back. ffmpeg reads the same
// raw NV12 frames, maps them with v360 (or scales them, flat) and converts to RGBA; its figure is
// its marginal cost per frame (a run of 4 x the frames minus a run of the frames), so that neither
// its process start nor its filter set-up counts, as our warm-up frames do not.
#include <GLES2/gl2.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "platform/gl_layer.h"
#include "platform/log.h"
#include "support/media.h"

namespace {

constexpr int kViewWidth = 1280;
constexpr int kViewHeight = 720;
constexpr int kSourceFrames = 6;

struct Source {
  const char* name;
  int width, height;
};

// The source frames, made once with ffmpeg's test pattern and kept in the build tree.
std::string framesPath(const Source& s) {
  char name[128], command[512];
  std::snprintf(name, sizeof name, "bench_gl_%dx%d.nv12", s.width, s.height);
  std::snprintf(command, sizeof command,
                "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d "
                "-pix_fmt nv12 -f rawvideo {out}",
                s.width, s.height, kSourceFrames);
  return testsupport::ensure_file(name, command);
}

std::vector<std::vector<uint8_t>> loadFrames(const std::string& path, const Source& s) {
  std::vector<std::vector<uint8_t>> frames;
  std::ifstream in(path, std::ios::binary);
  const size_t size = static_cast<size_t>(s.width) * s.height * 3 / 2;
  for (int k = 0; k < kSourceFrames; ++k) {
    std::vector<uint8_t> f(size);
    if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(size))) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Real and processor milliseconds per frame; the processor time is the whole process's, so it takes
// in llvmpipe's rasterising threads. It shows the work a frame costs, whatever else runs beside.
struct FrameTime {
  double wall = -1;
  double cpu = -1;
};

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

FrameTime msPerFrame(int count, const std::function<void(int)>& frame) {
  for (int k = 0; k < 3; ++k) frame(k);  // warm-up: first uploads, shader compilation in the driver
  glFinish();
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processCpuMs();
  for (int k = 0; k < count; ++k) frame(k);
  glFinish();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return {took.count() / count, (processCpuMs() - cpuStart) / count};
}

// ffmpeg's real and processor (user + system) time for a filter chain over the same raw frames,
// looped to `count`, over the whole run (process start and set-up included).
FrameTime ffmpegRun(const std::string& path, const Source& s, const std::string& filters, int count) {
  const int loops = (count + kSourceFrames - 1) / kSourceFrames;
  char command[1024];
  std::snprintf(command, sizeof command,
                "ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt nv12 -s %dx%d -stream_loop %d -i %s "
                "-vf \"%s\" -f null - 2>&1",
                s.width, s.height, loops - 1, path.c_str(), filters.c_str());
  int status = -1;
  const std::string out = testsupport::run_command(command, &status);
  const size_t real = out.find("rtime="), user = out.find("utime="), system = out.find("stime=");
  if (status != 0 || real == std::string::npos) return {};
  FrameTime t;
  t.wall = std::atof(out.c_str() + real + 6) * 1000.0;
  if (user != std::string::npos && system != std::string::npos) {
    t.cpu = (std::atof(out.c_str() + user + 6) + std::atof(out.c_str() + system + 6)) * 1000.0;
  }
  return t;
}

// ffmpeg's marginal time per frame: a run of `count` frames and one of 4 x `count`, the difference
// divided by the frames between, so that neither the process start nor the filter set-up counts.
FrameTime ffmpegMsPerFrame(const std::string& path, const Source& s, const std::string& filters, int count) {
  const int shortLoops = (count + kSourceFrames - 1) / kSourceFrames;
  const FrameTime shortRun = ffmpegRun(path, s, filters, shortLoops * kSourceFrames);
  const FrameTime longRun = ffmpegRun(path, s, filters, 4 * shortLoops * kSourceFrames);
  const double frames = 3.0 * shortLoops * kSourceFrames;
  return {(longRun.wall - shortRun.wall) / frames, (longRun.cpu - shortRun.cpu) / frames};
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_gl_drawing [FRAMES] [ROUNDS]\n"
    "Milliseconds per frame of the drawing core on llvmpipe (flat, sphere and split view of 1080p and\n"
    "4K 2:1 NV12 sources into a 1280 x 720 view) against ffmpeg's v360 filter making the same view\n"
    "from the same frames; the ratio per round, its median and spread, in real and processor time.\n"
    "options:\n"
    "  FRAMES   frames per case (60, at least 10)\n"
    "  ROUNDS   rounds (7)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  auto layer = platform::GlLayer::create(kViewWidth, kViewHeight);
  if (!layer) {
    std::fprintf(stderr, "bench_gl_drawing: no GL context\n");
    return 1;
  }
  platform::set_log_to_stdout(false);  // the programs log every sizing and gesture
  std::printf("view %dx%d, %u hardware threads, renderer %s, %d frames per case, median of %d rounds\n", kViewWidth,
              kViewHeight, std::thread::hardware_concurrency(), reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
              count, rounds);
  std::printf("%-6s %-7s %8s %8s %8s %-20s %8s %8s %-20s\n", "source", "mode", "GL", "GL+rb", "ffmpeg",
              "ratio wall (spread)", "GL+rb", "ffmpeg", "ratio CPU (spread)");
  std::vector<uint8_t> readback(static_cast<size_t>(kViewWidth) * kViewHeight * 4);
  const Source sources[] = {{"1080p", 1920, 960}, {"4K", 3840, 1920}};
  for (const Source& s : sources) {
    const std::string path = framesPath(s);
    const auto frames = loadFrames(path, s);
    if (frames.size() != kSourceFrames) {
      std::fprintf(stderr, "bench_gl_drawing: could not make %s frames\n", s.name);
      return 1;
    }
    auto read = [&] { glReadPixels(0, 0, kViewWidth, kViewHeight, GL_RGBA, GL_UNSIGNED_BYTE, readback.data()); };

    EglDisplayPointer quad;
    quad.setFixedOrientation(false);
    quad.updateVertexAndTexturePointer(0, 1.f, 1.f);
    quad.loadBuffers();
    EglDisplayYUV420Program flat;
    flat.setupTextures(s.width, s.height, s.width, s.height, 0);
    auto flatFrame = [&](int k, bool withRead) {
      const uint8_t* planes[] = {frames[static_cast<size_t>(k) % frames.size()].data()};
      layer->bindDrawable();
      flat.updateData(planes);
      flat.draw(0, quad.indexCount(), 0, 0);
      if (withRead) read();
    };

    EglDisplayPointerPanoramic sphere;
    sphere.updateVertexAndTexturePointer(0, 1.f, 1.f);
    sphere.loadBuffers();
    EglDisplayProgramPanoramic panoramic(&sphere);
    panoramic.setupTextures(s.width, s.height, s.width, s.height, 0);
    // uploadAgain: the second eye uploads the frame again, as the device does; without it the row
    // shows what the second upload costs.
    auto sphereFrame = [&](int k, bool split, bool withRead, bool uploadAgain = true) {
      const uint8_t* planes[] = {frames[static_cast<size_t>(k) % frames.size()].data()};
      layer->bindDrawable();
      if (split) glViewport(0, 0, kViewWidth, kViewHeight / 2);
      panoramic.updateData(planes);
      panoramic.draw(1, gldraw::kSphereVertexCount, 0, 1);
      if (split) {
        glViewport(0, kViewHeight / 2, kViewWidth, kViewHeight / 2);
        if (uploadAgain) panoramic.updateData(planes);
        panoramic.draw(1, gldraw::kSphereVertexCount, 0, 1);
      }
      if (withRead) read();
    };

    struct Mode {
      const char* name;
      std::function<void(int, bool)> frame;
      std::string ffmpeg;
    };
    const std::string v360 = "v360=input=equirect:output=flat:w=1280:h=720:v_fov=52.94:h_fov=83.0:interp=line";
    const Mode modes[] = {
        {"flat", flatFrame, "scale=1280:720:flags=bilinear,format=rgba"},
        {"sphere", [&](int k, bool r) { sphereFrame(k, false, r); }, v360 + ",format=rgba"},
        {"split", [&](int k, bool r) { sphereFrame(k, true, r); }, v360 + ":out_stereo=tb,format=rgba"},
        {"split1", [&](int k, bool r) { sphereFrame(k, true, r, false); }, v360 + ":out_stereo=tb,format=rgba"},
    };
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Rounds go over all modes in turn, so that a change in the machine's load falls on every mode
    // alike rather than on the one measured at that moment.
    constexpr size_t kModes = sizeof modes / sizeof modes[0];
    std::vector<double> gls[kModes], glReads[kModes], ffs[kModes], glCpus[kModes], ffCpus[kModes];
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < kModes; ++i) {
        const Mode& m = modes[i];
        gls[i].push_back(msPerFrame(count, [&](int k) { m.frame(k, false); }).wall);
        const FrameTime withRead = msPerFrame(count, [&](int k) { m.frame(k, true); });
        glReads[i].push_back(withRead.wall);
        glCpus[i].push_back(withRead.cpu);
        const FrameTime ff = ffmpegMsPerFrame(path, s, m.ffmpeg, count);
        ffs[i].push_back(ff.wall);
        ffCpus[i].push_back(ff.cpu);
      }
    }
    for (size_t i = 0; i < kModes; ++i) {
      // Each round's pair was taken under the same load: the ratio is per round, then its spread.
      std::vector<double> wallRatios, cpuRatios;
      for (size_t r = 0; r < ffs[i].size(); ++r) {
        if (ffs[i][r] > 0) wallRatios.push_back(glReads[i][r] / ffs[i][r]);
        if (ffCpus[i][r] > 0) cpuRatios.push_back(glCpus[i][r] / ffCpus[i][r]);
      }
      char wall[40] = "-", cpu[40] = "-";
      if (!wallRatios.empty())
        std::snprintf(wall, sizeof wall, "%.2fx (%.2f-%.2f)", median(wallRatios),
                      *std::min_element(wallRatios.begin(), wallRatios.end()),
                      *std::max_element(wallRatios.begin(), wallRatios.end()));
      if (!cpuRatios.empty())
        std::snprintf(cpu, sizeof cpu, "%.2fx (%.2f-%.2f)", median(cpuRatios),
                      *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                      *std::max_element(cpuRatios.begin(), cpuRatios.end()));
      std::printf("%-6s %-7s %8.2f %8.2f %8.2f %-20s %8.2f %8.2f %-20s\n", s.name, modes[i].name, median(gls[i]),
                  median(glReads[i]), median(ffs[i]), wall, median(glCpus[i]), median(ffCpus[i]), cpu);
    }
    std::fflush(stdout);
  }
  std::printf("ms per frame: real time (GL without and with read-back, ffmpeg), then processor time over all\n"
              "threads (ours with read-back, ffmpeg); ratio: ours with read-back / ffmpeg, median of the per-round\n"
              "ratios (min-max); below 1: ours costs less\n");
  return 0;
}
