// zizezer: the app in a window on this desktop. With no services configuration of the user's own
// (no --services-config, no $ZIZEZER_SERVICES_CONFIG, no services.json in the app data directory)
// it starts the loopback backend in-process on free ports with its generated catalogue, so that a
// new user can sign in through the simulated messaging apps, browse and play at once.
//
// The console shows only the start (where the services are, where the log is, the window) and
// errors the user must act on; everything the app, the engine and the libraries print goes to
// zizezer.log in the app data directory (with --verbose: to the console as well).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/bundle/app_bundle.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/services_config.h"
#include "app/shell/app_delegate.h"
#include "local_services/local_services.h"
#include "local_services/log_redirect.h"
#include "platform/audio_queue.h"
#include "platform/env.h"
#include "platform/motion_manager.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/run_loop.h"
#include "platform/ui/desktop/window_driver.h"
#include "platform/ui/navigation_controller.h"
#include "sdk/dv_core_player.h"

namespace {

namespace ui = platform::ui;

const char* kUsage =
    "usage: zizezer [--services-config FILE] [--screen WxH] [--scale S] [--zoom Z]\n"
    "               [--motion-recording FILE] [--catalogue N] [--no-airplay-search] [--verbose]\n"
    "  --services-config FILE  the backend services named in FILE (default: the user's own\n"
    "                          configuration, else a loopback backend started here)\n"
    "  --screen WxH            the screen in points (default 375x667)\n"
    "  --scale S               pixels per point (default 2)\n"
    "  --zoom Z                window pixels per picture pixel (default: fit the display)\n"
    "  --motion-recording FILE device motion played from a recording (\"x y z w\" per line, looped)\n"
    "                          instead of the arrow keys\n"
    "  --catalogue N           videos in the loopback backend's catalogue (default 45)\n"
    "  --no-airplay-search     players do not look for AirPlay receivers\n"
    "  --verbose               the log (zizezer.log in the app data directory) on the console too\n"
    "Mouse: one finger. Wheel or Ctrl+drag: pinch. Escape: close a sheet or menu, else back-swipe. Arrows: turn the device.\n";

bool userHasServicesConfig() {
  if (auto v = platform::get_env("ZIZEZER_SERVICES_CONFIG"); v && !v->empty()) return true;
  std::error_code ec;
  return std::filesystem::exists(platform::app_data_dir() + "/services.json", ec);
}

// The screen on top, by its controller's name (what is presented over the navigation, else its top).
std::string topScreen(AppDelegate& app) {
  auto nav = app.navigationController;
  if (!nav) return {};
  if (auto p = nav->presentedViewController()) {
    auto pn = std::dynamic_pointer_cast<ui::NavigationController>(p);
    return pn && pn->topViewController() ? pn->topViewController()->name() : p->name();
  }
  auto top = nav->topViewController();
  return top ? top->name() : std::string();
}

using localservices::LogRedirect;

LogRedirect g_log;

// A line for the user on the console; it goes to the log as well (unless the log is the console).
void say(bool error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(bool error, const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_log.redirected() && !g_log.copiesToConsole()) {
    std::fprintf(g_log.console(), "zizezer: %s\n", line);
    std::fflush(g_log.console());
  }
  // Into the log (which is the console itself before the log is opened, and with --verbose).
  FILE* log = !g_log.redirected() && error ? stderr : stdout;
  std::fprintf(log, "zizezer: %s\n", line);
  std::fflush(log);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_up_player_allocator();  // before any thread starts
  ui::desktop::WindowDriverOptions wo;
  std::string servicesConfig, motionRecording;
  int catalogue = 45;
  bool airplaySearch = true, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zizezer: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](double lo, double hi) {
      const std::string v = value();
      char* end = nullptr;
      const double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(d >= lo && d <= hi)) {
        std::fprintf(stderr, "zizezer: bad value %s for %s\n", v.c_str(), a.c_str());
        std::exit(2);
      }
      return d;
    };
    if (a == "--services-config") servicesConfig = value();
    else if (a == "--scale") wo.scale = number(0.5, 4);
    else if (a == "--zoom") wo.windowZoom = number(0.1, 8);
    else if (a == "--catalogue") catalogue = static_cast<int>(number(1, 1000));
    else if (a == "--motion-recording") motionRecording = value();
    else if (a == "--no-airplay-search") airplaySearch = false;
    else if (a == "--verbose") verbose = true;
    else if (a == "--screen") {
      const std::string v = value();
      int w = 0, h = 0;
      char tail = 0;
      if (std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 100 || h < 100 || w > 4000 || h > 4000) {
        std::fprintf(stderr, "zizezer: bad screen size %s (WxH in points)\n", v.c_str());
        return 2;
      }
      wo.screen = {static_cast<double>(w), static_cast<double>(h)};
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "zizezer: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  std::string why;
  if (!ui::desktop::WindowDriver::displayNamed(&why)) {
    std::fprintf(stderr, "zizezer: %s. zizezer shows the app in a window; without a display, run scripts/demo, "
                         "which walks the app headless and writes its screens as PNG files.\n", why.c_str());
    return 1;
  }
  // Named files are taken as the user meant them, relative to where zizezer was started.
  std::error_code ec;
  if (!servicesConfig.empty()) servicesConfig = std::filesystem::absolute(servicesConfig, ec).string();
  if (!motionRecording.empty()) motionRecording = std::filesystem::absolute(motionRecording, ec).string();
  // The stream cache keeps its files under a name relative to the working directory: the app data.
  const std::string home = platform::app_data_dir();
  std::filesystem::create_directories(home, ec);
  std::filesystem::current_path(home, ec);
  const std::string logPath = (std::filesystem::path(home) / "zizezer.log").string();
  if (std::string error; !g_log.begin(logPath, verbose, &error)) {
    std::fprintf(stderr, "zizezer: %s\n", error.c_str());
    return 1;
  }
  say(false, "log %s%s", logPath.c_str(), verbose ? " (and here)" : "");

  localservices::LocalServices services;
  int status = 0;
  if (!servicesConfig.empty()) {
    if (!std::filesystem::exists(servicesConfig, ec)) {
      say(true, "no services configuration at %s", servicesConfig.c_str());
      status = 2;
    } else {
      platform::set_env_override("ZIZEZER_SERVICES_CONFIG", servicesConfig);
      appservices::reload_services_config();
    }
  } else if (!userHasServicesConfig()) {
    std::string error;
    say(false, "starting the loopback backend (first start makes its videos, which takes a while)");
    if (!services.start({home + "/loopback", catalogue, 4}, &error)) {
      say(true, "%s", error.c_str());
      status = 1;
    } else {
      say(false, "loopback backend on 127.0.0.1:%d (play %d, media %d); sign in with WeChat or QQ (simulated) "
                 "or choose \"随便逛逛\"",
          services.backend()->backendPort(), services.backend()->playPort(), services.backend()->mediaPort());
    }
  }
  // A file that cannot be used is refused here, with its reason: taken, every list would fail (or
  // every play). One that is not JSON, and one that names no backend or play service alike.
  if (status == 0) {
    const auto config = appservices::services_config();
    std::string why = appservices::services_config_unusable(*config, false);
    if (why.empty()) why = appservices::services_config_unusable(*config, true);
    if (!why.empty()) {
      say(true, "%s", why.c_str());
      status = 2;
    } else {
      say(false, "services configuration %s", config->path.c_str());
    }
  }

  std::string error;
  std::unique_ptr<ui::desktop::WindowDriver> driver;
  if (status == 0) {
    driver = ui::desktop::WindowDriver::open(wo, &error);
    if (!driver) {
      say(true, "%s. Without a display, run scripts/demo instead.", error.c_str());
      status = 1;
    }
  }
  std::shared_ptr<platform::MotionSource> motion;
  if (status == 0) {
    motion = driver->keyboardMotion();
    if (!motionRecording.empty()) {
      motion = platform::ReplayMotionSource::fromFile(motionRecording, true);
      if (!motion) {
        say(true, "cannot read the motion recording %s", motionRecording.c_str());
        status = 2;
      }
    }
  }
  if (status != 0) {
    driver.reset();
    services.stop();
    g_log.end();
    return status;
  }
  appbundle::useForNamedImages();
  VideoPlayViewController::setMotionSourceFactory([motion] { return motion; });
  DVCorePlayer::setSearchDevicesOnCreate(airplaySearch);

  // The first play chooses where the sound goes; the user hears of it when that is nowhere. Each
  // play looks for a sound server again while there is none.
  platform::on_silent_default_audio_sink([](const std::string& why) {
    say(false,
        "playing without sound: %s (start a PulseAudio or PipeWire sound server to hear the videos from the next "
        "play on)",
        why.c_str());
  });
  auto app = launchApplication(driver->app(), driver->window());
  say(false, "window open (x11 id %lu)", driver->x11WindowId());
  std::string shown;
  driver->run([&] {
    const std::string top = topScreen(*app);
    if (top != shown) {
      shown = top;
      std::printf("zizezer: screen %s\n", shown.c_str());
      std::fflush(stdout);
    }
  });
  app.reset();
  platform::on_silent_default_audio_sink(nullptr);
  VideoPlayViewController::setMotionSourceFactory(nullptr);
  driver.reset();
  platform::drain_main_queue();
  services.stop();
  g_log.end();
  return 0;
}
