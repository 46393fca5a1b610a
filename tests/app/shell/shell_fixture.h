// One app per test: a scratch data directory (the stream cache's relative directory lands there
// too), the loopback backend on free ports with the client's configuration pointed at it, the
// simulated messaging apps, and the view layer's driver with the app launched on its window.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/playback/share.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/analytics.h"
#include "app/services/http_engine.h"
#include "app/services/services_config.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/login.h"
#include "app/shell/side_left.h"
#include "app/shell/user_manager.h"
#include "sdk/dv_core_player.h"
#include "backend/loopback_backend.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "platform/ui/image.h"
#include "platform/ui/testing/driver.h"
#include "support/test_paths.h"

namespace shelltest {

using platform::ui::testing::Driver;
using Outcome = appplayback::SimulatedMessagingApps::Outcome;

inline platform::ui::testing::DriverOptions driverOptions() {
  platform::ui::testing::DriverOptions o;
  o.screen = {375, 667};
  o.scale = 2;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info) o.snapshotName = std::string(info->test_suite_name()) + "." + info->name();
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::make_scratch_dir("shell");
    ASSERT_EQ(chdir(home_.c_str()), 0);
    platform::set_env_override("ZIZEZER_HOME", home_);
    loopback::Options o;
    o.configPath = appservices::services_config_path();
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    backend_ = std::make_unique<loopback::LoopbackBackend>(o);
    std::string error;
    ASSERT_TRUE(backend_->start(&error)) << error;
    const std::string config = home_ + "/client-services.json";
    ASSERT_TRUE(backend_->writeClientConfig(config, &error)) << error;
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
    appservices::reload_services_config();
    Analytics::shared().clear();
    // Playback screens make players; none of them browses the machine's own network.
    DVCorePlayer::setSearchDevicesOnCreate(false);
  }

  void TearDown() override {
    quit();
    if (backend_) backend_->stop();
    platform::drain_main_queue();
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    platform::clear_env_override("ZIZEZER_HOME");
    appservices::reload_services_config();
    // A launched app points named images at its bundle; the next test starts without it.
    platform::ui::Image::setAssetDirectory("");
  }

  // A new app process on the same data directory: a fresh user manager and a settings store read
  // back from its file.
  void launch() {
    quit();
    UserManager::resetShareManager();
    reloadSettings();
    apps_ = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
    WechatServiceManager::setClient(apps_->wechat());
    QQServiceManager::setClient(apps_->qq());
    d_ = std::make_unique<Driver>(driverOptions());
    app_ = launchApplication(d_->app(), d_->window());
    d_->settle();
  }

  void quit() {
    if (!d_) return;
    d_->settle();
    // The hot list's preview is process-wide: it must not outlive this app's views.
    RecommendCell::hiddenPanoramaView(false);
    // Playback screens leave with the app: popped, their overlays' hide timers run out, and then
    // nothing (no host, no callback) may keep one alive.
    if (app_) {
      auto nav = app_->navigationController;
      if (nav->presentedViewController()) nav->dismissViewController(false);
      d_->settle();
      // Down to the home (the root would run the gate again).
      while (nav->viewControllers().size() > 2) {
        nav->popViewController(false);
        d_->settle();
      }
    }
    d_->settle();
    d_->advance(10);
    d_->settle();
    EXPECT_TRUE(d_->runUntil([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 30))
        << "a playback screen outlived its app";
    app_.reset();
    d_.reset();
    platform::drain_main_queue();
  }

  // The settings store forgets what it holds in memory and reads its file again.
  void reloadSettings() {
    platform::set_env_override("ZIZEZER_HOME", home_ + "/elsewhere");
    platform::SettingsStore::standard();
    platform::set_env_override("ZIZEZER_HOME", home_);
  }

  static std::shared_ptr<platform::SettingsStore> store() { return platform::SettingsStore::standard(); }
  static bool stored() { return store()->has_stored(UserManager::userInfoKey()); }
  static UserManager& users() { return UserManager::shareManager(); }

  std::vector<std::string> stackNames() {
    std::vector<std::string> out;
    for (const auto& vc : app_->navigationController->viewControllers()) out.push_back(vc->name());
    return out;
  }
  std::string presentedName() {
    auto p = app_->navigationController->presentedViewController();
    return p ? p->name() : "";
  }
  std::shared_ptr<LoginViewController> login() {
    auto p = std::dynamic_pointer_cast<AuthorizeNavigationController>(app_->navigationController->presentedViewController());
    return p ? std::dynamic_pointer_cast<LoginViewController>(p->viewControllers().front()) : nullptr;
  }
  std::shared_ptr<SideViewController> home() {
    for (const auto& vc : app_->navigationController->viewControllers()) {
      if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) return s;
    }
    return nullptr;
  }
  std::shared_ptr<SideContentViewController> content() { return home()->sideContentViewController(); }
  std::shared_ptr<platform::ui::ViewController> top() { return app_->navigationController->topViewController(); }
  // Both pages have their first answers in and nothing moves any more.
  void awaitHomeLists() {
    auto c = content();
    ASSERT_TRUE(d_->runUntil(
        [&] {
          auto hot = c->recommendViewController()->listDataSource();
          auto cat = c->categoryViewController()->categoryDataSource();
          return hot && hot->state() == ListLoadStateLoaded && cat && !cat->categories().empty();
        },
        30));
    d_->settle();
  }
  std::shared_ptr<SideLeftView> panel() {
    auto h = home();
    return h && h->sideLeftViewController() ? h->sideLeftViewController()->sideLeftView() : nullptr;
  }

  // Waits for a backend login request to be answered and its answer to be taken in.
  void awaitLoginAnswer() {
    ASSERT_TRUE(d_->runUntil([] { return LoginViewController::pendingLoginRequests() == 0; }, 30));
    d_->settle();
  }

  void signInWithWeChat(Outcome outcome = {}) {
    apps_->setNextOutcome(outcome);
    auto l = login();
    ASSERT_TRUE(l);
    ASSERT_TRUE(d_->tap(l->loginView()->wxLoginBtn()));
    // The simulated app answers through the open-URL hook on the main queue.
    ASSERT_TRUE(d_->runUntil([&] { return LoginViewController::pendingLoginRequests() > 0 || answered(); }, 30));
    awaitLoginAnswer();
  }
  void signInWithQQ(Outcome outcome = {}) {
    apps_->setNextOutcome(outcome);
    auto l = login();
    ASSERT_TRUE(l);
    ASSERT_TRUE(d_->tap(l->loginView()->qqLoginBtn()));
    ASSERT_TRUE(d_->runUntil([&] { return LoginViewController::pendingLoginRequests() > 0 || answered(); }, 30));
    awaitLoginAnswer();
  }
  // The simulated app has sent its callback URL for the latest request.
  bool answered() { return d_->app().openedUrls().size() >= apps_->requests().size(); }

  void chooseVisitor() {
    auto l = login();
    ASSERT_TRUE(l);
    ASSERT_TRUE(d_->tap(l->loginView()->visitLabel()));
    d_->settle();
  }

  void openMenu() {
    auto h = home();
    ASSERT_TRUE(h);
    // Still open (a screen shown from it and gone again): the content's strip is covered, and a
    // tap there would close it.
    if (!h->menuVisible()) {
      ASSERT_TRUE(d_->tap(h->sideContentViewController()->tabView()->menuButton()));
      d_->settle();
    }
    ASSERT_TRUE(h->menuVisible());
  }

  std::vector<std::string> requestPaths(const std::string& face = "app") const {
    std::vector<std::string> out;
    for (const auto& e : backend_->journal())
      if (e.face == face) out.push_back(e.path);
    return out;
  }
  // The app backend's requests other than the list screens' reads (the home's pages load on their
  // own whenever a home is shown): the sign-in, favourite and play-log calls.
  std::vector<std::string> accountRequests() const {
    static const std::vector<std::string> reads{"/recommand/recommandonly/sortedByVv", "/category/getCategories",
                                                "/category/getVideosOfCategory", "/favorite/findFavorVideos",
                                                "/playlog/findPlaylogs"};
    std::vector<std::string> out;
    for (const auto& p : requestPaths())
      if (std::find(reads.begin(), reads.end(), p) == reads.end()) out.push_back(p);
    return out;
  }
  static std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& e : Analytics::shared().events()) out.push_back(e.name + (e.attributes.empty() ? "" : e.attributes.dump()));
    return out;
  }

  std::string home_;
  std::unique_ptr<loopback::LoopbackBackend> backend_;
  std::shared_ptr<appplayback::SimulatedMessagingApps> apps_;
  std::unique_ptr<Driver> d_;
  std::shared_ptr<AppDelegate> app_;
};

}  // namespace shelltest
