// Frame time of the desktop window (the snapshot renderer's picture of the windows, then the
// texture upload, copy and present) at 750 x 1334 and 1920 x 1080 pixels while a 1080p video plays
// on the sphere in a player view filling the screen (its frames read back, as the window shows them).
// Frames are drawn at 60 per second on the main loop; the median and 95th percentile are printed,
// with the video frames presented meanwhile.
//
// Needs a display: DISPLAY, or an Xvfb that this program starts (2000 x 1400) when none is set.
//
//   bench_window [seconds]
#include <cstdio>
#include <cstdlib>

#ifdef ZZ_NO_WINDOW
int main() {
  std::printf("bench_window: built without SDL2, no window to measure\n");
  return 0;
}
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/controller/controller_codes.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/desktop/window_driver.h"
#include "platform/ui/object.h"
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
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "2000x1400x24", "-nolisten", "tcp", nullptr);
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
  std::vector<double> render, upload, total;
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
        upload.push_back(f.uploadMs);
        total.push_back(f.renderMs + f.uploadMs);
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
    std::printf("  %4d x %4d  frame %6.2f ms median, %6.2f p95 (render %6.2f / %6.2f, upload %5.2f / %5.2f); "
                "%zu window frames, video %.1f fps presented\n",
                w, h, percentile(total, 0.5), percentile(total, 0.95), percentile(render, 0.5), percentile(render, 0.95),
                percentile(upload, 0.5), percentile(upload, 0.95), total.size(), static_cast<double>(p1 - p0) / secs);
  }
  view->deinit();
  engine.reset();
  view->removeFromSuperview();
  view.reset();
  driver.reset();
}

}  // namespace

int main(int argc, char** argv) {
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
  std::printf("window frame time (snapshot render + texture upload and present) while a 1920 x 1080 video plays on "
              "the sphere, %d s:\n", seconds);
  measure({375, 667}, nginx.url("/m/" + name), seconds);
  measure({960, 540}, nginx.url("/m/" + name), seconds);
  testsupport::stop_process(xvfb);
  return 0;
}
#endif
