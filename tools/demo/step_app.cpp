// The app itself, walked as a visitor would: a loopback backend of its own on free ports with a
// catalogue that pages, the app launched on the view layer's driver with its data directory under
// demo-output/app/, "随便逛逛" chosen at the login, the left menu, the about and agreement pages;
// then the hot list (pull to refresh, scrolled to its next page, the preview on the middle row), the
// first row's video played by tapping its picture and turned by a scripted attitude and a drag, its
// favourite (the login, signed in through the simulated WeChat, back to the video, favourite again),
// closed; the category grid and one category, the favourites and the history. A PNG per screen
// under demo-output/app/, and the screens reached, frames drawn, the requests the backend saw and
// the times.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include <httplib.h>

#include "app/bundle/app_bundle.h"
#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/records_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/playback/share.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/services_config.h"
#include "app/shell/app_delegate.h"
#include "app/shell/home.h"
#include "app/shell/info_pages.h"
#include "app/shell/login.h"
#include "app/shell/side_left.h"
#include "app/shell/user_manager.h"
#include "backend/loopback_backend.h"
#include "demo_step.h"
#include "local_services/local_services.h"
#include "platform/env.h"
#include "platform/motion_manager.h"
#include "platform/run_loop.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/screen.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"

namespace {

namespace ui = platform::ui;

// Puts the environment, the working directory and the process-wide player settings back whatever
// the step does.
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
    VideoPlayViewController::setMotionSourceFactory(nullptr);
    DVCorePlayer::setSearchDevicesOnCreate(true);
    platform::ui::Image::setAssetDirectory("");
  }
};

// The device's motion during the walk: samples the walk pushes, read by each playback screen.
const std::shared_ptr<platform::ScriptedMotionSource>& motionSource() {
  static const auto source = std::make_shared<platform::ScriptedMotionSource>();
  return source;
}

// What the walk saw, for the report.
struct WalkReport {
  uint64_t framesDrawn = 0;
  uint64_t matricesSent = 0;
  std::string previewRow;  // the video id of the row that showed the preview
  std::string playedVideo;
  std::string signedInPlay;  // played from the category once signed in
};

size_t countRequests(const loopback::LoopbackBackend& backend, const std::string& path, const char* pn = nullptr) {
  size_t n = 0;
  for (const auto& e : backend.journal()) {
    if (e.path != path) continue;
    if (pn) {
      auto it = e.params.find("pn");
      if (it == e.params.end() || it->second != pn) continue;
    }
    ++n;
  }
  return n;
}

// The view the playback screen's player draws its sphere into (none before the player has one).
std::shared_ptr<DVCoreSoftwarePlayerView> sphereView(const VideoPlayViewController& screen) {
  auto player = screen.player();
  auto internal = player ? player->internalPlayer() : nullptr;
  return internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView()) : nullptr;
}

uint64_t framesDrawn(const VideoPlayViewController& screen) {
  auto view = sphereView(screen);
  return view && view->eaglLayer() ? view->eaglLayer()->presentedFrames() : 0;
}

// Keeps the presented frames readable, so the snapshots show the video under the overlay.
void readBackFrames(const VideoPlayViewController& screen) {
  if (auto view = sphereView(screen); view && view->eaglLayer()) view->eaglLayer()->setReadBack(true);
}

// Every visible video row shows its cover from the picture face.
bool coversShown(VideoRowsController& list) {
  auto cells = list.tableView()->visibleCells();
  bool any = false;
  for (const auto& c : cells) {
    auto row = std::dynamic_pointer_cast<RecommendCell>(c);
    if (!row || !row->panoramaURL()) continue;
    if (!ui::ImageLoader::shared().memoryImage(*row->panoramaURL())) return false;
    any = true;
  }
  return any;
}

// The row's picture shows its cover, not the placeholder it shows while the cover loads.
bool coverDrawn(const RecommendCell& row) {
  static const auto placeholder = ui::Image::named("ic_default_cover", ui::Screen::scale());
  auto shown = row.videoThumbBtn ? row.videoThumbBtn->backgroundImage(ui::kControlStateNormal) : nullptr;
  if (!shown) return false;
  return !placeholder || shown->width() != placeholder->width() || shown->height() != placeholder->height() ||
         shown->pixels() != placeholder->pixels();
}

// The list's first page has come and its rows are drawn with their covers, every row on screen,
// the refresh's spinner gone: what a picture of the list shows.
bool rowsShown(VideoRowsController& list) {
  auto header = list.tableView()->refreshHeader();
  const auto cells = list.tableView()->visibleCells();
  if (list.listDataSource()->videoCount() == 0 || cells.empty() || !coversShown(list) || (header && header->isRefreshing()))
    return false;
  for (const auto& c : cells)
    if (auto row = std::dynamic_pointer_cast<RecommendCell>(c); row && !coverDrawn(*row)) return false;
  return true;
}

// The playback screen's time text, "MM:SS/MM:SS": the seconds played and the duration (none before
// the player reported them).
std::pair<long, long> shownTimes(const VideoPlayViewController& screen) {
  auto overlay = screen.videoPlayView();
  auto label = overlay ? overlay->progressLabel.lock() : nullptr;
  long pm = 0, ps = 0, dm = 0, ds = 0;
  if (!label || std::sscanf(label->text().c_str(), "%ld:%ld/%ld:%ld", &pm, &ps, &dm, &ds) != 4) return {0, 0};
  return {pm * 60 + ps, dm * 60 + ds};
}

// The video plays on the picture: its frames drawn and its time text moved past the start, with its
// duration known ("00:00/00:00" is a screen still loading).
bool playingShown(const VideoPlayViewController& screen) {
  const auto [played, duration] = shownTimes(screen);
  return framesDrawn(screen) >= 5 && played >= 1 && duration > 0;
}

// What a picture must show when it is taken: a name for the report and the test of it.
struct Loaded {
  std::string what;
  std::function<bool()> shown;
};
using Snap = std::function<void(const std::string&, const Loaded&)>;

// Set while a wait runs the driver for one slice of its time.
bool gInSlicedWait = false;

// Runs the driver until `pred` holds, at most `seconds`, with the demo's progress lines; settles
// the screen once it holds.
bool waitOn(demo::Context& ctx, ui::testing::Driver& d, const std::string& what, const std::function<bool()>& pred,
            double seconds = 60) {
  // The wait runs the driver in slices of at most 5 s; a slice that ends without the condition is
  // progress, not the driver's failure (the time-out of the whole wait is reported by ctx.wait).
  const bool came = ctx.wait(what, static_cast<int>(seconds * 1000), pred, {},
                             [&](const std::function<bool()>& done, int ms) {
                               gInSlicedWait = true;
                               const bool got = d.runUntil(done, ms / 1000.0);
                               gInSlicedWait = false;
                               return got;
                             });
  if (came) d.settle();
  return came;
}

// From the home screen as a visitor: the hot list, a play, the favourite through the login, the
// category grid and a category, the favourites and the history. False at the first step that
// does not come about (with a line saying which).
bool walkTheLists(demo::Context& ctx, ui::testing::Driver& d, AppDelegate& app, SideViewController& side,
                  const std::shared_ptr<loopback::LoopbackBackend>& backend, appplayback::SimulatedMessagingApps& apps,
                  const Snap& snap, WalkReport& report) {
  auto waitFor = [&](const char* what, const std::function<bool()>& pred, double seconds = 60) {
    return waitOn(ctx, d, what, pred, seconds);
  };
  auto top = [&] { return app.navigationController->topViewController(); };
  auto content = side.sideContentViewController();
  auto hot = content ? content->recommendViewController() : nullptr;
  if (!hot) {
    ctx.note("the home screen has no hot list");
    return false;
  }
  auto table = hot->recommendTableView();
  const std::string kHot = "/recommand/recommandonly/sortedByVv";

  // The hot list: its first page and the covers of the rows on screen.
  if (!ctx.timed("the hot list's first page with its covers", [&] {
        return waitFor("the hot list's first page", [&] { return rowsShown(*hot); }) ? 0 : 1;
      }) == 0)
    return false;
  snap("hot-list", {"the hot list's rows with their covers", [&] { return rowsShown(*hot); }});
  const size_t firstPages = countRequests(*backend, kHot, "1");
  if (ctx.timed("pull to refresh", [&] {
        d.pullDown(table, 80);
        return waitFor("the refresh", [&] {
                 return countRequests(*backend, kHot, "1") > firstPages && !table->refreshHeader()->isRefreshing();
               }) ? 0 : 1;
      }) != 0)
    return false;
  // Flings up the list until the rows near its end ask for the next page.
  if (ctx.timed("scroll to the next page", [&] {
        for (int i = 0; i < 12 && countRequests(*backend, kHot, "2") == 0; ++i) {
          d.fling({187, 560}, {187, 200}, 0.1, 5);
          d.settle();
        }
        return waitFor("the second page", [&] { return hot->listDataSource()->videoCount() > 20; }) ? 0 : 1;
      }) != 0)
    return false;
  // A short drag that ends without deceleration: the preview goes to the row nearest the middle.
  d.drag({187, 400}, {187, 300});
  if (!waitFor("the preview on the middle row", [&] {
        auto p = RecommendCell::sharedPanoramaView();
        return p && p->image() && rowsShown(*hot);
      }))
    return false;
  if (auto row = std::dynamic_pointer_cast<RecommendCell>(RecommendCell::sharedPanoramaView()->belongView.lock()))
    report.previewRow = row->videoID().value_or("");
  ctx.note("rows %lld after two pages; the preview shows on the row of %s", static_cast<long long>(hot->listDataSource()->videoCount()),
           report.previewRow.c_str());
  snap("hot-list-preview", {"the preview on a row", [&] {
         auto p = RecommendCell::sharedPanoramaView();
         return p && p->image() && rowsShown(*hot);
       }});

  // Back to the top through the status bar, and the first row's picture tapped.
  d.app().tapStatusBar();
  d.settle();
  auto first = std::dynamic_pointer_cast<RecommendCell>(table->cellForRow({0, 0}));
  if (!first || !first->videoID()) {
    ctx.note("no first row after scrolling back to the top");
    return false;
  }
  report.playedVideo = *first->videoID();
  std::shared_ptr<VideoPlayViewController> screen;
  if (ctx.timed("tap the first row's picture to the first frames drawn", [&] {
        if (!d.tap(first->videoThumbBtn)) return 1;
        if (!waitFor("the playback screen", [&] { return (screen = std::dynamic_pointer_cast<VideoPlayViewController>(top())) != nullptr; }))
          return 1;
        // Read back from the first frame on, so the snapshots show the video under the overlay.
        if (!waitFor("the player's view", [&] { return sphereView(*screen) != nullptr; })) return 1;
        readBackFrames(*screen);
        return waitFor("frames drawn and the time moving", [&] { return playingShown(*screen); }) ? 0 : 1;
      }) != 0)
    return false;
  snap("playback", {"the video drawn and its time moving", [&] { return playingShown(*screen); }});
  // A scripted attitude (the device turned a quarter round about its vertical axis), then a drag.
  const uint64_t sentBefore = screen->rotationMatricesSent();
  const double h = std::sqrt(0.5);
  if (!waitFor("the attitude's matrix at the player", [&] {
        return motionSource()->push({0, 0, h, h}) && screen->rotationMatricesSent() > sentBefore;
      }))
    return false;
  const double angleX = screen->angleX(), angleY = screen->angleY();
  const auto turned = screen->lastRotationMatrix();
  d.drag({120, 330}, {260, 330});
  // The drag's angles reach the player with the next motion sample, as the device keeps sending.
  if (!waitFor("the drag's matrix at the player", [&] {
        motionSource()->push({0, 0, h, h});
        return screen->lastRotationMatrix() != turned;
      }))
    return false;
  ctx.note("the drag of 140 points at yaw %.3f turned the view by (%.3f, %.3f) rad; matrices sent %llu", screen->yaw(),
           screen->angleX() - angleX, screen->angleY() - angleY,
           static_cast<unsigned long long>(screen->rotationMatricesSent()));
  snap("playback-turned", {"the video drawn and its time moving", [&] { return playingShown(*screen); }});

  // The favourite as a visitor opens the login; signed in through WeChat, back to the video.
  auto overlay = screen->videoPlayView();
  if (!overlay || !d.tap(overlay->favoriteBtn.lock())) return false;
  auto loginNav = std::dynamic_pointer_cast<AuthorizeNavigationController>(app.navigationController->presentedViewController());
  auto login = loginNav ? std::dynamic_pointer_cast<LoginViewController>(loginNav->viewControllers().front()) : nullptr;
  if (!login) {
    ctx.note("the favourite did not open the login");
    return false;
  }
  snap("login-for-favourite", {});
  apps.setNextOutcome({});
  if (ctx.timed("sign in through the simulated WeChat, back to the video", [&] {
        const size_t logins = countRequests(*backend, "//weChat/user/login");
        if (!d.tap(login->loginView()->wxLoginBtn())) return 1;
        // The login's answer is taken in on main; its dismissal then runs on the view layer's clock.
        if (!waitFor("the sign-in's answer", [&] {
              return countRequests(*backend, "//weChat/user/login") > logins && LoginViewController::pendingLoginRequests() == 0;
            }))
          return 1;
        d.settle();
        return !app.navigationController->presentedViewController() && !UserManager::shareManager().isVisitor() &&
                       top() == screen
                   ? 0
                   : 1;
      }) != 0) {
    ctx.note("not signed in and back to the video");
    return false;
  }
  const size_t collects = countRequests(*backend, "/favorite/collectVideo");
  if (ctx.timed("favourite it", [&] {
        if (!d.tap(overlay->favoriteBtn.lock())) return 1;
        return waitFor("the favourite's answer", [&] {
                 return countRequests(*backend, "/favorite/collectVideo") > collects && !d.hudTexts().empty();
               }) ? 0 : 1;
      }) != 0)
    return false;
  ctx.note("HUD: %s", d.hudTexts().back().c_str());
  snap("playback-hud", {"the favourite's HUD", [&] { return !d.hudTexts().empty(); }});
  // The HUD's time on screen passes before the walk closes the video.
  d.advance(3);
  report.framesDrawn = framesDrawn(*screen);
  report.matricesSent = screen->rotationMatricesSent();
  if (!d.tap(overlay->backButon.lock())) return false;
  d.settle();
  screen.reset();
  // Signed in since the list was shown, the hot list loads again for the user.
  if (!waitFor("the hot list's rows after the play", [&] { return rowsShown(*hot); })) return false;
  snap("home-after-play", {"the hot list's rows with their covers", [&] { return rowsShown(*hot); }});

  // The category grid, then the second category's list (its videos are not the hot list's first).
  auto grid = content->categoryViewController();
  if (!d.tap(content->tabView()->recommendButton())) return false;
  if (!waitFor("the category grid", [&] { return grid->categoryCollectionView()->cellForItem({0, 1}) != nullptr; })) return false;
  snap("categories", {"the category grid's tiles", [&] { return grid->categoryCollectionView()->cellForItem({0, 1}) != nullptr; }});
  auto tile = std::dynamic_pointer_cast<CategoryCollectionCell>(grid->categoryCollectionView()->cellForItem({0, 1}));
  if (!tile || !d.tap(tile)) return false;
  auto videos = std::dynamic_pointer_cast<VideosViewController>(top());
  if (!videos || !waitFor("the category's rows", [&] { return rowsShown(*videos); })) return false;
  ctx.note("category %s: %lld videos", videos->categoryID().c_str(), static_cast<long long>(videos->listDataSource()->videoCount()));
  snap("category", {"the category's rows with their covers", [&] { return rowsShown(*videos); }});
  // Signed in now, a play from the category keeps a play log: the history shows it.
  auto row = std::dynamic_pointer_cast<RecommendCell>(videos->tableView()->cellForRow({0, 0}));
  if (!row || !row->videoID()) return false;
  report.signedInPlay = *row->videoID();
  const size_t playLogs = countRequests(*backend, "/playlog/playVideo");
  if (ctx.timed("play the category's first video to its play log", [&] {
        if (!d.tap(row->videoThumbBtn)) return 1;
        if (!waitFor("the playback screen", [&] { return (screen = std::dynamic_pointer_cast<VideoPlayViewController>(top())) != nullptr; }))
          return 1;
        if (!waitFor("the player's view", [&] { return sphereView(*screen) != nullptr; })) return 1;
        readBackFrames(*screen);
        return waitFor("frames, the time moving and the play log", [&] {
                 return playingShown(*screen) && countRequests(*backend, "/playlog/playVideo") > playLogs;
               }) ? 0 : 1;
      }) != 0)
    return false;
  report.framesDrawn += framesDrawn(*screen);
  snap("category-playback", {"the video drawn and its time moving", [&] { return playingShown(*screen); }});
  if (!d.tap(screen->videoPlayView()->backButon.lock())) return false;
  screen.reset();
  if (!d.tap(videos->backButton())) return false;
  videos.reset();

  // Favourites and history through the left menu, each showing the video just played.
  auto openFromMenu = [&](const char* name, std::shared_ptr<ui::Button> (SideLeftView::*entry)() const) -> bool {
    if (!d.tap(content->tabView()->menuButton())) return false;
    if (!d.tap((side.sideLeftViewController()->sideLeftView().get()->*entry)())) return false;
    auto list = std::dynamic_pointer_cast<RecordsViewController>(top());
    if (!list || !waitFor(name, [&] { return list->videosDataSource() && list->videosDataSource()->videoCount() > 0; })) return false;
    auto row = std::dynamic_pointer_cast<RecordCell>(list->videosTableView()->cellForRow({0, 0}));
    ctx.note("%s: %lld, the first \"%s\"", name, static_cast<long long>(list->videosDataSource()->videoCount()),
             row ? row->videoTitleLabel->text().c_str() : "");
    snap(name, {std::string("the rows of the ") + name, [&] {
           return list->videosDataSource()->videoCount() > 0 && list->videosTableView()->cellForRow({0, 0}) != nullptr;
         }});
    return d.tap(list->backButton());
  };
  if (!openFromMenu("favourites", &SideLeftView::recordsBtn)) return false;
  if (!openFromMenu("history", &SideLeftView::collectionsBtn)) return false;
  if (!waitFor("the hot list's rows at the end", [&] { return rowsShown(*hot); })) return false;
  snap("home-end", {"the hot list's rows with their covers", [&] { return rowsShown(*hot); }});
  return true;
}

int app_step(demo::Context& ctx) {
  Restore restore;
  const std::string dir = ctx.step_dir();
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  // The stream cache's directory is a name relative to the working directory: keep it in the data.
  std::filesystem::current_path(home);
  platform::set_env_override("ZIZEZER_HOME", home);

  localservices::LocalServices services;
  std::string error;
  if (ctx.timed("start the backend on free ports", [&] {
        return services.start({dir, 45, 4}, &error) ? 0 : 1;  // videos of 8 s: still playing while the walk turns
      }) != 0) {
    ctx.note("%s", error.c_str());
    return 1;
  }
  const auto& backend = services.backend();
  auto apps = services.apps();

  // Named pictures come from the bundle the build drew, as an installed app's would.
  appbundle::useForNamedImages();
  // The playback screens take the walk's scripted motion; no player looks for AirPlay receivers.
  VideoPlayViewController::setMotionSourceFactory([] { return motionSource(); });
  DVCorePlayer::setSearchDevicesOnCreate(false);
  int failures = 0;
  WalkReport walk;
  std::vector<std::string> screens;
  {
    ui::testing::DriverOptions opts;
    opts.screen = {375, 667};
    opts.scale = 2;
    opts.fail = [&](const std::string& m) {
      if (gInSlicedWait && m.rfind("runUntil:", 0) == 0) return;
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
    // A picture shows its screen loaded, or the step fails naming it: a picture taken while the
    // screen still loads (a spinner in place of the list, "00:00/00:00" on a playing video) says
    // nothing of what its name promises.
    auto snap = [&](const std::string& step, const Loaded& loaded) {
      d.settle();
      screens.push_back(top());
      char name[64];
      std::snprintf(name, sizeof(name), "%02d-%s.png", ++shot, step.c_str());
      if (!d.snapshotTo(dir + "/" + name)) ++failures;
      ctx.note("%-16s %s", step.c_str(), screens.back().c_str());
      if (loaded.shown && !loaded.shown()) {
        ctx.note("%s was taken before its screen had loaded: it does not show %s", name, loaded.what.c_str());
        ++failures;
      }
    };
    ctx.timed("launch to the login", [&] {
      app = launchApplication(d.app(), d.window());
      d.settle();
      return 0;
    });
    snap("login", {});
    auto nav = std::dynamic_pointer_cast<AuthorizeNavigationController>(app->navigationController->presentedViewController());
    auto login = nav ? std::dynamic_pointer_cast<LoginViewController>(nav->viewControllers().front()) : nullptr;
    if (!login) {
      ctx.note("no login was presented");
      return 1;
    }
    std::shared_ptr<SideViewController> side;
    std::shared_ptr<RecommendViewController> hot;
    // The home screen is its hot list: the picture waits for its rows, not the spinner before them.
    if (ctx.timed("choose \"随便逛逛\" to the home screen's rows", [&] {
          d.tap(login->loginView()->visitLabel());
          d.settle();
          for (const auto& vc : app->navigationController->viewControllers())
            if (auto s = std::dynamic_pointer_cast<SideViewController>(vc)) side = s;
          auto content = side ? side->sideContentViewController() : nullptr;
          hot = content ? content->recommendViewController() : nullptr;
          if (!hot) return 1;
          return waitOn(ctx, d, "the hot list's rows", [&] { return rowsShown(*hot); }) ? 0 : 1;
        }) != 0) {
      ctx.note(hot ? "the home screen's list showed no rows" : "no home screen with a hot list");
      return 1;
    }
    const Loaded homeLoaded{"the hot list's rows with their covers", [&] { return rowsShown(*hot); }};
    snap("home", homeLoaded);
    d.tap(side->sideContentViewController()->tabView()->menuButton());
    snap("menu", {});
    ctx.timed("open the about page", [&] {
      d.tap(side->sideLeftViewController()->sideLeftView()->aboutBtn());
      d.settle();
      return 0;
    });
    snap("about", {});
    auto about = std::dynamic_pointer_cast<AboutViewController>(app->navigationController->topViewController());
    if (!about) return 1;
    d.tap(about->aboutview()->licenceButton());
    auto licence = std::dynamic_pointer_cast<LicenceViewController>(app->navigationController->topViewController());
    if (!licence) return 1;
    auto web = licence->webView();
    // The page comes from the backend and is laid out before the picture is taken.
    ctx.timed("load the agreement page", [&] {
      d.runUntil([&] { return web->loadState() != ui::WebLoadState::Loading; }, 30);
      return web->loadState() == ui::WebLoadState::Finished ? 0 : 1;
    });
    snap("agreement", {"the agreement page", [&] { return web->loadState() == ui::WebLoadState::Finished; }});
    const std::string url = web->url();
    ctx.note("agreement page %s: %s, %.0f points tall", url.c_str(),
             web->loadState() == ui::WebLoadState::Finished ? "shown" : "not shown",
             web->scrollView()->contentSize().height);
    if (web->loadState() != ui::WebLoadState::Finished) ++failures;
    httplib::Client client("127.0.0.1", backend->backendPort());
    auto res = client.Get(kAgreementPath);
    ctx.note("the backend serves it: HTTP %d, %zu bytes", res ? res->status : 0, res ? res->body.size() : 0);
    if (!res || res->status != 200) ++failures;
    d.tap(licence->backButton());
    d.settle();
    d.tap(about->backButton());
    snap("home-again", homeLoaded);
    if (!walkTheLists(ctx, d, *app, *side, backend, *apps, snap, walk)) ++failures;
    app.reset();
    d.settle();
  }
  platform::drain_main_queue();

  std::string reached;
  for (const auto& s : screens) reached += (reached.empty() ? "" : " -> ") + s;
  ctx.note("screens: %s", reached.c_str());
  ctx.note("played %s as a visitor and %s signed in: %llu frames drawn, %llu rotation matrices sent; the preview was on "
           "the row of %s",
           walk.playedVideo.c_str(), walk.signedInPlay.c_str(), static_cast<unsigned long long>(walk.framesDrawn),
           static_cast<unsigned long long>(walk.matricesSent), walk.previewRow.c_str());
  // The requests by face and path, in the order first seen, with their count and answers.
  struct Seen {
    std::string key;
    int count = 0;
    std::string statuses;
  };
  std::vector<Seen> seen;
  for (const auto& e : backend->journal()) {
    const std::string path = e.face == "picture" || e.face == "media" ? e.path.substr(0, e.path.find('/', 1) + 1) + "..." : e.path;
    const std::string key = e.face + " " + e.method + " " + path;
    auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& x) { return x.key == key; });
    if (it == seen.end()) it = seen.insert(seen.end(), Seen{key, 0, ""});
    ++it->count;
    const std::string st = std::to_string(e.status);
    if (it->statuses.find(st) == std::string::npos) it->statuses += (it->statuses.empty() ? "" : ",") + st;
  }
  for (const auto& x : seen) ctx.note("backend saw %3d x %s (%s)", x.count, x.key.c_str(), x.statuses.c_str());
  ctx.note("snapshots in %s", dir.c_str());
  services.stop();
  return failures == 0 ? 0 : 1;
}

}  // namespace

ZZ_DEMO_STEP(60, "app", app_step);
