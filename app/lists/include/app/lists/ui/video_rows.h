// The rows the list screens share: the video row `RecommendCell` (hot list and category list, and
// the home of the 360-degree preview), the retry row `OutlineCell` and the empty row `NoDataCell`.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lists/data_sources.h"
#include "app/lists/models.h"
#include "app/lists/ui/panorama_view.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/table_view.h"

namespace listsui {

// "%ld%ld:%ld%ld" of whole seconds: minutes with at least two digits, then two digits of seconds.
std::string durationText(std::optional<double> seconds);
// The picture at `url` as the button's background image for the normal state, `placeholder` until
// it arrives. A later call for the same button replaces this one (its late answer is ignored).
void loadButtonBackground(const std::shared_ptr<platform::ui::Button>& button, const std::optional<std::string>& url,
                          const std::string& placeholder);
// The image loader's priority for pictures the user waits for.
constexpr int kHighPriority = 1;
// The grey behind every list (0.9, 0.9, 0.9).
platform::ui::Color listGrey();
// The title of the retry buttons: black, the last two characters ("重试") blue and underlined.
platform::ui::AttributedText retryTitle();
// The HUD text of a list request that failed.
inline constexpr const char* kNetworkFailure = "网络请求失败-请检查网络设置";
// Asks `data` for its next page: the footer ends either way, `table` reloads when the page brought
// rows, and a failed request shows the network failure text through `hud`. A footer page already
// running takes these callbacks in place of its own (the data source keeps one pair), so they end
// the footer too.
void loadNextPageInto(const std::shared_ptr<PagedDataSource>& data, std::weak_ptr<platform::ui::TableView> table,
                      std::function<void(const std::string&)> hud);
// Rows of a paged list: none before its first answer (or without a list), one message row while it
// is empty or failed, else one per video.
long listRowCount(const PagedDataSource* data);
// Whether the list shows its one message row (it then fills the table but for 120 points).
bool listShowsMessageRow(const PagedDataSource* data);
// The footer of a paged list: asks `source()` (none: the screen is gone) for the next page and
// reloads `table` when the page brought rows; a failed request shows the network failure text.
// Without more pages it shows "暂无更多数据" through `hud` and sends nothing, unless `alwaysAsks`
// (the hot list's footer): then it asks all the same, ends and reloads with the rows it has.
std::shared_ptr<platform::ui::RefreshControl> nextPageFooter(std::function<std::shared_ptr<PagedDataSource>()> source,
                                                             std::weak_ptr<platform::ui::TableView> table,
                                                             std::function<void(const std::string&)> hud,
                                                             bool alwaysAsks = false);

}  // namespace listsui

class RecommendCell : public platform::ui::TableViewCell {
 public:
  static constexpr double kTextsHeight = 110;  // points under the picture
  static constexpr double kWindowTop = -100, kWindowBottom = 730;

  using TableViewCell::TableViewCell;

  // Fills the row; a null video leaves it as it is. A row given another video loses the preview.
  void loadWithVideoModel(const std::shared_ptr<VideoModel>& video);
  const std::optional<std::string>& panoramaURL() const { return panoramaURL_; }
  // The id of the video the row shows (none before the first load or for a video without one).
  const std::optional<std::string>& videoID() const { return videoID_; }

  // The preview.
  void showPanoramaView();
  static void hiddenPanoramaView(bool animated);
  static void scrollHiddenPanoramaView(platform::ui::Point contentOffset);
  static std::shared_ptr<PanoramaView> sharedPanoramaView();
  static std::shared_ptr<const platform::ui::Image> cutImage(const std::shared_ptr<const platform::ui::Image>& image,
                                                             platform::ui::Rect rect);
  static std::shared_ptr<const platform::ui::Image> combine(const std::shared_ptr<const platform::ui::Image>& first,
                                                            const std::shared_ptr<const platform::ui::Image>& second);
  // The preview's picture: the halves swapped (none for no picture).
  static std::shared_ptr<const platform::ui::Image> swapHalves(const std::shared_ptr<const platform::ui::Image>& image);

  std::shared_ptr<platform::ui::Button> videoThumbBtn, favoriteBtn, shareBtn;
  std::shared_ptr<platform::ui::View> whiteView, cardShadow;
  std::shared_ptr<platform::ui::Label> videoTitleLabel, videoDescLabel, videoLengthLabel, avatarNameLabel, favoriteLabel;
  std::shared_ptr<platform::ui::ImageView> avatarImgv;
  // Where the title sits below the picture (26 without a description, else 12).
  double titleTop() const { return titleTop_; }

  void layoutSubviews() override;
  const char* kindName() const override { return "RecommendCell"; }

 protected:
  void objectDidMake() override;

 private:
  std::optional<std::string> panoramaURL_, videoID_;
  double titleTop_ = 12;
};

// The retry row and the empty row: an icon and a text button under it.
class StatusRowCell : public platform::ui::TableViewCell {
 public:
  using TableViewCell::TableViewCell;
  std::shared_ptr<platform::ui::Button> iconButton, retryButton;
  void layoutSubviews() override;

 protected:
  void build(const std::string& icon);
};

class OutlineCell : public StatusRowCell {
 public:
  using StatusRowCell::StatusRowCell;
  const std::shared_ptr<platform::ui::Button>& outlineButton() const { return iconButton; }
  const char* kindName() const override { return "OutlineCell"; }

 protected:
  void objectDidMake() override;
};

class NoDataCell : public StatusRowCell {
 public:
  using StatusRowCell::StatusRowCell;
  const std::shared_ptr<platform::ui::Button>& noDataButton() const { return iconButton; }
  void showTitle(const std::string& title);
  const char* kindName() const override { return "NoDataCell"; }

 protected:
  void objectDidMake() override;
};
