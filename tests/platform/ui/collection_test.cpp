// Collections under a flow layout: where items and the footer land for given sizes, insets and
// spacings (negative footer heights count as 0), reuse while scrolling, selection by tap.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/collection_view.h"
#include "ui_test_support.h"

namespace {

using namespace platform::ui;

// Plays both data source and delegate, with its answers set through plain fields before
// reloadData().
struct Grid : CollectionViewDataSource, CollectionViewDelegate {
  long count = 0;
  // Left at this value by the scrolling test, which gives its item size through the layout
  // instead.
  Size size{-1, -1};
  std::optional<Size> footer;
  int made = 0;
  std::vector<long> selected;
  long numberOfItems(CollectionView&, long) override { return count; }
  std::shared_ptr<CollectionViewCell> cellForItem(CollectionView& c, IndexPath ip) override {
    // The identifiers "item" and "more" must be registered with the view before reloadData() makes
    // it ask for cells and footers.
    return c.dequeueReusableCell("item", ip);
  }
  std::shared_ptr<View> viewForFooter(CollectionView& c, long) override { return c.dequeueReusableFooter("more"); }
  Size sizeForItem(CollectionView&, IndexPath) override { return size; }
  // nullopt leaves the footer to the layout's footerReferenceSize; the three-per-row case gets its
  // 30-point footer that way.
  std::optional<Size> referenceSizeForFooter(CollectionView&, long) override { return footer; }
  void didSelectItem(CollectionView&, IndexPath ip) override { selected.push_back(ip.row); }
};

TEST(Collections, FlowLayoutPlacesItemsAndFooter) {
  struct Case {
    const char* name;
    long count;
    Size itemSize;
    std::optional<Size> footer;
    // Item 3 is the fourth. With 165-wide items a row holds two (165 + 15 + 165 fills the 345
    // between the insets), so it is second in row two: x = 15 + 165 + 15 = 195, y = 10 + 100 + 12
    // = 122.
    Rect wantItem3;
    // The footer starts below the bottom inset: six items in three rows give 10 + 3 * 100 + 2 * 12
    // + 10 = 344. With 400-wide items, one per row, four rows give 10 + 4 * 50 + 3 * 12 + 10 =
    // 256.
    Rect wantFooter;
    double wantContentHeight;
  };
  // Inset 10 top/bottom, 15 left/right; line spacing 12, item spacing 15.
  const Case cases[] = {
      {"two per row", 6, {165, 100}, Size{375, 40}, Rect(195, 122, 165, 100), Rect(0, 344, 375, 40), 384},
      {"three per row from the delegate", 6, {105, 80}, std::nullopt, Rect(15, 102, 105, 80), Rect(0, 192, 375, 30), 222},
      {"negative footer height counts as 0", 4, {165, 100}, Size{375, -20}, Rect(195, 122, 165, 100), Rect(0, 232, 375, 0),
       232},
      {"an item wider than the row gets a row of its own", 4, {400, 50}, Size{375, 0}, Rect(15, 196, 400, 50),
       Rect(0, 256, 375, 0), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    FlowLayout layout;
    // Differs from every size in the table, so the expected frames come out only if the delegate's
    // answer wins over the layout's.
    layout.itemSize = {50, 50};
    layout.sectionInset = {10, 15, 10, 15};
    layout.minimumLineSpacing = 12;
    layout.minimumInteritemSpacing = 15;
    layout.footerReferenceSize = {375, 30};
    auto cv = make<CollectionView>(Rect(0, 0, 375, 667), layout);
    auto grid = std::make_shared<Grid>();
    grid->count = c.count;
    grid->size = c.itemSize;
    grid->footer = c.footer;
    cv->registerClass("item", [] { return make<CollectionViewCell>(); });
    cv->registerFooterClass("more", [] { return make<View>(); });
    cv->setDataSource(grid);
    cv->setCollectionDelegate(grid);
    d.window()->addSubview(cv);
    cv->reloadData();
    EXPECT_EQ(cv->frameForItem({0, 3}), c.wantItem3);
    EXPECT_EQ(cv->footerFrame(), c.wantFooter);
    EXPECT_EQ(cv->contentSize().height, c.wantContentHeight);
    // A footer of height 0 gets no view, though its frame is still reported.
    EXPECT_EQ(cv->footerView() != nullptr, c.wantFooter.height() > 0);
    ASSERT_TRUE(cv->cellForItem({0, 3}));
    EXPECT_TRUE(d.tap(cv->cellForItem({0, 3})));
    EXPECT_EQ(grid->selected, (std::vector<long>{3}));
  }
}

TEST(Collections, ScrollingReusesCells) {
  ui_test::Driver d(ui_test::options());
  FlowLayout layout;
  layout.itemSize = {180, 120};
  layout.minimumLineSpacing = 5;
  layout.minimumInteritemSpacing = 5;
  auto cv = make<CollectionView>(Rect(0, 0, 375, 667), layout);
  auto grid = std::make_shared<Grid>();
  grid->count = 500;
  int made = 0;
  // Counts the cells really constructed; a reused cell doesn't pass through here.
  cv->registerClass("item", [&made] {
    ++made;
    return make<CollectionViewCell>();
  });
  cv->setDataSource(grid);
  cv->setCollectionDelegate(grid);
  d.window()->addSubview(cv);
  cv->reloadData();
  const int first = made;
  for (int i = 0; i < 20; ++i) d.fling({180, 600}, {180, 300}, 0.1, 5);
  EXPECT_GT(cv->contentOffset().y, 5000);
  // Two items fit in a row (180 + 5 + 180) and rows repeat every 125 points. At offset 0 the
  // 667-point view touches six rows, at some offsets seven, so one extra row of two cells is all
  // that scrolling may add.
  EXPECT_LE(made, first + 2);
  const auto items = cv->indexPathsForVisibleItems();
  // Visible items must be consecutive and sorted, without gaps or duplicates, after all that
  // reuse.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i].row, items[i - 1].row + 1);
  EXPECT_LE(cv->reusePoolSize(), 4u);
}

}  // namespace
