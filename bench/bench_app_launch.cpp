// The app's launch: from the launch sequence to the first picture of the home screen (a stored
// login, so the gate pushes the home at once; the picture is the key window drawn by the snapshot
// renderer), against the same renderer drawing the bare window of the same size in the same round
// (rounds interleaved, so the machine's load falls on both alike): the ratio is what the launch
// costs over one drawn frame. The stream cache configuration (the first call in the process, which
// sizes the cache) is printed on its own and in neither side. Median of 20 rounds with the spread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/launch_services.h"
#include "app/shell/user_manager.h"
#include "bench_usage.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "support/test_paths.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_app_launch\n"
    "The app's launch, from the launch sequence to the first picture of the home screen, against the\n"
    "same renderer drawing the bare window of the same size in the same round; the stream cache\n"
    "configuration on its own. Median of 20 interleaved rounds with the spread.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const std::string home = testsupport::make_scratch_dir("bench-app-launch");
  std::filesystem::current_path(home);
  platform::set_env_override("ZIZEZER_HOME", home);
  platform::SettingsStore::standard()->set(
      UserManager::userInfoKey(),
      std::string(R"({"msg":"success","result":{"user":{"id":"u1","name":"Bench","avatar":"","avatar_large":""}}})"));
  platform::SettingsStore::standard()->synchronize();

  auto t0 = std::chrono::steady_clock::now();
  appshell::configureLaunchCache();
  const double cacheMs = msSince(t0);

  std::vector<double> launches, bareFrames, ratios;
  size_t pixels = 0;
  for (int i = 0; i < 20; ++i) {
    UserManager::resetShareManager();
    platform::ui::testing::DriverOptions o;
    o.screen = {375, 667};
    o.scale = 2;
    platform::ui::testing::Driver d(o);
    t0 = std::chrono::steady_clock::now();
    auto app = launchApplication(d.app(), d.window());
    d.settle();
    auto frame = d.render();
    launches.push_back(msSince(t0));
    if (!frame || app->navigationController->viewControllers().size() != 2) {
      std::fprintf(stderr, "launch %d did not reach the home screen\n", i);
      return 1;
    }
    pixels = static_cast<size_t>(frame->width()) * static_cast<size_t>(frame->height());
    app.reset();
    d.settle();
    // The peer of this round: the bare window of the same size, settled and drawn once.
    platform::ui::testing::Driver bare(o);
    t0 = std::chrono::steady_clock::now();
    bare.settle();
    auto bareFrame = bare.render();
    bareFrames.push_back(msSince(t0));
    if (!bareFrame) return 1;
    ratios.push_back(launches.back() / std::max(bareFrames.back(), 1e-3));
  }
  platform::drain_main_queue();
  if (platform::get_env("BENCH_VERBOSE")) for (double v : launches) std::printf("%.3f ", v);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(launches.begin(), launches.end());
  std::sort(ratios.begin(), ratios.end());
  std::printf("stream cache configuration (first call, in neither figure): %.3f ms\n", cacheMs);
  std::printf("launch to first home frame (%zu pixels): median %.3f ms, min %.3f ms, max %.3f ms over %zu launches\n",
              pixels, median(launches), launches.front(), launches.back(), launches.size());
  std::printf("bare window of the same size, settled and drawn: median %.3f ms\n", median(bareFrames));
  std::printf("ratio launch / bare window frame: median %.2f (rounds %.2f-%.2f)\n", median(ratios), ratios.front(),
              ratios.back());
  return 0;
}
