// A grid of one section laid out by a vertical flow layout: items left to right in rows (wrapping
// at the right inset), rows separated by the line spacing, a footer view after the last row. Cells
// and footers are made by registered factories and reused by identifier; selection works as in
// tables (a touch that climbs to the collection view through the responder chain).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view.h"

namespace platform::ui {

// Shows a data source's items as cells in a scrolling grid, making cells only through factories
// registered by identifier. The data source supplies counts, cells and footers, while the delegate
// can override single layout values and hears about selection. Item rectangles are kept in one
// list, and both a layout pass and a scroll offset change lead to the same cell placement.
// Factories have to be registered before their identifier is dequeued.
class CollectionView;

// With the defaults, five items and their gaps need 5 * 50 + 4 * 10 = 290 points and six need 350,
// so a row 320 points wide takes five.
struct FlowLayout {
  Size itemSize{50, 50};
  EdgeInsets sectionInset;
  double minimumLineSpacing = 10;
  double minimumInteritemSpacing = 10;
  Size footerReferenceSize;
};

class CollectionViewCell : public View {
 public:
  CollectionViewCell() = default;
  const std::string& reuseIdentifier() const { return reuse_id_; }
  // Runs no code by default; a subclass whose cells carry per-item content clears it here.
  virtual void prepareForReuse() {}
  bool selected() const { return selected_; }
  // Only stores the flag: nothing is redrawn and the delegate is not told.
  void setSelected(bool s) { selected_ = s; }
  const char* kindName() const override { return "CollectionViewCell"; }

 private:
  // The cell has no public setter for its identifier, so the collection view needs this access to
  // tag it.
  friend class CollectionView;
  std::string reuse_id_;
  bool selected_ = false;
};

class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual long numberOfItems(CollectionView&, long section) = 0;
  virtual std::shared_ptr<CollectionViewCell> cellForItem(CollectionView&, IndexPath) = 0;
  // A null footer is a valid answer, so a source without footers need not override this.
  virtual std::shared_ptr<View> viewForFooter(CollectionView&, long /*section*/) { return nullptr; }
};

class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  // Negative answers: the layout's own value. A negative footer height counts as 0.
  virtual Size sizeForItem(CollectionView&, IndexPath) { return {-1, -1}; }
  // An empty optional means no answer, which leaves insets of zero usable as a real one.
  virtual std::optional<EdgeInsets> insetForSection(CollectionView&, long) { return std::nullopt; }
  virtual double minimumLineSpacing(CollectionView&, long) { return -1; }
  virtual double minimumInteritemSpacing(CollectionView&, long) { return -1; }
  virtual std::optional<Size> referenceSizeForFooter(CollectionView&, long) { return std::nullopt; }
  virtual void didSelectItem(CollectionView&, IndexPath) {}
};

class CollectionView : public ScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<CollectionViewCell>()>;
  using ViewFactory = std::function<std::shared_ptr<View>()>;

  CollectionView(Rect frame, FlowLayout layout) : ScrollView(frame), layout_(layout) {}
  // Gives write access to this view's own copy of the layout. A write runs no code here, so
  // rectangles already computed stay as they are until the next computation.
  FlowLayout& layout() { return layout_; }

  // Held weakly: the caller must keep the source alive elsewhere.
  void setDataSource(std::weak_ptr<CollectionViewDataSource> d) { data_source_ = std::move(d); }
  void setCollectionDelegate(std::weak_ptr<CollectionViewDelegate> d);
  void registerClass(const std::string& identifier, CellFactory factory);
  void registerFooterClass(const std::string& identifier, ViewFactory factory);
  std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& identifier, IndexPath ip);
  std::shared_ptr<View> dequeueReusableFooter(const std::string& identifier);

  void reloadData();
  // Counts the rectangles laid out and does not ask the data source, so it is 0 before the first
  // layout and can lag behind changed data.
  long numberOfItems() const { return long(frames_.size()); }
  std::vector<std::shared_ptr<CollectionViewCell>> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleItems() const;
  std::shared_ptr<CollectionViewCell> cellForItem(IndexPath ip) const;
  std::optional<IndexPath> indexPathForCell(const CollectionViewCell& cell) const;
  std::optional<IndexPath> indexPathForItemAtPoint(Point contentPoint) const;
  Rect frameForItem(IndexPath ip) const;
  Rect footerFrame() const { return footer_frame_; }
  const std::shared_ptr<View>& footerView() const { return footer_; }
  size_t reusePoolSize() const;

  void touchesBegan(const Touches& touches, const TouchEvent& event) override;
  void touchesEnded(const Touches& touches, const TouchEvent& event) override;
  void touchesCancelled(const Touches& touches, const TouchEvent& event) override;
  void layoutSubviews() override { layoutCells(); }
  const char* kindName() const override { return "CollectionView"; }

 protected:
  // Runs on every reported offset change, so the work in layoutCells must stay cheap and bear
  // repetition.
  void offsetDidChange() override { layoutCells(); }

 private:
  void computeLayout();
  void layoutCells();
  void enqueue(const std::shared_ptr<CollectionViewCell>& cell);

  FlowLayout layout_;
  std::weak_ptr<CollectionViewDataSource> data_source_;
  std::weak_ptr<CollectionViewDelegate> delegate_;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, ViewFactory> footer_factories_;
  std::map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> pool_;
  VisibleCells<CollectionViewCell> visible_;
  // One rectangle per item, in item order.
  std::vector<Rect> frames_;
  Rect footer_frame_;
  std::shared_ptr<View> footer_;
  bool computed_ = false;
  // Optional because 0 is a valid item index and cannot stand for no touch.
  std::optional<long> touch_item_;
};

}  // namespace platform::ui
