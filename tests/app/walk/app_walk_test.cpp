// The whole app, walked as a person would through real hit-testing: a visitor browses the hot list,
// plays a video, is sent to the login by the favourite, signs in through the simulated WeChat and
// comes back to the video; then the category grid, a category's video played signed in, and the
// favourites and history that show both. What matters is checked where it lands: the requests the
// loopback backend received (paths, pages, video and user ids) and what the screens show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/bundle/app_bundle.h"
#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/records_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/playback/share.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/analytics.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/login.h"
#include "app/shell/side_left.h"
#include "app/shell/user_manager.h"
#include "backend/loopback_backend.h"
#include "platform/env.h"
#include "platform/motion_manager.h"
#include "platform/run_loop.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "support/test_paths.h"

namespace {

namespace ui = platform::ui;
using ui::testing::Driver;

constexpr const char* kHotPath = "/recommand/recommandonly/sortedByVv";
constexpr double kWait = 120;  // real seconds for network and render work (sanitizer builds are slow)

std::string param(const loopback::JournalEntry& e, const std::string& key) {
  auto it = e.params.find(key);
  return it == e.params.end() ? std::string("<none>") : it->second;
}

uint64_t framesDrawn(const VideoPlayViewController& screen) {
  auto player = screen.player();
  auto internal = player ? player->internalPlayer() : nullptr;
  auto view = internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView()) : nullptr;
  return view && view->eaglLayer() ? view->eaglLayer()->presentedFrames() : 0;
}

bool coversShown(VideoRowsController& list) {
  bool any = false;
  for (const auto& c : list.tableView()->visibleCells()) {
    auto row = std::dynamic_pointer_cast<RecommendCell>(c);
    if (!row || !row->panoramaURL()) continue;
    if (!ui::ImageLoader::shared().memoryImage(*row->panoramaURL())) return false;
    any = true;
  }
  return any;
}

class AppWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::make_scratch_dir("walk");
    ASSERT_EQ(chdir(home_.c_str()), 0);
    platform::set_env_override("ZIZEZER_HOME", home_);
    loopback::Options o;
    o.configPath = appservices::services_config_path();
    o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
    o.catalogueSize = 45;
    // Videos of 12 s: a playback is still on when the walk turns it, however slowly a loaded
    // sanitizer build draws.
    o.segmentSeconds = 6;
    backend_ = std::make_unique<loopback::LoopbackBackend>(o);
    std::string error;
    ASSERT_TRUE(backend_->start(&error)) << error;
    const std::string config = home_ + "/client-services.json";
    ASSERT_TRUE(backend_->writeClientConfig(config, &error)) << error;
    platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
    appservices::reload_services_config();
    Analytics::shared().clear();
    DVCorePlayer::setSearchDevicesOnCreate(false);
    appbundle::useForNamedImages();
    motion_ = std::make_shared<platform::ScriptedMotionSource>();
    VideoPlayViewController::setMotionSourceFactory([m = motion_] { return m; });
    UserManager::resetShareManager();
    apps_ = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
    WechatServiceManager::setClient(apps_->wechat());
    QQServiceManager::setClient(apps_->qq());
    ui::testing::DriverOptions d;
    d.screen = {375, 667};
    d.scale = 1;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    d.snapshotName = std::string(info->test_suite_name()) + "." + info->name();
    d.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    d_ = std::make_unique<Driver>(d);
    app_ = launchApplication(d_->app(), d_->window());
    d_->settle();
  }

  void TearDown() override {
    if (d_) d_->settle();
    app_.reset();
    d_.reset();
    platform::drain_main_queue();
    if (backend_) backend_->stop();
    VideoPlayViewController::setMotionSourceFactory(nullptr);
    DVCorePlayer::setSearchDevicesOnCreate(true);
    platform::ui::Image::setAssetDirectory("");
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    UserManager::resetShareManager();
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    platform::clear_env_override("ZIZEZER_HOME");
    appservices::reload_services_config();
  }

  bool until(const std::function<bool()>& pred) {
    const bool ok = d_->runUntil(pred, kWait);
    d_->settle();
    return ok;
  }

  std::vector<loopback::JournalEntry> requests(const std::string& path, const std::string& pn = "") {
    std::vector<loopback::JournalEntry> out;
    for (const auto& e : backend_->journal())
      if (e.path == path && (pn.empty() || param(e, "pn") == pn)) out.push_back(e);
    return out;
  }
  size_t count(const std::string& path, const std::string& pn = "") { return requests(path, pn).size(); }
  size_t faceCount(const std::string& face) {
    size_t n = 0;
    for (const auto& e : backend_->journal()) n += e.face == face ? 1 : 0;
    return n;
  }

  std::shared_ptr<ui::ViewController> top() { return app_->navigationController->topViewController(); }
  std::shared_ptr<LoginViewController> login() {
    auto p = std::dynamic_pointer_cast<AuthorizeNavigationController>(app_->navigationController->presentedViewController());
    return p ? std::dynamic_pointer_cast<LoginViewController>(p->viewControllers().front()) : nullptr;
  }
  std::shared_ptr<SideViewController> home() {
    for (const auto& vc : app_->navigationController->viewControllers())
      if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) return s;
    return nullptr;
  }
  std::string signedInUser() {
    const auto& m = UserManager::shareManager().userModel();
    return m && m->user_id ? *m->user_id : "";
  }
  const loopback::Video* video(const std::string& id) {
    for (const auto& v : backend_->catalogue())
      if (v.id == id) return &v;
    return nullptr;
  }

  // Signs in through the simulated WeChat from the login on screen.
  void signInWithWeChat() {
    auto l = login();
    ASSERT_TRUE(l);
    apps_->setNextOutcome({});
    const size_t logins = count("//weChat/user/login");
    ASSERT_TRUE(d_->tap(l->loginView()->wxLoginBtn()));
    // The answer is taken in on main; the login's dismissal then runs on the driver's clock.
    ASSERT_TRUE(until([&] { return count("//weChat/user/login") > logins && LoginViewController::pendingLoginRequests() == 0; }));
    d_->settle();
    EXPECT_FALSE(app_->navigationController->presentedViewController());
    EXPECT_FALSE(signedInUser().empty());
  }

  // Opens a list screen from the left menu.
  std::shared_ptr<RecordsViewController> openFromMenu(std::shared_ptr<ui::Button> (SideLeftView::*entry)() const) {
    auto side = home();
    if (!side || !d_->tap(side->sideContentViewController()->tabView()->menuButton())) return nullptr;
    if (!d_->tap((side->sideLeftViewController()->sideLeftView().get()->*entry)())) return nullptr;
    auto list = std::dynamic_pointer_cast<RecordsViewController>(top());
    if (list) until([&] { return list->videosDataSource() && list->videosDataSource()->state() != ListLoadStateIdle; });
    return list;
  }
  static std::vector<std::string> rowTitles(RecordsViewController& list) {
    std::vector<std::string> out;
    for (const auto& c : list.videosTableView()->visibleCells())
      if (auto r = std::dynamic_pointer_cast<RecordCell>(c)) out.push_back(r->videoTitleLabel->text());
    return out;
  }

  std::string home_;
  std::unique_ptr<loopback::LoopbackBackend> backend_;
  std::shared_ptr<platform::ScriptedMotionSource> motion_;
  std::shared_ptr<appplayback::SimulatedMessagingApps> apps_;
  std::unique_ptr<Driver> d_;
  std::shared_ptr<AppDelegate> app_;
};

TEST_F(AppWalk, AVisitorBrowsesPlaysSignsInToFavouriteAndFindsThePlaysInTheLists) {
  // Launch: the login, and "随便逛逛" to the home screen with the hot list's first page.
  auto l = login();
  ASSERT_TRUE(l);
  d_->snapshot("login");
  ASSERT_TRUE(d_->tap(l->loginView()->visitLabel()));
  auto side = home();
  ASSERT_TRUE(side);
  auto content = side->sideContentViewController();
  auto hot = content->recommendViewController();
  ASSERT_TRUE(hot);
  auto table = hot->recommendTableView();
  ASSERT_TRUE(until([&] { return hot->listDataSource()->videoCount() == 20 && coversShown(*hot); }));
  EXPECT_GE(count(kHotPath, "1"), 1u);
  EXPECT_GT(faceCount("picture"), 0u);
  d_->snapshot("hot-list");

  // Pull to refresh asks for the first page again; flings up the list ask for the second once.
  const size_t firstPages = count(kHotPath, "1");
  d_->pullDown(table, 80);
  ASSERT_TRUE(until([&] { return count(kHotPath, "1") == firstPages + 1 && !table->refreshHeader()->isRefreshing(); }));
  for (int i = 0; i < 12 && count(kHotPath, "2") == 0; ++i) d_->fling({187, 560}, {187, 200}, 0.1, 5);
  ASSERT_TRUE(until([&] { return hot->listDataSource()->videoCount() == 40; }));
  EXPECT_EQ(count(kHotPath, "2"), 1u);
  EXPECT_EQ(count(kHotPath, "3"), 0u);

  // The preview sits on a row on screen and shows that row's cover with its halves swapped (the
  // picture face's covers are red on the left and blue on the right).
  d_->drag({187, 400}, {187, 300});
  ASSERT_TRUE(until([] { auto p = RecommendCell::sharedPanoramaView(); return p && p->image(); }));
  auto preview = RecommendCell::sharedPanoramaView();
  auto previewRow = std::dynamic_pointer_cast<RecommendCell>(preview->belongView.lock());
  ASSERT_TRUE(previewRow);
  EXPECT_TRUE(previewRow->inWindow());
  const auto& pic = *preview->image();
  const auto left = pic.rgbaAt(pic.width() / 4, pic.height() / 2), right = pic.rgbaAt(3 * pic.width() / 4, pic.height() / 2);
  EXPECT_GT(left.b, 200);
  EXPECT_LT(left.r, 60);
  EXPECT_GT(right.r, 200);
  EXPECT_LT(right.b, 60);
  d_->snapshot("hot-list-preview");

  // Back to the top through the status bar; the first row's picture plays its video.
  d_->app().tapStatusBar();
  d_->settle();
  EXPECT_EQ(table->contentOffset().y, -table->contentInset().top);
  auto first = std::dynamic_pointer_cast<RecommendCell>(table->cellForRow({0, 0}));
  ASSERT_TRUE(first && first->videoID());
  const std::string vid = *first->videoID();
  ASSERT_TRUE(d_->tap(first->videoThumbBtn));
  std::shared_ptr<VideoPlayViewController> screen;
  ASSERT_TRUE(until([&] { return (screen = std::dynamic_pointer_cast<VideoPlayViewController>(top())) != nullptr; }));
  EXPECT_EQ(screen->videoID(), vid);
  ASSERT_TRUE(until([&] { return framesDrawn(*screen) >= 5; }));
  auto plays = requests("/common/v3/play");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(param(plays[0], "id"), vid);
  EXPECT_GT(faceCount("media"), 0u);
  d_->snapshot("playback");

  // A scripted attitude reaches the player as a new matrix; a drag turns the view further.
  const auto before = screen->lastRotationMatrix();
  const uint64_t sent = screen->rotationMatricesSent();
  const double h = std::sqrt(0.5);
  ASSERT_TRUE(until([&] { return motion_->push({0, 0, h, h}) && screen->rotationMatricesSent() > sent; }));
  const auto turned = screen->lastRotationMatrix();
  EXPECT_NE(turned, before);
  // At the attitude's yaw of a quarter turn a sideways drag of 140 points turns about the other
  // axis by 140 / 360 rad; the next motion sample carries it to the player.
  const double angleX = screen->angleX(), angleY = screen->angleY();
  d_->drag({120, 330}, {260, 330});
  EXPECT_NEAR(screen->angleX(), angleX, 1e-9);
  EXPECT_NEAR(screen->angleY() - angleY, -140.0 / 360, 1e-9);
  ASSERT_TRUE(until([&] { return motion_->push({0, 0, h, h}) && screen->lastRotationMatrix() != turned; }));

  // A visitor's favourite opens the login and sends nothing; the visitor's play is logged.
  auto overlay = screen->videoPlayView();
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(d_->tap(overlay->favoriteBtn.lock()));
  ASSERT_TRUE(login());
  EXPECT_EQ(count("/favorite/collectVideo"), 0u);
  ASSERT_TRUE(until([&] { return count("/playlog/playVideo") == 1; }));
  EXPECT_EQ(param(requests("/playlog/playVideo")[0], "videoID"), vid);
  d_->snapshot("login-for-favourite");
  signInWithWeChat();
  EXPECT_EQ(top(), screen);
  EXPECT_EQ(count("//weChat/user/login"), 1u);

  // Signed in, the favourite reaches the backend for this user and video.
  ASSERT_TRUE(d_->tap(overlay->favoriteBtn.lock()));
  ASSERT_TRUE(until([&] { return count("/favorite/collectVideo") == 1 && !d_->hudTexts().empty(); }));
  auto collect = requests("/favorite/collectVideo");
  EXPECT_EQ(param(collect[0], "videoID"), vid);
  EXPECT_EQ(param(collect[0], "userID"), signedInUser());
  EXPECT_EQ(d_->hudTexts().back(), "已加入收藏");
  EXPECT_EQ(backend_->favorCount(vid), 1);
  d_->snapshot("playback-hud");
  ASSERT_TRUE(d_->tap(overlay->backButon.lock()));
  EXPECT_EQ(top(), side);
  screen.reset();

  // The category grid on the second tab; its second tile opens that category's list.
  auto grid = content->categoryViewController();
  ASSERT_TRUE(d_->tap(content->tabView()->recommendButton()));
  ASSERT_TRUE(until([&] { return grid->categoryCollectionView()->cellForItem({0, 1}) != nullptr; }));
  EXPECT_GE(count("/category/getCategories"), 1u);
  d_->snapshot("categories");
  auto tile = std::dynamic_pointer_cast<CategoryCollectionCell>(grid->categoryCollectionView()->cellForItem({0, 1}));
  ASSERT_TRUE(tile);
  ASSERT_TRUE(d_->tap(tile));
  auto videos = std::dynamic_pointer_cast<VideosViewController>(top());
  ASSERT_TRUE(videos);
  ASSERT_TRUE(until([&] { return videos->listDataSource()->videoCount() > 0 && coversShown(*videos); }));
  auto ofCategory = requests("/category/getVideosOfCategory");
  ASSERT_FALSE(ofCategory.empty());
  EXPECT_EQ(param(ofCategory.back(), "categoryID"), videos->categoryID());
  d_->snapshot("category");

  // Signed in now, a play from the category keeps a play log for this user.
  auto row = std::dynamic_pointer_cast<RecommendCell>(videos->tableView()->cellForRow({0, 0}));
  ASSERT_TRUE(row && row->videoID());
  const std::string categoryVid = *row->videoID();
  ASSERT_NE(categoryVid, vid);  // the history and the favourites then show different videos
  ASSERT_TRUE(d_->tap(row->videoThumbBtn));
  ASSERT_TRUE(until([&] { return (screen = std::dynamic_pointer_cast<VideoPlayViewController>(top())) != nullptr; }));
  ASSERT_TRUE(until([&] { return framesDrawn(*screen) >= 5 && count("/playlog/playVideo") == 2; }));
  auto logs = requests("/playlog/playVideo");
  EXPECT_EQ(param(logs[1], "videoID"), categoryVid);
  EXPECT_EQ(param(logs[1], "userID"), signedInUser());
  ASSERT_TRUE(d_->tap(screen->videoPlayView()->backButon.lock()));
  EXPECT_EQ(top(), videos);
  screen.reset();
  ASSERT_TRUE(d_->tap(videos->backButton()));
  EXPECT_EQ(top(), side);

  // The favourites show the favourite video, the history the video played signed in.
  auto favourites = openFromMenu(&SideLeftView::recordsBtn);
  ASSERT_TRUE(favourites);
  ASSERT_TRUE(until([&] { return !rowTitles(*favourites).empty(); }));
  EXPECT_EQ(rowTitles(*favourites), std::vector<std::string>{video(vid)->title});
  EXPECT_EQ(param(requests("/favorite/findFavorVideos").back(), "userID"), signedInUser());
  d_->snapshot("favourites");
  ASSERT_TRUE(d_->tap(favourites->backButton()));
  auto history = openFromMenu(&SideLeftView::collectionsBtn);
  ASSERT_TRUE(history);
  ASSERT_TRUE(until([&] { return !rowTitles(*history).empty(); }));
  EXPECT_EQ(rowTitles(*history), std::vector<std::string>{video(categoryVid)->title});
  EXPECT_EQ(param(requests("/playlog/findPlaylogs").back(), "userID"), signedInUser());
  d_->snapshot("history");
  ASSERT_TRUE(d_->tap(history->backButton()));
  EXPECT_EQ(top(), side);
}

}  // namespace
