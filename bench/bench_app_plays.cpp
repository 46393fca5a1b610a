// The app's memory over many plays: the whole app on the view layer's driver against an in-process
// loopback backend, the first row's video played from the hot list until frames are drawn and
// closed with its close button, 16 times. Prints the resident size after each play and the growth
// from the first play to the last (the window program must stay within 50 MB of it).
//
// Every play starts its threads afresh (decoders, render, sound, stream cache). The allocator
// settings are the `zizezer` program's (two arenas); `--default-arenas` leaves glibc's default (up
// to eight arenas a core) to show what the bound saves.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/bundle/app_bundle.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/lists/ui/video_rows.h"
#include "app/playback/video_play_view.h"
#include "app/playback/video_play_view_controller.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/login.h"
#include "bench_usage.h"
#include "local_services/local_services.h"
#include "platform/env.h"
#include "platform/process_memory.h"
#include "platform/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "support/test_paths.h"

namespace {

namespace ui = platform::ui;

double residentMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

int threadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Threads the first play starts and the process keeps: the one GL display's (named "gl-display",
// Mesa's llvmpipe workers and its shader cache thread "<program>:disk$N") and the play answers'
// queue. A play's own threads are the others.
bool keptForTheProcess(const std::string& name) {
  return name == "gl-display" || name.rfind("llvmpipe-", 0) == 0 || name.find(":disk$") != std::string::npos ||
         name == "play-answer";
}

int playThreadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    if (!keptForTheProcess(name)) ++n;
  }
  return n;
}

uint64_t framesDrawn(const VideoPlayViewController& screen) {
  auto player = screen.player();
  auto internal = player ? player->internalPlayer() : nullptr;
  auto view = internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView()) : nullptr;
  return view && view->eaglLayer() ? view->eaglLayer()->presentedFrames() : 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_app_plays [--plays N] [--default-arenas]\n"
    "The app's memory over many plays: the whole app on the view layer's driver against an in-process\n"
    "loopback backend, the first row's video played from the hot list until frames are drawn, then\n"
    "closed; the resident size after each play and the growth from the first play to the last.\n"
    "options:\n"
    "  --plays N          plays (16, at least 2)\n"
    "  --default-arenas   leave glibc's default allocator arenas (else two, as the zizezer program)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  int plays = 16;
  bool defaultArenas = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--default-arenas")) defaultArenas = true;
    else if (!std::strcmp(argv[i], "--plays") && i + 1 < argc) plays = std::max(2, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--plays N] [--default-arenas]\n", argv[0]);
      return 2;
    }
  }
  if (!defaultArenas) platform::set_up_player_allocator();  // as the zizezer program does

  const std::string dir = testsupport::make_scratch_dir("bench-app-plays");
  // The run's home, backend folder and caches go with it (the generated videos stay, outside it);
  // declared before the backend, so removed after it has stopped.
  struct RemoveAtEnd {
    std::filesystem::path dir, cwd = std::filesystem::current_path();
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::current_path(cwd, ec);
      std::filesystem::remove_all(dir, ec);
    }
  } removeAtEnd{dir};
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  std::filesystem::current_path(home);
  platform::set_env_override("ZIZEZER_HOME", home);
  // The backend's generated videos are made once and reused between runs.
  const std::string media = testsupport::test_data_dir() + "/zizezer-loopback-media";
  std::filesystem::create_directories(media);
  std::filesystem::create_directories(dir + "/loopback");
  std::error_code ec;
  std::filesystem::create_directory_symlink(media, dir + "/loopback/loopback-media", ec);

  localservices::LocalServices services;
  std::string error;
  if (!services.start({dir + "/loopback", 45, 4}, &error)) {
    std::fprintf(stderr, "backend: %s\n", error.c_str());
    return 1;
  }
  appbundle::useForNamedImages();
  DVCorePlayer::setSearchDevicesOnCreate(false);
  int status = 0;
  std::vector<double> after;
  {
    ui::testing::DriverOptions o;
    o.screen = {375, 667};
    o.scale = 2;
    o.fail = [](const std::string& m) { std::fprintf(stderr, "driver: %s\n", m.c_str()); };
    ui::testing::Driver d(o);
    auto app = launchApplication(d.app(), d.window());
    d.settle();
    auto nav = std::dynamic_pointer_cast<AuthorizeNavigationController>(app->navigationController->presentedViewController());
    auto login = nav ? std::dynamic_pointer_cast<LoginViewController>(nav->viewControllers().front()) : nullptr;
    if (!login) {
      std::fprintf(stderr, "no login\n");
      return 1;
    }
    d.tap(login->loginView()->visitLabel());
    d.settle();
    std::shared_ptr<SideViewController> side;
    for (const auto& vc : app->navigationController->viewControllers())
      if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) side = s;
    auto hot = side ? side->sideContentViewController()->recommendViewController() : nullptr;
    if (!hot || !d.runUntil([&] { return hot->listDataSource()->videoCount() > 0; }, 120)) {
      std::fprintf(stderr, "no hot list\n");
      return 1;
    }
    d.settle();
    const double before = residentMb();
    std::printf("before the first play: %.1f MB resident, %d threads\n", before, threadCount());
    for (int play = 1; play <= plays && status == 0; ++play) {
      const auto t0 = std::chrono::steady_clock::now();
      const int threadsBefore = playThreadCount();
      auto first = std::dynamic_pointer_cast<RecommendCell>(hot->recommendTableView()->cellForRow({0, 0}));
      if (!first || !d.tap(first->videoThumbBtn)) {
        std::fprintf(stderr, "play %d: no first row to tap\n", play);
        status = 1;
        break;
      }
      std::shared_ptr<VideoPlayViewController> screen;
      auto top = [&]() -> std::shared_ptr<VideoPlayViewController> {
        auto nav = app->navigationController;
        if (auto p = nav->presentedViewController()) {
          if (auto v = std::dynamic_pointer_cast<VideoPlayViewController>(p)) return v;
          auto pn = std::dynamic_pointer_cast<ui::NavigationController>(p);
          return pn ? std::dynamic_pointer_cast<VideoPlayViewController>(pn->topViewController()) : nullptr;
        }
        return std::dynamic_pointer_cast<VideoPlayViewController>(nav->topViewController());
      };
      if (!d.runUntil([&] { return (screen = top()) != nullptr; }, 60) ||
          !d.runUntil([&] { return framesDrawn(*screen) >= 10; }, 120)) {
        std::fprintf(stderr, "play %d: no frames drawn\n", play);
        status = 1;
        break;
      }
      // The screen's slide in ends on the driver's clock, which moves only when it is told to: a
      // touch that goes down while screens slide goes nowhere.
      d.settle();
      auto back = screen->videoPlayView()->backButon.lock();
      if (!back || !d.tap(back) || !d.runUntil([&] { return top() == nullptr; }, 60)) {
        std::fprintf(stderr, "play %d: the close button did not close the video\n", play);
        status = 1;
        break;
      }
      screen.reset();
      d.settle();
      // The closed play's threads end on their own; measured once they are gone.
      d.runUntil([&] { return playThreadCount() <= threadsBefore; }, 10);
      after.push_back(residentMb());
      std::printf("after play %2d: %.1f MB resident, %d threads, %.1f s\n", play, after.back(), threadCount(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::fflush(stdout);
    }
    app.reset();
    d.settle();
  }
  platform::drain_main_queue();
  services.stop();
  if (status != 0 || after.size() < 2) return status ? status : 1;
  const double growth = after.back() - after.front();
  std::printf("arenas %s: after the first play %.1f MB, after play %zu %.1f MB: %+.1f MB (bound 50 MB: %s)\n",
              defaultArenas ? "glibc default" : "2", after.front(), after.size(), after.back(), growth,
              growth <= 50 ? "within" : "OVER");
  return 0;
}
