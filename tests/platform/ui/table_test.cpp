// Tables with real scrolling: reuse stays bounded over 1,000 rows, visible cells stay in row order,
// a delete with a wrong count fails loudly, selection comes through non-interactive views only, and
// a data source's bad answers are reported without a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/ui/button.h"
#include "platform/ui/table_view.h"
#include "ui_test_support.h"

namespace {
namespace table_test {

using namespace platform::ui;
using Strings = std::vector<std::string>;

// A cell that remembers which row it was last filled for, so a test can compare that with the row
// the table says it stands for. Its title and button are set by the factory in makeTable, not by a
// constructor, and cellForRow below uses them unchecked.
class Row : public TableViewCell {
 public:
  using TableViewCell::TableViewCell;
  std::shared_ptr<Label> title;
  std::shared_ptr<Button> like;
  long shown = -1;
  // No row has index -1, so a recycled cell that returned to the screen without being filled again
  // would fail expectVisibleMatchesViewport.
  void prepareForReuse() override { shown = -1; }
};

// The model behind the tables: it answers the row count, fills cells and records what the table
// reports back, so tests steer it through count and forgetToShrink.
struct Rows : TableViewDataSource, TableViewDelegate {
  long count = 1000;
  bool forgetToShrink = false;  // the late-delete fault: the model is not changed before deleteRows
  bool lastDeleteOk = true;
  int made = 0;
  std::vector<long> selected;
  int likes = 0;
  long numberOfRows(TableView&, long) override { return count; }
  std::shared_ptr<TableViewCell> cellForRow(TableView& t, IndexPath ip) override {
    auto cell = std::static_pointer_cast<Row>(t.dequeueReusableCell("row"));
    if (!cell) return nullptr;
    cell->shown = ip.row;
    cell->title->setText("视频 " + std::to_string(ip.row));
    cell->like->setTag(ip.row);
    return cell;
  }
  bool canEditRow(TableView&, IndexPath) override { return true; }
  void commitDelete(TableView& t, IndexPath ip) override {
    // The count has to drop before deleteRows, which checks the new count against the rows
    // removed: 10 rows less one must answer 9. With forgetToShrink it still answers 10 and
    // deleteRows returns false.
    if (!forgetToShrink) --count;
    lastDeleteOk = t.deleteRows({ip});
  }
  void didSelectRow(TableView&, IndexPath ip) override { selected.push_back(ip.row); }
};

// Builds a table of 60-point rows from y 64 to 667, the bottom of the default screen. Callers read
// its cells straight after the return, so the reload comes last, once source, delegate and window
// are in place.
std::shared_ptr<TableView> makeTable(ui_test::Driver& d, const std::shared_ptr<Rows>& rows) {
  auto t = make<TableView>(Rect(0, 64, 375, 603));
  t->setRowHeight(60);
  // The cell factory and the button handlers hold the model weakly, so neither keeps it alive, and
  // both skip their counting once it is gone.
  std::weak_ptr<Rows> weak = rows;
  t->registerClass("row", [weak](const std::string& id) {
    auto cell = make<Row>(id);
    cell->setFrame({0, 0, 375, 60});
    cell->title = make<Label>(Rect(10, 0, 250, 60));
    cell->addSubview(cell->title);
    cell->like = make<Button>(Rect(300, 10, 60, 40));
    cell->like->setTitle("赞");
    cell->like->addTarget(
        [weak](Control&) {
          if (auto r = weak.lock()) ++r->likes;
        },
        kControlEventTouchUpInside);
    cell->addSubview(cell->like);
    if (auto r = weak.lock()) ++r->made;
    return cell;
  });
  t->setDataSource(rows);
  t->setTableDelegate(rows);
  d.window()->addSubview(t);
  t->reloadData();
  return t;
}

// Visible rows are contiguous, ascending, exactly those meeting the viewport, each cell showing its row.
void expectVisibleMatchesViewport(TableView& t) {
  const auto rows = t.indexPathsForVisibleRows();
  // A failed ASSERT leaves only this helper, which is enough to keep front() and back() below off
  // an empty list.
  ASSERT_FALSE(rows.empty());
  for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].row, rows[i - 1].row + 1);
  const double top = t.contentOffset().y, bottom = top + t.bounds().height();
  // Pulled past the top, the offset is negative while row 0 still starts at 0, hence the max. At
  // offset 37, row 0 spans 0 to 60 and passes both this check and the next.
  EXPECT_LE(t.rectForRow(rows.front()).minY(), std::max(top, 0.0));
  EXPECT_GT(t.rectForRow(rows.front()).maxY(), top);
  EXPECT_LT(t.rectForRow(rows.back()).minY(), bottom);
  const auto cells = t.visibleCells();
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(static_cast<Row&>(*cells[i]).shown, rows[i].row);
    EXPECT_EQ(t.indexPathForCell(*cells[i])->row, rows[i].row);
  }
}

TEST(Tables, ScrollingAThousandRowsKeepsTheReusePoolBounded) {
  ui_test::Driver d(ui_test::options());
  auto rows = std::make_shared<Rows>();
  auto t = makeTable(d, rows);
  const size_t on_screen = t->visibleCells().size();
  EXPECT_EQ(on_screen, 11u);  // 603 / 60, plus the one cut at the bottom
  // Real flings down the whole list, then steps at odd offsets back up.
  while (t->contentOffset().y < t->maxOffset().y - 1) {
    // The finger moves up 400 points, so the list moves towards its end; settling lets the fling
    // run out before the rows are checked.
    d.fling({180, 600}, {180, 200}, 0.1, 5);
    d.settle();
    expectVisibleMatchesViewport(*t);
  }
  EXPECT_EQ(t->indexPathsForVisibleRows().back().row, 999);
  // 37 shares no factor with 60, so the steps cut the rows at ever different heights, and being
  // shorter than a row, each step takes at most one row across either edge.
  for (double y = t->maxOffset().y; y >= 0; y -= 37) {
    t->setContentOffset({0, y});
    expectVisibleMatchesViewport(*t);
    ASSERT_LE(t->reusePoolSize(), 2u);
  }
  // A 603-point viewport can meet 12 rows: at offset 58 it shows the last 2 points of row 0 and
  // the first point of row 11. The limit of 13 leaves one spare.
  EXPECT_LE(rows->made, int(on_screen) + 2) << "cells are reused, not made per row";
  EXPECT_EQ(t->cellForRow({0, 500}), nullptr) << "a row off screen has no cell";
  // Each cell made is still alive, so none was thrown away and replaced.
  EXPECT_EQ(liveCount<Row>(), rows->made);
}

TEST(Tables, DeleteWithAWrongCountFailsLoudly) {
  struct Case {
    bool forget;
    bool wantOk;
    long wantRows;
  };
  for (const Case c : {Case{false, true, 9}, Case{true, false, 10}}) {
    SCOPED_TRACE(c.forget ? "model not changed" : "model changed");
    ui_test::Driver d(ui_test::options());
    auto rows = std::make_shared<Rows>();
    rows->count = 10;
    rows->forgetToShrink = c.forget;
    auto t = makeTable(d, rows);
    Strings errors;
    // The sink writes into the local errors, so it is taken out again before that goes out of
    // scope.
    platform::set_log_sink([&](std::string_view l) {
      if (l.find("Invalid update") != std::string_view::npos) errors.emplace_back(l);
    });
    ASSERT_TRUE(d.swipeToDelete(t, 2));
    EXPECT_TRUE(d.tap(d.findByText("删除")));
    platform::set_log_sink(nullptr);
    EXPECT_EQ(rows->lastDeleteOk, c.wantOk);
    EXPECT_EQ(errors.size(), c.wantOk ? 0u : 1u);
    EXPECT_EQ(t->numberOfRows(), c.wantRows) << "the table follows its data source either way";
    EXPECT_FALSE(t->editingRow());
    expectVisibleMatchesViewport(*t);
  }
}

TEST(Tables, SelectionComesThroughPlainSubviewsNotThroughButtonsOrDrags) {
  ui_test::Driver d(ui_test::options());
  auto rows = std::make_shared<Rows>();
  auto t = makeTable(d, rows);
  auto row3 = std::static_pointer_cast<Row>(t->cellForRow({0, 3}));
  // The title takes no touches: the finger lands on the row itself and the touch climbs to the table.
  EXPECT_TRUE(d.tapAt(row3->convertPoint(row3->title->center(), nullptr)));
  EXPECT_EQ(rows->selected, (std::vector<long>{3}));
  auto row5 = std::static_pointer_cast<Row>(t->cellForRow({0, 5}));
  auto plain = make<View>(Rect(260, 0, 30, 60));  // interactive, without touch handling of its own
  // Spans x 260 to 290, between the title's end at 260 and the button's start at 300, so the tap
  // meets neither.
  row5->addSubview(plain);
  EXPECT_TRUE(d.tap(plain));
  EXPECT_EQ(rows->selected, (std::vector<long>{3, 5}));
  // Selecting row 5 took the selection away from row 3.
  EXPECT_FALSE(row3->selected());
  EXPECT_TRUE(d.tap(row3));
  EXPECT_TRUE(row3->selected());
  EXPECT_TRUE(d.tap(row3->like));
  EXPECT_EQ(rows->likes, 1);
  EXPECT_EQ(rows->selected.size(), 3u) << "a button in the row keeps its touch";
  // Taken in window coordinates before the drag, because the row moves with the content.
  const Point c = row3->convertPoint(row3->title->center(), nullptr);
  d.drag(c, {c.x, c.y - 100});
  EXPECT_EQ(rows->selected.size(), 3u) << "a drag selects nothing";
  EXPECT_EQ(t->contentOffset().y, 100);
}

// A row shows the grey of its selection style while the finger is down, keeps it once selected,
// and loses it when a drag takes the touch; the style None shows nothing.
TEST(Tables, ATouchedRowShowsTheGreyOfItsSelectionStyle) {
  struct Case {
    TableViewCellSelectionStyle style;
    bool grey;
  };
  for (const Case c : {Case{TableViewCellSelectionStyle::Default, true}, Case{TableViewCellSelectionStyle::Gray, true},
                       Case{TableViewCellSelectionStyle::None, false}}) {
    SCOPED_TRACE(static_cast<int>(c.style));
    ui_test::Driver d(ui_test::options({375, 667}, 1));
    auto rows = std::make_shared<Rows>();
    auto t = makeTable(d, rows);
    for (const auto& cell : t->visibleCells()) cell->setSelectionStyle(c.style);
    const uint32_t white = 0xffffffffu, grey = 0xffd9d9d9u;
    // x 5 lies left of the title, which starts at 10, so no glyph colours the sample. Row 2 is
    // read at 64 + 120 + 30 = 214, and subtracting the offset follows a row as it scrolls.
    auto at = [&](long row) { return d.render(1)->pixel(5, int(64 + row * 60 + 30 - t->contentOffset().y)); };
    ASSERT_EQ(at(2), white);
    d.touchDown({5, 64 + 2 * 60 + 30});
    EXPECT_EQ(at(2), c.grey ? grey : white) << "while touched";
    d.touchUp({5, 64 + 2 * 60 + 30});
    d.settle();
    EXPECT_EQ(rows->selected, (std::vector<long>{2}));
    EXPECT_EQ(at(2), c.grey ? grey : white) << "selected";
    d.touchDown({5, 64 + 4 * 60 + 30});
    EXPECT_EQ(at(4), c.grey ? grey : white);
    d.touchMove({5, 64 + 4 * 60 + 10});
    d.touchMove({5, 64 + 4 * 60 - 30});
    // Without a real scroll the lost highlight checked next would prove nothing about drags.
    ASSERT_GT(t->contentOffset().y, 0);
    EXPECT_FALSE(t->cellForRow({0, 4})->highlighted());
    EXPECT_EQ(at(4), white) << "a drag takes the touch and the highlight";
    d.touchUp({5, 64 + 4 * 60 - 30});
    d.settle();
  }
}

// Answers a negative count at first, and a null cell for any row.
struct Hostile : TableViewDataSource {
  long count = -5;
  long numberOfRows(TableView&, long) override { return count; }
  std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath) override { return nullptr; }
};

TEST(Tables, BadDataSourceAnswersAreReportedNotFatal) {
  ui_test::Driver d(ui_test::options());
  auto ds = std::make_shared<Hostile>();
  auto t = make<TableView>(Rect(0, 0, 375, 600));
  t->setDataSource(ds);
  d.window()->addSubview(t);
  Strings errors;
  platform::set_log_sink([&](std::string_view l) {
    if (l.find("quvix_err:") != std::string_view::npos) errors.emplace_back(l);
  });
  t->reloadData();
  EXPECT_EQ(t->numberOfRows(), 0);
  ds->count = 3;
  t->reloadData();
  EXPECT_EQ(t->visibleCells().size(), 3u) << "a nil cell shows as an empty row";
  // Neither a negative height nor NaN is taken up; the height stays at the 44 the table had
  // without being given one.
  t->setRowHeight(-10);
  t->setRowHeight(std::nan(""));
  EXPECT_EQ(t->rowHeight(), 44);
  platform::set_log_sink(nullptr);
  // One report for the negative count, three for the null cells and two for the bad heights.
  // Asserted, since errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u + 3u + 2u);
  EXPECT_NE(errors[0].find("-5 rows"), std::string::npos) << errors[0];
}

}  // namespace table_test
}  // namespace
