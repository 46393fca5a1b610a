// The playback screen on the driver against a loopback backend of the test's own, with the real
// player SDK and engine drawing on llvmpipe: a recording host in place of the app shell, a
// scripted motion source, the network kind pinned, and helpers to open the screen and read what
// it drew.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../lists/lists_fixture.h"
#include "app/bundle/app_bundle.h"
#include "app/lists/videos_manager.h"
#include "app/playback/playback_screen_host.h"
#include "app/playback/video_info.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/analytics.h"
#include "app/services/play_info.h"
#include "app/services/reachability.h"
#include "app/services/vr_http_api.h"
#include "engine/controller/pelto_player.h"
#include "platform/motion_manager.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"

namespace playbacktest {

using apputils::Json;
using Driver = platform::ui::testing::Driver;

class RecordingHost : public PlaybackScreenHost {
 public:
  bool visitor = false;
  std::optional<std::string> user;
  int logins = 0;
  std::vector<bool> showFlags;  // what the screen told the side container
  // When set, the login is shown as the shell shows it: full screen over this controller.
  std::weak_ptr<platform::ui::ViewController> presenter;
  std::shared_ptr<platform::ui::ViewController> login;

  bool isVisitor() const override { return visitor; }
  std::optional<std::string> userId() const override { return user; }
  void backToLoginPage() override {
    ++logins;
    if (auto p = presenter.lock()) {
      login = platform::ui::make<platform::ui::ViewController>();
      p->presentViewController(login, true);
    }
  }
  void setIsShowPlayer(bool showing) override { showFlags.push_back(showing); }
};

class PlaybackScreenTest : public liststest::ListsTest {
 protected:
  // Long enough that a playback is still on when a test pauses or turns it, however slowly a loaded
  // sanitizer build draws: a picture late for the sound is passed over, and a short video may end
  // before enough of them are drawn.
  double segmentSeconds() const override { return 6; }

  void SetUp() override {
    liststest::ListsTest::SetUp();
    if (HasFatalFailure()) return;
    appbundle::useForNamedImages();
    // No device search on the machine's own network.
    DVCorePlayer::setSearchDevicesOnCreate(false);
    DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
    // These screens judge what the screen does with a play, not how soon a machine prepares one:
    // the engine's 10 s preparation bound, which a sanitizer build beside other work can pass on a
    // healthy local source, is set far above any machine's need (its own tests keep it).
    PeltoPlayer::limits().prepareTimeoutUs = 600'000'000;
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
    motion_ = std::make_shared<platform::ScriptedMotionSource>();
    VideoPlayViewController::setMotionSourceFactory([m = motion_] { return m; });
    host_ = std::make_shared<RecordingHost>();
    host_->user = user_;
    Analytics::shared().clear();
    platform::ui::testing::DriverOptions o;
    o.screen = {320, 480};
    o.scale = 1;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    o.snapshotName = std::string(info->test_suite_name()) + "." + info->name();
    o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    driver_ = std::make_unique<Driver>(o);
    nav_ = platform::ui::make<platform::ui::NavigationController>(platform::ui::make<platform::ui::ViewController>());
    driver_->setRoot(nav_);
    driver_->settle();
  }

  void TearDown() override {
    if (driver_) {
      if (nav_ && nav_->viewControllers().size() > 1) nav_->popToRootViewController(false);
      driver_->settle();
      driver_->advance(10);  // the overlays' auto-hide timers let them go
      driver_->settle();
      EXPECT_TRUE(driver_->runUntil([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 30))
          << "a playback screen outlived its test";
    }
    nav_.reset();
    driver_.reset();
    VideoPlayViewController::setMotionSourceFactory(nullptr);
    appservices::setNetworkStatusOverride(std::nullopt);
    PeltoPlayer::resetLimits();
    liststest::ListsTest::TearDown();
  }

  bool until(const std::function<bool()>& pred, double seconds = 60) { return driver_->runUntil(pred, seconds); }

  // The catalogue's play answer for `vid`, decoded with its segment lists, of which a screen opened
  // with it makes its item (the openers' routine hands the lists to its own item instead), with
  // the members the app reads.
  std::optional<Json> videoInfoFor(const std::string& vid) {
    bool done = false;
    std::optional<Json> out;
    VRHttpAPI::get_m3u8_by_vid(
        Json(vid),
        [&](const Json& answer, const appservices::HttpResponse&) {
          out = appservices::videoInfoFromPlayAnswer(answer);
          if (out) *out = appservices::playFieldsOf(std::move(*out));
          done = true;
        },
        [&](const appservices::HttpError& e, const std::optional<appservices::HttpResponse>&) {
          ADD_FAILURE() << "play request failed: " << e.message;
          done = true;
        });
    EXPECT_TRUE(until([&] { return done; }));
    return out;
  }

  // A new screen pushed on the navigation controller, its transition over.
  std::shared_ptr<VideoPlayViewController> open(const std::optional<Json>& info, const std::string& vid) {
    auto screen = VideoPlayViewController::create(info, vid, host_);
    nav_->pushViewController(screen, true);
    driver_->settle();
    return screen;
  }

  // The software player's view of the playback in progress, or none.
  static std::shared_ptr<DVCoreSoftwarePlayerView> softwareView(const VideoPlayViewController& screen) {
    auto internal = screen.player() ? screen.player()->internalPlayer() : nullptr;
    if (!internal || !internal->view()) return nullptr;
    return std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView());
  }

  size_t journalCount(const std::string& face, const std::string& path = "") {
    size_t n = 0;
    for (const auto& e : backend_->journal()) n += e.face == face && (path.empty() || e.path == path) ? 1 : 0;
    return n;
  }
  std::vector<loopback::JournalEntry> requests(const std::string& path) {
    std::vector<loopback::JournalEntry> out;
    for (const auto& e : backend_->journal())
      if (e.path == path) out.push_back(e);
    return out;
  }
  static std::string param(const loopback::JournalEntry& e, const std::string& key) {
    auto it = e.params.find(key);
    return it == e.params.end() ? std::string("<none>") : it->second;
  }
  std::vector<Analytics::Event> events(const std::string& name) {
    std::vector<Analytics::Event> out;
    for (const auto& e : Analytics::shared().events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<platform::ScriptedMotionSource> motion_;
  std::shared_ptr<RecordingHost> host_;
  std::unique_ptr<Driver> driver_;
  std::shared_ptr<platform::ui::NavigationController> nav_;
};

}  // namespace playbacktest
