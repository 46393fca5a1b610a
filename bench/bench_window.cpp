// Frame time of the desktop window (the snapshot renderer's picture of the windows, then the
// composition into the window's pixels and showing them) at 750 x 1334 and 1920 x 1080 pixels while a 1080p video plays
// on the sphere in a player view filling the screen (its frames read back, as the window shows them).
// Frames are drawn at 60 per second on the main loop; the median and 95th percentile are printed,
// with the video frames presented meanwhile.
//
// Then the CPU the process spends (user + system, in % of one core over the wall time): at rest with
// a screen of labels in the window's own loop, and while the same 1080p video plays on the sphere
// in the window's loop against the same video played headless by the SDK player (its view in a
// window of the view layer that nothing shows, no read-back), and in a window at 3/4 size (the
// picture scaled into it, as on a display too small for it).
//
// Needs a display: DISPLAY, or an Xvfb that this program starts (2000 x 1400) when none is set.
//
//   bench_window [seconds] [cpu]     (with "cpu": the CPU figures only)
#include <cstdio>
#include <cstdlib>

#include "bench_usage.h"

constexpr const char* kUsage =
    "usage: bench_window [SECONDS] [cpu]\n"
    "Frame time of the desktop window at 750 x 1334 and 1920 x 1080 while a 1080p video plays on the\n"
    "sphere, then the CPU the process spends at rest, playing in the window's loop, headless and in a\n"
    "window at 3/4 size.\n"
    "options:\n"
    "  SECONDS   seconds of each case (6)\n"
    "  cpu       the CPU figures only\n"
    "Needs a display: DISPLAY, or an Xvfb that it starts when none is set.\n";

#ifdef ZZ_NO_WINDOW
int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  std::printf("bench_window: built without SDL2, no window to measure\n");
  return 0;
}
#else
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/controller/controller_codes.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/desktop/window_driver.h"
#include "platform/ui/label.h"
#include "platform/ui/object.h"
#include "platform/ui/window.h"
#include "sdk/dv_core_software_player_view.h"
#include "engine_codes.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/process.h"

namespace {

namespace ui = platform::ui;

using bench::Codes;

// Starts Xvfb on a display number it picks; the pid, or -1.
pid_t startXvfb(std::string* display) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "2000x1400x24", "-nolisten", "tcp", "-noreset", nullptr);
    _exit(127);
  }
  ::close(fds[1]);
  std::string number;
  while (pid > 0 && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.empty()) return -1;
  *display = ":" + std::to_string(std::atoi(number.c_str()));
  return pid;
}

std::string loadAverage() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void measure(ui::Size screen, const std::string& url, int seconds) {
  ui::desktop::WindowDriverOptions o;
  o.screen = screen;
  o.scale = 2;
  o.windowZoom = 1;
  o.title = "bench_window";
  std::string error;
  auto driver = ui::desktop::WindowDriver::open(o, &error);
  if (!driver) {
    std::printf("  cannot open the window: %s\n", error.c_str());
    return;
  }
  Codes codes;
  auto view = ui::make<DVCoreSoftwarePlayerView>(ui::Rect{0, 0, screen.width, screen.height});
  driver->window()->addSubview(view);
  auto engine = std::make_unique<PeltoPlayer>();
  DVCoreVideoInfoNotify notify(view);
  engine->setListener(&codes);
  engine->setVideoInfoListener(&notify);
  view->setPeltoPlayer(engine.get(), 0);
  view->setSpheer(true);
  engine->setSpheer(1);
  view->eaglLayer()->setReadBack(true);
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" + url +
                           "\n#EXT-X-ENDLIST\n";
  std::vector<double> render, compose, upload, total;
  uint64_t p0 = 0, p1 = 0;
  int64_t t0 = 0, t1 = 0;
  if (engine->setDataSourceCommon(text.c_str(), 0) == 0 && engine->prepareAsync() == 0 &&
      platform::run_main_until([&] { return codes.has(MEDIA_INFO_PLAYER_PREPARED); }, 60000)) {
    engine->start();
    if (platform::run_main_until([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60000)) {
      p0 = view->eaglLayer()->presentedFrames();
      t0 = platform::now_us();
      int64_t next = t0;
      while (!codes.has(MEDIA_INFO_ALL_END) && platform::now_us() - t0 < (seconds + 30) * 1000000LL) {
        next += 1000000 / 60;
        platform::run_main_until([] { return false; }, std::max<int64_t>(0, (next - platform::now_us()) / 1000));
        const auto f = driver->drawFrame();
        render.push_back(f.renderMs);
        compose.push_back(f.composeMs);
        upload.push_back(f.uploadMs);
        total.push_back(f.renderMs + f.composeMs + f.uploadMs);
      }
      t1 = platform::now_us();
      p1 = view->eaglLayer()->presentedFrames();
    }
  }
  const int w = static_cast<int>(screen.width * 2), h = static_cast<int>(screen.height * 2);
  if (total.empty()) {
    std::printf("  %4d x %4d  the video did not play\n", w, h);
  } else {
    const double secs = static_cast<double>(t1 - t0) / 1e6;
    std::printf("  %4d x %4d  frame %6.2f ms median, %6.2f p95 (render %6.2f / %6.2f, compose %5.2f / %5.2f, "
                "upload %5.2f / %5.2f); %zu window frames, %llu pictures of the views, video %.1f fps presented\n",
                w, h, percentile(total, 0.5), percentile(total, 0.95), percentile(render, 0.5), percentile(render, 0.95),
                percentile(compose, 0.5), percentile(compose, 0.95), percentile(upload, 0.5), percentile(upload, 0.95),
                total.size(), static_cast<unsigned long long>(driver->viewRenders()), static_cast<double>(p1 - p0) / secs);
  }
  view->deinit();
  engine.reset();
  view->removeFromSuperview();
  view.reset();
  driver.reset();
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of each thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};

std::map<int, ThreadCpu> threadCpu() {
  std::map<int, ThreadCpu> out;
  const long tick = ::sysconf(_SC_CLK_TCK);
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream in("/proc/self/task/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    out[tid] = {line.substr(open + 1, close - open - 1), (utime + stime) / static_cast<double>(tick)};
  }
  ::closedir(dir);
  return out;
}

// The threads' shares (% of one core over `wall` seconds), by name, busiest first.
std::string threadShares(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after, double wall) {
  std::map<std::string, double> byName;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    byName[t.name] += t.seconds - (b != before.end() ? b->second.seconds : 0);
  }
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, s] : byName)
    if (s > 0) v.emplace_back(100 * s / wall, name);
  std::sort(v.rbegin(), v.rend());
  std::string text;
  for (const auto& [pct, name] : v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.1f", text.empty() ? "" : ", ", name.c_str(), pct);
    text += buf;
  }
  return text;
}

struct CpuFigure {
  double percent = -1;  // of one core
  double videoFps = 0;
  uint64_t windowFrames = 0, viewRenders = 0;
  uint64_t freshFrames = 0;  // read-back storages made new rather than reused
  std::string threads;  // the threads' shares
  ui::Size drawable;    // the video layer's drawable, pixels
};

ui::desktop::WindowDriverOptions cpuWindowOptions(double zoom = 1) {
  ui::desktop::WindowDriverOptions o;
  o.screen = {375, 667};
  o.scale = 2;
  o.windowZoom = zoom;
  o.title = "bench_window cpu";
  return o;
}

// The window's own loop for `seconds` over a screen of labels that nothing changes.
CpuFigure cpuAtRest(int seconds) {
  CpuFigure f;
  std::string error;
  auto driver = ui::desktop::WindowDriver::open(cpuWindowOptions(), &error);
  if (!driver) {
    std::printf("  cannot open the window: %s\n", error.c_str());
    return f;
  }
  for (int i = 0; i < 12; ++i) {
    auto l = ui::make<ui::Label>(ui::Rect{20, 40.0 + 50 * i, 335, 40});
    l->setText("第 " + std::to_string(i + 1) + " 行：静止的画面");
    driver->window()->addSubview(l);
  }
  // Settle the first frames, then measure.
  int64_t until = platform::now_us() + 1000000;
  driver->run([&] {
    if (platform::now_us() >= until) driver->quit();
  });
  const uint64_t frames0 = driver->framesDrawn(), renders0 = driver->viewRenders();
  const double c0 = cpuSeconds();
  const int64_t t0 = platform::now_us();
  until = t0 + seconds * 1000000LL;
  driver->run([&] {
    if (platform::now_us() >= until) driver->quit();
  });
  f.percent = 100 * (cpuSeconds() - c0) / (static_cast<double>(platform::now_us() - t0) / 1e6);
  f.windowFrames = driver->framesDrawn() - frames0;
  f.viewRenders = driver->viewRenders() - renders0;
  return f;
}

// The video played to its end on the sphere in a player view filling the screen: in the window's
// loop (the window at `zoom` window pixels per picture pixel), or headless (a view-layer window
// nobody shows, the main queue run until the end).
CpuFigure cpuPlaying(const std::string& url, int seconds, bool inWindow, double zoom = 1) {
  CpuFigure f;
  const auto o = cpuWindowOptions(zoom);
  std::unique_ptr<ui::desktop::WindowDriver> driver;
  std::shared_ptr<ui::Application> app;
  std::shared_ptr<ui::Window> window;
  if (inWindow) {
    std::string error;
    driver = ui::desktop::WindowDriver::open(o, &error);
    if (!driver) {
      std::printf("  cannot open the window: %s\n", error.c_str());
      return f;
    }
    window = driver->window();
  } else {
    app = ui::make<ui::Application>();
    app->makeCurrent();
    window = ui::make<ui::Window>(ui::Rect{0, 0, o.screen.width, o.screen.height});
    window->makeKeyAndVisible();
  }
  Codes codes;
  auto view = ui::make<DVCoreSoftwarePlayerView>(ui::Rect{0, 0, o.screen.width, o.screen.height});
  window->addSubview(view);
  auto engine = std::make_unique<PeltoPlayer>();
  DVCoreVideoInfoNotify notify(view);
  engine->setListener(&codes);
  engine->setVideoInfoListener(&notify);
  view->setPeltoPlayer(engine.get(), 0);
  view->setSpheer(true);
  engine->setSpheer(1);
  view->eaglLayer()->setReadBack(inWindow);
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" + url +
                           "\n#EXT-X-ENDLIST\n";
  if (engine->setDataSourceCommon(text.c_str(), 0) == 0 && engine->prepareAsync() == 0 &&
      platform::run_main_until([&] { return codes.has(MEDIA_INFO_PLAYER_PREPARED); }, 60000)) {
    engine->start();
    if (platform::run_main_until([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60000)) {
      const uint64_t p0 = view->eaglLayer()->presentedFrames();
      const uint64_t frames0 = driver ? driver->framesDrawn() : 0, renders0 = driver ? driver->viewRenders() : 0;
      const auto threads0 = threadCpu();
      const double c0 = cpuSeconds();
      const int64_t t0 = platform::now_us();
      const int64_t limit = t0 + (seconds + 30) * 1000000LL;
      if (driver) {
        driver->run([&] {
          if (codes.has(MEDIA_INFO_ALL_END) || platform::now_us() >= limit) driver->quit();
        });
      } else {
        platform::run_main_until([&] { return codes.has(MEDIA_INFO_ALL_END) || platform::now_us() >= limit; },
                                 (seconds + 30) * 1000LL);
      }
      const double wall = static_cast<double>(platform::now_us() - t0) / 1e6;
      f.percent = 100 * (cpuSeconds() - c0) / wall;
      f.threads = threadShares(threads0, threadCpu(), wall);
      f.drawable = view->eaglLayer()->renderLayerSize();
      f.videoFps = static_cast<double>(view->eaglLayer()->presentedFrames() - p0) / wall;
      f.freshFrames = view->eaglLayer()->framePool().fresh();
      if (driver) {
        f.windowFrames = driver->framesDrawn() - frames0;
        f.viewRenders = driver->viewRenders() - renders0;
      }
    }
  }
  view->deinit();
  engine.reset();
  view->removeFromSuperview();
  view.reset();
  window.reset();
  driver.reset();
  app.reset();
  platform::drain_main_queue();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  platform::set_log_to_stdout(false);
  pid_t xvfb = -1;
  auto display = platform::get_env("DISPLAY");
  if (!display || display->empty()) {
    std::string name;
    xvfb = startXvfb(&name);
    if (xvfb <= 0) {
      std::printf("bench_window: no DISPLAY and Xvfb did not start\n");
      return 1;
    }
    ::setenv("DISPLAY", name.c_str(), 1);
    std::printf("bench_window: on Xvfb %s\n", name.c_str());
  }
  PeltoPlayer::initStreamCache("", 32, 64);
  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  const std::string name = "bench_window_1920x1080_" + std::to_string(seconds) + "s.mp4";
  const std::string path = testsupport::ensure_media(
      name, "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(seconds) +
                " -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p");
  nginx.add_file("m/" + name, path);
  std::printf("window frame time (snapshot render + composition and showing) while a 1920 x 1080 video plays on "
              "the sphere, %d s:\n", seconds);
  if (!(argc > 2 && std::string(argv[2]) == "cpu")) {
    measure({375, 667}, nginx.url("/m/" + name), seconds);
    measure({960, 540}, nginx.url("/m/" + name), seconds);
  }

  const int rest = std::max(5, seconds);
  const CpuFigure idle = cpuAtRest(rest);
  std::printf("CPU of this process (%% of one core; load %s):\n", loadAverage().c_str());
  std::printf("  at rest in the window's loop, %d s: %5.1f %%  (%llu window frames, %llu pictures of the views)\n", rest,
              idle.percent, static_cast<unsigned long long>(idle.windowFrames),
              static_cast<unsigned long long>(idle.viewRenders));
  const CpuFigure headless = cpuPlaying(nginx.url("/m/" + name), seconds, false);
  const CpuFigure windowed = cpuPlaying(nginx.url("/m/" + name), seconds, true);
  // As on a display too small for the window at full size: the picture scaled into it.
  const CpuFigure scaled = cpuPlaying(nginx.url("/m/" + name), seconds, true, 0.75);
  std::printf("  1920 x 1080 on the sphere, headless SDK player: %5.1f %%  (video %.1f fps, drawn at %.0f x %.0f)\n",
              headless.percent, headless.videoFps, headless.drawable.width, headless.drawable.height);
  std::printf("  the same in the window (750 x 1334):          %5.1f %%  (video %.1f fps, drawn at %.0f x %.0f; %llu "
              "window frames, %llu pictures of the views, %llu read-back storages made)\n",
              windowed.percent, windowed.videoFps, windowed.drawable.width, windowed.drawable.height,
              static_cast<unsigned long long>(windowed.windowFrames),
              static_cast<unsigned long long>(windowed.viewRenders), static_cast<unsigned long long>(windowed.freshFrames));
  std::printf("  the same in a window at 3/4 size, scaled:     %5.1f %%  (video %.1f fps; %llu window frames)\n",
              scaled.percent, scaled.videoFps, static_cast<unsigned long long>(scaled.windowFrames));
  std::printf("  threads, headless: %s\n", headless.threads.c_str());
  std::printf("  threads, window:   %s\n", windowed.threads.c_str());
  std::printf("  threads, scaled:   %s\n", scaled.threads.c_str());
  if (headless.percent > 0)
    std::printf("  the window adds %.0f %% to the headless figure\n", 100 * (windowed.percent / headless.percent - 1));
  // A loaded machine may drop video frames in one run and not the other: the cost per frame shown.
  if (headless.videoFps > 0 && windowed.videoFps > 0) {
    const double perHeadless = 10 * headless.percent / headless.videoFps, perWindow = 10 * windowed.percent / windowed.videoFps;
    std::printf("  per video frame: headless %.1f ms of CPU, in the window %.1f ms (adds %.0f %%)\n", perHeadless,
                perWindow, 100 * (perWindow / perHeadless - 1));
  }
  testsupport::stop_process(xvfb);
  return 0;
}
#endif
