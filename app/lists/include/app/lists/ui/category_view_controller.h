// The category grid, second tab of the home pager: two tiles a row with the category's picture,
// name and colour bar, a retry tile while there are no categories, and a footer that keeps the
// grid scrollable. A tile opens that category's list through the host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lists/data_sources.h"
#include "app/lists/ui/list_screen_host.h"
#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

class CategoryCollectionCell : public platform::ui::CollectionViewCell {
 public:
  // The bar colour of a "tabColor": "0x" + the text read as one hexadecimal number up to the first
  // character that is not a hexadecimal digit; green (126, 227, 102) when absent.
  static platform::ui::Color tabColor(const std::optional<std::string>& text);

  void showWithModel(const std::shared_ptr<CategoryModel>& category);
  std::shared_ptr<platform::ui::View> card;
  std::shared_ptr<platform::ui::ImageView> categoryImageView;
  std::shared_ptr<platform::ui::Label> categoryLabel;
  std::shared_ptr<platform::ui::View> colorView;
  void layoutSubviews() override;
  const char* kindName() const override { return "CategoryCollectionCell"; }

 protected:
  void objectDidMake() override;
};

class CategoryOutlineCell : public platform::ui::CollectionViewCell {
 public:
  std::shared_ptr<platform::ui::Button> outlineButton, retryButton;
  void layoutSubviews() override;
  const char* kindName() const override { return "CategoryOutlineCell"; }

 protected:
  void objectDidMake() override;
};

class CategoryReusableView : public platform::ui::View {
 public:
  const char* kindName() const override { return "CategoryReusableView"; }
};

class CategoryViewController : public platform::ui::ViewController,
                               public platform::ui::CollectionViewDataSource,
                               public platform::ui::CollectionViewDelegate {
 public:
  using ScrollBlock = std::function<void(double x, double y)>;

  CategoryViewController();
  ~CategoryViewController() override;

  void setBelongController(std::weak_ptr<ListScreenHost> belong) { host_ = std::move(belong); }
  const std::shared_ptr<platform::ui::CollectionView>& categoryCollectionView() const { return grid_; }
  const std::shared_ptr<CategoryDataSource>& categoryDataSource() const { return dataSource_; }
  void addCategoryCollectionViewScrollBlock(ScrollBlock block) { block_ = std::move(block); }

  void viewDidLoad() override;
  void initCategoryCollectionView();
  void initCategoryDataSource();

  long numberOfItems(platform::ui::CollectionView&, long section) override;
  std::shared_ptr<platform::ui::CollectionViewCell> cellForItem(platform::ui::CollectionView&, platform::ui::IndexPath) override;
  std::shared_ptr<platform::ui::View> viewForFooter(platform::ui::CollectionView&, long section) override;
  platform::ui::Size sizeForItem(platform::ui::CollectionView&, platform::ui::IndexPath) override;
  std::optional<platform::ui::EdgeInsets> insetForSection(platform::ui::CollectionView&, long) override;
  std::optional<platform::ui::Size> referenceSizeForFooter(platform::ui::CollectionView&, long) override;
  void didSelectItem(platform::ui::CollectionView&, platform::ui::IndexPath) override;
  void scrollViewDidScroll(platform::ui::ScrollView&) override;

  // The footer's height for `n` categories in a grid `gridHeight` high on a screen `screenWidth`
  // wide; never below 0.
  static double footerHeight(double gridHeight, double screenWidth, size_t n);

 private:
  std::weak_ptr<ListScreenHost> host_;
  std::shared_ptr<platform::ui::CollectionView> grid_;
  std::shared_ptr<CategoryDataSource> dataSource_;
  ScrollBlock block_;
};
