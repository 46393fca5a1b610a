/*
 * Shows one section of rows while keeping cells just for those in view. The data source and
 * delegate give the row count and heights, which become running offsets; each layout pass compares
 * these with the visible bounds, returns cells that left to a pool by identifier and asks for
 * those that came in. Touches highlight and select a row, and a left swipe puts a delete button on
 * it. Selection and editing are kept by row number in the table, since a cell may serve another
 * row later.
 */
#include "platform/ui/table_view.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/ui/constants.h"
#include "platform/ui/refresh_control.h"

namespace platform::ui {
namespace {

constexpr long kMaxRows = 1000000;         // more rows than this is a data source fault
constexpr double kDeleteButtonWidth = 74;  // points
constexpr double kSwipeToShowDelete = 30;  // points a left swipe must travel to show "删除"

// A pan whose begin is decided by a function of the translation (the row swipe).
class DecisionPan : public PanGestureRecognizer {
 public:
  using PanGestureRecognizer::PanGestureRecognizer;
  std::function<int(Point)> decide;
  const char* kindName() const override { return "RowSwipe"; }

 protected:
  // Without a decision function the pan fails.
  int beginDecision(Point t) const override { return decide ? decide(t) : -1; }
};

}  // namespace

// Made on first use, with 15 points free on each side; a cell narrower than 30 gets a label of
// zero width, not a negative one.
const std::shared_ptr<Label>& TableViewCell::textLabel() {
  if (!text_label_) {
    text_label_ = make<Label>(Rect(15, 0, std::max(0.0, bounds().width() - 30), bounds().height()));
    text_label_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
    addSubview(text_label_);
  }
  return text_label_;
}

void TableViewCell::setSelected(bool s) {
  PLATFORM_UI_ASSERT_MAIN();
  selected_ = s;
  showSelection();
}

void TableViewCell::setHighlighted(bool h) {
  PLATFORM_UI_ASSERT_MAIN();
  highlighted_ = h;
  showSelection();
}

void TableViewCell::setSelectionStyle(TableViewCellSelectionStyle style) {
  PLATFORM_UI_ASSERT_MAIN();
  selection_style_ = style;
  showSelection();
}

// Creates the background the first time it has to show, so cells that are never selected or
// highlighted do without it. Index 0 places it before the cell's other subviews.
void TableViewCell::showSelection() {
  const bool show = (selected_ || highlighted_) && selection_style_ != TableViewCellSelectionStyle::None;
  if (!show && !selected_background_) return;
  if (!selected_background_) {
    selected_background_ = make<View>();
    selected_background_->setBackgroundColor(selectionGrey());
    selected_background_->setUserInteractionEnabled(false);
    selected_background_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
    insertSubview(selected_background_, 0);
  }
  selected_background_->setFrame(bounds());
  selected_background_->setHidden(!show);
}

void TableView::objectDidMake() {
  ScrollView::objectDidMake();
  // A table with few rows can still be pulled, which a refresh header needs.
  setAlwaysBounceVertical(true);
  std::weak_ptr<TableView> weak = weakSelf<TableView>();
  auto swipe = make<DecisionPan>([weak](GestureRecognizer& r) {
    if (auto t = weak.lock()) t->onSwipe(static_cast<PanGestureRecognizer&>(r));
  });
  DecisionPan* raw = swipe.get();  // the recognizer owns this function
  swipe->decide = [weak, raw](Point t) {
    auto table = weak.lock();
    if (!table) return -1;
    // Vertical travel is tested first and ends the swipe, leaving the touch to the scroll pan.
    // That pan in turn fails on sideways travel when the content cannot scroll that way, so the
    // two do not compete for one drag.
    if (std::fabs(t.y) > kPanStart) return -1;
    if (t.x < -kPanStart && std::fabs(t.x) > std::fabs(t.y)) {
      auto ds = table->data_source_.lock();
      // The row under the finger where it went down (a button in the row may have the touch).
      Point start = raw->locationInView(table.get());
      start.x -= t.x;
      start.y -= t.y;
      const auto ip = table->indexPathForRowAtPoint(start);
      return ds && ip && ds->canEditRow(*table, *ip) ? 1 : -1;
    }
    if (t.x > kPanStart) return -1;
    return 0;
  };
  swipe_ = swipe;
  addGestureRecognizer(swipe_);
}

// Keeps the delegate twice, once as the table's own type for row calls and once in the scroll view
// for scroll calls. Both have to be set together or one kind of call goes elsewhere.
void TableView::setTableDelegate(std::weak_ptr<TableViewDelegate> d) {
  PLATFORM_UI_ASSERT_MAIN();
  delegate_ = d;
  setDelegate(std::weak_ptr<ScrollViewDelegate>(d.lock()));
}

void TableView::setRowHeight(double h) {
  PLATFORM_UI_ASSERT_MAIN();
  // Written as a negated comparison so that NaN is rejected too. The new height takes effect when
  // the offsets are next computed.
  if (!(h >= 0) || !std::isfinite(h)) {
    log_error("ui: table row height %f is not a size; kept %f", h, row_height_);
    return;
  }
  row_height_ = h;
}

void TableView::registerClass(const std::string& identifier, CellFactory factory) {
  PLATFORM_UI_ASSERT_MAIN();
  factories_[identifier] = std::move(factory);
}

// Takes the most recently pooled cell, or else makes one with the registered factory. Returns null
// for an identifier with neither, and the data source has to handle that.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
  PLATFORM_UI_ASSERT_MAIN();
  auto& pool = pool_[identifier];
  if (!pool.empty()) {
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  auto it = factories_.find(identifier);
  if (it == factories_.end() || !it->second) return nullptr;
  auto cell = it->second(identifier);
  // A factory may leave the identifier empty; without one, enqueue would drop the cell instead of
  // pooling it.
  if (cell && cell->reuse_id_.empty()) cell->reuse_id_ = identifier;
  return cell;
}

size_t TableView::reusePoolSize() const {
  size_t n = 0;
  for (const auto& [id, cells] : pool_) n += cells.size();
  return n;
}

void TableView::enqueue(const std::shared_ptr<TableViewCell>& cell) {
  // A delete button left on a pooled cell would turn up on whichever row used the cell next.
  if (editing_ && cell->subviews().size() && delete_button_ && delete_button_->superview() == cell) endEditing();
  cell->removeFromSuperview();
  cell->setSelected(false);
  cell->setHighlighted(false);
  if (!cell->reuse_id_.empty()) pool_[cell->reuse_id_].push_back(cell);
}

// Cells go back to the pool before the layout asks for new ones, so the reload can reuse them. The
// selection stays on its row number unless that row no longer exists.
void TableView::reloadData() {
  PLATFORM_UI_ASSERT_MAIN();
  endEditing();
  for (auto& [row, cell] : visible_) enqueue(cell);
  visible_.clear();
  recomputeLayout();
  layoutCells();
}

void TableView::recomputeLayout() {
  auto ds = data_source_.lock();
  long n = ds ? ds->numberOfRows(*this, 0) : 0;
  if (n < 0 || n > kMaxRows) {
    log_error("ui: table data source answered %ld rows; showing none", n);
    n = 0;
  }
  auto del = delegate_.lock();
  // Holds n + 1 running sums: heights of 44 and 60 give 0, 44, 104. Row r spans entries r to r +
  // 1, and the last entry is the total height, present even with no rows.
  offsets_.assign(size_t(n) + 1, 0);
  for (long r = 0; r < n; ++r) {
    double h = del ? del->heightForRow(*this, {0, r}) : -1;
    // The -1 used without a delegate, like a negative or non-finite answer, falls back to the
    // common row height.
    if (!(h >= 0) || !std::isfinite(h)) h = row_height_;
    offsets_[size_t(r) + 1] = offsets_[size_t(r)] + h;
  }
  if (header_) header_->removeFromSuperview();
  header_ = del ? del->viewForHeader(*this, 0) : nullptr;
  header_height_ = 0;
  if (header_) {
    // A non-null header came from the delegate, so del is valid here.
    double h = del->heightForHeader(*this, 0);
    header_height_ = h >= 0 && std::isfinite(h) ? h : 0;
    header_->setFrame({0, 0, bounds().width(), header_height_});
    addSubview(header_);
  }
  setContentSize({bounds().width(), header_height_ + offsets_.back()});
  if (selected_ && selected_->row >= n) selected_.reset();
}

// Returns a cell in every case, so layoutCells needs no null check; a data source that gives none
// costs one empty row.
std::shared_ptr<TableViewCell> TableView::makeCell(IndexPath ip) {
  auto ds = data_source_.lock();
  std::shared_ptr<TableViewCell> cell = ds ? ds->cellForRow(*this, ip) : nullptr;
  if (!cell) {
    log_error("ui: table data source gave no cell for row %ld; showing an empty row", ip.row);
    cell = make<TableViewCell>();
  }
  if (cell->superview()) cell->removeFromSuperview();
  return cell;
}

void TableView::layoutCells() {
  if (offsets_.empty()) recomputeLayout();
  const long n = numberOfRows();
  const Rect b = bounds();
  // Offsets start below the header, so the visible range is shifted by its height. With a header
  // of 50, rows of 44, an offset of 100 and a view 200 high, the range is 50 to 250 and the rows
  // built are 1 to 5.
  const double y0 = b.origin.y - header_height_, y1 = y0 + b.height();
  // This empty range makes the code below recycle every cell and build none.
  long first = 0, last = -1;
  if (n > 0 && b.height() > 0) {
    first = long(std::upper_bound(offsets_.begin(), offsets_.end(), y0) - offsets_.begin()) - 1;
    first = std::clamp(first, 0L, n - 1);
    // lower_bound leaves out a row that starts exactly at the bottom edge: for y1 = 220 the last
    // row is 4, not 5.
    last = long(std::lower_bound(offsets_.begin(), offsets_.end(), y1) - offsets_.begin()) - 1;
    last = std::clamp(last, -1L, n - 1);
    // Zero-height rows at the top edge are not on screen.
    while (first <= last && offsets_[size_t(first) + 1] <= y0) ++first;
  }
  // Recycling runs before building, so a cell that leaves at one end can serve a row entering at
  // the other in the same pass.
  for (auto it = visible_.begin(); it != visible_.end();) {
    if (it->first < first || it->first > last) {
      enqueue(it->second);
      it = visible_.erase(it);
    } else {
      ++it;
    }
  }
  auto del = delegate_.lock();
  for (long r = first; r <= last; ++r) {
    const Rect f(0, header_height_ + offsets_[size_t(r)], b.width(), offsets_[size_t(r) + 1] - offsets_[size_t(r)]);
    auto it = visible_.find(r);
    if (it != visible_.end()) {
      it->second->setFrame(f);
      continue;
    }
    auto cell = makeCell({0, r});
    cell->setFrame(f);
    // Pooled cells come back deselected, so the state is restored from the table's own record.
    cell->setSelected(selected_ && selected_->row == r);
    visible_[r] = cell;
    addSubview(cell);
    if (del) del->willDisplayCell(*this, *cell, {0, r});
  }
}

void TableView::layoutSubviews() {
  if (header_) header_->setFrame({0, 0, bounds().width(), header_height_});
  layoutCells();
}

// Drops the cells of the given rows and fetches new ones for those still in view. Rows out of view
// have no cell to replace, but heights are asked again for the whole table.
void TableView::reloadRows(const std::vector<IndexPath>& rows) {
  PLATFORM_UI_ASSERT_MAIN();
  for (const auto& ip : rows) {
    auto it = visible_.find(ip.row);
    if (it == visible_.end()) continue;
    enqueue(it->second);
    visible_.erase(it);
  }
  recomputeLayout();
  layoutCells();
}

// The data source must have removed the rows already. With 5 rows laid out and 1 deleted it has to
// answer 4; otherwise the mismatch is logged and false returned. Either way the table is reloaded
// to match the data source.
bool TableView::deleteRows(const std::vector<IndexPath>& rows) {
  PLATFORM_UI_ASSERT_MAIN();
  const long before = numberOfRows();
  auto ds = data_source_.lock();
  const long after = ds ? ds->numberOfRows(*this, 0) : 0;
  if (after != before - long(rows.size())) {
    log_error(
        "ui: Invalid update: invalid number of rows in section 0. The number of rows contained in an existing section "
        "after the update (%ld) must be equal to the number of rows contained in that section before the update (%ld), "
        "minus the number of rows deleted (%zu)",
        after, before, rows.size());
    reloadData();
    return false;
  }
  reloadData();
  return true;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
  return visible_.cells();
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
  return visible_.indexPaths();
}

std::shared_ptr<TableViewCell> TableView::cellForRow(IndexPath ip) const {
  return visible_.cellAt(ip);
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  return visible_.indexOf(cell);
}

// Gives nothing over the header or below the last row. A point on a boundary belongs to the lower
// row: with offsets 0, 44, 88, y = 44 is row 1. Zero-height rows are passed over in the same way.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
  const double y = p.y - header_height_;
  if (numberOfRows() == 0 || y < 0 || y >= offsets_.back()) return std::nullopt;
  const long r = long(std::upper_bound(offsets_.begin(), offsets_.end(), y) - offsets_.begin()) - 1;
  return IndexPath{0, r};
}

Rect TableView::rectForRow(IndexPath ip) const {
  if (ip.row < 0 || ip.row >= numberOfRows()) return {};
  const size_t r = size_t(ip.row);
  return {0, header_height_ + offsets_[r], bounds().width(), offsets_[r + 1] - offsets_[r]};
}

void TableView::scrollToRow(IndexPath ip, bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  const Rect r = rectForRow(ip);
  // An index out of range gives an empty rectangle at 0 and is ignored, while a zero-height row
  // farther down can still be scrolled to.
  if (r.isEmpty() && r.origin.y == 0) return;
  Point p{contentOffset().x, std::clamp(r.origin.y, minOffset().y, maxOffset().y)};
  setContentOffset(p, animated);
}

void TableView::touchesBegan(const Touches& touches, const TouchEvent&) {
  touch_row_.reset();
  if (touches.empty()) return;
  if (auto ip = indexPathForRowAtPoint(touches.front()->locationInView(this))) {
    // Recorded while editing as well, because touchesEnded needs it to let a tap put the delete
    // button away.
    touch_row_ = ip->row;
    if (!editing_) {
      if (auto c = cellForRow(*ip)) c->setHighlighted(true);
    }
  }
}

void TableView::unhighlight(std::optional<long> row) {
  if (!row) return;
  if (auto c = cellForRow({0, *row})) c->setHighlighted(false);
}

void TableView::touchesEnded(const Touches& touches, const TouchEvent&) {
  const auto row = std::exchange(touch_row_, std::nullopt);
  unhighlight(row);
  if (touches.empty() || !row) return;
  if (editing_) {
    endEditing();  // a tap elsewhere puts the delete button away
    return;
  }
  const auto ip = indexPathForRowAtPoint(touches.front()->locationInView(this));
  // A finger that slid to another row before lifting selects nothing.
  if (!ip || ip->row != *row) return;
  if (selected_) {
    // The earlier selection may be scrolled out of view and have no cell; the record alone is
    // updated then.
    if (auto c = cellForRow(*selected_)) c->setSelected(false);
  }
  selected_ = ip;
  if (auto c = cellForRow(*ip)) c->setSelected(true);
  // The delegate may release the table in its callback; selection is already complete by then.
  auto keep = self<TableView>();
  if (auto d = delegate_.lock()) d->didSelectRow(*this, *ip);
}

void TableView::touchesCancelled(const Touches&, const TouchEvent&) { unhighlight(std::exchange(touch_row_, std::nullopt)); }

void TableView::onSwipe(PanGestureRecognizer& pan) {
  if (pan.state() != GestureState::Ended) return;
  const double tx = pan.translationInView(nullptr).x;
  const auto row = touch_row_;
  // Travel of 25 points to the left shows nothing, 30 is enough.
  if (tx > -kSwipeToShowDelete) return;
  // The touch row is cleared when the swipe cancels the table's touches; find it from the start.
  Point start = pan.locationInView(this);
  start.x -= tx;
  auto ip = indexPathForRowAtPoint(start);
  if (!ip && row) ip = IndexPath{0, *row};
  if (!ip) return;
  auto cell = cellForRow(*ip);
  if (!cell) return;
  // Puts away a button on another row. It must come before editing_ is set, because it clears that
  // field.
  endEditing();
  editing_ = ip;
  delete_button_ = make<Button>(Rect(cell->bounds().width() - kDeleteButtonWidth, 0, kDeleteButtonWidth,
                                     cell->bounds().height()));
  delete_button_->setTitle("删除");
  delete_button_->setBackgroundColor(Color::rgb(255, 59, 48));
  std::weak_ptr<TableView> weak = weakSelf<TableView>();
  delete_button_->addTarget(
      [weak](Control&) {
        auto table = weak.lock();
        if (!table || !table->editing_) return;
        // Copied first, since endEditing clears editing_. The table removes no row itself: the
        // data source gets the row to delete and has to update the table.
        const IndexPath doomed = *table->editing_;
        table->endEditing();
        if (auto ds = table->data_source_.lock()) ds->commitDelete(*table, doomed);
      },
      kControlEventTouchUpInside);
  cell->addSubview(delete_button_);
}

// May be called at any time; with no button shown it changes nothing on screen.
void TableView::endEditing() {
  editing_.reset();
  if (auto b = std::exchange(delete_button_, nullptr)) b->removeFromSuperview();
}

}  // namespace platform::ui
