// Pictures in time through the public player, on the sphere, with 2:1 media carrying sound:
//  1. 4K (3840 x 1920) and 1080p (1920 x 960): from the video start (code 1017, the delegate's
//     start of the video) to the first presented picture, then how far the picture trails the
//     sound over the next seconds (sound played so far minus the time of the last picture drawn)
//     and how many of the pictures of those seconds were presented; the two sizes interleaved
//     round by round, each round's worst lag, pictures presented and load printed, then all
//     rounds together;
//  2. N players of the 1080p file at once (N = 1, 2, 5, 8): presented frames per second per player,
//     the process's CPU (cores) and its resident memory, anonymous and in all;
//  3. one player, flat (sphere off) against the sphere, 1080p and 4K: processor time per presented
//     frame, flat without filters, flat with sight enhance (sharpening) on, and the sphere,
//     interleaved;
//  4. (part m) the largest resident size (the kernel's peak, VmHWM, of the program itself; mpv's
//     read as it exits) of ours and of mpv, each in a fresh process playing the same address from
//     the loopback server into a 640 x 360 view with a 64 MiB cache: ours flat from its start to S
//     seconds (seconds per N) after its first picture, mpv drawing with its GPU output on llvmpipe
//     (needs an X server in DISPLAY, Xvfb will do), sound to the null output, for S seconds of the
//     video; rounds interleaved, the ratio ours / mpv per round, its median and spread.
//
//  5. (parts R and r) the resident size of one player of the 4K (R) or the 1080p (r) file, the
//     largest over the seconds per N after its first picture; each best run in a process of its
//     own, as the process keeps what earlier parts allocated.
//  6. (part u) the flat player's processor time per presented frame into its 640 x 360 view (the
//     whole process: download, demultiplexing, decoding, sound, drawing on llvmpipe), without filters
//     against ffmpeg's `-vf scale=640:360,format=rgba` and sharpened against ffmpeg's
//     `-vf unsharp,scale=640:360,format=rgba`, on the same file with its sound to the null output:
//     ffmpeg's marginal cost per frame, the difference of a run of 2S and one of S seconds (S =
//     seconds per N, at least 4) over the frames between, so that its start and set-up are left out
//     as ours are (ours is measured after its first picture); rounds interleaved, the ratio ours /
//     ffmpeg per round, its median and spread.
//  7. (part 1) the whole process from its start to its exit after the first picture into a
//     640 x 360 view, 1080p and 4K from the loopback server, each side ending the same way (its
//     teardown, then a normal exit): this program started afresh, playing flat and on the sphere,
//     until its first presented picture; `ffmpeg -frames:v 1 -vf scale=640:360,format=rgba` (the
//     picture made into the view's pixels); `mpv --frames=1` drawing with its GPU output on llvmpipe
//     in a 640 x 360 window (X server in DISPLAY), with the same 64 MiB cache; rounds interleaved,
//     the ratio ours flat / peer per round, its median and spread.
//
//  8. (part v) the sphere player's processor time per presented frame into its 640 x 360 view (the
//     whole process, as in part u) against ffmpeg decoding the same file and making the same view
//     of it with its v360 filter (equirectangular to a flat view of the sphere's field of view,
//     640 x 360, then RGBA), ffmpeg's marginal cost as in part u; rounds interleaved, the ratio per
//     round, its median and spread.
//  9. (part N) N sphere players of the 1080p file at once (N = 1, 2, 4) against N ffmpeg processes
//     reading the same file in real time (-re) through the same v360 view, all on the cores this
//     process may use (its children inherit them): per side the frames per second each player or
//     process kept, and the processor time per frame of the whole side (ffmpeg's marginal: a run
//     of 2S minus one of S seconds, as in part u; ours over S seconds after every player's first
//     picture); rounds interleaved, the ratio ours / ffmpeg per round with its load, its median and
//     spread.
//
//   bench_picture_timing [rounds] [seconds of lag sampling] [seconds per N] [parts: any of t n f m R r u v N 1;
//                        t n f m by default]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process_memory.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "bench_machine.h"
#include "engine/drawing/gl_drawing_constants.h"
#include "player_handles.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/process.h"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// "median (min-max)" of `v` with `digits` decimals.
std::string spread(const std::vector<double>& v, int digits) {
  if (v.empty()) return "no figure";
  char out[128];
  std::snprintf(out, sizeof out, "%.*f (%.*f-%.*f)", digits, percentile(v, 0.5), digits, percentile(v, 0), digits,
                percentile(v, 1));
  return out;
}

// The video start (1017 reaches the delegate as the start of the video, type 1).
class StartClock : public playertest::RecordingCorePlayerDelegate {
 public:
  void corePlayerStartPlayVideoWithType(DVCorePlayer& p, uint64_t type, int64_t index) override {
    if (type == 1 && startUs.load() < 0) startUs.store(platform::now_us());
    RecordingCorePlayerDelegate::corePlayerStartPlayVideoWithType(p, type, index);
  }
  std::atomic<int64_t> startUs{-1};
};

using bench::itemOf;
using bench::softwarePlayerOf;
using bench::viewOf;

// kB of a /proc/<pid>/status field (VmRSS, RssAnon), 0 when absent.
long statusKb(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

// Runs the main loop until `seconds` after `t0`, keeping the largest resident sizes (KiB) seen.
void peakResident(platform::ui::testing::Driver& d, const std::string& self, int64_t t0, double seconds, long* rss,
                  long* anon) {
  d.runUntil(
      [&] {
        *rss = std::max(*rss, statusKb(self, "VmRSS"));
        *anon = std::max(*anon, statusKb(self, "RssAnon"));
        return platform::now_us() - t0 >= static_cast<int64_t>(seconds * 1e6);
      },
      seconds + 10);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Playing {
  std::shared_ptr<DVCorePlayer> player;
  std::shared_ptr<StartClock> clock;
};

Playing startPlayer(platform::ui::testing::Driver& d, const std::string& url, int index, bool sphere = true,
                    bool sharpen = false) {
  Playing p;
  p.player = DVCorePlayer::create();
  p.clock = std::make_shared<StartClock>();
  p.player->setDelegate(p.clock);
  p.player->view()->setFrame({static_cast<double>((index % 4) * 160), static_cast<double>((index / 4) * 90), 640, 360});
  d.window()->addSubview(p.player->view());
  p.player->setSpheer(sphere);
  p.player->setNeedSightEnhance(sharpen);
  p.player->playWithItem(itemOf(url, 10), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false,
                         false, nullptr, nullptr);
  p.player->setSpheer(sphere);
  p.player->setNeedSightEnhance(sharpen);
  return p;
}

void stopPlayer(platform::ui::testing::Driver& d, Playing& p) {
  p.player->deinit();
  p.player->stop();
  p.player->view()->removeFromSuperview();
  d.runUntil([] { return platform::main_queue_size() == 0; }, 10);
}

struct Timing {
  double firstMs = -1;            // video start to the first presented picture
  std::vector<double> lagMs;      // sound minus picture, sampled
  std::vector<double> atMs;       // when each sample was taken, ms after the first picture
  double presented = 0;           // pictures presented over the sampled seconds
  double windowMs = 0;            // how long the sampled seconds really were
};

Timing timeOne(platform::ui::testing::Driver& d, const std::string& url, double seconds) {
  Timing t;
  Playing p = startPlayer(d, url, 0);
  auto view = viewOf(*p.player);
  const bool shown = view && d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60);
  const int64_t shownUs = platform::now_us();
  if (shown && p.clock->startUs.load() >= 0) t.firstMs = static_cast<double>(shownUs - p.clock->startUs.load()) / 1000.0;
  auto software = softwarePlayerOf(*p.player);
  if (shown && software) {
    const uint64_t presented0 = view->eaglLayer()->presentedFrames();
    const int64_t begin = platform::now_us();
    const int64_t end = begin + static_cast<int64_t>(seconds * 1e6);
    d.runUntil(
        [&] {
          const double audio = software->peltoPlayer()->audioPlayedUntilMs();
          const double video = software->peltoPlayer()->lastFrameTimeMs();
          if (audio > 0 && video >= 0) {
            t.lagMs.push_back(audio - video);
            t.atMs.push_back(static_cast<double>(platform::now_us() - shownUs) / 1000.0);
          }
          return platform::now_us() >= end;
        },
        seconds + 10);
    t.presented = static_cast<double>(view->eaglLayer()->presentedFrames() - presented0);
    t.windowMs = static_cast<double>(platform::now_us() - begin) / 1000.0;
  }
  stopPlayer(d, p);
  return t;
}

void pictureTiming(platform::ui::testing::Driver& d, const std::string& url4k, const std::string& url1080,
                   int rounds, double seconds) {
  std::vector<double> first4k, first1080, lag4k, lag1080;
  double worst4k = 0, worst1080 = 0;
  double worstAt4k = -1, worstAt1080 = -1;  // ms after the first picture
  std::vector<std::string> roundLines;
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      Timing t = timeOne(d, which == 0 ? url4k : url1080, seconds);
      auto& first = which == 0 ? first4k : first1080;
      auto& lag = which == 0 ? lag4k : lag1080;
      double& worst = which == 0 ? worst4k : worst1080;
      if (t.firstMs >= 0) first.push_back(t.firstMs);
      lag.insert(lag.end(), t.lagMs.begin(), t.lagMs.end());
      double& worstAt = which == 0 ? worstAt4k : worstAt1080;
      double roundWorst = 0, roundWorstAt = -1;
      for (size_t i = 0; i < t.lagMs.size(); ++i) {
        if (t.lagMs[i] > roundWorst) {
          roundWorst = t.lagMs[i];
          roundWorstAt = t.atMs[i];
        }
        if (t.lagMs[i] <= worst) continue;
        worst = t.lagMs[i];
        worstAt = t.atMs[i];
      }
      // The pictures the file has over the window (30 a second), against those presented.
      const double due = t.windowMs * 30.0 / 1000.0;
      char line[256];
      std::snprintf(line, sizeof line,
                    "    round %d %-5s first picture %.0f ms; behind the sound worst %.0f ms (%.1f frames)%s; presented "
                    "%.0f of %.0f (%.0f %%); load %s",
                    r, which == 0 ? "4K" : "1080p", t.firstMs, roundWorst, roundWorst / (1000.0 / 30),
                    roundWorstAt >= 0 ? (" at " + std::to_string(static_cast<int>(roundWorstAt)) + " ms").c_str() : "",
                    t.presented, due, due > 0 ? 100.0 * t.presented / due : 0.0, bench::loadNow().c_str());
      roundLines.push_back(line);
    }
  }
  std::printf("video start (1017) -> first presented picture on the sphere, %d interleaved rounds, on %s:\n", rounds,
              bench::coresAllowed().c_str());
  std::printf("  4K    median %.0f ms (min %.0f, max %.0f)\n", percentile(first4k, 0.5), percentile(first4k, 0),
              percentile(first4k, 1));
  std::printf("  1080p median %.0f ms (min %.0f, max %.0f)\n", percentile(first1080, 0.5), percentile(first1080, 0),
              percentile(first1080, 1));
  std::printf("  ratio 4K / 1080p %.2f\n", percentile(first1080, 0.5) > 0 ? percentile(first4k, 0.5) / percentile(first1080, 0.5) : 0.0);
  std::printf("picture behind the sound over %.0f s after the first picture (sound played minus last picture drawn; "
              "a frame is 33 ms), per round:\n", seconds);
  for (const auto& line : roundLines) std::printf("%s\n", line.c_str());
  std::printf("  all rounds together:\n");
  auto row = [](const char* what, const std::vector<double>& lag, double worst, double worstAt) {
    char when[64] = "never behind";
    if (worstAt >= 0) std::snprintf(when, sizeof when, "at %.0f ms after the first picture", worstAt);
    // The sound played is what the device has played, its latency counted: the sound heard.
    std::printf("  %-5s median %.0f ms (%+.1f frames)  p90 %.0f ms  worst %.0f ms, %s (%zu samples)\n", what,
                percentile(lag, 0.5), percentile(lag, 0.5) / (1000.0 / 30), percentile(lag, 0.9), worst, when, lag.size());
  };
  row("4K", lag4k, worst4k, worstAt4k);
  row("1080p", lag1080, worst1080, worstAt1080);
}

// N players of `url` started at once; true when every one has presented a picture within 60 s.
bool startMany(platform::ui::testing::Driver& d, const std::string& url, int n, std::vector<Playing>* players,
               std::vector<std::shared_ptr<DVCoreSoftwarePlayerView>>* views) {
  for (int i = 0; i < n; ++i) players->push_back(startPlayer(d, url, i));
  for (auto& p : *players) views->push_back(viewOf(*p.player));
  return d.runUntil(
      [&] {
        for (auto& v : *views)
          if (!v || v->eaglLayer()->presentedFrames() == 0) return false;
        return true;
      },
      60);
}

void manyPlayers(platform::ui::testing::Driver& d, const std::string& url, double seconds) {
  std::printf("N players of the 1080p file on the sphere (640 x 360 views), measured over %.0f s after every player "
              "showed a picture:\n", seconds);
  const std::string self = std::to_string(getpid());
  for (int n : {1, 2, 5, 8}) {
    std::vector<Playing> players;
    std::vector<std::shared_ptr<DVCoreSoftwarePlayerView>> views;
    const bool all = startMany(d, url, n, &players, &views);
    std::vector<uint64_t> before;
    for (auto& v : views) before.push_back(v ? v->eaglLayer()->presentedFrames() : 0);
    const double cpu0 = cpuSeconds();
    const int64_t t0 = platform::now_us();
    long rss = 0, anon = 0;
    peakResident(d, self, t0, seconds, &rss, &anon);
    const double wall = static_cast<double>(platform::now_us() - t0) / 1e6;
    const double cpu = cpuSeconds() - cpu0;
    std::vector<double> fps;
    for (size_t i = 0; i < views.size(); ++i)
      fps.push_back(static_cast<double>((views[i] ? views[i]->eaglLayer()->presentedFrames() : 0) - before[i]) / wall);
    std::printf("  N=%d%s: frames/s per player median %.1f (min %.1f); CPU %.2f cores; resident %ld MiB, anonymous %ld MiB\n",
                n, all ? "" : " (not every player showed a picture)", percentile(fps, 0.5), percentile(fps, 0),
                cpu / wall, rss / 1024, anon / 1024);
    for (auto& p : players) stopPlayer(d, p);
  }
}

// The process's largest resident size (all, anonymous) over `seconds` after one player's first
// picture.
void onePlayerResident(platform::ui::testing::Driver& d, const std::string& url, const char* what, double seconds) {
  const std::string self = std::to_string(getpid());
  Playing p = startPlayer(d, url, 0);
  auto view = viewOf(*p.player);
  long rss = 0, anon = 0;
  if (view && d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60)) {
    const int64_t t0 = platform::now_us();
    peakResident(d, self, t0, seconds, &rss, &anon);
    std::printf("one %s player on the sphere: resident %ld MiB, anonymous %ld MiB (largest over %.0f s)\n", what,
                rss / 1024, anon / 1024, seconds);
  } else {
    std::printf("one %s player on the sphere: no picture\n", what);
  }
  stopPlayer(d, p);
}

// Processor milliseconds of the whole process per presented frame of one player, over `seconds`
// after its first picture.
double cpuMsPerFrame(platform::ui::testing::Driver& d, const std::string& url, bool sphere, double seconds,
                     bool sharpen = false) {
  Playing p = startPlayer(d, url, 0, sphere, sharpen);
  auto view = viewOf(*p.player);
  double result = -1;
  if (view && d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60)) {
    const uint64_t frames0 = view->eaglLayer()->presentedFrames();
    const double cpu0 = cpuSeconds();
    const int64_t t0 = platform::now_us();
    d.runUntil([&] { return platform::now_us() - t0 >= static_cast<int64_t>(seconds * 1e6); }, seconds + 10);
    const uint64_t frames = view->eaglLayer()->presentedFrames() - frames0;
    if (frames > 0) result = (cpuSeconds() - cpu0) * 1000.0 / static_cast<double>(frames);
  }
  stopPlayer(d, p);
  return result;
}

void flatAgainstSphere(platform::ui::testing::Driver& d, const std::string& url4k, const std::string& url1080,
                       int rounds, double seconds) {
  std::printf("one player, processor ms per presented frame (whole process, 640 x 360 view), flat without filters, "
              "flat sharpened and sphere, %d interleaved rounds of %.0f s:\n", rounds, seconds);
  for (int which = 0; which < 2; ++which) {
    const std::string& url = which == 0 ? url1080 : url4k;
    std::vector<double> flat, sharp, sphere, ratios, sharpRatios;
    for (int r = 0; r < rounds; ++r) {
      const double f = cpuMsPerFrame(d, url, false, seconds);
      const double e = cpuMsPerFrame(d, url, false, seconds, true);
      const double s = cpuMsPerFrame(d, url, true, seconds);
      if (f > 0) flat.push_back(f);
      if (e > 0) sharp.push_back(e);
      if (s > 0) sphere.push_back(s);
      if (f > 0 && s > 0) ratios.push_back(f / s);
      if (e > 0 && s > 0) sharpRatios.push_back(e / s);
    }
    std::printf("  %-5s flat median %.1f ms, sphere median %.1f ms, ratio flat / sphere median %.2f (rounds %.2f-%.2f)\n",
                which == 0 ? "1080p" : "4K", percentile(flat, 0.5), percentile(sphere, 0.5), percentile(ratios, 0.5),
                percentile(ratios, 0), percentile(ratios, 1));
    std::printf("  %-5s flat sharpened median %.1f ms, ratio sharpened / sphere median %.2f (rounds %.2f-%.2f)\n",
                which == 0 ? "1080p" : "4K", percentile(sharp, 0.5), percentile(sharpRatios, 0.5),
                percentile(sharpRatios, 0), percentile(sharpRatios, 1));
  }
}

// ffmpeg's processor seconds (user + system, its -benchmark line) for `seconds` of the file, looped
// as needed, through `filters` to the null output, sound included; -1 on failure.
double ffmpegCpuSeconds(const std::string& path, const std::string& filters, double seconds) {
  char command[1024];
  std::snprintf(command, sizeof command,
                "ffmpeg -hide_banner -nostdin -benchmark -stream_loop -1 -t %.3f -i '%s' -vf '%s' -f null - 2>&1",
                seconds, path.c_str(), filters.c_str());
  int status = -1;
  const std::string out = testsupport::run_command(command, &status);
  const size_t user = out.rfind("utime="), system = out.rfind("stime=");
  if (status != 0 || user == std::string::npos || system == std::string::npos) return -1;
  return std::atof(out.c_str() + user + 6) + std::atof(out.c_str() + system + 6);
}

// ffmpeg's marginal processor ms per frame through `filters` (a run of 2 x `span` seconds minus one
// of `span`, over the frames between), so its start and probe are left out; -1 on failure.
double ffmpegMarginalMs(const std::string& path, const std::string& filters, double span) {
  const double shortRun = ffmpegCpuSeconds(path, filters, span);
  const double longRun = ffmpegCpuSeconds(path, filters, 2 * span);
  return shortRun >= 0 && longRun >= 0 ? (longRun - shortRun) * 1000.0 / (span * 30) : -1;
}

void flatAgainstFfmpeg(platform::ui::testing::Driver& d, const std::string& url4k, const std::string& url1080,
                       const std::string& path4k, const std::string& path1080, int rounds, double seconds) {
  const double span = std::max(4.0, seconds);
  // The same work on both sides: ours without filters against the picture scaled to the view, ours
  // sharpened against the same sharpening before the scale; both end in RGBA pixels of the view.
  const std::string plain = "scale=640:360,format=rgba", sharpened = "unsharp,scale=640:360,format=rgba";
  std::printf("flat player into a 640 x 360 view against ffmpeg (same file with its sound, null output), processor "
              "ms per frame, %d interleaved rounds: ours without filters against -vf %s, ours sharpened against -vf "
              "%s; ffmpeg's is its marginal cost (a %.0f s run minus a %.0f s run, over the %.0f frames between):\n",
              rounds, plain.c_str(), sharpened.c_str(), 2 * span, span, span * 30);
  const auto ffmpegMs = [&](const std::string& path, const std::string& filters) {
    return ffmpegMarginalMs(path, filters, span);
  };
  for (int which = 0; which < 2; ++which) {
    const std::string& url = which == 0 ? url1080 : url4k;
    const std::string& path = which == 0 ? path1080 : path4k;
    std::vector<double> flat, sharp, peerPlain, peerSharp, ratios, sharpRatios;
    for (int r = 0; r < rounds; ++r) {
      const double f = cpuMsPerFrame(d, url, false, seconds);
      const double p = ffmpegMs(path, plain);
      const double e = cpuMsPerFrame(d, url, false, seconds, true);
      const double q = ffmpegMs(path, sharpened);
      if (f > 0) flat.push_back(f);
      if (e > 0) sharp.push_back(e);
      if (p > 0) peerPlain.push_back(p);
      if (q > 0) peerSharp.push_back(q);
      if (f > 0 && p > 0) ratios.push_back(f / p);
      if (e > 0 && q > 0) sharpRatios.push_back(e / q);
    }
    const char* name = which == 0 ? "1080p" : "4K";
    std::printf("  %-5s without filters: ours median %.1f ms, ffmpeg %s median %.1f ms; ratio ours / ffmpeg median "
                "%.2f (rounds %.2f-%.2f)\n",
                name, percentile(flat, 0.5), plain.c_str(), percentile(peerPlain, 0.5), percentile(ratios, 0.5),
                percentile(ratios, 0), percentile(ratios, 1));
    std::printf("  %-5s sharpened:       ours median %.1f ms, ffmpeg %s median %.1f ms; ratio ours / ffmpeg median "
                "%.2f (rounds %.2f-%.2f)\n",
                name, percentile(sharp, 0.5), sharpened.c_str(), percentile(peerSharp, 0.5),
                percentile(sharpRatios, 0.5), percentile(sharpRatios, 0), percentile(sharpRatios, 1));
  }
}

// ffmpeg's v360 filter making the sphere's view of an equirectangular picture: a flat view of the
// sphere's field of view at its first zoom, 640 x 360, in RGBA as the view's pixels are.
std::string v360View() {
  constexpr double kPi = 3.14159265358979323846;
  const double vertical = gldraw::kBaseFieldOfViewDegrees / gldraw::kInitialZoom;
  const double horizontal = 2.0 * std::atan(std::tan(vertical * kPi / 360.0) * 640.0 / 360.0) * 180.0 / kPi;
  char out[160];
  std::snprintf(out, sizeof out, "v360=input=e:output=flat:h_fov=%.2f:v_fov=%.2f:w=640:h=360,format=rgba", horizontal,
                vertical);
  return out;
}

void sphereAgainstV360(platform::ui::testing::Driver& d, const std::string& url4k, const std::string& url1080,
                       const std::string& path4k, const std::string& path1080, int rounds, double seconds) {
  const double span = std::max(4.0, seconds);
  const std::string view = v360View();
  std::printf("sphere player into a 640 x 360 view against ffmpeg making the same view (same file with its sound, "
              "null output), processor ms per frame, %d interleaved rounds on %s: ours on the sphere against -vf %s; "
              "ffmpeg's is its marginal cost (a %.0f s run minus a %.0f s run, over the %.0f frames between):\n",
              rounds, bench::coresAllowed().c_str(), view.c_str(), 2 * span, span, span * 30);
  for (int which = 0; which < 2; ++which) {
    const std::string& url = which == 0 ? url1080 : url4k;
    const std::string& path = which == 0 ? path1080 : path4k;
    std::vector<double> ours, peer, ratios;
    for (int r = 0; r < rounds; ++r) {
      double o = -1, p = -1;
      const auto runOurs = [&] { o = cpuMsPerFrame(d, url, true, seconds); };
      const auto runPeer = [&] { p = ffmpegMarginalMs(path, view, span); };
      bench::inAlternatingOrder(r, runOurs, runPeer);
      if (o > 0) ours.push_back(o);
      if (p > 0) peer.push_back(p);
      if (o > 0 && p > 0) ratios.push_back(o / p);
      std::printf("    round %d %-5s ours %.1f ms, ffmpeg %.1f ms, ratio %.2f; load %s\n", r,
                  which == 0 ? "1080p" : "4K", o, p, o > 0 && p > 0 ? o / p : 0.0, bench::loadNow().c_str());
    }
    std::printf("  %-5s ours median %.1f ms, ffmpeg v360 median %.1f ms; ratio ours / ffmpeg median %.2f (rounds "
                "%.2f-%.2f)\n",
                which == 0 ? "1080p" : "4K", percentile(ours, 0.5), percentile(peer, 0.5), percentile(ratios, 0.5),
                percentile(ratios, 0), percentile(ratios, 1));
  }
}

// N ffmpeg processes at once, each reading `path` in real time (-re) for `seconds` through
// `filters` to the null output. Adds their processor seconds to *cpu and each one's frames per
// second to *fps; false when one failed.
bool ffmpegInRealTime(const std::string& path, const std::string& filters, double seconds, int n, double* cpu,
                      std::vector<double>* fps) {
  struct Run {
    pid_t pid = -1;
    std::string log;
  };
  std::vector<Run> runs(static_cast<size_t>(n));
  const std::string length = std::to_string(seconds);
  for (int i = 0; i < n; ++i) {
    Run& run = runs[static_cast<size_t>(i)];
    // Under TMPDIR when set (a shared /tmp may be small, full or not ours to write).
    std::error_code noTemp;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
    if (noTemp) return false;
    std::string name = (temp / "bench-ffmpeg-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    run.log = name;
    run.pid = fork();
    if (run.pid == 0) {
      dup2(fd, 2);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-re", "-stream_loop", "-1", "-t", length.c_str(), "-i",
             path.c_str(), "-vf", filters.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fd);
    if (run.pid < 0) return false;
  }
  bool ok = true;
  for (Run& run : runs) {
    int status = 0;
    rusage usage{};
    if (wait4(run.pid, &status, 0, &usage) != run.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    *cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream in(run.log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Its own figure of how it kept up once it ran (output time over real time since its start,
    // "speed=1x" in real time) times the file's 30 frames a second: the rate it kept, its start
    // and probe left out as ours are.
    const size_t at = text.rfind("speed=");
    if (at != std::string::npos) fps->push_back(std::atof(text.c_str() + at + 6) * 30.0);

    unlink(run.log.c_str());
  }
  return ok;
}

void manySpheresAgainstFfmpeg(platform::ui::testing::Driver& d, const std::string& url, const std::string& path,
                              int rounds, double seconds) {
  const double span = std::max(4.0, seconds);
  const std::string view = v360View();
  std::printf("N 1080p players on the sphere (640 x 360 views) against N ffmpeg processes in real time (-re, -vf %s), "
              "on %s, %d interleaved rounds: frames per second per player or process, and processor ms per frame of "
              "the whole side (ours over %.0f s after every player's first picture; ffmpeg's marginal, a %.0f s run "
              "minus a %.0f s run):\n",
              view.c_str(), bench::coresAllowed().c_str(), rounds, span, 2 * span, span);
  for (int n : {1, 2, 4}) {
    std::vector<double> oursFps, peerFps, oursMs, peerMs, ratios;
    for (int r = 0; r < rounds; ++r) {
      double ours = -1, peer = -1;
      std::vector<double> fpsOurs, fpsPeer;
      const auto runOurs = [&] {
        std::vector<Playing> players;
        std::vector<std::shared_ptr<DVCoreSoftwarePlayerView>> views;
        const bool all = startMany(d, url, n, &players, &views);
        if (all) {
          std::vector<uint64_t> before;
          for (auto& v : views) before.push_back(v->eaglLayer()->presentedFrames());
          const double cpu0 = cpuSeconds();
          const int64_t t0 = platform::now_us();
          d.runUntil([&] { return platform::now_us() - t0 >= static_cast<int64_t>(span * 1e6); }, span + 10);
          const double wall = static_cast<double>(platform::now_us() - t0) / 1e6;
          double frames = 0;
          for (size_t i = 0; i < views.size(); ++i) {
            const double f = static_cast<double>(views[i]->eaglLayer()->presentedFrames() - before[i]);
            frames += f;
            fpsOurs.push_back(f / wall);
          }
          if (frames > 0) ours = (cpuSeconds() - cpu0) * 1000.0 / frames;
        }
        for (auto& p : players) stopPlayer(d, p);
      };
      const auto runPeer = [&] {
        double shortCpu = 0, longCpu = 0;
        std::vector<double> shortFps;
        const bool ok = ffmpegInRealTime(path, view, span, n, &shortCpu, &shortFps) &&
                        ffmpegInRealTime(path, view, 2 * span, n, &longCpu, &fpsPeer);
        if (ok) peer = (longCpu - shortCpu) * 1000.0 / (span * 30 * n);
      };
      bench::inAlternatingOrder(r, runOurs, runPeer);
      oursFps.insert(oursFps.end(), fpsOurs.begin(), fpsOurs.end());
      peerFps.insert(peerFps.end(), fpsPeer.begin(), fpsPeer.end());
      if (ours > 0) oursMs.push_back(ours);
      if (peer > 0) peerMs.push_back(peer);
      if (ours > 0 && peer > 0) ratios.push_back(ours / peer);
      std::printf("    round %d N=%d: ours %.1f ms a frame, %.1f frames/s at least; ffmpeg %.1f ms a frame, %.1f "
                  "frames/s at least; ratio %.2f; load %s\n",
                  r, n, ours, percentile(fpsOurs, 0), peer, percentile(fpsPeer, 0),
                  ours > 0 && peer > 0 ? ours / peer : 0.0, bench::loadNow().c_str());
    }
    std::printf("  N=%d ours %s frames/s per player, %s ms a frame; ffmpeg %s frames/s per process, %s ms a frame; "
                "ratio ours / ffmpeg %s\n",
                n, spread(oursFps, 1).c_str(), spread(oursMs, 1).c_str(), spread(peerFps, 1).c_str(),
                spread(peerMs, 1).c_str(), spread(ratios, 2).c_str());
  }
}

// Milliseconds from starting `argv` to its exit (its output to /dev/null); -1 when it failed.
double runToExitMs(const std::vector<std::string>& args) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = testsupport::start_quiet(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// mpv as the peer that draws: its GPU output on llvmpipe into a 640 x 360 window of the X server in
// DISPLAY, sound to the null output, its cache held to 64 MiB as ours (configPeltoFileCacheSystem
// below), reading the same address from the loopback server.
bool mpvCanDraw() {
  const char* display = std::getenv("DISPLAY");
  return display && *display && std::system("command -v mpv >/dev/null 2>&1") == 0;
}

// (--gpu-sw: mpv refuses a software renderer such as llvmpipe without it.)
std::vector<std::string> mpvArgs(const std::string& url, const std::string& extra) {
  return {"mpv", "--no-config", "--really-quiet", "--vo=gpu", "--gpu-sw=yes", "--ao=null", "--geometry=640x360",
          "--cache=yes", "--demuxer-max-bytes=64MiB", "--demuxer-max-back-bytes=0", extra, url};
}

// The children of parts 1 and m: a fresh process, with the parent's cache sizes, that plays `url`
// (flat or on the sphere) in a 640 x 360 view.
struct Child {
  static platform::ui::testing::DriverOptions options() {
    platform::set_log_to_stdout(false);
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
    platform::ui::testing::DriverOptions o;
    o.screen = {640, 360};
    o.scale = 1;
    return o;
  }
  platform::ui::testing::Driver d{options()};
};

// Part 1's child: up to its first presented picture, then the player's teardown and a normal exit,
// as the peers end.
int firstPictureChild(const std::string& url, bool sphere) {
  Child c;
  Playing p = startPlayer(c.d, url, 0, sphere);
  const bool shown = c.d.runUntil(
      [&] {
        auto view = viewOf(*p.player);
        return view && view->eaglLayer()->presentedFrames() > 0;
      },
      60);
  stopPlayer(c.d, p);
  return shown ? 0 : 1;
}

// Part m's child: its largest resident size (KiB, on standard output) from its start to `seconds`
// after its first picture.
int residentChild(const std::string& url, bool sphere, double seconds) {
  const std::string self = std::to_string(getpid());
  long rss = statusKb(self, "VmRSS");
  Child c;
  Playing p = startPlayer(c.d, url, 0, sphere);
  const bool shown = c.d.runUntil(
      [&] {
        rss = std::max(rss, statusKb(self, "VmRSS"));
        auto view = viewOf(*p.player);
        return view && view->eaglLayer()->presentedFrames() > 0;
      },
      60);
  long anon = 0;
  if (shown) peakResident(c.d, self, platform::now_us(), seconds, &rss, &anon);
  // The kernel's own peak as well, as mpv's is read: a peak between two samples counts too.
  rss = std::max(rss, statusKb(self, "VmHWM"));
  std::printf("resident-kb %ld\n", shown ? rss : -1L);
  std::fflush(stdout);
  stopPlayer(c.d, p);
  return shown ? 0 : 1;
}

std::string selfExe() {
  char exe[4096] = {0};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}


void firstPictureAgainstPeers(const std::string& url4k, const std::string& url1080, int rounds) {
  const std::string exe = selfExe();
  if (exe.empty()) return;
  const bool mpv = mpvCanDraw();
  std::printf("whole process, start to exit after its first picture into a 640 x 360 view, from the loopback server, "
              "%d interleaved rounds, medians (min-max): ours plays (flat, and on the sphere) until its first "
              "presented picture, then tears the player down and exits; ffmpeg decodes the first picture and makes "
              "it the view's RGBA pixels (-frames:v 1 -vf scale=640:360,format=rgba -f null); mpv draws it with "
              "--vo=gpu on llvmpipe (--frames=1, the same 64 MiB cache)%s:\n",
              rounds, mpv ? "" : " [mpv skipped: it needs mpv and an X server in DISPLAY]");
  for (int which = 0; which < 2; ++which) {
    const std::string& url = which == 0 ? url1080 : url4k;
    std::vector<double> flat, sphere, ff, mp, ratioFf, ratioMpv;
    for (int r = 0; r < rounds; ++r) {
      const double f = runToExitMs({exe, "--first-picture", url, "flat"});
      const double g = runToExitMs({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", url,
                                    "-frames:v", "1", "-vf", "scale=640:360,format=rgba", "-f", "null", "-"});
      const double m = mpv ? runToExitMs(mpvArgs(url, "--frames=1")) : -1;
      const double s = runToExitMs({exe, "--first-picture", url, "sphere"});
      if (f > 0) flat.push_back(f);
      if (s > 0) sphere.push_back(s);
      if (g > 0) ff.push_back(g);
      if (m > 0) mp.push_back(m);
      if (f > 0 && g > 0) ratioFf.push_back(f / g);
      if (f > 0 && m > 0) ratioMpv.push_back(f / m);
    }
    const char* name = which == 0 ? "1080p" : "4K";
    std::printf("  %-5s ours flat %s ms, sphere %s ms; ffmpeg %s ms; mpv %s ms\n", name, spread(flat, 0).c_str(),
                spread(sphere, 0).c_str(), spread(ff, 0).c_str(), spread(mp, 0).c_str());
    std::printf("  %-5s ratio ours flat / ffmpeg %s; ours flat / mpv %s\n", name, spread(ratioFf, 2).c_str(),
                spread(ratioMpv, 2).c_str());
  }
}

// mpv's largest resident size (KiB) while it draws `seconds` of `url`; -1 on failure. Read from mpv
// itself, held at its exit: sampled from the fork on, the first figures were this benchmark's own
// pages, which the child shares until its exec (818 MiB against mpv's 232 at 1080p).
long mpvResidentKb(const std::string& url, double seconds) {
  return testsupport::program_peak_resident_kb(mpvArgs(url, "--length=" + std::to_string(seconds)));
}

// Our largest resident size (KiB), in a fresh process playing flat, from its start to `seconds`
// after its first picture; -1 on failure.
long oursResidentKb(const std::string& exe, const std::string& url, double seconds) {
  int status = -1;
  const std::string out = testsupport::run_command(
      "'" + exe + "' --resident '" + url + "' flat " + std::to_string(seconds) + " 2>/dev/null", &status);
  const size_t at = out.rfind("resident-kb ");
  return status == 0 && at != std::string::npos ? std::atol(out.c_str() + at + 12) : -1;
}

void residentAgainstMpv(const std::string& url4k, const std::string& url1080, int rounds, double seconds) {
  const std::string exe = selfExe();
  if (exe.empty()) return;
  const bool mpv = mpvCanDraw();
  std::printf("largest resident size, each in a fresh process playing the same address from the loopback server "
              "into a 640 x 360 view with a 64 MiB cache, %d interleaved rounds, medians (min-max): ours flat, from "
              "its start to %.0f s after its first picture; mpv drawing with --vo=gpu on llvmpipe, sound to the null "
              "output, %.0f s of the video (--length)%s:\n",
              rounds, seconds, seconds, mpv ? "" : " [mpv skipped: it needs mpv and an X server in DISPLAY]");
  for (int which = 0; which < 2; ++which) {
    const std::string& url = which == 0 ? url1080 : url4k;
    std::vector<double> ours, peer, ratios;
    for (int r = 0; r < rounds; ++r) {
      const long o = oursResidentKb(exe, url, seconds);
      const long m = mpv ? mpvResidentKb(url, seconds) : -1;
      if (o > 0) ours.push_back(static_cast<double>(o) / 1024.0);
      if (m > 0) peer.push_back(static_cast<double>(m) / 1024.0);
      if (o > 0 && m > 0) ratios.push_back(static_cast<double>(o) / static_cast<double>(m));
    }
    std::printf("  %-5s ours %s MiB, mpv %s MiB; ratio ours / mpv %s\n", which == 0 ? "1080p" : "4K",
                spread(ours, 0).c_str(), spread(peer, 0).c_str(), spread(ratios, 2).c_str());
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_picture_timing [ROUNDS] [LAG_SECONDS] [SECONDS_PER_N] [PARTS]\n"
    "Pictures in time through the public player on the sphere, with 2:1 media carrying sound.\n"
    "options:\n"
    "  ROUNDS          interleaved rounds (3)\n"
    "  LAG_SECONDS     seconds of lag sampling after the first picture (8)\n"
    "  SECONDS_PER_N   seconds each player count or peer runs (4)\n"
    "  PARTS           the parts to run, any of these letters (tnfm):\n"
    "    t   4K and 1080p: video start to the first picture, how far the picture trails the sound\n"
    "    n   N players of 1080p at once (N = 1, 2, 5, 8): frames per second, CPU, resident memory\n"
    "    f   flat against the sphere: processor time per presented frame\n"
    "    m   largest resident size of ours against mpv (mpv needs an X display in DISPLAY)\n"
    "    R r resident size of one 4K (R) or 1080p (r) player\n"
    "    u   flat processor time per frame against ffmpeg's scale\n"
    "    v   sphere processor time per frame against ffmpeg's v360\n"
    "    N   N sphere players (N = 1, 2, 4) against N ffmpeg processes\n"
    "    1   the whole process to its first picture against ffmpeg and mpv (mpv needs an X display)\n"
    "Without mpv or an X display the mpv side is skipped and says so.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_up_player_allocator();  // as the zizezer program does, before any thread starts
  if (argc == 4 && std::string(argv[1]) == "--first-picture")
    return firstPictureChild(argv[2], std::string(argv[3]) == "sphere");
  if (argc == 5 && std::string(argv[1]) == "--resident")
    return residentChild(argv[2], std::string(argv[3]) == "sphere", std::atof(argv[4]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double lagSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 8.0;
  const double manySeconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 4.0;
  const std::string parts = argc > 4 ? argv[4] : "tnfm";  // R and r only when asked
  auto part = [&](char c) { return parts.find(c) != std::string::npos; };
  platform::set_log_to_stdout(false);
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  platform::ui::testing::DriverOptions options;
  options.screen = {640, 360};
  options.scale = 1;
  options.fail = [](const std::string& m) { std::fprintf(stderr, "view layer: %s\n", m.c_str()); };
  platform::ui::testing::Driver d(options);

  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  const char* args =
      "-f lavfi -i testsrc2=size=%s:rate=30:duration=12 -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=12 "
      "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -shortest";
  char buf[512];
  std::snprintf(buf, sizeof buf, args, "3840x1920");
  const std::string path4k = testsupport::ensure_media("bench_timing_3840x1920_12s.mp4", buf);
  std::snprintf(buf, sizeof buf, args, "1920x960");
  const std::string path1080 = testsupport::ensure_media("bench_timing_1920x960_12s.mp4", buf);
  if (path4k.empty() || path1080.empty()) return 1;
  nginx.add_file("m/4k.mp4", path4k);
  nginx.add_file("m/1080.mp4", path1080);
  nginx.add_file("m/1080b.mp4", path1080);

  if (part('R')) onePlayerResident(d, nginx.url("/m/4k.mp4"), "4K", manySeconds);
  if (part('r')) onePlayerResident(d, nginx.url("/m/1080.mp4"), "1080p", manySeconds);
  if (part('t')) pictureTiming(d, nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), rounds, lagSeconds);
  if (part('n')) manyPlayers(d, nginx.url("/m/1080b.mp4"), manySeconds);
  if (part('f')) flatAgainstSphere(d, nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), rounds, manySeconds);
  if (part('u'))
    flatAgainstFfmpeg(d, nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), path4k, path1080, rounds, manySeconds);
  if (part('v'))
    sphereAgainstV360(d, nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), path4k, path1080, rounds, manySeconds);
  if (part('N')) manySpheresAgainstFfmpeg(d, nginx.url("/m/1080b.mp4"), path1080, rounds, manySeconds);
  if (part('1')) firstPictureAgainstPeers(nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), rounds);
  if (part('m')) residentAgainstMpv(nginx.url("/m/4k.mp4"), nginx.url("/m/1080.mp4"), rounds, manySeconds);
  return 0;
}
