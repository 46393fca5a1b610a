/*
 * Supplies what the video lists draw and the helpers they share: row counts, duration text, cover
 * loading, the next-page footer, and the cells for videos, empty lists and failed loads. A cell
 * creates its subviews once in objectDidMake, positions them in layoutSubviews, and is filled
 * again for each row it is reused for. Because of that reuse, loading a cell must replace or
 * cancel what the previous row left, including pictures still on their way. The cover loader does
 * this with a map from button to awaited address, kept on the main thread.
 */
#include "app/lists/ui/video_rows.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "app/services/json_limits.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/animator.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/screen.h"

using namespace platform::ui;

namespace listsui {

// The one test for whether a single message row replaces the videos; row count and row height both
// rest on it. A null source shows no message.
bool listShowsMessageRow(const PagedDataSource* data) {
  return data && (data->state() == ListLoadStateEmpty || data->state() == ListLoadStateFailed);
}

// Idle gives 0 rows, so neither a message nor a video is shown before there is a result. Empty and
// failed give 1, and otherwise each video has its row.
long listRowCount(const PagedDataSource* data) {
  if (!data || data->state() == ListLoadStateIdle) return 0;
  if (listShowsMessageRow(data)) return 1;
  return static_cast<long>(data->videoCount());
}

// Prints minutes and seconds digit by digit, dropping fractions. 754 seconds gives 1, 2, 3 and 4,
// so "12:34"; 3725 gives "62:05". There is no hour part: the first figure simply grows, and 6000
// seconds reads "100:00".
std::string durationText(std::optional<double> seconds) {
  double v = seconds.value_or(0);
  // A negative or absurd duration from the answer reads as 0 rather than as a garbled text.
  if (!std::isfinite(v) || v < 0 || v > 1e12) v = 0;
  const long s = static_cast<long>(v);
  char text[64];
  std::snprintf(text, sizeof text, "%ld%ld:%ld%ld", s / 600, (s / 60) % 10, (s % 60) / 10, (s % 60) % 10);
  return text;
}

namespace {
// The address each button waits for: a late answer for an older address is dropped.
std::map<const Button*, std::string>& wanted() {
  // Has no lock, so it must be used from the main thread alone. The pointers serve as keys and are
  // not dereferenced through the map.
  static std::map<const Button*, std::string> m;
  return m;
}
}  // namespace

// Shows the placeholder at once, notes the address the button now waits for, and sets the picture
// when it arrives if that address is still the current one. A failed load brings no image and
// leaves the placeholder.
void loadButtonBackground(const std::shared_ptr<Button>& button, const std::optional<std::string>& url,
                          const std::string& placeholder) {
  if (!button) return;
  button->setBackgroundImage(Image::named(placeholder, Screen::scale()));
  if (!url || url->empty()) {
    // Without this, a picture still loading for the previous row would find its address here and
    // appear on a row that has no cover.
    wanted().erase(button.get());
    return;
  }
  wanted()[button.get()] = *url;
  std::weak_ptr<Button> weak = button;
  const Button* key = button.get();
  const std::string address = *url;
  auto apply = [weak, key, address](std::shared_ptr<const Image> image) {
    auto b = weak.lock();
    if (!b) {
      wanted().erase(key);
      return;
    }
    auto it = wanted().find(key);
    if (it == wanted().end() || it->second != address) return;
    if (image) b->setBackgroundImage(image);
  };
  // The cover is decoded at the button's pixel size (the screen's before the row is laid out), on
  // the loader's decode workers, also when it comes back from the disk cache.
  LoadOptions options;
  options.retryFailed = true;
  // A cover of 360 by 202.5 points at scale 3 is decoded at 1080 by 608 pixels, rounded up so it
  // is not short of the button. The cap of 4096 points per side bounds the decoded size.
  const Size shown = button->bounds().size.width > 0 && button->bounds().size.height > 0 ? button->bounds().size
                                                                                          : Screen::bounds().size;
  options.maxWidth = static_cast<int>(std::ceil(std::min(shown.width, 4096.0) * Screen::scale()));
  options.maxHeight = static_cast<int>(std::ceil(std::min(shown.height, 4096.0) * Screen::scale()));
  ImageLoader::shared().load(address, options, [apply](std::shared_ptr<const Image> image, const std::string&) {
    // Already on the main thread, the picture is set immediately, so the placeholder need not show
    // for another turn of the run loop. From other threads it is posted, because both the button
    // and the map belong to the main thread.
    if (platform::is_main_thread()) {
      apply(image);
    } else {
      platform::main_post([apply, image] { apply(image); });
    }
  });
}

Color listGrey() { return {0.9, 0.9, 0.9, 1}; }

// The runs count bytes, not characters. In UTF-8 the text is 33 bytes and its last word 6, so the
// black run covers 0 to 27 and the blue one the remaining 6. Both follow from the text as long as
// it ends in that word.
AttributedText retryTitle() {
  AttributedText t;
  t.text = "获得数据失败，点击重试";
  const size_t tail = std::string("重试").size();
  t.runs.push_back({0, t.text.size() - tail, false, Color::black()});
  t.runs.push_back({t.text.size() - tail, tail, true, Color{0, 0, 1, 1}});
  return t;
}

// Expects the table to have its footer set. The footer is ended on success and on failure,
// otherwise it would keep spinning; rows are reloaded only when the flag reports a change to show.
// If the table is gone, neither happens and no message appears.
void loadNextPageInto(const std::shared_ptr<PagedDataSource>& data, std::weak_ptr<platform::ui::TableView> table,
                      std::function<void(const std::string&)> hud) {
  data->loadNextPage(
      [table](bool flag) {
        auto t = table.lock();
        if (!t) return;
        t->refreshFooter()->endRefreshing();
        if (flag) t->reloadData();
      },
      [table, hud] {
        auto t = table.lock();
        if (!t) return;
        t->refreshFooter()->endRefreshing();
        hud(kNetworkFailure);
      });
}

// With alwaysAsks the request goes out even when the data source says there is nothing further.
// Otherwise canUpdate is asked first, and the footer has to be ended here because no request will
// do it.
std::shared_ptr<platform::ui::RefreshControl> nextPageFooter(std::function<std::shared_ptr<PagedDataSource>()> source,
                                                             std::weak_ptr<platform::ui::TableView> table,
                                                             std::function<void(const std::string&)> hud,
                                                             bool alwaysAsks) {
  using platform::ui::RefreshControl;
  return platform::ui::make<RefreshControl>(RefreshControl::Kind::Footer, [source, table, hud, alwaysAsks] {
    auto data = source();
    auto t = table.lock();
    if (!data || !t) return;
    if (!alwaysAsks && !data->canUpdate()) {
      t->refreshFooter()->endRefreshing();
      hud("暂无更多数据");
      return;
    }
    loadNextPageInto(data, table, hud);
  });
}

}  // namespace listsui

// ---- the video row ------------------------------------------------------------------------------

void RecommendCell::objectDidMake() {
  // The order of addSubview is the stacking order: the cover lies over the white card, and the
  // length label over the cover.
  TableViewCell::objectDidMake();
  setBackgroundColor(Color::clear());
  cardShadow = make<View>();
  cardShadow->setBackgroundColor(Color::white());
  cardShadow->layer()->setCornerRadius(1);
  cardShadow->layer()->setShadow(Shadow{Color::black(), 0.5, {0, 1}, 2});
  addSubview(cardShadow);
  whiteView = make<View>();
  whiteView->setBackgroundColor(Color::white());
  whiteView->layer()->setCornerRadius(2);
  whiteView->setClipsToBounds(true);
  addSubview(whiteView);
  videoThumbBtn = make<Button>();
  addSubview(videoThumbBtn);
  videoLengthLabel = make<Label>();
  videoLengthLabel->setTextColor(Color::white());
  videoLengthLabel->setFontSize(12);
  videoLengthLabel->setAlignment(TextAlignment::Center);
  videoLengthLabel->setText("000:00");
  videoLengthLabel->setBackgroundColor(Color::black());
  videoLengthLabel->setAlpha(0.7);
  addSubview(videoLengthLabel);
  videoTitleLabel = make<Label>();
  videoTitleLabel->setFontSize(16);
  addSubview(videoTitleLabel);
  videoDescLabel = make<Label>();
  videoDescLabel->setFontSize(12);
  videoDescLabel->setTextColor(Color{0.5, 0.5, 0.5, 1});
  addSubview(videoDescLabel);
  avatarImgv = make<ImageView>();
  avatarImgv->layer()->setCornerRadius(16);
  avatarImgv->setClipsToBounds(true);
  addSubview(avatarImgv);
  avatarNameLabel = make<Label>();
  avatarNameLabel->setFontSize(12);
  avatarNameLabel->setTextColor(Color{0.5, 0.5, 0.5, 1});
  addSubview(avatarNameLabel);
  shareBtn = make<Button>();
  shareBtn->setImage(Image::named("ic_share", Screen::scale()));
  shareBtn->setImage(Image::named("ic_share_pink", Screen::scale()), kControlStateHighlighted);
  addSubview(shareBtn);
  favoriteBtn = make<Button>();
  favoriteBtn->setImage(Image::named("ic_favorite", Screen::scale()));
  favoriteBtn->setImage(Image::named("ic_favorite_pink", Screen::scale()), kControlStateHighlighted);
  favoriteBtn->setImage(Image::named("ic_favorite_pink", Screen::scale()), kControlStateSelected);
  addSubview(favoriteBtn);
  favoriteLabel = make<Label>();
  favoriteLabel->setText("0");
  favoriteLabel->setFontSize(12);
  favoriteLabel->setTextColor(Color{0.3, 0.3, 0.3, 0.5});
  favoriteLabel->setAlignment(TextAlignment::Right);
  // Hidden, yet still given a position and a current count, so showing it takes no more than this
  // flag.
  favoriteLabel->setHidden(true);
  addSubview(favoriteLabel);
}

// Later frames are computed from earlier ones, so the order must stay. For a cell 376 by 300 the
// cover is 360 by 202.5, the title starts at 214.5 with titleTop_ 12, and the description at
// 238.5. The avatar row is measured from the bottom instead, at 256, so a cell that is too low
// would let the two groups overlap.
void RecommendCell::layoutSubviews() {
  const double w = bounds().width(), h = bounds().height();
  cardShadow->setFrame({8, 10, w - 16, h - 12});
  whiteView->setFrame({8, 10, w - 16, h - 10});
  const double picW = w - 16;
  videoThumbBtn->setFrame({8, 0, picW, picW * 0.5625});
  const Rect pic = videoThumbBtn->frame();
  videoLengthLabel->setFrame({pic.maxX() - 40, pic.maxY() - 16, 40, 16});
  videoTitleLabel->setFrame({8 + 16, pic.maxY() + titleTop_, picW - 32, 16});
  videoDescLabel->setFrame({8 + 16, videoTitleLabel->frame().maxY() + 8, picW - 32, 16});
  avatarImgv->setFrame({8 + 16, h - 12 - 32, 32, 32});
  const Rect av = avatarImgv->frame();
  avatarNameLabel->setFrame({av.maxX() + 16, av.center().y - 7, 100, 14});
  shareBtn->setFrame({8 + picW - 15 - 24, av.center().y - 12, 24, 24});
  favoriteBtn->setFrame({shareBtn->frame().minX() - 17 - 24, avatarNameLabel->frame().center().y - 12, 24, 24});
  favoriteLabel->setFrame({favoriteBtn->frame().minX() - 5 - 40, avatarNameLabel->frame().minY(), 40, 14});
}

// Fills every part of the row, using blanks, zeros or default pictures for missing values, so
// nothing of the previous video stays. A null model returns early and changes nothing, which is
// why cellForRow passes an empty model instead.
void RecommendCell::loadWithVideoModel(const std::shared_ptr<VideoModel>& video) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!video) return;
  // A row reused for another video must not keep the preview (and so the picture) of the last one.
  auto preview = sharedPanoramaView();
  // Must run before videoID_ is overwritten, as it compares the old id with the new. Reloading the
  // same video, for example after a like, leaves the preview running.
  if (preview && preview->belongView.lock().get() == this && video->videoID != videoID_) hiddenPanoramaView(false);
  videoID_ = video->videoID;
  if (video->user && video->user->avatar && !video->user->avatar->empty()) {
    const std::string url = *video->user->avatar;
    avatarImgv->setImage(Image::named("ic_default_channel", Screen::scale()));
    ImageLoader::shared().setImage(avatarImgv, url, Image::named("ic_default_channel", Screen::scale()), 0,
                                   [url](bool ok) {
                                     if (!ok) platform::log_plain("ImageURL :%s", url.c_str());
                                   });
  } else {
    // Stops a picture still loading for the previous row from replacing the default one set next.
    ImageLoader::shared().cancelFor(*avatarImgv);
    avatarImgv->setImage(Image::named("ic_default_channel", Screen::scale()));
  }
  avatarNameLabel->setText(video->user ? video->user->name.value_or("") : "");
  panoramaURL_ = video->videoBigThumb;
  listsui::loadButtonBackground(videoThumbBtn, video->videoBigThumb, "ic_default_cover");
  videoTitleLabel->setText(video->videoTitle.value_or(""));
  videoDescLabel->setText(video->intro.value_or(""));
  // Without a description the title moves down from 12 to 26 below the cover, into the space the
  // missing line leaves. The value takes effect through the layout requested at the end.
  titleTop_ = (!video->intro || video->intro->empty()) ? 26 : 12;
  favoriteBtn->setSelected(video->isFavorite().value_or(0) != 0);
  char count[32];
  std::snprintf(count, sizeof count, "%lld", static_cast<long long>(appservices::clampedWhole(video->favorCount().value_or(0))));
  favoriteLabel->setText(count);
  videoLengthLabel->setText(listsui::durationText(video->duration));
  setNeedsLayout();
  layoutIfNeeded();
}

// ---- retry and empty rows -------------------------------------------------------------------------

void StatusRowCell::build(const std::string& icon) {
  // Creates the two buttons that layoutSubviews uses without a test, so a derived cell must call
  // this while it is being made.
  setBackgroundColor(Color::clear());
  iconButton = make<Button>();
  iconButton->setImage(Image::named(icon, Screen::scale()));
  iconButton->setAlpha(0.5);
  addSubview(iconButton);
  retryButton = make<Button>();
  addSubview(retryButton);
}

// Centres the icon 60 above the middle and puts the text 10 below it. In a row 376 by 600 the icon
// is at 164, 216 and the text starts at 274.
void StatusRowCell::layoutSubviews() {
  const Rect b = bounds();
  iconButton->setFrame({b.width() / 2 - 24, b.height() / 2 - 60 - 24, 48, 48});
  retryButton->setFrame({20, iconButton->frame().maxY() + 10, b.width() - 40, 20});
}

void OutlineCell::objectDidMake() {
  StatusRowCell::objectDidMake();
  build("ic_error_outline_48pt");
  retryButton->setAttributedTitle(listsui::retryTitle());
  retryButton->titleLabel()->setFontSize(14);
}

void NoDataCell::objectDidMake() {
  StatusRowCell::objectDidMake();
  build("ic_sorry_gray");
}

// The message goes on retryButton, which here serves as a text line: cellForRow attaches a retry
// block to the failed row's buttons but not to this cell's.
void NoDataCell::showTitle(const std::string& title) {
  retryButton->setTitle(title);
  retryButton->setTitleColor(Color{0.5, 0.5, 0.5, 1});
  retryButton->titleLabel()->setFontSize(16);
}
