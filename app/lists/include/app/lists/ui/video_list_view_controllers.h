// The two lists of video rows: the hot list (`RecommendViewController`, first tab of the home
// pager) and one category's list (`VideosViewController`, pushed). They share the rows, paging,
// like, share, play and the 360-degree preview; `VideoRowsController` holds what they share and
// the values in which they differ.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/lists/data_sources.h"
#include "app/lists/ui/list_screen_host.h"
#include "app/lists/ui/video_rows.h"
#include "app/playback/share.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class VideoRowsController : public platform::ui::ViewController,
                            public platform::ui::TableViewDataSource,
                            public platform::ui::TableViewDelegate {
 public:
  using ScrollBlock = std::function<void(double x, double y)>;

  ~VideoRowsController() override;

  void setHost(std::weak_ptr<ListScreenHost> host) { host_ = std::move(host); }
  const std::shared_ptr<platform::ui::TableView>& tableView() const { return table_; }
  std::shared_ptr<VideosDataSource> listDataSource() const { return dataSource_; }
  void addScrollBlock(ScrollBlock block) { block_ = std::move(block); }
  // True while a play request of this list runs (a second tap then does nothing).
  bool playPending() const { return playPending_; }
  // Like and unlike answers handled so far (accepted or not).
  int likeAnswers() const { return likeAnswers_; }
  double videoRowHeight() const;

  // Steps, public for the home container and tests.
  void didEndScroll(platform::ui::TableView& table);
  void findPanoramaView(platform::ui::ScrollView& scroll);
  void choiceVideoWithIndex(long index);

  // Table.
  long numberOfRows(platform::ui::TableView&, long section) override;
  std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  double heightForRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  void didSelectRow(platform::ui::TableView&, platform::ui::IndexPath) override {}
  // Scrolling.
  void scrollViewDidScroll(platform::ui::ScrollView&) override;
  void scrollViewWillEndDragging(platform::ui::ScrollView&, platform::ui::Point velocity, platform::ui::Point* target) override;
  void scrollViewDidEndDragging(platform::ui::ScrollView&, bool decelerate) override;
  void scrollViewDidEndDecelerating(platform::ui::ScrollView&) override;
  void scrollViewDidEndScrollingAnimation(platform::ui::ScrollView&) override;

 protected:
  // Where the two lists differ.
  struct Values {
    const char* rowIdentifier;   // "RecommendCell" / "ExploreCell"
    const char* emptyText;       // the empty row's title
    const char* likeEvent;       // "HotPagesLike" / "EditorChoiceLike"
    ShareEntry shareEntry;
    bool hotList;                // cut row heights, line 20 below the middle of the table, fade on a fling
  };
  explicit VideoRowsController(Values values);

  void buildTable(double topMargin);
  // The stored first page arrives after the data source was made: the rows follow it.
  void reloadOnStoredPage();
  void beginRefresh();
  // The store of videos belongs to one user: when another user is signed in than the one the rows
  // were asked for, the list is refreshed as a pull would (the header shows, a request goes out).
  void refreshIfUserChanged();
  virtual void sendRefresh(FlagBlock success, FlagBlock failure) = 0;
  virtual void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) = 0;
  void showHud(const std::string& text);
  std::shared_ptr<ListScreenHost> host() const { return host_.lock(); }

  std::shared_ptr<VideosDataSource> dataSource_;
  std::shared_ptr<platform::ui::TableView> table_;

 private:
  // The user the last refresh asked for; unset before the first.
  std::optional<std::optional<std::string>> askedFor_;
  void like(long index, const std::shared_ptr<RecommendCell>& cell);
  void share(long index);
  void refreshEnded(bool reload, bool scroll);

  Values values_;
  std::weak_ptr<ListScreenHost> host_;
  ScrollBlock block_;
  bool playPending_ = false;
  int likeAnswers_ = 0;
};

class RecommendViewController : public VideoRowsController {
 public:
  RecommendViewController();
  ~RecommendViewController() override;

  const std::shared_ptr<platform::ui::TableView>& recommendTableView() const { return table_; }
  std::shared_ptr<RecommendDataSource> recommendDataSource() const;
  // The home content (weak). Also serves as the host.
  void setBelongController(std::weak_ptr<ListScreenHost> belong) { setHost(std::move(belong)); }
  void addRecommendTableViewScrollBlock(ScrollBlock block) { addScrollBlock(std::move(block)); }
  // Adds the video to the signed-in user's favourites; on success "已加入收藏" over the key window.
  void favirateVideoWithVideoID(const std::string& videoID);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;
  void appWillEnterForegroundNotification();
  void appWillResignActive();

 protected:
  void sendRefresh(FlagBlock success, FlagBlock failure) override;
  void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) override;

 private:
  bool observing_ = false;
};

class VideosViewController : public VideoRowsController, public platform::ui::NavigationControllerDelegate {
 public:
  static constexpr const char* kTitle = "精选视频";
  VideosViewController();
  ~VideosViewController() override;

  void setCategoryID(std::string id) { categoryID_ = std::move(id); }
  const std::string& categoryID() const { return categoryID_; }
  const std::shared_ptr<platform::ui::Button>& backButton() const { return backButton_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  // Passed on by the app's navigation controller: the back-swipe works on this screen.
  void navigationControllerDidShow(platform::ui::NavigationController&, platform::ui::ViewController&, bool) override;
  bool shouldAutorotate() const override { return true; }
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override { return platform::ui::StatusBarStyle::LightContent; }

 protected:
  void sendRefresh(FlagBlock success, FlagBlock failure) override;
  void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) override;

 private:
  std::string categoryID_;
  std::shared_ptr<platform::ui::Button> backButton_;
};

namespace listsui {
// The bar of a pushed list screen: blue background, the 40 x 40 back button that pops, the title.
std::shared_ptr<platform::ui::Button> installBackButton(platform::ui::ViewController& screen, const std::string& title);
platform::ui::Color barBlue();
// The content of a pushed list starts below the navigation bar, which lies over the screen's view
// (the system's automatic scroll-view inset).
void insetBelowBar(platform::ui::ScrollView& scroll);
}  // namespace listsui
