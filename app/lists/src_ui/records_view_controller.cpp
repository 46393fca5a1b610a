/*
 * Shows the viewing history or the favourites as a list with pull to refresh, further pages on
 * scrolling, swipe to delete and playback on tap. One screen class serves both: a policy fixed at
 * construction picks the texts, the row class and the data source. viewDidLoad makes the data
 * source, then the table, then the refresh controls, and starts the first refresh last. The data
 * source's state decides between video rows and a single message row. A deletion reaches the list
 * only after the server has confirmed it, and the entry is then found again by video id.
 */
#include "app/lists/ui/records_view_controller.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <typeinfo>

#include "app/lists/ui/video_list_view_controllers.h"
#include "app/lists/ui/video_rows.h"
#include "app/lists/videos_manager.h"
#include "app/playback/video_info.h"
#include "app/services/vr_http_api.h"
#include "app/utils/hud_actions.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/screen.h"

using namespace platform::ui;
using apputils::Json;

namespace {
using listsui::kNetworkFailure;

// While this is empty, counts follow ICU's default locale.
std::string& countLocale() {
  static std::string l;
  return l;
}
}  // namespace

// ---- the rows ----------------------------------------------------------------------------------------

void RecordCell::setCountLocale(std::string locale) { countLocale() = std::move(locale); }

double RecordCell::nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A missing or non-finite count is shown as 0. The locale supplies the digit grouping: 12345 in
// en_US becomes "12,345次观看".
std::string RecordCell::watchVideoCount(std::optional<double> count) {
  double v = count.value_or(0);
  if (!std::isfinite(v)) v = 0;
  const icu::Locale locale = countLocale().empty() ? icu::Locale::getDefault() : icu::Locale(countLocale().c_str());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> fmt(icu::NumberFormat::createInstance(locale, status));
  std::string text;
  if (U_SUCCESS(status) && fmt) {
    icu::UnicodeString out;
    fmt->format(v, out);
    out.toUTF8String(text);
  } else {
    // Without a usable formatter the number is still shown, rounded and ungrouped.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    text = buf;
  }
  return text + "次观看";
}

std::string RecordCell::watchVideoHistory(std::optional<double> timestampMs, double now) {
  // An entry without a time has no age to show.
  if (!timestampMs || !std::isfinite(*timestampMs) || *timestampMs == 0) return "";
  // The entry's time is in milliseconds and now is in seconds. With now 1700000000 and an entry at
  // 1699992800000 the difference is 7200 seconds, shown as "2小时之前".
  const double elapsed = now + *timestampMs / -1000.0;
  char text[64];
  // Anything under 300 seconds counts as just now, including times ahead of this device's clock,
  // which give a negative difference. At exactly 300 the text becomes "5分钟之前".
  if (elapsed / 300 < 1) return "刚刚";
  if (elapsed / 3600 < 1) {
    std::snprintf(text, sizeof text, "%ld分钟之前", static_cast<long>(elapsed / 60));
  } else if (elapsed / 86400 < 1) {
    std::snprintf(text, sizeof text, "%ld小时之前", static_cast<long>(elapsed / 3600));
  } else {
    // The cap keeps the later cast within a 64-bit long; converting a double that does not fit is
    // undefined.
    const double days = std::min(elapsed / 86400, 1e15);
    std::snprintf(text, sizeof text, "%ld天之前", static_cast<long>(days));
  }
  return text;
}

void RecordCell::objectDidMake() {
  TableViewCell::objectDidMake();
  setBackgroundColor(Color::clear());
  videoThumbBtn = make<Button>();
  addSubview(videoThumbBtn);
  videoLengthLabel = make<Label>();
  videoLengthLabel->setTextColor(Color::white());
  videoLengthLabel->setFontSize(12);
  videoLengthLabel->setAlignment(TextAlignment::Center);
  videoLengthLabel->setText("000:00");
  videoLengthLabel->setAlpha(favorite_ ? 0.5 : 0.7);
  videoLengthLabel->layer()->setCornerRadius(2);
  videoLengthLabel->layer()->setBorder(favorite_ ? 1.0 : 0.5, Color::white());
  videoLengthLabel->layer()->setBackgroundColor(Color::black());
  addSubview(videoLengthLabel);
  videoTitleLabel = make<Label>();
  videoTitleLabel->setFontSize(14);
  videoTitleLabel->setBold(true);
  addSubview(videoTitleLabel);
  avatarNameLabel = make<Label>();
  avatarNameLabel->setFontSize(12);
  avatarNameLabel->setTextColor(Color{0.3, 0.3, 0.3, 0.5});
  addSubview(avatarNameLabel);
  // Favourite rows have no count line. recordLabel stays null there, which is what the layout and
  // the record loading test for.
  if (!favorite_) {
    recordLabel = make<Label>();
    recordLabel->setText("0");
    recordLabel->setFontSize(12);
    recordLabel->setBold(true);
    recordLabel->setTextColor(Color{0.3, 0.3, 0.3, 0.5});
    addSubview(recordLabel);
  }
}

void FavoriteCell::objectDidMake() {
  // The flag must be set before the base builds the row, since that code reads it for the label
  // style and to decide whether to create recordLabel.
  favorite_ = true;
  RecordCell::objectDidMake();
}

void RecordCell::layoutSubviews() {
  const double w = bounds().width(), h = bounds().height();
  videoThumbBtn->setFrame({8, 5, 128, std::max(0.0, h - 10)});
  const Rect c = videoThumbBtn->frame();
  // The duration sits 5 in from the cover's right and bottom edges.
  videoLengthLabel->setFrame({c.maxX() - 5 - 40, c.maxY() - 5 - 16, 40, 16});
  // The text column starts 8 to the right of the cover, which ends at 136. In a row 320 wide the
  // title starts at 144 and is 126 wide, leaving 50 free on the right. Narrow rows get width 0,
  // not a negative one.
  videoTitleLabel->setFrame({c.maxX() + 8, c.minY() + (favorite_ ? 11 : 6), std::max(0.0, w - 50 - c.maxX() - 8), 20});
  avatarNameLabel->setFrame(
      {c.maxX() + 8, videoTitleLabel->frame().maxY() + (favorite_ ? 3 : 0), std::max(0.0, w - 20 - c.maxX() - 8), 20});
  if (recordLabel) recordLabel->setFrame({c.maxX() + 8, h - 6 - 24, 140, 24});
}

void RecordCell::fill(const std::shared_ptr<VideoModel>& video) {
  // A missing video is shown through a shared empty model, so every field is overwritten and a
  // reused row keeps nothing of its former entry.
  static const auto empty = VideoModel::fromDictionary(Json::object());
  const auto& v = video ? video : empty;
  videoThumbBtn->imageView()->setContentMode(ContentMode::AspectFit);
  listsui::loadButtonBackground(videoThumbBtn, v->videoBigThumb, "ic_default_cover_small");
  videoTitleLabel->setText(v->videoTitle.value_or(""));
  avatarNameLabel->setText(v->user ? v->user->name.value_or("") : "");
  videoLengthLabel->setText(listsui::durationText(v->duration));
  setNeedsLayout();
}

void RecordCell::loadWithRecordModel(const std::shared_ptr<RecordModel>& record) {
  fill(record ? record->video : nullptr);
  if (recordLabel) {
    const std::string count = watchVideoCount(record && record->video ? record->video->playCount : std::nullopt);
    // The age is worked out when the row is filled and stays as it is until the next reload.
    const std::string ago = watchVideoHistory(record ? record->timestamp : std::nullopt, nowSeconds());
    // An entry without a time shows its count alone, with no trailing space.
    recordLabel->setText(ago.empty() ? count : count + " " + ago);
  }
}

void RecordCell::loadWithFavoriteModel(const std::shared_ptr<FavoriteModel>& favorite) {
  fill(favorite ? favorite->video : nullptr);
}

// ---- the screen --------------------------------------------------------------------------------------

RecordsViewController::RecordsViewController()
    : RecordsViewController({"观看记录", "RecordCell", "您没有播放记录，快去看视频吧！", "已成功删除记录", false}) {}

RecordsViewController::RecordsViewController(Policy policy) : policy_(policy) {}

RecordsViewController::~RecordsViewController() = default;

FavoriteViewController::FavoriteViewController()
    : RecordsViewController({"我的收藏", "FavoriteCell", "您还没有收藏视频，快去收藏吧！", "已取消收藏", true}) {}

FavoriteViewController::~FavoriteViewController() = default;

void RecordsViewController::viewDidLoad() {
  if (auto nav = navigationController()) nav->setNavigationBarHidden(false, true);
  if (!dataSource_) {
    // The later casts of dataSource_ to a concrete class are unchecked and depend on this choice,
    // so the policy must not change afterwards.
    if (policy_.favorites) {
      dataSource_ = FavoriteDataSource::create();
    } else {
      dataSource_ = RecordDataSource::create();
    }
    // The stored first page arrives after the data source was made: the rows follow it.
    std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
    dataSource_->setStoredPageHandler([weak] {
      auto s = weak.lock();
      // The table is made further down, so the stored page may find none yet; the table then reads
      // the data source when it first loads its rows.
      if (s && s->table_) s->table_->reloadData();
    });
  }
  if (!table_) {
    table_ = make<TableView>(view()->bounds());
    table_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
    table_->setBackgroundColor(listsui::listGrey());
    const std::string rowId = policy_.rowIdentifier;
    // The flag is copied into the factory, so the table does not hold the screen through it.
    const bool fav = policy_.favorites;
    table_->registerClass(rowId, [fav](const std::string& id) -> std::shared_ptr<TableViewCell> {
      if (fav) return make<FavoriteCell>(id);
      return make<RecordCell>(id);
    });
    table_->registerClass("NoDataCell", [](const std::string& id) { return make<NoDataCell>(id); });
    table_->registerClass("OutlineCell", [](const std::string& id) { return make<OutlineCell>(id); });
    auto me = self<RecordsViewController>();
    table_->setDataSource(std::static_pointer_cast<TableViewDataSource>(me));
    table_->setTableDelegate(std::static_pointer_cast<TableViewDelegate>(me));
    view()->addSubview(table_);
    if (navigationController()) listsui::insetBelowBar(*table_);
  }
  std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
  // The header is owned by the table, which the screen owns. A strong reference here would close a
  // circle and keep all three alive.
  auto header = make<RefreshControl>(RefreshControl::Kind::Header, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->dataSource_->refreshWithUserID(
        s->userID_,
        [weak](bool flag) {
          auto s = weak.lock();
          if (!s) return;
          // Each answer, good or bad, has to end the refresh, or the header would go on spinning.
          s->table_->refreshHeader()->endRefreshing();
          if (flag) s->table_->reloadData();
        },
        [weak](bool flag) {
          auto s = weak.lock();
          if (!s) return;
          s->table_->refreshHeader()->endRefreshing();
          // A failed refresh can also change what the list shows, so the flag is honoured here as
          // well.
          if (flag) s->table_->reloadData();
          s->showHud(kNetworkFailure);
        });
  });
  table_->setRefreshHeader(header);
  auto footer = listsui::nextPageFooter(
      [weak]() -> std::shared_ptr<PagedDataSource> {
        auto s = weak.lock();
        return s ? s->dataSource_ : nullptr;
      },
      table_,
      [weak](const std::string& text) {
        if (auto s = weak.lock()) s->showHud(text);
      });
  table_->setRefreshFooter(footer);
  // This comes last because the answers reach the header through the table, so it must already be
  // attached there.
  header->beginRefreshing();
}

void RecordsViewController::viewWillAppear(bool) {
  // Reloading refills the visible history rows, which also brings their ages up to date.
  if (!policy_.favorites && table_) table_->reloadData();
  if (auto nav = navigationController()) {
    nav->setNavigationBarHidden(false, true);
    nav->navigationBar()->setBarBackgroundColor(listsui::barBlue());
  }
  if (!policy_.favorites) {
    if (auto app = Application::shared()) app->setStatusBarStyle(StatusBarStyle::LightContent);
  }
  if (!backButton_) backButton_ = listsui::installBackButton(*this, policy_.title);
  if (policy_.favorites) {
    // The state is checked again before the reload, because it decides whether the rows or the
    // message row are drawn.
    checkState();
    if (table_) table_->reloadData();
  }
}

void RecordsViewController::navigationControllerDidShow(NavigationController& nav, ViewController&, bool) {
  nav.interactivePopGestureRecognizer()->setEnabled(true);
}

void RecordsViewController::showHud(const std::string& text) { Addition::showTextHudAddTo(view(), text, true); }

long RecordsViewController::numberOfRows(TableView&, long) { return listsui::listRowCount(dataSource_.get()); }

double RecordsViewController::heightForRow(TableView& table, IndexPath) {
  // The message row nearly fills the table: in a table 600 high it is 480.
  if (listsui::listShowsMessageRow(dataSource_.get())) return table.frame().height() - 120;
  return RecordCell::kRowHeight;
}

std::shared_ptr<View> RecordsViewController::viewForHeader(TableView& table, long) {
  auto v = make<View>(Rect(0, 0, table.bounds().width(), 7));
  v->setBackgroundColor(Color::clear());
  return v;
}

std::shared_ptr<TableViewCell> RecordsViewController::cellForRow(TableView& table, IndexPath ip) {
  // Without a data source the state counts as idle, which leads past both message rows.
  const auto state = dataSource_ ? dataSource_->state() : ListLoadStateIdle;
  if (state == ListLoadStateEmpty) {
    auto cell = std::static_pointer_cast<NoDataCell>(table.dequeueReusableCell("NoDataCell"));
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    cell->showTitle(policy_.emptyText);
    return cell;
  }
  if (state == ListLoadStateFailed) {
    auto cell = std::static_pointer_cast<OutlineCell>(table.dequeueReusableCell("OutlineCell"));
    cell->setSelectionStyle(policy_.favorites ? TableViewCellSelectionStyle::None : TableViewCellSelectionStyle::Gray);
    std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
    auto retry = [weak](Button&) {
      // The refresh begins on a later turn of main, after the button has finished handling the
      // tap. Refreshing can reload the table and replace the row that holds this button.
      platform::main_post([weak] {
        auto s = weak.lock();
        if (s && s->table_) s->table_->refreshHeader()->beginRefreshing();
      });
    };
    Event::addUIControlEventTouchUpInsideBlock(*cell->outlineButton(), retry);
    Event::addUIControlEventTouchUpInsideBlock(*cell->retryButton, retry);
    return cell;
  }
  auto cell = std::static_pointer_cast<RecordCell>(table.dequeueReusableCell(policy_.rowIdentifier));
  cell->setSelectionStyle(TableViewCellSelectionStyle::Gray);
  if (policy_.favorites) {
    // The cast relies on viewDidLoad having made the data source that matches the policy.
    cell->loadWithFavoriteModel(std::static_pointer_cast<FavoriteDataSource>(dataSource_)->favoriteModelAtIndex(ip.row));
  } else {
    cell->loadWithRecordModel(std::static_pointer_cast<RecordDataSource>(dataSource_)->recordModelAtIndex(ip.row));
  }
  // The cover lets the touch through, so a tap anywhere on the row selects it.
  cell->videoThumbBtn->setUserInteractionEnabled(false);
  return cell;
}

std::shared_ptr<VideoModel> RecordsViewController::videoAt(long index) const {
  // The index may be stale or negative, and callers treat null as nothing to play.
  if (!dataSource_ || index < 0 || index >= dataSource_->videoCount()) return nullptr;
  if (policy_.favorites) {
    auto m = std::static_pointer_cast<FavoriteDataSource>(dataSource_)->favoriteModelAtIndex(index);
    return m ? m->video : nullptr;
  }
  auto m = std::static_pointer_cast<RecordDataSource>(dataSource_)->recordModelAtIndex(index);
  return m ? m->video : nullptr;
}

void RecordsViewController::didSelectRow(TableView& table, IndexPath ip) {
  auto cell = table.cellForRow(ip);
  if (!cell) return;
  // FavoriteCell derives from RecordCell, so the exact type is compared. This keeps taps on the
  // message rows from being read as a video index.
  const std::type_info& want = policy_.favorites ? typeid(FavoriteCell) : typeid(RecordCell);
  if (typeid(*cell) != want) return;
  choiceVideoWithIndex(ip.row);
}

void RecordsViewController::choiceVideoWithIndex(long index) {
  auto video = videoAt(index);
  if (!video || !video->videoID || video->videoID->empty()) return;
  // One play request at a time: a double tap must not push two playback screens.
  if (playPending_) return;
  playPending_ = true;
  std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
  appplayback::requestVideoInfo(
      *video->videoID,
      [weak](std::optional<Json>&& info, const std::string& videoID) {
        auto s = weak.lock();
        if (!s) return;
        // Cleared before the checks below, so a missing host or navigation controller does not
        // block later taps.
        s->playPending_ = false;
        auto h = s->host_.lock();
        auto nav = s->navigationController();
        if (!h || !nav) return;
        // Missing info is passed on as a null Json together with the id, and the host may decline
        // by returning no screen.
        if (auto screen = h->makeVideoPlayViewController(info ? std::move(*info) : Json(), videoID)) nav->pushViewController(screen, true);
      },
      [weak](const appservices::HttpError&) {
        auto s = weak.lock();
        if (!s) return;
        s->playPending_ = false;
        s->showHud(kNetworkFailure);
      });
}

bool RecordsViewController::canEditRow(TableView&, IndexPath) {
  if (!dataSource_) return false;
  const auto state = dataSource_->state();
  // In these three states the table has no video rows, so there is nothing to swipe away.
  return state != ListLoadStateIdle && state != ListLoadStateEmpty && state != ListLoadStateFailed;
}

void RecordsViewController::sendDelete(const std::string& userID, const std::string& videoID,
                                       appservices::SuccessBlock s, appservices::FailureBlock f) {
  if (policy_.favorites) {
    VRHttpAPI::favorite_discardVideo(Json(userID), Json(videoID), std::move(s), std::move(f));
  } else {
    VRHttpAPI::playlog_deletePlaylogs(Json(userID), Json(videoID), std::move(s), std::move(f));
  }
}

void RecordsViewController::commitDelete(TableView&, IndexPath ip) {
  if (!dataSource_ || ip.row < 0 || ip.row >= dataSource_->videoCount()) return;
  const Json& entry = dataSource_->datas()[static_cast<size_t>(ip.row)];
  // The key is tested first because indexing a const Json with a missing key is not allowed.
  const auto vid = entry.is_object() && entry.contains("video") ? VideosManager::vidFromVideoInfo(entry["video"]) : std::nullopt;
  if (!vid) return;
  auto h = host_.lock();
  // With no host or no signed-in user, the request carries an empty user id.
  const std::string user = h && h->userId() ? *h->userId() : std::string();
  std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
  // The answer works with its own copy of the id, since the entry and its row may be gone by then.
  const std::string videoID = *vid;
  sendDelete(
      user, videoID,
      [weak, videoID](const Json& answer, const appservices::HttpResponse&) {
        // The row stays in place unless the server answers with "success"; the request having gone
        // through is not enough.
        const bool ok = answer.is_object() && answer.contains("msg") && answer["msg"] == "success";
        // The list and table are touched on main, and the screen is looked up there because it may
        // close in between.
        platform::main_post([weak, videoID, ok] {
          auto s = weak.lock();
          if (!s) return;
          ++s->deleteAnswers_;
          if (ok) s->deleteAnswered(videoID);
        });
      },
      [weak](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
        auto s = weak.lock();
        if (!s) return;
        ++s->deleteAnswers_;
        s->showHud(kNetworkFailure);
      });
}

void RecordsViewController::deleteAnswered(const std::string& videoID) {
  showHud(policy_.deleteHud);
  // The entry is looked up now: a refresh or another delete may have moved it since the swipe.
  long index = -1;
  const auto& datas = dataSource_->datas();
  for (size_t i = 0; i < datas.size(); ++i) {
    const Json& e = datas[i];
    // An entry without a usable id yields no value and matches nothing. The first match is taken,
    // so a repeated video loses one entry per confirmed delete.
    if (e.is_object() && e.contains("video") && VideosManager::vidFromVideoInfo(e["video"]) == videoID) {
      index = static_cast<long>(i);
      break;
    }
  }
  if (index >= 0) {
    const long rowsBefore = table_->numberOfRows();
    // A single row can be deleted only while the table still shows the same number of rows as the
    // data source. If a refresh changed the data and the table has not caught up, this step is
    // skipped and the reload below brings them together.
    const bool rowsMatch = rowsBefore == static_cast<long>(dataSource_->videoCount());
    // The entry leaves the data before its row leaves the table, so the table finds the new count
    // when it deletes the row.
    removeAtIndex(index);
    if (rowsMatch) table_->deleteRows({{0, index}});
  }
  // Removing the last entry can change the state, so it is checked before the reload that draws
  // from it.
  checkState();
  table_->reloadData();
}

void RecordsViewController::removeAtIndex(long index) {
  if (policy_.favorites) {
    std::static_pointer_cast<FavoriteDataSource>(dataSource_)->removeAtIndex(index);
  } else {
    std::static_pointer_cast<RecordDataSource>(dataSource_)->removeAtIndex(index);
  }
}

void RecordsViewController::checkState() {
  if (!dataSource_) return;
  if (policy_.favorites) {
    std::static_pointer_cast<FavoriteDataSource>(dataSource_)->checkFavoriteState();
  } else {
    std::static_pointer_cast<RecordDataSource>(dataSource_)->checkRecordState();
  }
}

void RecordsViewController::scrollViewDidEndDecelerating(ScrollView& scroll) {
  // Both kinds of scroll end lead to didEndScroll, so a drag that stops without gliding also loads
  // the next page. Events from other scroll views are ignored.
  if (&scroll == table_.get()) didEndScroll(*table_);
}

void RecordsViewController::scrollViewDidEndDragging(ScrollView& scroll, bool) {
  if (&scroll == table_.get()) didEndScroll(*table_);
}

void RecordsViewController::didEndScroll(TableView& table) {
  const auto rows = table.indexPathsForVisibleRows();
  if (rows.empty() || !dataSource_) return;
  const long last = rows.back().row;
  const int64_t n = dataSource_->videoCount();
  // Loads ahead once either of the last two rows is visible: with 20 videos, row 18 or 19. Lists
  // of three or fewer do not trigger it, and canUpdate has to allow another page.
  if (n > 3 && last >= n - 2 && dataSource_->canUpdate()) {
    std::weak_ptr<RecordsViewController> weak = self<RecordsViewController>();
    listsui::loadNextPageInto(dataSource_, table_, [weak](const std::string& text) {
      if (auto s = weak.lock()) s->showHud(text);
    });
  }
}
