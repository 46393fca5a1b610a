// The home screen: the pager and its tabs, the status-bar tap, the edge strip, the hot-list tab's
// appearance, the edge swipe at home, and the left menu's actions for visitors and signed-in users.
#include "app/lists/ui/records_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/services/backend_fixture.h"
#include "app/shell/info_pages.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/testing/appearance_log.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {
namespace home_test {

using platform::ui::Point;

const std::vector<std::string> kHome{"ViewController", "SideViewController"};

long count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

class HomeTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    launch();
    chooseVisitor();
    ASSERT_EQ(stackNames(), kHome);
    awaitHomeLists();
  }
};

TEST_F(HomeTest, PagerPageFollowsFlingsAndTheStatusBarTapScrollsTheVisibleList) {
  auto c = content();
  auto pager = c->tabScrollview();
  auto tabs = c->tabView();
  const double w = pager->frame().width();
  std::shared_ptr<platform::ui::ScrollView> hot = c->recommendViewController()->recommendTableView();
  std::shared_ptr<platform::ui::ScrollView> cat = c->categoryViewController()->categoryCollectionView();
  ASSERT_TRUE(c->recommendViewController()->view()->superview() == pager &&
              c->categoryViewController()->view()->superview() == pager);
  EXPECT_FALSE(tabs->exploreButton()->enabled());
  EXPECT_DOUBLE_EQ(tabs->choiceMark()->center().x, tabs->choiceMark()->frame().width() / 2);

  // Both lists scrolled down first.
  hot->setContentOffset({0, 300});
  cat->setContentOffset({0, 300});
  struct Step {
    Point from, to;
    double offset;  // where the pager comes to rest
    bool exploreEnabled;
  };
  const Step steps[] = {
      {{300, 400}, {100, 400}, w, true},    // to page 1
      {{300, 400}, {100, 400}, w, true},    // at the end already: stays
      {{100, 400}, {300, 400}, 0, false},   // back to page 0
      {{300, 400}, {250, 400}, w, true},    // a short fast fling still turns the page
  };
  for (const auto& s : steps) {
    d_->fling(s.from, s.to, 0.1);
    d_->settle();
    EXPECT_DOUBLE_EQ(pager->contentOffset().x, s.offset);
    EXPECT_EQ(tabs->exploreButton()->enabled(), s.exploreEnabled);
    EXPECT_EQ(tabs->recommendButton()->enabled(), !s.exploreEnabled);
    // The mark sits under the shown tab: its centre at offset / 2 + its half width.
    EXPECT_DOUBLE_EQ(tabs->choiceMark()->center().x, s.offset / 2 + tabs->choiceMark()->frame().width() / 2);
  }
  // On page 1 the category list answers the status bar, the hot list keeps its place.
  EXPECT_FALSE(pager->scrollsToTop());
  d_->app().tapStatusBar();
  d_->settle();
  EXPECT_DOUBLE_EQ(cat->contentOffset().y, 0);
  EXPECT_DOUBLE_EQ(hot->contentOffset().y, 300);
  d_->snapshot("page-1");

  // A tab tap moves the pager but leaves the scrolls-to-top switches alone.
  ASSERT_TRUE(d_->tap(tabs->exploreButton()));
  d_->settle();
  EXPECT_DOUBLE_EQ(pager->contentOffset().x, 0);
  EXPECT_FALSE(hot->scrollsToTop());
  cat->setContentOffset({0, 200});
  d_->app().tapStatusBar();  // the category list is off screen now, the hot list off: nothing moves
  d_->settle();
  EXPECT_DOUBLE_EQ(hot->contentOffset().y, 300);
}

TEST_F(HomeTest, EdgeStripHitTable) {
  auto root = home()->view();
  ASSERT_TRUE(std::dynamic_pointer_cast<TouchTransView>(root));
  struct Case {
    Point p;
    bool root;
  };
  const Case cases[] = {{{10, 41}, true}, {{0, 600}, true}, {{14.9, 41}, true},
                        {{10, 40}, false}, {{14.9, 30}, false}, {{15, 100}, false}, {{200, 300}, false}};
  for (const auto& c : cases) {
    auto hit = root->hitTest(c.p);
    EXPECT_EQ(hit == root, c.root) << c.p.x << "," << c.p.y;
    EXPECT_TRUE(hit) << c.p.x << "," << c.p.y;
  }
}

TEST_F(HomeTest, EdgeSwipeAtHomeNeverPopsIt) {
  auto first = home();
  // On first arrival: below the bar the drag opens the menu; over the bar nothing happens.
  d_->edgePan(30, 300);
  d_->settle();
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(home(), first);
  d_->edgePan(300, 300);
  d_->settle();
  EXPECT_TRUE(first->menuVisible());
  // After the about page (which allows the back-swipe) is left, the home allows none again.
  ASSERT_TRUE(d_->tap(panel()->aboutBtn()));
  d_->settle();
  ASSERT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController", "AboutViewController"}));
  EXPECT_TRUE(d_->app().screenAnswers().screen == "AboutViewController");
  EXPECT_TRUE(app_->navigationController->interactivePopGestureRecognizer()->enabled());
  d_->edgePan(300, 300);  // the back-swipe pops the about page
  d_->settle();
  ASSERT_EQ(stackNames(), kHome);
  EXPECT_FALSE(app_->navigationController->interactivePopGestureRecognizer()->enabled());
  d_->edgePan(30, 300);
  d_->settle();
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(home(), first);
  // And after the about page's back button.
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->aboutBtn()));
  d_->settle();
  auto about = std::dynamic_pointer_cast<AboutViewController>(app_->navigationController->topViewController());
  ASSERT_TRUE(about);
  ASSERT_TRUE(d_->tap(about->backButton()));
  d_->settle();
  d_->edgePan(30, 300);
  d_->settle();
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(home(), first);
}

TEST_F(HomeTest, HotListTabHearsEveryHomeAppearanceAndTheCategoryTabNone) {
  auto first = d_->log().entries();
  EXPECT_EQ(count(first, "RecommendViewController.viewWillAppear(1)"), 1);
  EXPECT_EQ(count(first, "RecommendViewController.viewDidAppear(1)"), 1);
  d_->log().clear();
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->aboutBtn()));
  d_->settle();
  auto about = std::dynamic_pointer_cast<AboutViewController>(app_->navigationController->topViewController());
  ASSERT_TRUE(about);
  ASSERT_TRUE(d_->tap(about->backButton()));
  d_->settle();
  // Visitor back to the login and in again: the home reappears when the login is dismissed.
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->recordsBtn()));
  d_->settle();
  chooseVisitor();
  const auto log = d_->log().entries();
  EXPECT_EQ(count(log, "RecommendViewController.viewDidDisappear(1)"), 2) << testing::PrintToString(log);
  EXPECT_EQ(count(log, "RecommendViewController.viewWillAppear(1)"), 2);
  EXPECT_EQ(count(log, "RecommendViewController.viewDidAppear(1)"), 2);
  for (const auto& e : log) EXPECT_FALSE(e.starts_with("CategoryViewController.")) << e;
}

TEST_F(HomeTest, LeftMenuActionsForVisitorsAndSignedInUsers) {
  struct Case {
    const char* entry;       // the panel's button
    bool visitor;
    const char* presented;   // presented over the navigation controller ("" none)
    const char* pushed;      // the new top screen ("" none)
    const char* request;     // the pushed list's request at the backend ("" none)
    const char* event;       // "" none
  };
  const Case cases[] = {
      {"avatar", true, "AuthorizeNavigationController", "", "", ""},
      {"history", true, "AuthorizeNavigationController", "", "", ""},
      {"favourites", true, "AuthorizeNavigationController", "", "", ""},
      {"about", true, "", "AboutViewController", "", ""},
      {"avatar", false, "AlertController", "", "", ""},
      {"history", false, "", "RecordsViewController", "/playlog/findPlaylogs", "HistoryPageClick"},
      {"favourites", false, "", "FavoriteViewController", "/favorite/findFavorVideos", "LikePageClick"},
      {"about", false, "", "AboutViewController", "", ""},
  };
  bool signedIn = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + (c.visitor ? " visitor" : " signed in"));
    if (!c.visitor && !signedIn) {
      openMenu();
      ASSERT_TRUE(d_->tap(panel()->avatarButton()));  // back to the login
      d_->settle();
      signInWithWeChat();
      ASSERT_FALSE(users().isVisitor());
      signedIn = true;
      // The hot list asks again for the new user; its answer lands before the journal is cleared,
      // or that request would be counted against the menu entry.
      auto hot = home()->sideContentViewController()->recommendViewController();
      ASSERT_TRUE(d_->runUntil([&] { return !hot->recommendTableView()->refreshHeader()->isRefreshing(); }, 30));
      d_->settle();
    }
    Analytics::shared().clear();
    backend_->clearJournal();
    openMenu();
    auto p = panel();
    std::shared_ptr<platform::ui::Button> b = std::string(c.entry) == "avatar"    ? p->avatarButton()
                                              : std::string(c.entry) == "history" ? p->collectionsBtn()
                                              : std::string(c.entry) == "favourites" ? p->recordsBtn()
                                                                                      : p->aboutBtn();
    ASSERT_TRUE(d_->tap(b));
    d_->settle();
    EXPECT_EQ(presentedName(), c.presented);
    const std::string top = app_->navigationController->topViewController()->name();
    EXPECT_EQ(top, *c.pushed ? c.pushed : "SideViewController");
    if (*c.request) {
      // The pushed list is the signed-in user's: its first page is asked for with the user's id.
      auto list = std::dynamic_pointer_cast<RecordsViewController>(app_->navigationController->topViewController());
      ASSERT_TRUE(list);
      EXPECT_EQ(list->userID(), users().userModel()->user_id);
      EXPECT_TRUE(list->userID()->starts_with("wx_"));
      ASSERT_TRUE(d_->runUntil([&] { return list->videosDataSource()->state() != ListLoadStateIdle; }, 30));
      d_->settle();
      std::vector<std::string> users_asked;
      for (const auto& e : backend_->journal()) {
        if (e.path != c.request) continue;
        auto it = e.params.find("userID");
        users_asked.push_back(it == e.params.end() ? "<none>" : it->second);
      }
      EXPECT_EQ(users_asked, std::vector<std::string>{*users().userModel()->user_id});
    } else {
      EXPECT_TRUE(requestPaths().empty()) << testing::PrintToString(requestPaths());
    }
    const auto events = eventNames();
    if (*c.event) {
      EXPECT_EQ(events, std::vector<std::string>{c.event});
    } else {
      EXPECT_TRUE(events.empty()) << testing::PrintToString(events);
    }
    d_->snapshot(std::string(c.entry) + (c.visitor ? "-visitor" : "-user"));
    // Back to the home with the menu closed.
    if (std::string(c.presented) == "AlertController") {
      ASSERT_TRUE(d_->tapAlertAction("取消"));
    } else if (*c.presented) {
      chooseVisitor();
    }
    if (*c.pushed) app_->navigationController->popViewController(false);
    d_->settle();
    if (home()->menuVisible()) home()->hideMenu(false);
    d_->settle();
    ASSERT_EQ(stackNames(), kHome);
    ASSERT_EQ(presentedName(), "");
  }
}

TEST_F(HomeTest, AgreementPageLoadsTheBackendsPage) {
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->aboutBtn()));
  d_->settle();
  auto about = std::dynamic_pointer_cast<AboutViewController>(app_->navigationController->topViewController());
  ASSERT_TRUE(about);
  EXPECT_TRUE(d_->findByText("ZizezER"));
  EXPECT_TRUE(d_->findByText(kAppShortVersion));
  EXPECT_FALSE(app_->navigationController->navigationBarHidden());
  d_->snapshot("about");
  ASSERT_TRUE(d_->tap(about->aboutview()->licenceButton()));
  d_->settle();
  auto licence = std::dynamic_pointer_cast<LicenceViewController>(app_->navigationController->topViewController());
  ASSERT_TRUE(licence);
  const std::string url = licence->webView()->url();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(backend_->backendPort()) + "/pub/pelto/service/agreement.shtml");
  // The backend serves that page.
  const auto page = servicestest::fetch(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("用户使用协议"), std::string::npos);
  // The web view shows it: laid out taller than the screen and drawn in the view's part of it.
  auto web = licence->webView();
  ASSERT_TRUE(d_->runUntil([&] { return web->loadState() != platform::ui::WebLoadState::Loading; }, 30));
  EXPECT_EQ(web->loadState(), platform::ui::WebLoadState::Finished);
  ASSERT_TRUE(web->page());
  EXPECT_GT(web->scrollView()->contentSize().height, 300);
  const auto shot = d_->render(1);
  ASSERT_TRUE(shot);
  const platform::ui::Rect area = web->convertRect(web->bounds(), nullptr);
  int ink = 0;
  for (int y = int(area.minY()); y < std::min(int(area.maxY()), shot->height()); ++y) {
    for (int x = std::max(0, int(area.minX())); x < std::min(int(area.maxX()), shot->width()); ++x)
      ink += shot->pixels()[size_t(y) * size_t(shot->width()) + size_t(x)] != 0xffffffffu;
  }
  EXPECT_GT(ink, 2000) << "the agreement's text is drawn";
  d_->snapshot("agreement");
  // Each tap pushes a new agreement page; its back button returns to the about page.
  ASSERT_TRUE(d_->tap(licence->backButton()));
  d_->settle();
  EXPECT_EQ(app_->navigationController->topViewController(), about);
  ASSERT_TRUE(d_->tap(about->aboutview()->licenceButton()));
  d_->settle();
  EXPECT_NE(app_->navigationController->topViewController(), licence);
}

}  // namespace home_test
}  // namespace
}  // namespace shelltest
