// The signed-in user's watch history (`RecordsViewController`) and favourites
// (`FavoriteViewController`): one screen whose differences are a policy, with the rows
// `RecordCell` and `FavoriteCell`. Swipe to delete, tap to play, pull to refresh, page near the end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/lists/data_sources.h"
#include "app/lists/ui/list_screen_host.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

// One row class serves both lists: the inherited constructors take no kind, so a row starts as a
// history row and favorite_ switches it afterwards.
class RecordCell : public platform::ui::TableViewCell {
 public:
  static constexpr double kRowHeight = 82;

  using TableViewCell::TableViewCell;
  void loadWithRecordModel(const std::shared_ptr<RecordModel>& record);
  void loadWithFavoriteModel(const std::shared_ptr<FavoriteModel>& favorite);

  // "<count>次观看" with the grouping of the count locale.
  static std::string watchVideoCount(std::optional<double> count);
  // The watched-ago text of a timestamp (milliseconds since 1970) at `nowSeconds`; "" without a
  // timestamp or with 0.
  static std::string watchVideoHistory(std::optional<double> timestampMs, double nowSeconds);
  // The locale whose grouping the count uses ("" : the process's default locale).
  static void setCountLocale(std::string locale);
  // Seconds since 1970 now (the wall clock).
  static double nowSeconds();

  // Null after construction, because the inherited constructors set none of these; do not touch
  // them before the row has been made.
  std::shared_ptr<platform::ui::Button> videoThumbBtn;
  std::shared_ptr<platform::ui::Label> videoLengthLabel, videoTitleLabel, avatarNameLabel, recordLabel;
  void layoutSubviews() override;
  const char* kindName() const override { return "RecordCell"; }

 protected:
  void objectDidMake() override;
  // Takes the bare video, the part that history and favourites have in common, so both load
  // methods can share it.
  void fill(const std::shared_ptr<VideoModel>& video);
  // Must be set before the row is built or laid out, since subviews and offsets depend on it.
  bool favorite_ = false;  // the favourites row: no record label, other offsets
};

class FavoriteCell : public RecordCell {
 public:
  using RecordCell::RecordCell;
  const char* kindName() const override { return "FavoriteCell"; }

 protected:
  // Replaces RecordCell's step for this row: the base version runs only if this one calls it.
  void objectDidMake() override;
};

// History and favourites run the same table, delete and play code; they differ by the Policy given
// at construction, not by overridden methods.
class RecordsViewController : public platform::ui::ViewController,
                              public platform::ui::TableViewDataSource,
                              public platform::ui::TableViewDelegate,
                              public platform::ui::NavigationControllerDelegate {
 public:
  RecordsViewController();
  ~RecordsViewController() override;

  void setHost(std::weak_ptr<ListScreenHost> host) { host_ = std::move(host); }
  // Only stores the id; rows already on screen are not reloaded by this call.
  void setUserID(std::optional<std::string> id) { userID_ = std::move(id); }
  const std::optional<std::string>& userID() const { return userID_; }
  // Swaps the pointer and nothing else: a table already showing rows has to be reloaded
  // separately.
  void setVideosDataSource(std::shared_ptr<EntryDataSource> d) { dataSource_ = std::move(d); }
  const std::shared_ptr<EntryDataSource>& videosDataSource() const { return dataSource_; }
  const std::shared_ptr<platform::ui::TableView>& videosTableView() const { return table_; }
  const std::shared_ptr<platform::ui::Button>& backButton() const { return backButton_; }
  bool playPending() const { return playPending_; }
  // Delete answers handled so far (accepted, refused or failed).
  int deleteAnswers() const { return deleteAnswers_; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void navigationControllerDidShow(platform::ui::NavigationController&, platform::ui::ViewController&, bool) override;
  bool shouldAutorotate() const override { return true; }
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override { return platform::ui::StatusBarStyle::LightContent; }

  long numberOfRows(platform::ui::TableView&, long section) override;
  std::shared_ptr<platform::ui::TableViewCell> cellForRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  double heightForRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  std::shared_ptr<platform::ui::View> viewForHeader(platform::ui::TableView&, long section) override;
  double heightForHeader(platform::ui::TableView&, long) override { return 7; }
  void didSelectRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  bool canEditRow(platform::ui::TableView&, platform::ui::IndexPath) override;
  void commitDelete(platform::ui::TableView&, platform::ui::IndexPath) override;
  void scrollViewDidEndDecelerating(platform::ui::ScrollView&) override;
  // With `decelerate` true the list is still gliding, and its real stop is reported later through
  // scrollViewDidEndDecelerating.
  void scrollViewDidEndDragging(platform::ui::ScrollView&, bool decelerate) override;

  void didEndScroll(platform::ui::TableView& table);
  void choiceVideoWithIndex(long index);

 protected:
  // What differs between history and favourites.
  struct Policy {
    const char* title;
    const char* rowIdentifier;
    const char* emptyText;
    const char* deleteHud;
    bool favorites;
  };
  // Protected, so outside code cannot make a screen with a policy of its own; only a subclass can
  // pass one.
  explicit RecordsViewController(Policy policy);

 private:
  std::shared_ptr<VideoModel> videoAt(long index) const;
  void checkState();
  void removeAtIndex(long index);
  // Needs a definite user id, so the caller has to settle the case of an unset userID_ first.
  void sendDelete(const std::string& userID, const std::string& videoID, appservices::SuccessBlock s,
                  appservices::FailureBlock f);
  // Goes by id because rows can shift while the request runs: if row 1 is removed meanwhile, the
  // video from row 3 is now at row 2.
  void deleteAnswered(const std::string& videoID);
  void showHud(const std::string& text);

  Policy policy_;
  // Weak, so the screen does not keep the host alive; lock it at each use and expect null once the
  // host is gone.
  std::weak_ptr<ListScreenHost> host_;
  // A copy that does not follow the host's userId(): a later login or logout shows here only after
  // a new assignment.
  std::optional<std::string> userID_;
  std::shared_ptr<EntryDataSource> dataSource_;
  std::shared_ptr<platform::ui::TableView> table_;
  std::shared_ptr<platform::ui::Button> backButton_;
  bool playPending_ = false;
  int deleteAnswers_ = 0;
};

// Adds no state or overrides; only its constructor and destructor are its own.
class FavoriteViewController : public RecordsViewController {
 public:
  FavoriteViewController();
  ~FavoriteViewController() override;
};
