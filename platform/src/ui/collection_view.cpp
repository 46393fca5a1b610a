/*
 * Shows a flow layout of one section, with cells only for the items that meet the visible bounds.
 * computeLayout asks the delegate for sizes and spacing and fixes a frame for each item and the
 * footer; layoutCells then compares those frames with the bounds, pools the cells that left and
 * asks the data source for those that came in. After the data changes, reloadData must run, since
 * the frames are otherwise kept. A touch that starts and ends on the same item selects it.
 */
#include "platform/ui/collection_view.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace platform::ui {
namespace {

constexpr long kMaxItems = 1000000;

// NaN fails the first test and infinity the second. The callers use -1 for a missing answer, which
// is refused here and so gives way to the layout's default.
bool isSize(double v) { return v >= 0 && std::isfinite(v); }

}  // namespace

void CollectionView::setCollectionDelegate(std::weak_ptr<CollectionViewDelegate> d) {
  PLATFORM_UI_ASSERT_MAIN();
  delegate_ = d;
  // The same object also becomes the scroll view's delegate, so it hears about scrolling too.
  setDelegate(std::weak_ptr<ScrollViewDelegate>(d.lock()));
}

void CollectionView::registerClass(const std::string& identifier, CellFactory factory) {
  PLATFORM_UI_ASSERT_MAIN();
  factories_[identifier] = std::move(factory);
}

void CollectionView::registerFooterClass(const std::string& identifier, ViewFactory factory) {
  PLATFORM_UI_ASSERT_MAIN();
  footer_factories_[identifier] = std::move(factory);
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& identifier, IndexPath) {
  PLATFORM_UI_ASSERT_MAIN();
  auto& pool = pool_[identifier];
  if (!pool.empty()) {
    // The cell pooled last comes out first, and is cleaned by prepareForReuse before the data
    // source fills it again.
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  auto it = factories_.find(identifier);
  if (it == factories_.end() || !it->second) {
    log_error("ui: no cell class registered for \"%s\"", identifier.c_str());
    return nullptr;
  }
  auto cell = it->second();
  // This identifier leads enqueue back to the right pool; a cell without one is dropped instead of
  // pooled.
  if (cell) cell->reuse_id_ = identifier;
  return cell;
}

std::shared_ptr<View> CollectionView::dequeueReusableFooter(const std::string& identifier) {
  PLATFORM_UI_ASSERT_MAIN();
  // While a footer exists it is handed out again, whatever the identifier.
  if (footer_) return footer_;
  auto it = footer_factories_.find(identifier);
  return it == footer_factories_.end() || !it->second ? nullptr : it->second();
}

size_t CollectionView::reusePoolSize() const {
  size_t n = 0;
  for (const auto& [id, cells] : pool_) n += cells.size();
  return n;
}

void CollectionView::enqueue(const std::shared_ptr<CollectionViewCell>& cell) {
  cell->removeFromSuperview();
  cell->setSelected(false);
  if (!cell->reuse_id_.empty()) pool_[cell->reuse_id_].push_back(cell);
}

void CollectionView::reloadData() {
  PLATFORM_UI_ASSERT_MAIN();
  // Visible cells go to the pool before the layout is computed, so the data source can dequeue
  // them for the new contents.
  for (auto& [i, cell] : visible_) enqueue(cell);
  visible_.clear();
  computeLayout();
  layoutCells();
}

void CollectionView::computeLayout() {
  computed_ = true;
  auto ds = data_source_.lock();
  auto del = delegate_.lock();
  long n = ds ? ds->numberOfItems(*this, 0) : 0;
  // A count outside 0 to kMaxItems is refused before it sizes the frames vector, as a negative one
  // would turn into a huge size_t.
  if (n < 0 || n > kMaxItems) {
    log_error("ui: collection data source answered %ld items; showing none", n);
    n = 0;
  }
  EdgeInsets in = layout_.sectionInset;
  if (del) in = del->insetForSection(*this, 0).value_or(in);
  double line = del ? del->minimumLineSpacing(*this, 0) : -1;
  if (!isSize(line)) line = layout_.minimumLineSpacing;
  double gap = del ? del->minimumInteritemSpacing(*this, 0) : -1;
  if (!isSize(gap)) gap = layout_.minimumInteritemSpacing;
  const double width = bounds().width();
  const double right = width - in.right;
  frames_.assign(size_t(n), Rect());
  double x = in.left, y = in.top, row_h = 0;
  bool row_empty = true;
  for (long i = 0; i < n; ++i) {
    Size s = del ? del->sizeForItem(*this, {0, i}) : Size{-1, -1};
    if (!isSize(s.width) || !isSize(s.height)) s = layout_.itemSize;
    // With width 320, side insets of 10 and items 100 wide without a gap, the third ends exactly
    // at 310 and stays; with a gap of 10 it would end at 330 and wraps. The 1e-9 absorbs rounding.
    // An item wider than the row still takes an empty row, so no blank row comes before it.
    if (!row_empty && x + s.width > right + 1e-9) {  // wrap
      y += row_h + line;
      x = in.left;
      row_h = 0;
      row_empty = true;
    }
    frames_[size_t(i)] = Rect(x, y, s.width, s.height);
    x += s.width + gap;
    // The tallest item sets how far down the next row starts.
    row_h = std::max(row_h, s.height);
    row_empty = false;
  }
  double bottom = n > 0 ? y + row_h + in.bottom : in.top + in.bottom;
  Size footer = layout_.footerReferenceSize;
  if (del) footer = del->referenceSizeForFooter(*this, 0).value_or(footer);
  const double fh = isSize(footer.height) ? footer.height : 0;  // negative heights count as 0
  footer_frame_ = Rect(0, bottom, width, fh);
  // footer_ stays set while the data source is asked below, which lets dequeueReusableFooter
  // return the old view for reuse.
  if (footer_) footer_->removeFromSuperview();
  footer_ = fh > 0 && ds ? ds->viewForFooter(*this, 0) : nullptr;
  if (footer_) {
    footer_->setFrame(footer_frame_);
    addSubview(footer_);
  }
  setContentSize({width, bottom + fh});
}

void CollectionView::layoutCells() {
  if (!computed_) computeLayout();
  const Rect b = bounds();
  auto ds = data_source_.lock();
  std::vector<long> want;
  for (long i = 0; i < long(frames_.size()); ++i) {
    const Rect& f = frames_[size_t(i)];
    if (f.minY() >= b.maxY()) break;  // frames go down row by row
    if (f.intersects(b)) want.push_back(i);
  }
  for (auto it = visible_.begin(); it != visible_.end();) {
    // Binary search works because want is filled in rising index order.
    if (!std::binary_search(want.begin(), want.end(), it->first)) {
      enqueue(it->second);
      it = visible_.erase(it);
    } else {
      ++it;
    }
  }
  for (long i : want) {
    if (visible_.count(i)) {
      // A cell that stays visible is only moved; the data source is not asked for it again.
      visible_[i]->setFrame(frames_[size_t(i)]);
      continue;
    }
    auto cell = ds ? ds->cellForItem(*this, {0, i}) : nullptr;
    if (!cell) {
      log_error("ui: collection data source gave no cell for item %ld; showing an empty one", i);
      cell = make<CollectionViewCell>();
    }
    // The data source may hand back a cell that is still in some view, so it is taken out before
    // it is placed here.
    if (cell->superview()) cell->removeFromSuperview();
    cell->setFrame(frames_[size_t(i)]);
    visible_[i] = cell;
    addSubview(cell);
  }
}

std::vector<std::shared_ptr<CollectionViewCell>> CollectionView::visibleCells() const {
  return visible_.cells();
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const {
  return visible_.indexPaths();
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItem(IndexPath ip) const {
  return visible_.cellAt(ip);
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell& cell) const {
  return visible_.indexOf(cell);
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point p) const {
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].contains(p)) return IndexPath{0, long(i)};
  }
  return std::nullopt;
}

Rect CollectionView::frameForItem(IndexPath ip) const {
  return ip.row >= 0 && ip.row < long(frames_.size()) ? frames_[size_t(ip.row)] : Rect();
}

void CollectionView::touchesBegan(const Touches& touches, const TouchEvent&) {
  touch_item_.reset();
  if (touches.empty()) return;
  if (auto ip = indexPathForItemAtPoint(touches.front()->locationInView(this))) touch_item_ = ip->row;
}

void CollectionView::touchesEnded(const Touches& touches, const TouchEvent&) {
  // Clears the remembered item on every path, so a later touch cannot match an old one.
  const auto item = std::exchange(touch_item_, std::nullopt);
  if (touches.empty() || !item) return;
  const auto ip = indexPathForItemAtPoint(touches.front()->locationInView(this));
  if (!ip || ip->row != *item) return;
  // The delegate may release this view while it handles the selection.
  auto keep = self<CollectionView>();
  // Selection lives only in the visible cells: one becomes selected, the others lose it, and a
  // cell that scrolls away loses it in enqueue.
  for (auto& [i, c] : visible_) c->setSelected(i == ip->row);
  if (auto d = delegate_.lock()) d->didSelectItem(*this, *ip);
}

void CollectionView::touchesCancelled(const Touches&, const TouchEvent&) { touch_item_.reset(); }

}  // namespace platform::ui
