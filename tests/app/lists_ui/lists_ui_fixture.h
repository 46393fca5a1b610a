// The list screens on the driver against a loopback backend of the test's own: a recording host
// in place of the app shell (over the real play routine), journal helpers and the row finders the
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../lists/lists_fixture.h"
#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/list_screen_host.h"
#include "app/lists/ui/records_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/lists/videos_manager.h"
#include "app/services/analytics.h"
#include "app/services/vr_http_api.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/testing/driver.h"

namespace listsuitest {

using namespace platform::ui;
using apputils::Json;
using Driver = platform::ui::testing::Driver;
using DriverOptions = platform::ui::testing::DriverOptions;

// Each of these three helpers changes one field and leaves the rest of the fault at its defaults,
// so a test bends a single aspect of an answer. The result goes to setFault with a path.
inline loopback::Fault withStatus(int status) {
  loopback::Fault f;
  f.status = status;
  return f;
}
inline loopback::Fault withBody(std::string body) {
  loopback::Fault f;
  f.body = std::move(body);
  return f;
}
inline loopback::Fault withDelay(int ms) {
  loopback::Fault f;
  f.delayMs = ms;
  return f;
}

// Stands for the playback screen the shell will push.
class PlayScreen : public ViewController {
 public:
  // Both fields are filled by RecordingHost, so a test can compare the pushed screen with the row
  // that was tapped.
  std::string videoID;
  Json videoInfo;
};

// Records what the list screens ask of the shell instead of doing it, so tests assert on counters
// and vectors. The visitor flag and the user id are independent: setting one does not change the
// other, and a test that needs both must set both.
class RecordingHost : public ListScreenHost {
 public:
  bool visitor = false;
  std::optional<std::string> user;
  int logins = 0;
  std::vector<std::string> plays;       // video ids handed to the home container
  std::vector<Json> playInfos;
  std::vector<std::string> categories;  // pushed category lists
  std::vector<std::string> screens;     // playback screens made for pushing

  bool isVisitor() const override { return visitor; }
  std::optional<std::string> userId() const override { return user; }
  void backToLoginPage() override { ++logins; }
  void playVideoWithVideoInfo(Json info, const std::string& vid) override {
    plays.push_back(vid);
    playInfos.push_back(std::move(info));
  }
  void pushVideosViewControllerWithCategoryID(const std::string& id) override { categories.push_back(id); }
  // Only makes the screen and notes its id; the push is left to the caller. A second entry in
  // screens therefore shows a second play that got through, even if its screen never reached the
  // stack.
  std::shared_ptr<ViewController> makeVideoPlayViewController(Json info, const std::string& vid) override {
    screens.push_back(vid);
    auto s = make<PlayScreen>();
    s->videoID = vid;
    s->videoInfo = std::move(info);
    return s;
  }
};

// Passes the navigation controller's did-show to the screen on top, as the app's navigation
// controller does.
class ForwardingNavDelegate : public NavigationControllerDelegate {
 public:
  void navigationControllerDidShow(NavigationController& nav, ViewController& vc, bool animated) override {
    // A screen that is not a delegate itself, such as PlayScreen, is passed over.
    if (auto* d = dynamic_cast<NavigationControllerDelegate*>(&vc)) d->navigationControllerDidShow(nav, vc, animated);
  }
};

// Base of the list screen tests. SetUp makes a fresh host, the driver is built on first use, and
// showHotList or pushOnNav puts a screen on it; until then runs the main loop while the backend
// answers, and requests reads what was asked.
class ListsUiTest : public liststest::ListsTest {
 protected:
  void SetUp() override {
    liststest::ListsTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so it is checked here before
    // anything builds on it.
    if (HasFatalFailure()) return;
    host_ = std::make_shared<RecordingHost>();
    // A copy: a test that changes user_ later has to set the host's user as well.
    host_->user = user_;
    // The analytics object is shared by the whole process, so events of an earlier test would be
    // counted in this one.
    Analytics::shared().clear();
    RecordCell::setCountLocale("en_US");
  }
  void TearDown() override {
    // The panorama view is shared between cells and outlives a single screen, so it is hidden
    // while the driver can still settle what follows. The driver is then destroyed ahead of the
    // base teardown.
    RecommendCell::hiddenPanoramaView(false);
    if (driver_) driver_->settle();
    driver_.reset();
    RecordCell::setCountLocale("");
    liststest::ListsTest::TearDown();
  }

  // Builds the driver on the first call and returns the same one afterwards, ignoring the screen
  // argument. Another size needs driver_.reset() first.
  Driver& driver(Size screen = {375, 667}) {
    if (!driver_) {
      DriverOptions o;
      o.screen = screen;
      o.scale = 1;
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      o.snapshotName = std::string(info->test_suite_name()) + "." + info->name();
      // Driver errors become non-fatal failures: the test is marked failed but runs on.
      o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
      driver_ = std::make_unique<Driver>(o);
    }
    return *driver_;
  }

  // Uses driver_ directly, so driver() must have been called before. The answer is the only sign
  // of a timeout, which is why callers wrap it in ASSERT_TRUE or EXPECT_TRUE.
  bool until(const std::function<bool()>& pred) { return driver_->runUntil(pred, 30); }

  // Journal entries of the app backend for `path`, optionally with parameter pn.
  std::vector<loopback::JournalEntry> requests(const std::string& path, std::optional<std::string> pn = std::nullopt) {
    std::vector<loopback::JournalEntry> out;
    for (const auto& e : backend_->journal()) {
      if (e.path != path) continue;
      if (pn) {
        auto it = e.params.find("pn");
        // With pn given, an entry that carries no pn at all is left out too.
        if (it == e.params.end() || it->second != *pn) continue;
      }
      out.push_back(e);
    }
    return out;
  }
  size_t pictureRequests() {
    size_t n = 0;
    for (const auto& e : backend_->journal()) n += e.face == "picture" ? 1 : 0;
    return n;
  }
  static std::string param(const loopback::JournalEntry& e, const std::string& key) {
    auto it = e.params.find(key);
    // The marker keeps a missing parameter apart from one sent with an empty value.
    return it == e.params.end() ? std::string("<none>") : it->second;
  }

  // The hot list as the root of the window, its first answer in.
  std::shared_ptr<RecommendViewController> showHotList() {
    auto hot = make<RecommendViewController>();
    hot->setBelongController(host_);
    driver().setRoot(hot);
    driver().settle();
    // Any state but idle ends the wait, failed and rejected included, so a test may set a fault
    // first. EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(until([&] { return hot->listDataSource() && hot->listDataSource()->state() != ListLoadStateIdle; }));
    driver().settle();
    return hot;
  }

  template <class Screen>
  std::shared_ptr<Screen> pushOnNav(const std::shared_ptr<Screen>& screen) {
    // A plain screen lies at the bottom, so the one under test can be popped and the stack starts
    // at two.
    auto root = make<ViewController>();
    nav_ = make<NavigationController>(root);
    // Set before the push, so the did-show of the pushed screen is forwarded to it.
    nav_->setDelegate(navDelegate_);
    driver().setRoot(nav_);
    driver().settle();
    nav_->pushViewController(screen, true);
    driver().settle();
    return screen;
  }

  static std::vector<std::string> kinds(TableView& table) {
    std::vector<std::string> out;
    for (const auto& c : table.visibleCells()) out.push_back(c->kindName());
    return out;
  }

  std::shared_ptr<RecordingHost> host_;
  // Null until the first driver() call.
  std::unique_ptr<Driver> driver_;
  std::shared_ptr<NavigationController> nav_;
  std::shared_ptr<ForwardingNavDelegate> navDelegate_ = std::make_shared<ForwardingNavDelegate>();
};

// The size is part of the type because TEST_F constructs its fixture without arguments.
// CatalogueTest<60>, for instance, gives the hot list three pages of 20.
template <int N>
class CatalogueTest : public ListsUiTest {
 protected:
  int catalogueSize() const override { return N; }
};

// A page answer of the hot list or a category with `n` made-up videos and `total`.
inline std::string pageBody(int n, int total, const std::string& pictureBase) {
  // The number of rows and the total are independent: 3 rows with a total of 50 make a short list
  // that still expects more pages.
  Json videos = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = "made" + std::to_string(i);
    // Values vary with the index: odd rows have an empty intro, and durations run 0, 65, 130.
    videos.push_back({{"videoID", id},
                      {"videoTitle", "视频" + std::to_string(i)},
                      {"intro", i % 2 ? "" : "简介"},
                      {"videoBigThumb", pictureBase + "/cover/" + id + ".png"},
                      {"duration", 65 * i},
                      {"favorCount", 3},
                      {"isFavorite", 0},
                      {"user", {{"name", "主播"}, {"avatar", pictureBase + "/avatar/" + id + ".jpg"}}}});
  }
  // The page number is fixed at 1, so set as a fault this body answers a request for any page with
  // the same rows.
  Json r = {{"msg", "success"}, {"result", {{"pl", 20}, {"pn", 1}, {"total", total}, {"videos", videos}}}};
  return r.dump();
}

}  // namespace listsuitest
