// The hot list and the category list on the driver against the loopback backend: rows by list
// state, row heights by screen width, paging by scrolling and by the footer, pull-to-refresh and
// the retry row, like (accepted, refused, answered after its row was reused, visitor), play.
#include <gtest/gtest.h>

#include "lists_ui_fixture.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/text_hud.h"

namespace listsuitest {
namespace {

// Rows of one list state, for the hot list and for one category's list.
struct StateCase {
  const char* name;
  std::function<void(loopback::LoopbackBackend&, const std::string& path)> bend;
  bool storeFirst;  // a successful visit first, so a stored page exists
  ListLoadState state;
  long rows;         // -1: the whole list (3 videos on the hot list, 2 in category 1)
  const char* kind;  // class of row 0 ("" for none)
  const char* text;  // a text on screen ("" for none)
};

TEST_F(ListsUiTest, RowsByListStateOnBothVideoLists) {
  const std::vector<StateCase> cases = {
      // First: a rejected answer shows what the store holds, which is nothing yet.
      {"rejected", [](auto& b, auto& p) { b.setFault(p, withBody(std::string(R"({"msg":"busy","result":{}})"))); },
       false, ListLoadStateRejected, 0, "", ""},
      {"loaded", nullptr, false, ListLoadStateLoaded, -1, "RecommendCell", ""},
      {"empty", [](auto& b, auto& p) { b.setFault(p, withBody(pageBody(0, 0, b.pictureBase()))); }, false,
       ListLoadStateEmpty, 1, "NoDataCell", "*"},
      {"failed", [](auto& b, auto& p) { b.setFault(p, withStatus(500)); }, false, ListLoadStateFailed, 1,
       "OutlineCell", "获得数据失败，点击重试"},
      {"cached", [](auto& b, auto& p) { b.setFault(p, withStatus(500)); }, true, ListLoadStateCached, -1,
       "RecommendCell", ""},
  };
  for (bool hot : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(hot ? "hot list, " : "category list, ") + c.name);
      backend_->clearFaults();
      // A user of its own: no stored page or store of an earlier case.
      user_ = std::string("state_") + (hot ? "hot_" : "cat_") + c.name + "_" + std::to_string(getpid());
      host_->user = user_;
      const std::string path = hot ? "/recommand/recommandonly/sortedByVv" : "/category/getVideosOfCategory";
      auto open = [&]() -> std::pair<std::shared_ptr<VideoRowsController>, std::unique_ptr<Driver>> {
        DriverOptions o;
        o.screen = {375, 667};
        o.scale = 1;
        o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
        auto d = std::make_unique<Driver>(o);
        std::shared_ptr<VideoRowsController> screen;
        if (hot) {
          auto h = make<RecommendViewController>();
          h->setBelongController(host_);
          d->setRoot(h);
          screen = h;
        } else {
          auto v = make<VideosViewController>();
          v->setHost(host_);
          v->setCategoryID("1");
          auto nav = make<NavigationController>(v);
          d->setRoot(nav);
          screen = v;
        }
        d->settle();
        EXPECT_TRUE(d->runUntil([&] { return screen->listDataSource() && screen->listDataSource()->state() != ListLoadStateIdle; }, 30));
        d->settle();
        return {screen, std::move(d)};
      };
      if (c.storeFirst) {
        auto first = open();
        ASSERT_EQ(first.first->listDataSource()->state(), ListLoadStateLoaded);
      }
      if (c.bend) c.bend(*backend_, path);
      auto [screen, d] = open();
      auto& table = *screen->tableView();
      EXPECT_EQ(screen->listDataSource()->state(), c.state);
      EXPECT_EQ(table.numberOfRows(), c.rows >= 0 ? c.rows : (hot ? 3 : 2));
      if (*c.kind) {
        auto cell = table.cellForRow({0, 0});
        ASSERT_TRUE(cell);
        std::string kind = cell->kindName();
        EXPECT_EQ(kind, c.kind);
        const double expected = kind == "RecommendCell" ? screen->videoRowHeight() : table.frame().height() - 120;
        EXPECT_DOUBLE_EQ(table.rectForRow({0, 0}).height(), expected);
      }
      if (std::string(c.text) == "*") {
        EXPECT_TRUE(d->findByText(hot ? "后台数据返回为空" : "后台没有提供数据"));
      } else if (*c.text) {
        EXPECT_TRUE(d->findByText(c.text));
      }
      RecommendCell::hiddenPanoramaView(false);
      d->settle();
    }
  }
}

TEST(VideoRowHeights, ByScreenWidth) {
  struct Case {
    double width, hot, category;
  };
  for (const Case& c : {Case{320, 281, 281}, Case{375, 311, 311.9375}, Case{414, 333, 333.875}}) {
    DriverOptions o;
    o.screen = {c.width, 667};
    o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    Driver d(o);
    EXPECT_DOUBLE_EQ(make<RecommendViewController>()->videoRowHeight(), c.hot) << c.width;
    EXPECT_DOUBLE_EQ(make<VideosViewController>()->videoRowHeight(), c.category) << c.width;
  }
}

using PagedHotList = CatalogueTest<60>;

// Scrolls by a short real drag so that the drag ends without deceleration with the content near
// `offset`; answers the last visible row.
long dragTo(Driver& d, TableView& table, double offset) {
  table.setContentOffset({0, offset - 20});
  d.drag({187, 500}, {187, 470});
  d.settle();
  return table.indexPathsForVisibleRows().back().row;
}

TEST_F(PagedHotList, ScrollingPagesNearTheEndOnlyAndTheFooterSharesTheRequest) {
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_EQ(hot->listDataSource()->videoCount(), 20);
  table.refreshFooter()->beginRefreshing();
  ASSERT_TRUE(until([&] { return hot->listDataSource()->videoCount() == 40 && table.numberOfRows() == 40; }));
  driver().settle();
  const std::string path = "/recommand/recommandonly/sortedByVv";

  // Rows of 311 points in a table 547 high: the last visible row is 37 around 11100, 38 around 11420.
  ASSERT_EQ(dragTo(driver(), table, 11100), 37);
  // A request sent after the drag, answered: one the drag had sent would be in the journal first.
  bool canary = false;
  VRHttpAPI::category_getCategories(10, [&](const Json&, const auto&) { canary = true; }, [&](const auto&, const auto&) { canary = true; });
  ASSERT_TRUE(until([&] { return canary; }));
  EXPECT_TRUE(requests(path, "3").empty());

  // The footer and a scroll together: one request for page 3.
  table.refreshFooter()->beginRefreshing();
  ASSERT_EQ(dragTo(driver(), table, 11420), 38);
  ASSERT_TRUE(until([&] { return hot->listDataSource()->videoCount() == 60 && !table.refreshFooter()->isRefreshing(); }));
  EXPECT_EQ(requests(path, "3").size(), 1u);
  EXPECT_EQ(table.numberOfRows(), 60);

  // Nothing more to load: the hot list's footer asks all the same, then ends and reloads with the
  // rows it has, without a word; scrolling to the end asks nothing.
  ASSERT_FALSE(hot->listDataSource()->canUpdate());
  table.refreshFooter()->beginRefreshing();
  EXPECT_TRUE(table.refreshFooter()->isRefreshing());
  ASSERT_TRUE(until([&] { return !table.refreshFooter()->isRefreshing(); }));
  EXPECT_EQ(requests(path, "4").size(), 1u);
  EXPECT_EQ(table.numberOfRows(), 60);
  EXPECT_TRUE(driver().hudTexts(hot->view()).empty());
  const size_t before = requests(path).size();
  dragTo(driver(), table, 18000);
  canary = false;
  VRHttpAPI::category_getCategories(10, [&](const Json&, const auto&) { canary = true; }, [&](const auto&, const auto&) { canary = true; });
  ASSERT_TRUE(until([&] { return canary; }));
  EXPECT_EQ(requests(path).size(), before);
}

// A category's footer, unlike the hot list's, says there is nothing more and asks nothing.
TEST_F(ListsUiTest, ACategorysFooterWithoutMorePagesSaysSoAndAsksNothing) {
  auto list = make<VideosViewController>();
  list->setHost(host_);
  list->setCategoryID("1");
  pushOnNav(list);
  ASSERT_TRUE(until([&] { return list->listDataSource()->state() == ListLoadStateLoaded; }));
  driver().settle();
  ASSERT_FALSE(list->listDataSource()->canUpdate());
  list->tableView()->refreshFooter()->beginRefreshing();
  EXPECT_FALSE(list->tableView()->refreshFooter()->isRefreshing());
  EXPECT_EQ(driver().hudTexts(list->view()), std::vector<std::string>{"暂无更多数据"});
  EXPECT_TRUE(requests("/category/getVideosOfCategory", "2").empty());
}

// A next page asked for just before a refresh belongs to the list the refresh replaces: its answer
// is dropped without a word, and the footer ends.
TEST_F(PagedHotList, ANextPageSupersededByARefreshIsDroppedSilently) {
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_EQ(table.numberOfRows(), 20);
  table.refreshFooter()->beginRefreshing();
  table.refreshHeader()->beginRefreshing();
  ASSERT_TRUE(until([&] { return !table.refreshFooter()->isRefreshing() && !table.refreshHeader()->isRefreshing(); }));
  EXPECT_TRUE(driver().hudTexts(hot->view()).empty());
  EXPECT_EQ(table.numberOfRows(), 20);
  driver().settle();
  EXPECT_EQ(table.contentOffset().y, table.minOffset().y) << "the list rests at its top, no band above the rows";
}

// After a change of user the video store is emptied; the lists behind the sign-in refresh as a
// pull would when they show again, instead of staying blank.
TEST_F(ListsUiTest, AfterAChangeOfUserBothVideoListsShowTheNewUsersRows) {
  for (bool hot : {true, false}) {
    SCOPED_TRACE(hot ? "hot list" : "category list");
    userOverride_ = std::optional<std::string>();  // a visitor
    host_->user.reset();
    std::shared_ptr<VideoRowsController> screen;
    if (hot) {
      auto h = make<RecommendViewController>();
      h->setBelongController(host_);
      screen = h;
    } else {
      auto v = make<VideosViewController>();
      v->setHost(host_);
      v->setCategoryID("1");
      screen = v;
    }
    nav_ = make<NavigationController>(screen);
    nav_->setDelegate(navDelegate_);
    driver().setRoot(nav_);
    ASSERT_TRUE(until([&] { return screen->listDataSource()->state() == ListLoadStateLoaded; }));
    driver().settle();
    const long rows = screen->tableView()->numberOfRows();
    ASSERT_GT(rows, 0);
    const std::string path = hot ? "/recommand/recommandonly/sortedByVv" : "/category/getVideosOfCategory";
    const size_t sent = requests(path, "1").size();

    // Signed in on a screen above the list; that screen reads the store for the new user.
    nav_->pushViewController(make<ViewController>(), true);
    driver().settle();
    userOverride_ = std::optional<std::string>(std::string("signed_in_") + (hot ? "hot" : "cat") + std::to_string(getpid()));
    host_->user = **userOverride_;
    VideosManager::shareManager().videoCount();
    nav_->popViewController(true);
    driver().settle();
    EXPECT_TRUE(screen->tableView()->refreshHeader()->isRefreshing() || requests(path, "1").size() > sent);
    ASSERT_TRUE(until([&] { return requests(path, "1").size() == sent + 1 && !screen->tableView()->refreshHeader()->isRefreshing(); }));
    driver().settle();
    EXPECT_EQ(screen->tableView()->numberOfRows(), rows);
    EXPECT_EQ(screen->tableView()->contentOffset().y, screen->tableView()->minOffset().y);
  }
}

TEST_F(ListsUiTest, ThreeRowsNeverPageWhileMoreWouldCome) {
  const std::string path = "/recommand/recommandonly/sortedByVv";
  backend_->setFault(path, withBody(pageBody(3, 50, backend_->pictureBase())));
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_EQ(table.numberOfRows(), 3);
  ASSERT_TRUE(hot->listDataSource()->canUpdate());
  EXPECT_EQ(dragTo(driver(), table, 400), 2);
  bool canary = false;
  VRHttpAPI::category_getCategories(10, [&](const Json&, const auto&) { canary = true; }, [&](const auto&, const auto&) { canary = true; });
  ASSERT_TRUE(until([&] { return canary; }));
  EXPECT_TRUE(requests(path, "2").empty());
  // The footer still pages.
  table.refreshFooter()->beginRefreshing();
  EXPECT_TRUE(until([&] { return requests(path, "2").size() == 1; }));
}

TEST_F(ListsUiTest, PullToRefreshThenPreviewAndTheRetryRowRefreshes) {
  const std::string path = "/recommand/recommandonly/sortedByVv";
  backend_->setFault(path, withStatus(500));
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_EQ(hot->listDataSource()->state(), ListLoadStateFailed);
  EXPECT_EQ(driver().hudTexts(hot->view()), std::vector<std::string>{"网络请求失败-请检查网络设置"});
  backend_->clearFaults();
  auto retry = std::static_pointer_cast<OutlineCell>(table.cellForRow({0, 0}));
  ASSERT_TRUE(retry);
  const size_t sent = requests(path).size();
  ASSERT_TRUE(driver().tap(retry->retryButton));
  ASSERT_TRUE(until([&] { return hot->listDataSource()->state() == ListLoadStateLoaded; }));
  driver().settle();
  EXPECT_EQ(requests(path).size(), sent + 1);
  EXPECT_EQ(table.numberOfRows(), 3);
  // The hot list's rows show no selection under the finger.
  auto row = table.cellForRow({0, 0});
  driver().touchDown(row->convertPoint({20, row->bounds().height() - 20}, nullptr));
  EXPECT_TRUE(row->highlighted());
  EXPECT_TRUE(!row->selectedBackgroundView() || row->selectedBackgroundView()->hidden());
  driver().touchCancel();
  driver().settle();

  // A pull sends a refresh; its end scrolls half a point, which places the preview.
  RecommendCell::hiddenPanoramaView(false);
  driver().pullDown(hot->tableView(), 80);
  ASSERT_TRUE(until([&] { return requests(path).size() == sent + 2; }));
  ASSERT_TRUE(until([&] { return !table.refreshHeader()->isRefreshing(); }));
  driver().settle();
  auto preview = RecommendCell::sharedPanoramaView();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->belongView.lock(), table.cellForRow({0, 0}));
  // The half-point scroll read the offset while the header's room was still going back: the list
  // comes to rest at its top all the same, no band above the first row.
  EXPECT_EQ(table.contentOffset().y, table.minOffset().y);
}

TEST_F(PagedHotList, LikeAnsweredAfterReuseLeavesTheOtherRowAlone) {
  auto hot = showHotList();
  auto& table = *hot->tableView();
  auto cell = std::static_pointer_cast<RecommendCell>(table.cellForRow({0, 0}));
  ASSERT_TRUE(cell);
  const std::string liked = *cell->videoID();
  const auto countBefore = hot->listDataSource()->videoModelAtIndex(0)->favorCount().value_or(0);
  // The tap's action and the scroll run in one turn of the main loop, so the answer can only be
  // handled after the row was reused for another video.
  cell->favoriteBtn->sendActions(kControlEventTouchUpInside);
  table.setContentOffset({0, 311 * 8});
  ASSERT_NE(cell->videoID(), std::optional<std::string>(liked));
  const std::string other = *cell->videoID();
  const std::string otherCount = cell->favoriteLabel->text();
  ASSERT_TRUE(until([&] { return hot->likeAnswers() == 1; }));
  EXPECT_EQ(cell->videoID(), std::optional<std::string>(other));
  EXPECT_FALSE(cell->favoriteBtn->selected());
  EXPECT_EQ(cell->favoriteLabel->text(), otherCount);
  EXPECT_EQ(param(requests("/favorite/collectVideo")[0], "userID"), user_);
  // The liked video shows its new state when its row is configured again.
  table.setContentOffset({0, 0});
  driver().settle();
  auto first = std::static_pointer_cast<RecommendCell>(table.cellForRow({0, 0}));
  EXPECT_TRUE(first->favoriteBtn->selected());
  EXPECT_EQ(first->favoriteLabel->text(), std::to_string(static_cast<long>(countBefore) + 1));
  ASSERT_EQ(Analytics::shared().events().size(), 1u);
  EXPECT_EQ(Analytics::shared().events()[0].name, "HotPagesLike");
  EXPECT_EQ(Analytics::shared().events()[0].attributes, (Json{{"type", "like"}}));
}

TEST_F(ListsUiTest, LikeChangesNothingUnlessTheAnswerIsAcceptedAndVisitorsGoToTheLogin) {
  auto hot = showHotList();
  auto cell = std::static_pointer_cast<RecommendCell>(hot->tableView()->cellForRow({0, 0}));
  auto video = hot->listDataSource()->videoModelAtIndex(0);
  const std::string count = cell->favoriteLabel->text();
  struct Case {
    const char* name;
    loopback::Fault fault;
    const char* hud;
  };
  for (const auto& c : {Case{"refused", withBody(std::string(R"({"msg":"请先登录","result":{}})")), ""},
                        Case{"HTTP failure", withStatus(503), "网络请求失败-请检查网络设置"}}) {
    SCOPED_TRACE(c.name);
    backend_->setFault("/favorite/collectVideo", c.fault);
    const int answers = hot->likeAnswers();
    ASSERT_TRUE(driver().tap(cell->favoriteBtn));
    if (*c.hud) {
      ASSERT_TRUE(until([&] { return !driver().hudTexts(hot->view()).empty(); }));
      EXPECT_EQ(driver().hudTexts(hot->view()).back(), c.hud);
    } else {
      ASSERT_TRUE(until([&] { return hot->likeAnswers() == answers + 1; }));
      EXPECT_TRUE(driver().hudTexts(hot->view()).empty());
    }
    EXPECT_FALSE(cell->favoriteBtn->selected());
    EXPECT_EQ(cell->favoriteLabel->text(), count);
    EXPECT_EQ(VideosManager::shareManager().videoModelForVid(*video->videoID)->isFavorite().value_or(0), 0);
    driver().advance(3);
  }
  backend_->clearFaults();
  backend_->clearJournal();
  Analytics::shared().clear();
  host_->visitor = true;
  ASSERT_TRUE(driver().tap(cell->favoriteBtn));
  ASSERT_TRUE(driver().tap(cell->shareBtn));
  driver().settle();
  EXPECT_EQ(host_->logins, 2);
  EXPECT_TRUE(Analytics::shared().events().empty());
  EXPECT_TRUE(backend_->journal().empty());
}

TEST_F(ListsUiTest, APlayTapWhileOneIsPendingIsIgnored) {
  auto hot = showHotList();
  auto cell = std::static_pointer_cast<RecommendCell>(hot->tableView()->cellForRow({0, 0}));
  // The play answer waits until both taps are in: a tap settles the main loop, and an answer that
  // came within it would end the pending request before the second tap.
  loopback::Fault hold;
  hold.hold = true;
  backend_->setFault("/common/v3/play", hold);
  ASSERT_TRUE(driver().tap(cell->videoThumbBtn));
  ASSERT_TRUE(driver().tap(cell->videoThumbBtn));
  EXPECT_TRUE(hot->playPending());
  backend_->clearFaults();
  ASSERT_TRUE(until([&] { return host_->plays.size() == 1 && !hot->playPending(); }));
  driver().settle();
  EXPECT_EQ(host_->plays, std::vector<std::string>{*cell->videoID()});
  EXPECT_TRUE(host_->playInfos[0].is_object());
  size_t plays = 0;
  for (const auto& e : backend_->journal()) plays += e.face == "play";
  EXPECT_EQ(plays, 1u);
  // Once answered, a tap plays again.
  ASSERT_TRUE(driver().tap(cell->videoThumbBtn));
  EXPECT_TRUE(until([&] { return host_->plays.size() == 2; }));
}

// A favourite count from the answer is shown as a whole number held to the range a count can have:
// a count past it used to be converted as it was (undefined; 1e308 read "-9223372036854775808").
TEST_F(ListsUiTest, AFavouriteCountPastTheRangeIsShownHeldAtItsEnd) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {1e308, "9223372036854775807"},       {-1e308, "-9223372036854775808"},
      {9.3e18, "9223372036854775807"},      {"1e300", "9223372036854775807"},
      {12.75, "12"},                        {18446744073709551615u, "9223372036854775807"},
  };
  Json page = Json::parse(pageBody(static_cast<int>(cases.size()), static_cast<int>(cases.size()), backend_->pictureBase()));
  for (size_t i = 0; i < cases.size(); ++i) page["result"]["videos"][i]["favorCount"] = cases[i].first;
  backend_->setFault("/recommand/recommandonly/sortedByVv", withBody(page.dump()));
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_TRUE(until([&] { return table.numberOfRows() == static_cast<long>(cases.size()); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first.dump());
    table.scrollToRow({0, static_cast<long>(i)}, false);
    driver().settle();
    auto cell = std::dynamic_pointer_cast<RecommendCell>(table.cellForRow({0, static_cast<long>(i)}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->favoriteLabel->text(), cases[i].second);
  }
  backend_->clearFaults();
}

}  // namespace
}  // namespace listsuitest
