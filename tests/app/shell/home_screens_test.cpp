// The screens the home hosts and opens: the hot list and the category grid on the pager with rows
// from the backend, the category list, history and favourites pushed with their ids, the back-swipe
// that pops them, and the playback screen opened through the home's `isShowPlayer` guard.
#include <algorithm>
#include <set>

#include "app/lists/ui/records_view_controller.h"
#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/reachability.h"
#include "app/services/vr_http_api.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {
namespace home_screens_test {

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


  // The hot list's row, scrolled into view.
  std::shared_ptr<RecommendCell> hotRow(long row) {
    const auto& table = content()->recommendViewController()->recommendTableView();
    table->scrollToRow({0, row}, false);
    d_->settle();
    return std::dynamic_pointer_cast<RecommendCell>(table->cellForRow({0, row}));
  }
  std::vector<std::shared_ptr<VideoPlayViewController>> playbackScreens() {
    std::vector<std::shared_ptr<VideoPlayViewController>> out;
    for (const auto& vc : app_->navigationController->viewControllers())
      if (auto p = std::dynamic_pointer_cast<VideoPlayViewController>(vc)) out.push_back(p);
    return out;
  }
  size_t playRequestCount() const {
    size_t n = 0;
    for (const auto& e : backend_->journal()) n += e.face == "play" ? 1 : 0;
    return n;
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

// The home's guard: one playback screen at a time from the hot list, cleared when that screen
// leaves the display (popped, or covered by a login), so that the next play is let through.
TEST_F(HomeScreensTest, IsShowPlayerLetsOneScreenThroughAtATime) {
  chooseVisitor();
  awaitHomeLists();
  auto side = home();
  auto hot = content()->recommendViewController();
  const auto& catalogue = backend_->catalogue();
  ASSERT_GE(catalogue.size(), 2u);
  EXPECT_FALSE(side->isShowPlayer());

  // The hot list's play goes through the home: a tap on a row's picture pushes its video.
  auto row = hotRow(0);
  ASSERT_TRUE(row && row->videoID());
  const std::string first = *row->videoID();
  ASSERT_TRUE(d_->tap(row->videoThumbBtn));
  ASSERT_TRUE(d_->runUntil([&] { return side->isShowPlayer(); }, 30));
  // The screen is sliding in; a second play, asked for now, is refused.
  ASSERT_EQ(playbackScreens().size(), 1u);
  hot->choiceVideoWithIndex(1);
  ASSERT_TRUE(d_->runUntil([&] { return !hot->playPending(); }, 30));
  d_->settle();
  EXPECT_EQ(playRequestCount(), 2u);
  ASSERT_EQ(playbackScreens().size(), 1u);
  EXPECT_EQ(playbackScreens()[0]->videoID(), first);
  EXPECT_EQ(top(), playbackScreens()[0]);
  EXPECT_TRUE(side->isShowPlayer());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool flag;            // isShowPlayer after the step
    size_t screens;       // playback screens on the stack after it
    const char* topName;  // the top screen after it
  };
  const apputils::Json info;  // a play answer that did not decode: the screen opens all the same
  const Step steps[] = {
      {"two plays in one turn push one screen",
       [&] {
         side->playVideoWithVideoInfo(info, "x1");
         side->playVideoWithVideoInfo(info, "x2");
       },
       true, 1, "VideoPlayViewController"},
      {"a login over the playback screen clears the flag",
       [&] { ASSERT_TRUE(d_->tap(playbackScreens()[0]->videoPlayView()->favoriteBtn.lock())); }, false, 1,
       "VideoPlayViewController"},
      {"back from the login: the screen shows again, the flag stays clear", [&] { chooseVisitor(); }, false, 1,
       "VideoPlayViewController"},
      {"the close button pops the screen", [&] {
         ASSERT_TRUE(d_->tap(playbackScreens()[0]->videoPlayView()->backButon.lock()));
       }, false, 0, "SideViewController"},
      {"after the pop the next play pushes", [&] { ASSERT_TRUE(d_->tap(hotRow(0)->videoThumbBtn)); }, true, 1,
       "VideoPlayViewController"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    d_->settle();
    ASSERT_TRUE(d_->runUntil([&] { return !hot->playPending(); }, 30));
    d_->settle();
    EXPECT_EQ(side->isShowPlayer(), s.flag);
    EXPECT_EQ(playbackScreens().size(), s.screens);
    EXPECT_EQ(top()->name(), s.topName);
  }
  EXPECT_EQ(presentedName(), "");
  // The visitor's favourite tap reached no backend.
  EXPECT_TRUE(paramOf("/favorite/collectVideo", "videoID").empty());
}

// A favourite taken back on the playback screen is gone from the favourites when they show again.
TEST_F(HomeScreensTest, FavouriteRemovedOnThePlaybackScreenLeavesTheList) {
  signInWithWeChat();
  awaitHomeLists();
  const std::string user = *users().userModel()->user_id;
  // The user likes a video on the hot list.
  auto row = hotRow(0);
  ASSERT_TRUE(row);
  const std::string liked = *row->videoID();
  ASSERT_TRUE(d_->tap(row->favoriteBtn));
  ASSERT_TRUE(d_->runUntil([&] { return content()->recommendViewController()->likeAnswers() == 1; }, 30));
  d_->settle();
  ASSERT_EQ(backend_->favorCount(liked), 1);

  openMenu();
  ASSERT_TRUE(d_->tap(panel()->recordsBtn()));
  d_->settle();
  auto favourites = std::dynamic_pointer_cast<FavoriteViewController>(top());
  ASSERT_TRUE(favourites);
  ASSERT_TRUE(d_->runUntil([&] { return favourites->videosDataSource()->state() == ListLoadStateLoaded; }, 30));
  d_->settle();
  ASSERT_EQ(favourites->videosDataSource()->videoCount(), 1);
  auto cell = favourites->videosTableView()->cellForRow({0, 0});
  ASSERT_TRUE(cell);
  d_->snapshot("favourites-before");

  // Its row opens the playback screen, where the favourite is taken back.
  ASSERT_TRUE(d_->tap(cell));
  ASSERT_TRUE(d_->runUntil([&] { return !playbackScreens().empty(); }, 30));
  d_->settle();
  auto screen = playbackScreens().back();
  EXPECT_EQ(screen->videoID(), liked);
  EXPECT_FALSE(home()->isShowPlayer());  // pushed by the list, not through the home
  backend_->clearJournal();
  ASSERT_TRUE(d_->tap(screen->videoPlayView()->favoriteBtn.lock()));
  ASSERT_TRUE(d_->runUntil([&] { return backend_->favorCount(liked) == 0; }, 30));
  // The screen takes the answer in before it is left.
  ASSERT_TRUE(d_->runUntil(
      [&] {
        auto model = VideosManager::shareManager().videoModelForVid(liked);
        return model && model->isFavorite().value_or(1) == 0;
      },
      30));
  d_->settle();
  EXPECT_EQ(paramOf("/favorite/discardVideo", "userID"), std::vector<std::string>{user});
  ASSERT_TRUE(d_->tap(screen->videoPlayView()->backButon.lock()));
  d_->settle();
  ASSERT_EQ(top(), favourites);
  EXPECT_EQ(favourites->videosDataSource()->videoCount(), 0);
  EXPECT_TRUE(d_->findByText("您还没有收藏视频，快去收藏吧！"));
  d_->snapshot("favourites-after");
}

}  // namespace home_screens_test
}  // namespace
}  // namespace shelltest
