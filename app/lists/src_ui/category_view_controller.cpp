/*
 * Shows the categories as a two-column grid of tiles and opens a category's video list through the
 * host when its tile is tapped. viewDidLoad builds the grid first and then starts the load, whose
 * answers reload that grid. While there are no categories, the grid holds a single large retry
 * tile instead; the item count, the cell choice and the item size each test for the empty list and
 * have to agree. A footer takes up the height that the rows leave free.
 */
#include "app/lists/ui/category_view_controller.h"

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "app/lists/ui/video_rows.h"
#include "app/services/analytics.h"
#include "app/utils/hud_actions.h"
#include "platform/run_loop.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/screen.h"

using namespace platform::ui;

// ---- the tile ----------------------------------------------------------------------------------------

Color CategoryCollectionCell::tabColor(const std::optional<std::string>& text) {
  if (!text) return Color::rgb(126, 227, 102);
  // "0x" and the text, read as far as it is hexadecimal. A number too long for 64 bits saturates
  // (strtoull), so a very long text gives white rather than whatever its last digits say.
  const std::string digits = "0x" + *text;
  // The low 24 bits are read as red, green and blue: "ff8000" gives 255, 128, 0. Higher digits are
  // ignored, so "80ff8000" gives the same colour. Text that does not start with a hexadecimal
  // digit, such as "#ff8000", reads as 0 and gives black.
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 16);
  return Color::rgb(static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff));
}

void CategoryCollectionCell::objectDidMake() {
  CollectionViewCell::objectDidMake();
  setBackgroundColor(Color::clear());
  card = make<View>();
  card->setBackgroundColor(Color::white());
  card->layer()->setCornerRadius(1);
  card->layer()->setShadow(Shadow{Color::black(), 0.5, {0, 1}, 2});
  addSubview(card);
  categoryImageView = make<ImageView>();
  categoryImageView->setContentMode(ContentMode::AspectFill);
  // AspectFill can draw past the frame, so the picture is clipped here. The card itself is left
  // unclipped because its shadow lies outside its bounds.
  categoryImageView->setClipsToBounds(true);
  card->addSubview(categoryImageView);
  colorView = make<View>();
  card->addSubview(colorView);
  categoryLabel = make<Label>();
  categoryLabel->setTextColor(Color::white());
  categoryLabel->setFontSize(16);
  categoryLabel->setText("推荐内容");
  card->addSubview(categoryLabel);
}

void CategoryCollectionCell::layoutSubviews() {
  const double w = bounds().width(), h = bounds().height();
  card->setFrame(bounds());
  // The picture is a square as wide as the tile. sizeForItem makes the tile 48 taller than wide,
  // so the colour band below fills exactly the rest: a 148 x 196 tile has its band from 148 to
  // 196.
  categoryImageView->setFrame({0, 0, w, w});
  colorView->setFrame({0, h - 48, w, 48});
  categoryLabel->setFrame({20, h - 10 - 24, w - 40, 24});
}

void CategoryCollectionCell::showWithModel(const std::shared_ptr<CategoryModel>& category) {
  if (!category) return;
  if (category->picurl && !category->picurl->empty()) {
    ImageLoader::shared().setImage(categoryImageView, *category->picurl);
  } else {
    // Tiles are reused. A load started for the tile's previous category has to be cancelled before
    // the picture is cleared, or it could still fill this tile.
    ImageLoader::shared().cancelFor(*categoryImageView);
    categoryImageView->setImage(nullptr);
  }
  categoryLabel->setText(category->name.value_or(""));
  colorView->setBackgroundColor(tabColor(category->tabColor));
}

void CategoryOutlineCell::objectDidMake() {
  CollectionViewCell::objectDidMake();
  setBackgroundColor(Color::clear());
  outlineButton = make<Button>();
  outlineButton->setImage(Image::named("ic_error_outline_48pt", Screen::scale()));
  outlineButton->setAlpha(0.5);
  addSubview(outlineButton);
  retryButton = make<Button>();
  retryButton->setAttributedTitle(listsui::retryTitle());
  retryButton->titleLabel()->setFontSize(14);
  addSubview(retryButton);
}

void CategoryOutlineCell::layoutSubviews() {
  const Rect b = bounds();
  // The icon's centre sits 60 above the middle of the tile. In a tile 400 high it spans 116 to
  // 164, and the retry text starts at 174.
  outlineButton->setFrame({b.width() / 2 - 24, b.height() / 2 - 60 - 24, 48, 48});
  retryButton->setFrame({20, outlineButton->frame().maxY() + 10, b.width() - 40, 20});
}

// ---- the grid ----------------------------------------------------------------------------------------

CategoryViewController::CategoryViewController() = default;
CategoryViewController::~CategoryViewController() = default;

void CategoryViewController::viewDidLoad() {
  view()->setBackgroundColor(Color::clear());
  initCategoryCollectionView();
  initCategoryDataSource();
}

void CategoryViewController::initCategoryCollectionView() {
  // A second call would otherwise add another grid over the first.
  if (grid_) return;
  FlowLayout layout;
  layout.minimumInteritemSpacing = 8;
  layout.minimumLineSpacing = 8;
  const Rect b = view()->bounds();
  grid_ = make<CollectionView>(Rect(0, 120, b.width(), std::max(0.0, b.height() - 120)), layout);
  grid_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  grid_->setBackgroundColor(listsui::listGrey());
  grid_->setAlwaysBounceVertical(true);
  grid_->setScrollsToTop(false);
  // These identifiers must match the ones dequeued below, since the dequeued cells are cast to the
  // registered classes without a check.
  grid_->registerClass("CategoryCollectionCell", [] { return make<CategoryCollectionCell>(); });
  grid_->registerClass("CategoryOutlineCell", [] { return make<CategoryOutlineCell>(); });
  grid_->registerFooterClass("CategoryReusableView", [] {
    auto v = make<CategoryReusableView>();
    v->setBackgroundColor(Color::clear());
    return v;
  });
  auto me = self<CategoryViewController>();
  grid_->setDataSource(std::static_pointer_cast<CollectionViewDataSource>(me));
  grid_->setCollectionDelegate(std::static_pointer_cast<CollectionViewDelegate>(me));
  view()->addSubview(grid_);
}

void CategoryViewController::initCategoryDataSource() {
  if (dataSource_) return;
  dataSource_ = CategoryDataSource::create();
  // The answers may come after the screen has closed, so they hold it weakly and do nothing once
  // it is gone.
  std::weak_ptr<CategoryViewController> weak = self<CategoryViewController>();
  dataSource_->load(
      [weak](bool flag) {
        auto s = weak.lock();
        if (s && flag) s->grid_->reloadData();
      },
      [weak](bool flag) {
        auto s = weak.lock();
        if (!s) return;
        if (flag) s->grid_->reloadData();
        // The message appears for a failed load whatever the flag says; the flag decides only
        // whether the grid reloads.
        Addition::showTextHudAddTo(s->view(), "网络请求失败-请检查网络设置", true);
      });
}

long CategoryViewController::numberOfItems(CollectionView&, long) {
  const size_t n = dataSource_ ? dataSource_->categories().size() : 0;
  // The one item of an empty list is the retry tile.
  return n == 0 ? 1 : static_cast<long>(n);
}

std::shared_ptr<CollectionViewCell> CategoryViewController::cellForItem(CollectionView& grid, IndexPath ip) {
  // One branch is a temporary, so the whole expression yields a temporary list, kept alive by this
  // reference until the method returns. It is a snapshot, not the data source's own vector.
  const auto& categories = dataSource_ ? dataSource_->categories() : std::vector<std::shared_ptr<CategoryModel>>{};
  if (categories.empty()) {
    auto cell = std::static_pointer_cast<CategoryOutlineCell>(grid.dequeueReusableCell("CategoryOutlineCell", ip));
    std::weak_ptr<CategoryViewController> weak = self<CategoryViewController>();
    auto retry = [weak](Button&) {
      auto s = weak.lock();
      if (s && s->dataSource_) s->dataSource_->beginRefreshing();
    };
    Event::addUIControlEventTouchUpInsideBlock(*cell->outlineButton, retry);
    Event::addUIControlEventTouchUpInsideBlock(*cell->retryButton, retry);
    return cell;
  }
  auto cell = std::static_pointer_cast<CategoryCollectionCell>(grid.dequeueReusableCell("CategoryCollectionCell", ip));
  // A row outside the list leaves the tile as it was dequeued.
  if (ip.row >= 0 && static_cast<size_t>(ip.row) < categories.size()) cell->showWithModel(categories[static_cast<size_t>(ip.row)]);
  return cell;
}

std::shared_ptr<View> CategoryViewController::viewForFooter(CollectionView& grid, long) {
  return grid.dequeueReusableFooter("CategoryReusableView");
}

Size CategoryViewController::sizeForItem(CollectionView&, IndexPath) {
  const Rect s = Screen::bounds();
  if (!dataSource_ || dataSource_->categories().empty()) return {s.width() - 24, s.height() - 132};
  // The 24 is the 8 inset on each side plus the 8 between two tiles. On a screen 320 wide a tile
  // is 148 wide and 196 high, and 148 + 148 + 24 makes 320 again.
  const float w = static_cast<float>((s.width() - 24) * 0.5);
  return {w, w + 48.0};
}

std::optional<EdgeInsets> CategoryViewController::insetForSection(CollectionView&, long) {
  return EdgeInsets{10, 8, 2, 8};
}

// Takes the rows, each with its 8 spacing, and a fixed 72 from the grid height. An odd count
// rounds up to a full row. With a grid 448 high, a screen 320 wide and two categories, one row
// takes about 198.3, which leaves 177.7, rounded up to 178. Three categories need two rows, the
// result falls below zero and the footer height is 0.
double CategoryViewController::footerHeight(double gridHeight, double screenWidth, size_t n) {
  const float half = std::ceil(static_cast<float>(n) / 2.0f);
  const double h = std::ceil(gridHeight - ((screenWidth - 24) * 0.5 * 216 / 168 + 8) * half - 60 - 12);
  return std::max(0.0, h);
}

std::optional<Size> CategoryViewController::referenceSizeForFooter(CollectionView& grid, long) {
  const size_t n = dataSource_ ? dataSource_->categories().size() : 0;
  return Size{grid.frame().width(), footerHeight(grid.frame().height(), Screen::bounds().width(), n)};
}

void CategoryViewController::didSelectItem(CollectionView& grid, IndexPath ip) {
  auto cell = grid.cellForItem(ip);
  // The exact type is compared so that a tap on the retry tile is not taken for a category.
  if (!cell || typeid(*cell) != typeid(CategoryCollectionCell) || !dataSource_) return;
  const auto& categories = dataSource_->categories();
  if (ip.row < 0 || static_cast<size_t>(ip.row) >= categories.size()) return;
  // The click is counted before the id is checked, so a tap on a category without an id is counted
  // too.
  Analytics::shared().event("EditorChoiceCategory_Click");
  const auto& id = categories[static_cast<size_t>(ip.row)]->category_id;
  // A category without an id has no list to open.
  if (!id || id->empty()) return;
  if (auto h = host_.lock()) h->pushVideosViewControllerWithCategoryID(*id);
}

void CategoryViewController::scrollViewDidScroll(ScrollView& scroll) {
  // Passes the grid's offset on to whoever set the block; without one, scrolling has no further
  // effect.
  if (block_) block_(scroll.contentOffset().x, scroll.contentOffset().y);
}
