// The category grid and one category's list: tile and retry-tile sizes by screen width, footer
// heights, the colour table, a tile tap, the list's bar, title and back-swipe.
#include <gtest/gtest.h>

#include "lists_ui_fixture.h"

namespace listsuitest {
namespace {

// The widths follow one layout: margins of 8 at the left, between and at the right, so a tile is
// (width - 24) / 2 wide and 48 higher than wide. For 375 that gives 175.5 by 223.5.
TEST_F(ListsUiTest, GridTilesFooterAndRetryTileByScreenWidth) {
  struct Case {
    double width;
    Size tile;
    double footer;  // two categories in a grid 547 high
  };
  for (const Case& c : {Case{320, {148, 196}, 277}, Case{375, {175.5, 223.5}, 242}}) {
    SCOPED_TRACE(c.width);
    // driver() reads its screen argument only when it builds a driver, so without the reset the
    // 375 case would run on the 320 screen.
    driver_.reset();
    driver({c.width, 667});
    auto grid = make<CategoryViewController>();
    grid->setBelongController(host_);
    driver().setRoot(grid);
    driver().settle();
    ASSERT_TRUE(until([&] { return grid->categoryDataSource()->categories().size() == 2; }));
    // The wait above watches the data source, not the view, so the grid settles once more before
    // its frames are read.
    driver().settle();
    auto& cv = *grid->categoryCollectionView();
    ASSERT_EQ(cv.numberOfItems(), 2);
    EXPECT_EQ(cv.frameForItem({0, 0}).size, c.tile);
    EXPECT_EQ(cv.frameForItem({0, 0}).origin, (Point{8, 10}));
    EXPECT_DOUBLE_EQ(cv.frameForItem({0, 1}).origin.x, 8 + c.tile.width + 8);
    EXPECT_DOUBLE_EQ(cv.footerFrame().height(), c.footer);
    EXPECT_STREQ(cv.cellForItem({0, 0})->kindName(), "CategoryCollectionCell");
    EXPECT_TRUE(driver().findByText("风景"));
    driver().snapshot("category-grid");
  }
  // The footer for other counts (375 wide, 547 high): it never goes below zero.
  struct Footer {
    size_t n;
    double height;
  };
  // Tiles sit two to a row, so 3 and 4 categories leave the same 8 points. The fifth starts a
  // third row, which would need about 234 more, and the height is held at 0.
  for (const Footer& f : {Footer{0, 475}, Footer{1, 242}, Footer{3, 8}, Footer{4, 8}, Footer{5, 0}, Footer{40, 0}}) {
    EXPECT_DOUBLE_EQ(CategoryViewController::footerHeight(547, 375, f.n), f.height) << f.n;
  }
}

TEST_F(ListsUiTest, RetryTileUntilCategoriesComeAndATileTapOpensItsList) {
  backend_->setFault("/category/getCategories", withStatus(500));
  auto grid = make<CategoryViewController>();
  grid->setBelongController(host_);
  driver().setRoot(grid);
  driver().settle();
  // The failure text marks the request as answered; only then does the single item prove to be the
  // retry tile.
  ASSERT_TRUE(until([&] { return !driver().hudTexts(grid->view()).empty(); }));
  auto& cv = *grid->categoryCollectionView();
  ASSERT_EQ(cv.numberOfItems(), 1);
  auto retry = std::dynamic_pointer_cast<CategoryOutlineCell>(cv.cellForItem({0, 0}));
  ASSERT_TRUE(retry);
  EXPECT_EQ(cv.frameForItem({0, 0}).size, (Size{375 - 24, 667 - 132}));
  // Its body does nothing; its text retries.
  grid->didSelectItem(cv, {0, 0});
  EXPECT_TRUE(host_->categories.empty());
  // The fault goes before the tap, or the retry would meet the same 500.
  backend_->clearFaults();
  ASSERT_TRUE(driver().tap(retry->retryButton));
  ASSERT_TRUE(until([&] { return cv.numberOfItems() == 2; }));
  driver().settle();
  // Events so far are dropped, so the count of one below belongs to the tile tap alone.
  Analytics::shared().clear();
  ASSERT_TRUE(driver().tap(cv.cellForItem({0, 1})));
  EXPECT_EQ(host_->categories, std::vector<std::string>{"2"});
  ASSERT_EQ(Analytics::shared().events().size(), 1u);
  EXPECT_EQ(Analytics::shared().events()[0].name, "EditorChoiceCategory_Click");
}

TEST(CategoryColours, TabColorTable) {
  struct Case {
    std::optional<std::string> text;
    int r, g, b;
  };
  // The expected colours are those of a hex number read up to the first character that is no hex
  // digit: "12G4" leaves 0x12, which fills only blue, and "0xFF" stops at the x with 0. An absent
  // text gets the default green, an empty one black.
  for (const Case& c : {Case{"FF8800", 255, 136, 0}, Case{std::nullopt, 126, 227, 102}, Case{"ZZ", 0, 0, 0},
                        Case{"0xFF", 0, 0, 0}, Case{"#3A7BD5", 0, 0, 0}, Case{"3a7bd5", 0x3a, 0x7b, 0xd5},
                        Case{"12G4", 0, 0, 0x12}, Case{"", 0, 0, 0},
                        Case{std::string(5000, 'F'), 255, 255, 255}}) {
    const Color col = CategoryCollectionCell::tabColor(c.text);
    // The label is cut to ten characters, so a failure of the 5000-digit case stays readable.
    EXPECT_EQ(col, Color::rgb(c.r, c.g, c.b)) << (c.text ? c.text->substr(0, 10) : "absent");
  }
}

TEST_F(ListsUiTest, CategoryListBarTitleBackSwipeAndOnePushPerPlay) {
  auto list = make<VideosViewController>();
  list->setHost(host_);
  list->setCategoryID("1");
  pushOnNav(list);
  ASSERT_TRUE(until([&] { return list->listDataSource()->state() == ListLoadStateLoaded; }));
  driver().settle();
  EXPECT_EQ(list->tableView()->numberOfRows(), 2);
  EXPECT_TRUE(driver().findByText("精选视频"));
  EXPECT_EQ(nav_->navigationBar()->barBackgroundColor(), Color::rgb(3, 169, 244));
  EXPECT_TRUE(nav_->interactivePopGestureRecognizer()->enabled());
  // A double tap on a picture pushes one playback screen.
  auto cell = std::static_pointer_cast<RecommendCell>(list->tableView()->cellForRow({0, 0}));
  // Both actions are sent without settling in between, so the second arrives while the first play
  // request is still pending.
  cell->videoThumbBtn->sendActions(kControlEventTouchUpInside);
  cell->videoThumbBtn->sendActions(kControlEventTouchUpInside);
  ASSERT_TRUE(until([&] { return host_->screens.size() == 1 && !list->playPending(); }));
  driver().settle();
  EXPECT_EQ(host_->screens.size(), 1u);
  // The plain root of pushOnNav, the list and one playback screen.
  ASSERT_EQ(nav_->viewControllers().size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<PlayScreen>(nav_->topViewController())->videoID, *cell->videoID());
  // Popped without animation, to leave the list on top for the swipe.
  nav_->popViewController(false);
  driver().settle();
  // The back-swipe pops the list.
  driver().edgePan(300, 320);
  driver().settle();
  EXPECT_EQ(nav_->viewControllers().size(), 1u);
}

}  // namespace
}  // namespace listsuitest
