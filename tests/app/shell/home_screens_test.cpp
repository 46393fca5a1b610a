// The screens the home hosts and opens: the hot list and the category grid on the pager with rows
// from the backend, the category list, history and favourites pushed with their ids, the back-swipe
// that pops them, and the playback screen opened through the home's `isShowPlayer` guard.
#include <algorithm>
#include <set>

#include "app/lists/ui/records_view_controller.h"
#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "app/services/reachability.h"
#include "app/services/vr_http_api.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {

using platform::ui::ViewController;

class HomeScreensTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Playback screens here start nothing: what is tested is how they are opened and left.
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
    launch();
  }
  void TearDown() override {
    ShellTest::TearDown();
    appservices::setNetworkStatusOverride(std::nullopt);
  }

  std::shared_ptr<SideContentViewController> content() { return home()->sideContentViewController(); }
  std::shared_ptr<ViewController> top() { return app_->navigationController->topViewController(); }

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
  // The hot list's row, scrolled into view.
  std::shared_ptr<RecommendCell> hotRow(long row) {
    const auto& table = content()->recommendViewController()->recommendTableView();
    table->scrollToRow({0, row}, false);
    d_->settle();
    return std::dynamic_pointer_cast<RecommendCell>(table->cellForRow({0, row}));
  }
  // The values of `key` in the app backend's requests for `path`.
  std::vector<std::string> paramOf(const std::string& path, const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& e : backend_->journal()) {
      if (e.face != "app" || e.path != path) continue;
      auto it = e.params.find(key);
      out.push_back(it == e.params.end() ? "<none>" : it->second);
    }
    return out;
  }
};

TEST_F(HomeScreensTest, HomePagesAreTheRealListsFilledFromTheBackend) {
  signInWithWeChat();
  awaitHomeLists();
  auto c = content();
  auto hot = c->recommendViewController();
  auto cat = c->categoryViewController();
  // The pages reach the app through the home.
  EXPECT_EQ(hot->view()->superview(), c->tabScrollview());
  EXPECT_EQ(cat->view()->superview(), c->tabScrollview());
  EXPECT_EQ(paramOf("/recommand/recommandonly/sortedByVv", "pn"), std::vector<std::string>{"1"});
  EXPECT_EQ(paramOf("/category/getCategories", "pn").size(), 1u);
  // The hot list's rows show the catalogue's videos.
  std::set<std::string> titles, want;
  for (const auto& v : backend_->catalogue()) want.insert(v.title);
  for (long row = 0; row < static_cast<long>(want.size()); ++row) {
    auto cell = hotRow(row);
    ASSERT_TRUE(cell) << row;
    titles.insert(cell->videoTitleLabel->text());
  }
  EXPECT_EQ(titles, want);
  d_->snapshot("hot-list");

  // A tile of the grid pushes that category's list, which asks for the category's videos.
  ASSERT_TRUE(d_->tap(c->tabView()->recommendButton()));
  d_->settle();
  const auto& categories = cat->categoryDataSource()->categories();
  ASSERT_FALSE(categories.empty());
  const std::string categoryID = categories.front()->category_id.value_or("");
  auto tiles = cat->categoryCollectionView()->visibleCells();
  ASSERT_FALSE(tiles.empty());
  backend_->clearJournal();
  Analytics::shared().clear();
  ASSERT_TRUE(d_->tap(cat->categoryCollectionView()->cellForItem({0, 0})));
  d_->settle();
  auto list = std::dynamic_pointer_cast<VideosViewController>(top());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->categoryID(), categoryID);
  ASSERT_TRUE(d_->runUntil([&] { return list->listDataSource()->state() != ListLoadStateIdle; }, 30));
  d_->settle();
  EXPECT_EQ(paramOf("/category/getVideosOfCategory", "categoryID"), std::vector<std::string>{categoryID});
  EXPECT_EQ(eventNames(), std::vector<std::string>{"EditorChoiceCategory_Click"});
  EXPECT_FALSE(app_->navigationController->navigationBarHidden());
  d_->snapshot("category-list");
}

// Each screen the home pushes lets the back-swipe take it off; the home itself never goes.
TEST_F(HomeScreensTest, BackSwipePopsThePushedListScreens) {
  signInWithWeChat();
  awaitHomeLists();
  const std::vector<std::string> kHome{"ViewController", "SideViewController"};
  struct Case {
    const char* name;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"RecordsViewController", [&] { ASSERT_TRUE(d_->tap(panel()->collectionsBtn())); }},
      {"FavoriteViewController", [&] { ASSERT_TRUE(d_->tap(panel()->recordsBtn())); }},
      {"VideosViewController",
       [&] {
         home()->hideMenu(false);
         d_->settle();
         ASSERT_TRUE(d_->tap(content()->tabView()->recommendButton()));
         d_->settle();
         ASSERT_TRUE(d_->tap(content()->categoryViewController()->categoryCollectionView()->cellForItem({0, 0})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openMenu();
    c.open();
    d_->settle();
    ASSERT_EQ(top()->name(), c.name);
    EXPECT_TRUE(app_->navigationController->interactivePopGestureRecognizer()->enabled());
    d_->edgePan(300, 300);
    d_->settle();
    EXPECT_EQ(stackNames(), kHome);
    // Back home the swipe is off again, so a second one leaves the home in place.
    EXPECT_FALSE(app_->navigationController->interactivePopGestureRecognizer()->enabled());
    auto first = home();
    d_->edgePan(300, 300);
    d_->settle();
    EXPECT_EQ(stackNames(), kHome);
    EXPECT_EQ(home(), first);
    if (home()->menuVisible()) home()->hideMenu(false);
    if (content()->tabView()->exploreButton()->enabled()) {
      ASSERT_TRUE(d_->tap(content()->tabView()->exploreButton()));
    }
    d_->settle();
  }
}

}  // namespace
}  // namespace shelltest
