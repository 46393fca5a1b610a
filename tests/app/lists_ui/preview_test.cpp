// The 360-degree preview on the hot list: the cover with its halves swapped, the row nearest the
// line (ties to the first), the window from -100 to 730 points, the fade on a fling, resign-active
// and foreground, a late picture, a tap through the preview and a reconfigured row.
#include <gtest/gtest.h>

#include "lists_ui_fixture.h"
#include "platform/ui/animator.h"

namespace listsuitest {
namespace {

std::shared_ptr<RecommendCell> rowCell(RecommendViewController& hot, long row) {
  return std::dynamic_pointer_cast<RecommendCell>(hot.tableView()->cellForRow({0, row}));
}

TEST_F(ListsUiTest, ThePreviewShowsTheCoverWithItsHalvesSwapped) {
  auto hot = showHotList();
  ASSERT_TRUE(until([] { auto p = RecommendCell::sharedPanoramaView(); return p && p->image(); }));
  driver().settle();
  auto p = RecommendCell::sharedPanoramaView();
  driver().snapshot("hot-list-preview");
  EXPECT_EQ(p->belongView.lock(), rowCell(*hot, 0));
  EXPECT_EQ(p->imageType(), 1);
  EXPECT_DOUBLE_EQ(p->alpha(), 1);
  EXPECT_FALSE(p->userInteractionEnabled());
  for (const auto& child : p->subviews()) EXPECT_FALSE(std::dynamic_pointer_cast<Button>(child)) << "own control kept";
  // The picture face's cover: left half red, right half blue; the preview: blue, then red.
  auto cover = ImageLoader::shared().memoryImage(*rowCell(*hot, 0)->panoramaURL());
  ASSERT_TRUE(cover);
  auto img = p->image();
  ASSERT_EQ(img->width(), cover->width());
  ASSERT_EQ(img->height(), cover->height());
  const int w = img->width(), h = img->height();
  for (int x : {2, w / 4, w / 2 - 3}) {
    EXPECT_GT(img->rgbaAt(x, h / 2).b, 200) << x;
    EXPECT_LT(img->rgbaAt(x, h / 2).r, 60) << x;
  }
  for (int x : {w / 2 + 3, 3 * w / 4, w - 3}) {
    EXPECT_GT(img->rgbaAt(x, h / 2).r, 200) << x;
    EXPECT_LT(img->rgbaAt(x, h / 2).b, 60) << x;
  }
  // Exactly the swap: every column of the right half is the cover's column half a width earlier.
  for (int y : {0, h / 3, h - 1}) {
    for (int x = 0; x < w; x += 7) EXPECT_EQ(img->pixel(x, y), cover->pixel((x + w / 2) % w, y)) << x << "," << y;
  }
}

TEST(PreviewPictures, CutAndCombineOfHostileSizes) {
  struct Case {
    int w, h;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{5, 3}, Case{2000, 1000}}) {
    std::vector<uint32_t> px(static_cast<size_t>(c.w) * static_cast<size_t>(c.h));
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xff000000u | static_cast<uint32_t>(i % static_cast<size_t>(c.w));
    auto src = Image::fromPixels(c.w, c.h, 2, px);
    auto out = RecommendCell::swapHalves(src);
    ASSERT_TRUE(out) << c.w;
    EXPECT_EQ(out->width(), c.w);
    EXPECT_EQ(out->height(), c.h);
    EXPECT_EQ(out->scale(), 1);
    const int half = c.w / 2;
    for (int x = 0; x < c.w; ++x) {
      const int from = x < c.w - half ? x + half : x - (c.w - half);
      EXPECT_EQ(out->pixel(x, c.h - 1), src->pixel(from, c.h - 1)) << c.w << " x " << x;
    }
  }
  EXPECT_FALSE(RecommendCell::swapHalves(nullptr));
  EXPECT_FALSE(RecommendCell::cutImage(Image::solid(4, 4, Color::white()), Rect(10, 10, 5, 5)));
}

TEST_F(ListsUiTest, TheRowNearestTheLineWinsAndTiesGoToTheFirst) {
  auto hot = showHotList();
  auto& table = *hot->tableView();
  // Rows of 311 in a table 547 high: the line lies 293.5 below the top, between the centres of
  // rows 0 and 1 (155.5 and 466.5) at an offset of 17.5.
  struct Case {
    double offset;
    long row;
  };
  for (const Case& c : {Case{0, 0}, Case{17.5, 0}, Case{18.5, 1}, Case{300, 1}}) {
    table.setContentOffset({0, c.offset});
    hot->findPanoramaView(table);
    auto p = RecommendCell::sharedPanoramaView();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->belongView.lock(), rowCell(*hot, c.row)) << c.offset;
  }
  // The retry and empty rows never get it.
  RecommendCell::hiddenPanoramaView(false);
  backend_->setFault("/recommand/recommandonly/sortedByVv", withBody(pageBody(0, 0, backend_->pictureBase())));
  table.refreshHeader()->beginRefreshing();
  ASSERT_TRUE(until([&] { return hot->listDataSource()->state() == ListLoadStateEmpty; }));
  driver().settle();
  hot->findPanoramaView(table);
  EXPECT_FALSE(RecommendCell::sharedPanoramaView());
}

class TallScreen : public CatalogueTest<45> {};

TEST_F(TallScreen, TheWindowRunsFromMinus100To730) {
  driver({375, 1400});
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_EQ(table.numberOfRows(), 20);
  // Row 2's top lies at 622 in the content, row 1's at 311.
  struct Case {
    long row;
    double offset;  // the row's top measured from the top of the visible area = top - offset
    bool kept;
  };
  for (const Case& c : {Case{2, 722, true}, Case{2, 723, false}, Case{1, -419, true}, Case{1, -420, false}}) {
    table.setContentOffset({0, c.row == 2 ? 600.0 : 0.0});
    auto cell = rowCell(*hot, c.row);
    ASSERT_TRUE(cell);
    cell->showPanoramaView();
    table.setContentOffset({0, c.offset});
    ASSERT_EQ(table.cellForRow({0, c.row}), cell) << "the row stays on screen";
    EXPECT_EQ(RecommendCell::sharedPanoramaView() != nullptr, c.kept) << c.offset;
  }
}

using PagedPreview = CatalogueTest<45>;

TEST_F(PagedPreview, AFlingFadesItAndTheRestingRowGetsANewOne) {
  auto hot = showHotList();
  auto& table = *hot->tableView();
  ASSERT_TRUE(until([] { return RecommendCell::sharedPanoramaView() != nullptr; }));
  auto before = RecommendCell::sharedPanoramaView();
  Animator::clearRecords();
  // Short, so the row stays inside the window, and fast: the target lies screens away.
  driver().fling({187, 400}, {187, 330}, 0.02, 4);
  bool faded = false;
  for (const auto& r : Animator::records()) faded |= r.name == "hiddenPanoramaView";
  EXPECT_TRUE(faded);
  driver().settle();
  ASSERT_GT(table.contentOffset().y, 667);
  auto after = RecommendCell::sharedPanoramaView();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_FALSE(before->superview());
  // The row then nearest the line.
  const double line = table.contentOffset().y + table.bounds().height() * 0.5 + 20;
  auto row = after->belongView.lock();
  ASSERT_TRUE(row);
  for (const auto& c : table.visibleCells()) {
    EXPECT_LE(std::fabs(row->frame().center().y - line), std::fabs(c->frame().center().y - line));
  }
}

TEST_F(ListsUiTest, ResignActiveRemovesItAndForegroundBringsItBackFromMemory) {
  auto hot = showHotList();
  ASSERT_TRUE(until([] { auto p = RecommendCell::sharedPanoramaView(); return p && p->image(); }));
  driver().settle();
  const size_t pictures = pictureRequests();
  driver().app().resignActive();
  EXPECT_FALSE(RecommendCell::sharedPanoramaView());
  driver().app().enterBackground();
  driver().app().enterForeground();
  auto p = RecommendCell::sharedPanoramaView();
  ASSERT_TRUE(p);
  driver().settle();
  EXPECT_TRUE(p->image());
  EXPECT_EQ(p->belongView.lock(), rowCell(*hot, 0));
  EXPECT_EQ(pictureRequests(), pictures);
}

TEST_F(ListsUiTest, ALatePictureOfTheRowThePreviewLeftIsNotShown) {
  auto hot = showHotList();
  RecommendCell::hiddenPanoramaView(false);
  // Both asks in one turn of the main loop: row 0's picture answers after the preview moved on.
  rowCell(*hot, 0)->showPanoramaView();
  auto first = RecommendCell::sharedPanoramaView();
  rowCell(*hot, 1)->showPanoramaView();
  auto p = RecommendCell::sharedPanoramaView();
  ASSERT_NE(first, p);
  ASSERT_TRUE(until([&] { return p->loadCount() == 1; }));
  driver().settle();
  EXPECT_EQ(first->loadCount(), 0);
  EXPECT_FALSE(first->superview());
  EXPECT_EQ(RecommendCell::sharedPanoramaView(), p);
  EXPECT_EQ(p->belongView.lock(), rowCell(*hot, 1));
  EXPECT_EQ(p->loadCount(), 1);
}

TEST_F(ListsUiTest, ATapOnThePreviewPlaysAndAReconfiguredRowLosesIt) {
  backend_->setFault("/cover/*", withStatus(404));
  auto hot = showHotList();
  auto p = RecommendCell::sharedPanoramaView();
  ASSERT_TRUE(p);
  driver().settle();
  // A cover that cannot be loaded leaves the preview present and empty.
  EXPECT_FALSE(p->image());
  auto cell = rowCell(*hot, 0);
  const Rect r = p->bounds();
  ASSERT_TRUE(driver().tapAt(p->convertPoint(r.center(), nullptr)));
  ASSERT_TRUE(until([&] { return host_->plays.size() == 1; }));
  EXPECT_EQ(host_->plays[0], *cell->videoID());
  // The same row given another video: the preview goes with the old one.
  cell->loadWithVideoModel(hot->listDataSource()->videoModelAtIndex(0));
  EXPECT_EQ(RecommendCell::sharedPanoramaView(), p);
  cell->loadWithVideoModel(hot->listDataSource()->videoModelAtIndex(2));
  EXPECT_FALSE(RecommendCell::sharedPanoramaView());
  EXPECT_FALSE(p->superview());
}

}  // namespace
}  // namespace listsuitest
