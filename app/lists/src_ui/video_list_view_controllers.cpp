/*
 * Drives two video list screens, the hot list and the list of one category, which share a base
 * controller and differ through its Values record and a few overridden methods. A subclass sets
 * the data source in viewDidLoad and then builds the table, whose refresh header starts the first
 * load. The refresh header's block leads through beginRefresh and sendRefresh to the data source,
 * and the table is reloaded from that source's state and models. Scroll callbacks feed two jobs:
 * asking for the next page near the end, and placing the panorama preview on one visible row. Taps
 * on a row's buttons come back as row indexes and become play, like or share requests. Blocks that
 * outlive a call hold the controller weakly, so an answer arriving after the screen is gone does
 * nothing to it.
 */
#include "app/lists/ui/video_list_view_controllers.h"

#include <cmath>
#include <typeinfo>

#include "app/lists/current_user.h"
#include "app/lists/videos_manager.h"
#include "app/playback/video_info.h"
#include "app/services/analytics.h"
#include "app/services/vr_http_api.h"
#include "app/utils/hud_actions.h"
#include "app/utils/image_ops.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/screen.h"
#include "platform/ui/window.h"

using namespace platform::ui;
using apputils::Json;

namespace {
using listsui::kNetworkFailure;

// The shape is tested before the value, so an answer that is not an object, or whose msg is
// missing or not a string, counts as refused instead of failing on access.
bool accepted(const Json& answer) {
  return answer.is_object() && answer.contains("msg") && answer["msg"].is_string() && answer["msg"] == "success";
}
}  // namespace

// ---- shared part ---------------------------------------------------------------------------------

VideoRowsController::VideoRowsController(Values values) : values_(values) {}

VideoRowsController::~VideoRowsController() = default;

// The 16 is the card's margin of 8 on both sides and 0.5625 is 9/16, matching the cover frame in
// RecommendCell::layoutSubviews. A screen 376 wide gives 360 * 0.5625 = 202.5 plus kTextsHeight.
// The hot list drops the fraction of the sum; the category list keeps it.
double VideoRowsController::videoRowHeight() const {
  const double h = (Screen::bounds().width() - 16) * 0.5625 + RecommendCell::kTextsHeight;
  return values_.hotList ? std::trunc(h) : h;
}

// Needs dataSource_ to be set already. The handler stays with the data source, which this
// controller holds, so a strong capture would keep both alive for good. table_ is tested because
// the handler is installed before buildTable runs.
void VideoRowsController::reloadOnStoredPage() {
  std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
  dataSource_->setStoredPageHandler([weak] {
    auto s = weak.lock();
    if (s && s->table_) s->table_->reloadData();
  });
}

// Builds the table once; a later call returns at once. dataSource_ must be in place first, because
// the header's block ends in sendRefresh, which uses it without a test. topMargin is taken off the
// height too, and a view shorter than the margin gives a height of 0, not a negative one.
void VideoRowsController::buildTable(double topMargin) {
  if (table_) return;
  const Rect b = view()->bounds();
  table_ = make<TableView>(Rect(0, topMargin, b.width(), std::max(0.0, b.height() - topMargin)));
  table_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  table_->setBackgroundColor(listsui::listGrey());
  const std::string rowId = values_.rowIdentifier;
  // The identifiers registered here decide the concrete cell class, and cellForRow casts
  // statically on that basis. Changing a class here means changing the cast there.
  table_->registerClass(rowId, [](const std::string& id) { return make<RecommendCell>(id); });
  table_->registerClass("NoDataCell", [](const std::string& id) { return make<NoDataCell>(id); });
  table_->registerClass("OutlineCell", [](const std::string& id) { return make<OutlineCell>(id); });
  auto me = self<VideoRowsController>();
  table_->setDataSource(std::static_pointer_cast<TableViewDataSource>(me));
  table_->setTableDelegate(std::static_pointer_cast<TableViewDelegate>(me));
  view()->addSubview(table_);
  if (navigationController()) listsui::insetBelowBar(*table_);
  std::weak_ptr<VideoRowsController> weak = me;
  auto header = make<RefreshControl>(RefreshControl::Kind::Header, [weak] {
    if (auto s = weak.lock()) s->beginRefresh();
  });
  table_->setRefreshHeader(header);
  // The footer asks for the data source each time it fires instead of keeping a copy, so it works
  // with whatever dataSource_ holds at that moment, or stops if the controller is gone.
  auto footer = listsui::nextPageFooter(
      [weak]() -> std::shared_ptr<PagedDataSource> {
        auto s = weak.lock();
        return s ? s->dataSource_ : nullptr;
      },
      table_,
      [weak](const std::string& text) {
        if (auto s = weak.lock()) s->showHud(text);
      },
      values_.hotList);
  table_->setRefreshFooter(footer);
  // Started last, when the delegate, header and footer are all attached, since the load's
  // completion works on the table and its header.
  header->beginRefreshing();
}

// The user is noted before the request goes out, so a change of user while it runs is still
// noticed by refreshIfUserChanged. On success the flag decides both reload and scroll. On failure
// the table is reloaded whatever the flag says, which lets the retry row appear.
void VideoRowsController::beginRefresh() {
  askedFor_ = applists::currentUserId();
  std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
  sendRefresh(
      [weak](bool flag) {
        if (auto s = weak.lock()) s->refreshEnded(flag, flag);
      },
      [weak](bool flag) {
        auto s = weak.lock();
        if (!s) return;
        s->refreshEnded(true, flag);
        s->showHud(kNetworkFailure);
      });
}

// Does nothing before the first request, as there is no user to compare with. If a refresh is
// already running, askedFor_ keeps its old value, so the next appearance of the screen makes the
// comparison again.
void VideoRowsController::refreshIfUserChanged() {
  if (!table_ || !askedFor_ || *askedFor_ == applists::currentUserId()) return;
  auto header = table_->refreshHeader();
  if (header && !header->isRefreshing()) header->beginRefreshing();
}

// Expects table_ and its header to exist, which holds because buildTable creates both before any
// refresh can start.
void VideoRowsController::refreshEnded(bool reload, bool scroll) {
  table_->refreshHeader()->endRefreshing();
  if (reload) table_->reloadData();
  // The short animated scroll ends in didEndScrollingAnimation, which places the preview on the
  // new rows.
  if (scroll) table_->setContentOffset({0, table_->contentOffset().y - 0.5}, true);
}

void VideoRowsController::showHud(const std::string& text) { Addition::showTextHudAddTo(view(), text, true); }

long VideoRowsController::numberOfRows(TableView&, long) { return listsui::listRowCount(dataSource_.get()); }

// The message row fills the table's height less 120, so its centred content sits near the middle
// of the screen. The test must agree with listRowCount, which gives one row for the same states.
double VideoRowsController::heightForRow(TableView& table, IndexPath) {
  if (!dataSource_) return 0;
  if (listsui::listShowsMessageRow(dataSource_.get())) return table.frame().height() - 120;
  return videoRowHeight();
}

// The load state picks the cell: empty and failed each have their own class, and the remaining
// states give a video row. With no data source the state counts as idle, for which the row count
// is 0.
std::shared_ptr<TableViewCell> VideoRowsController::cellForRow(TableView& table, IndexPath ip) {
  const auto state = dataSource_ ? dataSource_->state() : ListLoadStateIdle;
  std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
  if (state == ListLoadStateEmpty) {
    auto cell = std::static_pointer_cast<NoDataCell>(table.dequeueReusableCell("NoDataCell"));
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->showTitle(values_.emptyText);
    return cell;
  }
  if (state == ListLoadStateFailed) {
    auto cell = std::static_pointer_cast<OutlineCell>(table.dequeueReusableCell("OutlineCell"));
    // The category list's retry row greys under the finger; the hot list's shows nothing.
    cell->setSelectionStyle(values_.hotList ? TableViewCellSelectionStyle::None : TableViewCellSelectionStyle::Gray);
    auto retry = [weak](Button&) {
      // Posted to the main run loop so the refresh is not started from inside the touch handling
      // of a button whose row the refresh may replace.
      platform::main_post([weak] {
        auto s = weak.lock();
        if (s && s->table_) s->table_->refreshHeader()->beginRefreshing();
      });
    };
    Event::addUIControlEventTouchUpInsideBlock(*cell->outlineButton(), retry);
    Event::addUIControlEventTouchUpInsideBlock(*cell->retryButton, retry);
    return cell;
  }
  auto cell = std::static_pointer_cast<RecommendCell>(table.dequeueReusableCell(values_.rowIdentifier));
  cell->setSelectionStyle(TableViewCellSelectionStyle::None);
  auto video = dataSource_->videoModelAtIndex(ip.row);
  // A row whose video cannot be read shows nothing of the row it was reused from.
  cell->loadWithVideoModel(video ? video : VideoModel::fromDictionary(Json::object()));
  // The tag carries the row index to the tap blocks, which read it at the time of the tap. A
  // reused cell therefore needs its tags set anew on each load, or a tap would act on the row it
  // showed before.
  for (const auto& b : {cell->videoThumbBtn, cell->favoriteBtn, cell->shareBtn}) b->setTag(ip.row);
  Event::addUIControlEventTouchUpInsideBlock(*cell->videoThumbBtn, [weak](Button& b) {
    if (auto s = weak.lock()) s->choiceVideoWithIndex(b.tag());
  });
  // Weak because the block is kept by a button that the cell itself owns; a strong capture would
  // be a cycle.
  std::weak_ptr<RecommendCell> weakCell = cell;
  Event::addUIControlEventTouchUpInsideBlock(*cell->favoriteBtn, [weak, weakCell](Button& b) {
    if (auto s = weak.lock()) s->like(b.tag(), weakCell.lock());
  });
  Event::addUIControlEventTouchUpInsideBlock(*cell->shareBtn, [weak](Button& b) {
    if (auto s = weak.lock()) s->share(b.tag());
  });
  return cell;
}

// ---- scrolling, paging and the preview ---------------------------------------------------------------

void VideoRowsController::scrollViewDidScroll(ScrollView& scroll) {
  RecommendCell::scrollHiddenPanoramaView(scroll.contentOffset());
  // An optional observer of the scroll position, called on each scroll step with x and y as
  // separate numbers.
  if (block_) block_(scroll.contentOffset().x, scroll.contentOffset().y);
}

// Hides the preview ahead of a long fling in the hot list, judged by where the scroll will land.
// On a screen 667 high, going from 1000 to a target of 1800 is 800 and hides it; a target of 1500
// is 500 and does not. The target is read, not changed.
void VideoRowsController::scrollViewWillEndDragging(ScrollView& scroll, Point, Point* target) {
  if (!values_.hotList || !target) return;
  if (std::fabs(target->y - scroll.contentOffset().y) > Screen::bounds().height()) RecommendCell::hiddenPanoramaView(true);
}

// Without deceleration the list is already at rest, so paging and preview are handled here. With
// it, the preview waits for scrollViewDidEndDecelerating; the category list still checks for the
// next page now, while the hot list leaves that to the end too. The screens also call this with
// false when they appear, to get the same treatment without a drag.
void VideoRowsController::scrollViewDidEndDragging(ScrollView& scroll, bool decelerate) {
  if (&scroll != table_.get()) return;
  if (!decelerate) {
    didEndScroll(*table_);
    findPanoramaView(scroll);
  } else if (!values_.hotList) {
    didEndScroll(*table_);
  }
}

void VideoRowsController::scrollViewDidEndDecelerating(ScrollView& scroll) {
  if (&scroll != table_.get()) return;
  didEndScroll(*table_);
  findPanoramaView(scroll);
}

// Reached after the half-point scroll of refreshEnded. It places the preview but does not look for
// another page.
void VideoRowsController::scrollViewDidEndScrollingAnimation(ScrollView& scroll) { findPanoramaView(scroll); }

// Asks for the next page when one of the last two rows is visible. With 20 videos that means row
// 18 or 19. Lists of three videos or fewer do not page from here, and canUpdate has the last word.
void VideoRowsController::didEndScroll(TableView& table) {
  const auto rows = table.indexPathsForVisibleRows();
  if (rows.empty() || !dataSource_) return;
  const long last = rows.back().row;
  const int64_t n = dataSource_->videoCount();
  if (n > 3 && last >= n - 2 && dataSource_->canUpdate()) {
    std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
    listsui::loadNextPageInto(dataSource_, table_, [weak](const std::string& text) {
      if (auto s = weak.lock()) s->showHud(text);
    });
  }
}

// Chooses the visible row whose centre lies nearest to a line close to the middle. For a height of
// 600 the line is at 320 in the hot list and 280 in the category list. Rows centred at 150 and 450
// are then 170 and 130 away in the hot list, so the second wins, and 130 and 170 away in the
// category list, so the first wins. On a tie the earlier row stays.
void VideoRowsController::findPanoramaView(ScrollView& scroll) {
  auto* table = dynamic_cast<TableView*>(&scroll);
  if (!table) return;
  const auto cells = table->visibleCells();
  if (cells.empty()) return;
  const double H = values_.hotList ? table->bounds().height() : Screen::bounds().height();
  const double line = values_.hotList ? H * 0.5 + 20 : H * 0.5 - 20;
  const double offset = table->contentOffset().y;
  std::shared_ptr<TableViewCell> chosen = cells.front();
  double best = H;
  for (const auto& cell : cells) {
    const double d = std::fabs(cell->frame().center().y - offset - line);
    if (d < best) {
      best = d;
      chosen = cell;
    }
  }
  // The exact type is compared, so a message row gets no preview, and neither would a class
  // derived from RecommendCell.
  if (chosen && typeid(*chosen) == typeid(RecommendCell)) std::static_pointer_cast<RecommendCell>(chosen)->showPanoramaView();
}

// ---- play, like, share ----------------------------------------------------------------------------------

void VideoRowsController::choiceVideoWithIndex(long index) {
  // The index comes from a button's tag and may be older than the current list, so it is checked
  // against the present count before use.
  if (!dataSource_ || index < 0 || index >= dataSource_->videoCount()) return;
  auto video = dataSource_->videoModelAtIndex(index);
  if (!video || !video->videoID || video->videoID->empty()) return;
  // One play request per list at a time: a second tap while it runs would open a second player.
  if (playPending_) return;
  // Both completion blocks clear the flag before doing anything else. A new way out of this
  // request must clear it too, or later taps on the list would be ignored.
  playPending_ = true;
  const std::string vid = *video->videoID;
  std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
  appplayback::requestVideoInfo(
      vid,
      [weak](std::optional<Json>&& info, const std::string& videoID) {
        auto s = weak.lock();
        if (!s) return;
        s->playPending_ = false;
        // An answer without info is passed on as a null Json, so the overriding
        // playVideoWithVideoInfo has to cope with it.
        s->playVideoWithVideoInfo(info ? std::move(*info) : Json(), videoID);
      },
      [weak, hot = values_.hotList](const appservices::HttpError& error) {
        auto s = weak.lock();
        if (!s) return;
        s->playPending_ = false;
        if (hot) platform::log_plain("获取视频信息出错 %s", error.message.c_str());
        s->showHud(kNetworkFailure);
      });
}

// Visitors are sent to the login page before anything is recorded or requested. The button and the
// model change after an accepted answer, not at the tap.
void VideoRowsController::like(long index, const std::shared_ptr<RecommendCell>& cell) {
  auto h = host();
  if (h && h->isVisitor()) {
    h->backToLoginPage();
    return;
  }
  if (!dataSource_ || index < 0 || index >= dataSource_->videoCount()) return;
  auto video = dataSource_->videoModelAtIndex(index);
  if (!video || !video->videoID) return;
  // The direction comes from what the button shows, not from the model. Without a cell the tap
  // counts as a like.
  const bool unlike = cell && cell->favoriteBtn->selected();
  // Recorded when the request is made, so requests that are later refused or fail are counted as
  // well.
  Analytics::shared().event(values_.likeEvent, Json{{"type", unlike ? "unlike" : "like"}});
  const apputils::Object user = h && h->userId() ? apputils::Object(Json(*h->userId())) : std::nullopt;
  const std::string vid = *video->videoID;
  std::weak_ptr<VideoRowsController> weak = self<VideoRowsController>();
  std::weak_ptr<RecommendCell> weakCell = cell;
  auto success = [weak, weakCell, video, unlike, vid](const Json& answer, const appservices::HttpResponse&) {
    // Continues on the main run loop because it changes views and the model the rows are drawn
    // from. The answer is captured by value, since the reference is not kept beyond the callback.
    platform::main_post([weak, weakCell, video, unlike, vid, answer] {
      auto s = weak.lock();
      if (!s) return;
      // Counted ahead of the acceptance test, so refused answers are included.
      ++s->likeAnswers_;
      // Only an accepted answer changes the favourite: a refused one leaves everything as it was.
      if (!accepted(answer)) return;
      if (s->values_.hotList) {
        s->showHud(unlike ? "已取消收藏" : "已加入收藏");
      } else if (auto w = Application::shared() ? Application::shared()->keyWindow() : nullptr) {
        Addition::showTextHudAddTo(w, unlike ? "已取消收藏" : "已加入收藏", true);
      }
      // A missing count is taken as 0: a like on it gives 1, and an unlike on 7 gives 6. The model
      // is updated even if the cell is gone, so the row is right when it is next loaded.
      video->setFavorCount(video->favorCount().value_or(0) + (unlike ? -1 : 1));
      video->setIsFavorite(unlike ? 0 : 1);
      auto c = weakCell.lock();
      // The cell may have been reused for another video while the request ran; it is redrawn only
      // if it still shows this one.
      if (c && c->videoID() == std::optional<std::string>(vid)) c->loadWithVideoModel(video);
    });
  };
  auto failure = [weak](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
    if (auto s = weak.lock()) s->showHud(kNetworkFailure);
  };
  if (unlike) {
    VRHttpAPI::favorite_discardVideo(user, Json(vid), success, failure);
  } else {
    VRHttpAPI::favorite_collectVideo(user, Json(vid), success, failure);
  }
}

void VideoRowsController::share(long index) {
  auto h = host();
  if (h && h->isVisitor()) {
    h->backToLoginPage();
    return;
  }
  if (!dataSource_ || index < 0 || index >= dataSource_->videoCount()) return;
  auto video = dataSource_->videoModelAtIndex(index);
  if (!video) return;
  const std::string url = video->shareUrl.value_or(""), title = video->videoTitle.value_or(""),
                    desc = video->intro.value_or("");
  const ShareEntry entry = values_.shareEntry;
  // Captures plain values and not the controller, so the share sheet still opens if the list goes
  // away while the picture loads.
  auto hand = [url, title, desc, entry](std::shared_ptr<const Image> image) {
    auto thumb = Util::reSizeImage(image, {120, 120});
    ShareTool::shareManager().shareVideoWithURLString(url, title, desc, thumb, nullptr, entry);
  };
  if (!video->sharePic || video->sharePic->empty()) {
    // Having no picture takes the same posted route as a loaded one, so shareVideoWithURLString
    // runs from the main run loop in both cases.
    platform::main_post([hand] { hand(nullptr); });
    return;
  }
  ImageLoader::shared().load(*video->sharePic, listsui::kHighPriority,
                             [hand](std::shared_ptr<const Image> image, const std::string&) {
                               platform::main_post([hand, image] { hand(image); });
                             });
}

// ---- the hot list ------------------------------------------------------------------------------------

RecommendViewController::RecommendViewController()
    : VideoRowsController({"RecommendCell", "后台数据返回为空", "HotPagesLike", ShareEntryHotPages, true}) {}

// The observers are registered under this pointer as their key, so they have to go before the
// object does.
RecommendViewController::~RecommendViewController() {
  platform::NotificationCenter::defaultCenter().removeObservers(this);
}

// The static cast relies on dataSource_ holding a RecommendDataSource, as viewDidLoad creates it.
// A different source put in its place would break refresh.
std::shared_ptr<RecommendDataSource> RecommendViewController::recommendDataSource() const {
  return std::static_pointer_cast<RecommendDataSource>(dataSource_);
}

// The order matters: the stored page handler needs the data source, and buildTable starts the
// first refresh at its end.
void RecommendViewController::viewDidLoad() {
  view()->setBackgroundColor(listsui::listGrey());
  if (!dataSource_) dataSource_ = RecommendDataSource::create();
  reloadOnStoredPage();
  buildTable(120);
}

void RecommendViewController::sendRefresh(FlagBlock success, FlagBlock failure) {
  recommendDataSource()->refresh(std::move(success), std::move(failure));
}

void RecommendViewController::playVideoWithVideoInfo(Json videoInfo, const std::string& videoID) {
  if (auto h = host()) h->playVideoWithVideoInfo(std::move(videoInfo), videoID);
}

// Adds a favourite from an id alone. No model or row is touched, a refusal or a failure shows
// nothing, and the list catches up when its data is next loaded.
void RecommendViewController::favirateVideoWithVideoID(const std::string& videoID) {
  auto h = host();
  const apputils::Object user = h && h->userId() ? apputils::Object(Json(*h->userId())) : std::nullopt;
  VRHttpAPI::favorite_collectVideo(
      user, Json(videoID),
      [](const Json& answer, const appservices::HttpResponse&) {
        if (!accepted(answer)) return;
        if (auto app = Application::shared()) {
          if (auto w = app->keyWindow()) Addition::showTextHudAddTo(w, "已加入收藏", true);
        }
      },
      [](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {});
}

void RecommendViewController::viewWillAppear(bool) {
  // The screen can appear many times; the flag keeps the two observers from being registered again
  // on each appearance.
  if (!observing_) {
    observing_ = true;
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<RecommendViewController> weak = self<RecommendViewController>();
    center.addObserver(this, kApplicationWillEnterForeground, [weak](const platform::Notification&) {
      if (auto s = weak.lock()) s->appWillEnterForegroundNotification();
    });
    center.addObserver(this, kApplicationWillResignActive, [weak](const platform::Notification&) {
      if (auto s = weak.lock()) s->appWillResignActive();
    });
  }
  if (table_) table_->reloadData();
  refreshIfUserChanged();
}

// Treated as a drag that ended at rest, which places the preview that viewDidDisappear took down
// and checks for the next page.
void RecommendViewController::viewDidAppear(bool) {
  if (table_ && table_->numberOfRows() > 0) scrollViewDidEndDragging(*table_, false);
}

void RecommendViewController::viewDidDisappear(bool) { RecommendCell::hiddenPanoramaView(false); }

void RecommendViewController::appWillEnterForegroundNotification() {
  platform::log_plain("trigger event when will enter foreground.");
  // Puts back the preview that appWillResignActive hid.
  if (table_) findPanoramaView(*table_);
}

void RecommendViewController::appWillResignActive() { RecommendCell::hiddenPanoramaView(false); }

// ---- one category's list --------------------------------------------------------------------------------

namespace listsui {

Color barBlue() { return Color::rgb(3, 169, 244); }

// Adds the bar height to the existing top inset, so a second call on the same view would add it
// twice; buildTable's early return prevents that. The offset is set to minus the new inset so the
// first row starts below the bar.
void insetBelowBar(ScrollView& scroll) {
  EdgeInsets e = scroll.contentInset();
  e.top += NavigationController::kBarHeight;
  scroll.setContentInset(e);
  scroll.setContentOffset({0, -e.top});
}

std::shared_ptr<Button> installBackButton(ViewController& screen, const std::string& title) {
  auto back = make<Button>(Rect(0, 0, 40, 40));
  back->setImage(Image::named("ic_chevron_left_white_48pt", Screen::scale()));
  back->setImageEdgeInsets({0, -30, 0, 0});
  // The button ends up in the screen's own navigation item, so a strong capture would keep the
  // screen alive after it is popped.
  std::weak_ptr<ViewController> weak = screen.self<ViewController>();
  Event::addUIControlEventTouchUpInsideBlock(*back, [weak](Button&) {
    auto s = weak.lock();
    if (!s) return;
    if (auto nav = s->navigationController()) nav->popViewController(true);
  });
  screen.navigationItem().leftCustomView = back;
  auto label = make<Label>(Rect(0, 0, 100, 40));
  label->setText(title);
  label->setAlignment(TextAlignment::Center);
  label->setTextColor(Color::white());
  label->setFontSize(20);
  screen.navigationItem().titleView = label;
  screen.setTitle(title);
  return back;
}

}  // namespace listsui

VideosViewController::VideosViewController()
    : VideoRowsController({"ExploreCell", "后台没有提供数据", "EditorChoiceLike", ShareEntryEditorChoice, false}) {}

VideosViewController::~VideosViewController() = default;

void VideosViewController::viewDidLoad() {
  if (auto nav = navigationController()) nav->setNavigationBarHidden(false, true);
  if (!dataSource_) dataSource_ = VideosDataSource::create(categoryID_);
  reloadOnStoredPage();
  buildTable(0);
}

// Sends the same category id that the data source was created with, so the pages keep belonging to
// one category.
void VideosViewController::sendRefresh(FlagBlock success, FlagBlock failure) {
  dataSource_->refreshWithCategoryID(categoryID_, std::move(success), std::move(failure));
}

// Pushes the player on this screen's own navigation stack, unlike the hot list, which hands
// playback to its host. If the host makes no screen, nothing is pushed.
void VideosViewController::playVideoWithVideoInfo(Json videoInfo, const std::string& videoID) {
  auto h = host();
  auto nav = navigationController();
  if (!h || !nav) return;
  if (auto screen = h->makeVideoPlayViewController(std::move(videoInfo), videoID)) nav->pushViewController(screen, true);
}

void VideosViewController::viewWillAppear(bool) {
  if (table_) table_->reloadData();
  refreshIfUserChanged();
  // Set on each appearance because the bar belongs to the navigation controller and is shared with
  // its other screens.
  if (auto nav = navigationController()) nav->navigationBar()->setBarBackgroundColor(listsui::barBlue());
  // The kept button doubles as the mark that the navigation item is set up, so this happens once.
  if (!backButton_) backButton_ = listsui::installBackButton(*this, kTitle);
}

void VideosViewController::viewDidAppear(bool) {
  if (auto nav = navigationController()) nav->setNavigationBarHidden(false, true);
  if (table_ && !table_->visibleCells().empty()) scrollViewDidEndDragging(*table_, false);
}

void VideosViewController::viewWillDisappear(bool) { RecommendCell::hiddenPanoramaView(false); }

void VideosViewController::navigationControllerDidShow(NavigationController& nav, ViewController&, bool) {
  nav.interactivePopGestureRecognizer()->setEnabled(true);
}
