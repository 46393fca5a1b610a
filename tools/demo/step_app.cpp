// The app itself: a loopback backend of its own on free ports, the app launched on the view layer's
// driver with its data directory under demo-output/app/, "随便逛逛" chosen at the login, the left
// menu opened, the about page and the agreement page, back home. A PNG per screen under
// demo-output/app/, and the screens reached, the requests the backend saw and the times.
#include <unistd.h>

#include <filesystem>

#include <httplib.h>

#include "app/playback/share.h"
#include "app/services/services_config.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/info_pages.h"
#include "app/shell/login.h"
#include "app/shell/side_left.h"
#include "app/shell/user_manager.h"
#include "backend/loopback_backend.h"
#include "demo_step.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"

namespace {

namespace ui = platform::ui;

// Puts the environment and the working directory back whatever the step does.
struct Restore {
  std::optional<std::string> home = platform::get_env("ZIZEZER_HOME");
  std::optional<std::string> config = platform::get_env("ZIZEZER_SERVICES_CONFIG");
  std::filesystem::path cwd = std::filesystem::current_path();
  ~Restore() {
    std::error_code ec;
    std::filesystem::current_path(cwd, ec);
    if (home) platform::set_env_override("ZIZEZER_HOME", *home); else platform::clear_env_override("ZIZEZER_HOME");
    if (config) platform::set_env_override("ZIZEZER_SERVICES_CONFIG", *config);
    else platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    appservices::reload_services_config();
  }
};

int app_step(demo::Context& ctx) {
  Restore restore;
  const std::string dir = ctx.out_dir() + "/app";
  const std::string home = dir + "/home";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  // The stream cache's directory is a name relative to the working directory: keep it in the data.
  std::filesystem::current_path(home);
  platform::set_env_override("ZIZEZER_HOME", home);

  loopback::Options o;
  o.configPath = appservices::services_config_path();
  o.mediaDir = dir + "/loopback-media";
  auto backend = std::make_shared<loopback::LoopbackBackend>(o);
  std::string error;
  if (ctx.timed("start the backend on free ports", [&] { return backend->start(&error) ? 0 : 1; }) != 0) {
    ctx.note("cannot start the loopback backend: %s", error.c_str());
    return 1;
  }
  const std::string config = dir + "/client-services.json";
  if (!backend->writeClientConfig(config, &error)) {
    ctx.note("%s", error.c_str());
    return 1;
  }
  platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
  appservices::reload_services_config();
  auto apps = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
  WechatServiceManager::setClient(apps->wechat());
  QQServiceManager::setClient(apps->qq());
  UserManager::resetShareManager();

  int failures = 0;
  std::vector<std::string> screens;
  {
    ui::testing::DriverOptions opts;
    opts.screen = {375, 667};
    opts.scale = 2;
    opts.fail = [&](const std::string& m) {
      ctx.note("driver: %s", m.c_str());
      ++failures;
    };
    ui::testing::Driver d(opts);
    std::shared_ptr<AppDelegate> app;
    auto top = [&]() -> std::string {
      auto nav = app->navigationController;
      auto p = nav->presentedViewController();
      if (p) {
        auto pn = std::dynamic_pointer_cast<ui::NavigationController>(p);
        return pn && pn->topViewController() ? pn->topViewController()->name() : p->name();
      }
      return nav->topViewController()->name();
    };
    int shot = 0;
    auto snap = [&](const std::string& step) {
      d.settle();
      screens.push_back(top());
      char name[64];
      std::snprintf(name, sizeof(name), "/%02d-%s.png", ++shot, step.c_str());
      if (!d.snapshotTo(dir + name)) ++failures;
      ctx.note("%-16s %s", step.c_str(), screens.back().c_str());
    };
    ctx.timed("launch to the login", [&] {
      app = launchApplication(d.app(), d.window());
      d.settle();
      return 0;
    });
    snap("login");
    auto nav = std::dynamic_pointer_cast<AuthorizeNavigationController>(app->navigationController->presentedViewController());
    auto login = nav ? std::dynamic_pointer_cast<LoginViewController>(nav->viewControllers().front()) : nullptr;
    if (!login) {
      ctx.note("no login was presented");
      return 1;
    }
    ctx.timed("choose \"随便逛逛\" to the home screen", [&] {
      d.tap(login->loginView()->visitLabel());
      d.settle();
      return 0;
    });
    snap("home");
    std::shared_ptr<SideViewController> side;
    for (const auto& vc : app->navigationController->viewControllers())
      if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) side = s;
    if (!side) {
      ctx.note("no home screen");
      return 1;
    }
    d.tap(side->sideContentViewController()->tabView()->menuButton());
    snap("menu");
    ctx.timed("open the about page", [&] {
      d.tap(side->sideLeftViewController()->sideLeftView()->aboutBtn());
      d.settle();
      return 0;
    });
    snap("about");
    auto about = std::dynamic_pointer_cast<AboutViewController>(app->navigationController->topViewController());
    if (!about) return 1;
    d.tap(about->aboutview()->licenceButton());
    snap("agreement");
    auto licence = std::dynamic_pointer_cast<LicenceViewController>(app->navigationController->topViewController());
    if (!licence) return 1;
    const std::string url = licence->webView()->url();
    ctx.note("agreement page %s", url.c_str());
    httplib::Client client("127.0.0.1", backend->backendPort());
    auto res = client.Get(kAgreementPath);
    ctx.note("the backend serves it: HTTP %d, %zu bytes", res ? res->status : 0, res ? res->body.size() : 0);
    if (!res || res->status != 200) ++failures;
    d.tap(licence->backButton());
    d.settle();
    d.tap(about->backButton());
    snap("home-again");
    app.reset();
    d.settle();
  }
  platform::drain_main_queue();
  WechatServiceManager::setClient(nullptr);
  QQServiceManager::setClient(nullptr);
  UserManager::resetShareManager();

  std::string reached;
  for (const auto& s : screens) reached += (reached.empty() ? "" : " -> ") + s;
  ctx.note("screens: %s", reached.c_str());
  for (const auto& e : backend->journal())
    ctx.note("backend saw %s %s %s (%d)", e.face.c_str(), e.method.c_str(), e.path.c_str(), e.status);
  ctx.note("snapshots in %s", dir.c_str());
  backend->stop();
  return failures == 0 ? 0 : 1;
}

}  // namespace

ZZ_DEMO_STEP(60, "app", app_step);
