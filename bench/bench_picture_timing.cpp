// Pictures in time through the public player, on the sphere, with 2:1 media carrying sound:
//  1. 4K (3840 x 1920) and 1080p (1920 x 960): from the video start (code 1017, the delegate's
//     start of the video) to the first presented picture, then how far the picture trails the
//     sound over the next seconds (sound played so far minus the time of the last picture drawn);
//     the two sizes interleaved round by round;
//  2. N players of the 1080p file at once (N = 1, 2, 5, 8): presented frames per second per player,
//     the process's CPU (cores) and its resident memory, anonymous and in all;
//  3. one player, flat (sphere off) against the sphere, 1080p and 4K: processor time per presented
//     frame, the two interleaved;
//  4. the resident size of mpv playing the same files (sound and picture to null outputs), when
//     mpv is installed; without it the row says so.
//
//  5. (parts R and r) the resident size of one player of the 4K (R) or the 1080p (r) file, the
//     largest over the seconds per N after its first picture; each best run in a process of its
//     own, as the process keeps what earlier parts allocated.
//
//   bench_picture_timing [rounds] [seconds of lag sampling] [seconds per N] [parts: any of t n f m R r;
//                        t n f m by default]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "player_handles.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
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

Playing startPlayer(platform::ui::testing::Driver& d, const std::string& url, int index, bool sphere = true) {
  Playing p;
  p.player = DVCorePlayer::create();
  p.clock = std::make_shared<StartClock>();
  p.player->setDelegate(p.clock);
  p.player->view()->setFrame({static_cast<double>((index % 4) * 160), static_cast<double>((index / 4) * 90), 640, 360});
  d.window()->addSubview(p.player->view());
  p.player->setSpheer(sphere);
  p.player->playWithItem(itemOf(url, 10), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false,
                         false, nullptr, nullptr);
  p.player->setSpheer(sphere);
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
    const int64_t end = platform::now_us() + static_cast<int64_t>(seconds * 1e6);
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
  }
  stopPlayer(d, p);
  return t;
}

void pictureTiming(platform::ui::testing::Driver& d, const std::string& url4k, const std::string& url1080,
                   int rounds, double seconds) {
  std::vector<double> first4k, first1080, lag4k, lag1080;
  double worst4k = 0, worst1080 = 0;
  double worstAt4k = -1, worstAt1080 = -1;  // ms after the first picture
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      Timing t = timeOne(d, which == 0 ? url4k : url1080, seconds);
      auto& first = which == 0 ? first4k : first1080;
      auto& lag = which == 0 ? lag4k : lag1080;
      double& worst = which == 0 ? worst4k : worst1080;
      if (t.firstMs >= 0) first.push_back(t.firstMs);
      lag.insert(lag.end(), t.lagMs.begin(), t.lagMs.end());
      double& worstAt = which == 0 ? worstAt4k : worstAt1080;
      for (size_t i = 0; i < t.lagMs.size(); ++i) {
        if (t.lagMs[i] <= worst) continue;
        worst = t.lagMs[i];
        worstAt = t.atMs[i];
      }
    }
  }
  std::printf("video start (1017) -> first presented picture on the sphere, %d interleaved rounds:\n", rounds);
  std::printf("  4K    median %.0f ms (min %.0f, max %.0f)\n", percentile(first4k, 0.5), percentile(first4k, 0),
              percentile(first4k, 1));
  std::printf("  1080p median %.0f ms (min %.0f, max %.0f)\n", percentile(first1080, 0.5), percentile(first1080, 0),
              percentile(first1080, 1));
  std::printf("  ratio 4K / 1080p %.2f\n", percentile(first1080, 0.5) > 0 ? percentile(first4k, 0.5) / percentile(first1080, 0.5) : 0.0);
  std::printf("picture behind the sound over %.0f s after the first picture (sound played minus last picture drawn; "
              "a frame is 33 ms):\n", seconds);
  auto row = [](const char* what, const std::vector<double>& lag, double worst, double worstAt) {
    char when[64] = "never behind";
    if (worstAt >= 0) std::snprintf(when, sizeof when, "at %.0f ms after the first picture", worstAt);
    std::printf("  %-5s median %.0f ms  p90 %.0f ms  worst %.0f ms, %s (%zu samples)\n", what,
                percentile(lag, 0.5), percentile(lag, 0.9), worst, when, lag.size());
  };
  row("4K", lag4k, worst4k, worstAt4k);
  row("1080p", lag1080, worst1080, worstAt1080);
}

void manyPlayers(platform::ui::testing::Driver& d, const std::string& url, double seconds) {
  std::printf("N players of the 1080p file on the sphere (640 x 360 views), measured over %.0f s after every player "
              "showed a picture:\n", seconds);
  const std::string self = std::to_string(getpid());
  for (int n : {1, 2, 5, 8}) {
    std::vector<Playing> players;
    for (int i = 0; i < n; ++i) players.push_back(startPlayer(d, url, i));
    std::vector<std::shared_ptr<DVCoreSoftwarePlayerView>> views;
    for (auto& p : players) views.push_back(viewOf(*p.player));
    const bool all = d.runUntil(
        [&] {
          for (auto& v : views)
            if (!v || v->eaglLayer()->presentedFrames() == 0) return false;
          return true;
        },
        60);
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
double cpuMsPerFrame(platform::ui::testing::Driver& d, const std::string& url, bool sphere, double seconds) {
  Playing p = startPlayer(d, url, 0, sphere);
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
  std::printf("one player, processor ms per presented frame (whole process), flat against sphere, %d interleaved "
              "rounds of %.0f s:\n", rounds, seconds);
  for (int which = 0; which < 2; ++which) {
    std::vector<double> flat, sphere, ratios;
    for (int r = 0; r < rounds; ++r) {
      const double f = cpuMsPerFrame(d, which == 0 ? url1080 : url4k, false, seconds);
      const double s = cpuMsPerFrame(d, which == 0 ? url1080 : url4k, true, seconds);
      if (f > 0) flat.push_back(f);
      if (s > 0) sphere.push_back(s);
      if (f > 0 && s > 0) ratios.push_back(f / s);
    }
    std::printf("  %-5s flat median %.1f ms, sphere median %.1f ms, ratio flat / sphere median %.2f (rounds %.2f-%.2f)\n",
                which == 0 ? "1080p" : "4K", percentile(flat, 0.5), percentile(sphere, 0.5), percentile(ratios, 0.5),
                percentile(ratios, 0), percentile(ratios, 1));
  }
}

// mpv's largest resident size while it plays the file for `seconds`; -1 without mpv.
long mpvResidentKb(const std::string& path, double seconds) {
  if (std::system("command -v mpv >/dev/null 2>&1") != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string len = "--length=" + std::to_string(seconds);
    execlp("mpv", "mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", len.c_str(), path.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  long most = 0;
  int status = 0;
  const std::string id = std::to_string(pid);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    most = std::max(most, statusKb(id, "VmRSS"));
    usleep(20000);
  }
  return most;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (!part('m')) return 0;

  std::printf("resident size of the peer (mpv, null outputs, same files):\n");
  const long mpv4k = mpvResidentKb(path4k, 4), mpv1080 = mpvResidentKb(path1080, 4);
  if (mpv4k < 0)
    std::printf("  skipped: mpv is not installed (apt-get install mpv)\n");
  else
    std::printf("  mpv 4K %ld MiB, 1080p %ld MiB\n", mpv4k / 1024, mpv1080 / 1024);
  return 0;
}
