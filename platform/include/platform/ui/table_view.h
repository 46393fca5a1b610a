// A plain list of one section: cells made by the data source (reused by identifier), placed in
// content coordinates as the offset moves. Visible cells are kept in ascending row order; a cell
// that leaves the visible area goes to its reuse pool; `cellForRow` answers nothing for a row off
// screen. `deleteRows` checks that the data source's new count is the old count minus the deleted
// rows and fails loudly otherwise. A row is selected by a touch that reaches the table through the
// responder chain (a button in the row consumes it; a drag cancels it). Swiping a row left shows
// "删除", whose tap asks the data source to commit the delete.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/visible_cells.h"

namespace platform::ui {

class TableView;

// How a row shows that it is touched or selected: None shows nothing; the others put the grey
// selection background behind the row's content.
enum class TableViewCellSelectionStyle { None, Blue, Gray, Default };

class TableViewCell : public View {
 public:
  TableViewCell() = default;
  explicit TableViewCell(std::string reuseIdentifier) : reuse_id_(std::move(reuseIdentifier)) {}
  const std::string& reuseIdentifier() const { return reuse_id_; }
  // Made on first use: a label filling the cell.
  const std::shared_ptr<Label>& textLabel();
  // Clears what the last row left (called before a pooled cell is handed out again).
  virtual void prepareForReuse() {}
  bool selected() const { return selected_; }
  void setSelected(bool s);
  // Highlighted while a finger is down on the row (until it lifts or a drag takes the touch).
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool h);
  TableViewCellSelectionStyle selectionStyle() const { return selection_style_; }
  void setSelectionStyle(TableViewCellSelectionStyle style);
  // The grey behind the content while highlighted or selected; made the first time it shows.
  const std::shared_ptr<View>& selectedBackgroundView() const { return selected_background_; }
  static Color selectionGrey() { return Color::rgb(217, 217, 217); }
  const char* kindName() const override { return "TableViewCell"; }

 private:
  friend class TableView;
  void showSelection();
  std::string reuse_id_;
  std::shared_ptr<Label> text_label_;
  std::shared_ptr<View> selected_background_;
  bool selected_ = false;
  bool highlighted_ = false;
  TableViewCellSelectionStyle selection_style_ = TableViewCellSelectionStyle::Default;
};

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual long numberOfRows(TableView&, long section) = 0;
  virtual std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath) = 0;
  virtual bool canEditRow(TableView&, IndexPath) { return false; }
  virtual void commitDelete(TableView&, IndexPath) {}
};

class TableViewDelegate : public ScrollViewDelegate {
 public:
  // Negative answers (and NaN) count as nothing: the table falls back to its row height.
  virtual double heightForRow(TableView&, IndexPath) { return -1; }
  virtual std::shared_ptr<View> viewForHeader(TableView&, long /*section*/) { return nullptr; }
  virtual double heightForHeader(TableView&, long /*section*/) { return 0; }
  virtual void didSelectRow(TableView&, IndexPath) {}
  virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) {}
};

class TableView : public ScrollView {
 public:
  using CellFactory = std::function<std::shared_ptr<TableViewCell>(const std::string& identifier)>;

  using ScrollView::ScrollView;

  void setDataSource(std::weak_ptr<TableViewDataSource> d) { data_source_ = std::move(d); }
  void setTableDelegate(std::weak_ptr<TableViewDelegate> d);
  double rowHeight() const { return row_height_; }
  void setRowHeight(double h);

  void registerClass(const std::string& identifier, CellFactory factory);
  // A pooled cell, else a new one from the registered factory, else nullptr.
  std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);

  void reloadData();
  void reloadRows(const std::vector<IndexPath>& rows);
  // False (with an error line, and the table reloaded from the data source) when the data source's
  // count does not match.
  bool deleteRows(const std::vector<IndexPath>& rows);

  long numberOfRows() const { return long(offsets_.empty() ? 0 : offsets_.size() - 1); }
  std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleRows() const;
  std::shared_ptr<TableViewCell> cellForRow(IndexPath ip) const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point contentPoint) const;
  Rect rectForRow(IndexPath ip) const;
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void scrollToRow(IndexPath ip, bool animated);
  size_t reusePoolSize() const;
  const std::shared_ptr<View>& headerView() const { return header_; }

  // Swipe-to-delete: the row whose "删除" button shows, if any.
  std::optional<IndexPath> editingRow() const { return editing_; }
  void endEditing();

  void touchesBegan(const Touches& touches, const TouchEvent& event) override;
  void touchesEnded(const Touches& touches, const TouchEvent& event) override;
  void touchesCancelled(const Touches& touches, const TouchEvent& event) override;
  void layoutSubviews() override;
  const char* kindName() const override { return "TableView"; }

 protected:
  void objectDidMake() override;
  void offsetDidChange() override { layoutCells(); }

 private:
  void recomputeLayout();
  void layoutCells();
  void enqueue(const std::shared_ptr<TableViewCell>& cell);
  std::shared_ptr<TableViewCell> makeCell(IndexPath ip);
  void onSwipe(PanGestureRecognizer& pan);
  void unhighlight(std::optional<long> row);

  std::weak_ptr<TableViewDataSource> data_source_;
  std::weak_ptr<TableViewDelegate> delegate_;
  double row_height_ = 44;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
  VisibleCells<TableViewCell> visible_;
  std::vector<double> offsets_;  // row i spans [offsets_[i], offsets_[i + 1]) below the header
  double header_height_ = 0;
  std::shared_ptr<View> header_;
  std::optional<IndexPath> selected_;
  std::optional<long> touch_row_;
  std::optional<IndexPath> editing_;
  std::shared_ptr<Button> delete_button_;
  std::shared_ptr<PanGestureRecognizer> swipe_;
};

}  // namespace platform::ui
