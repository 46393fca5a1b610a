// Favourites and history on the driver against the loopback backend: watched-ago and count texts,
// rows, delete (accepted, refused, failed, the last row in states 1 and 4, an entry moved by a
// refresh), a favourite dropped elsewhere, the back-swipe and one push per play.
#include <gtest/gtest.h>

#include "lists_ui_fixture.h"
#include "platform/ui/refresh_control.h"

namespace listsuitest {
namespace {

// Pins the display texts without a screen or a backend. The age is worked out from a timestamp in
// milliseconds and a `now` in seconds, both passed in, so the cases sit exactly on the unit
// boundaries and do not depend on the wall clock.
TEST(RecordTexts, WatchedAgoAndCount) {
  const double now = 1'800'000'000;
  struct Case {
    std::optional<double> elapsed;  // seconds; none: no timestamp
    const char* text;
  };
  // Ages under 300 s read 刚刚, then whole units are rounded down: 3599 s is 59 minutes, 86399 s is
  // 23 hours, and 86400 s is the first to read as a day. A timestamp 5000 s in the future also
  // reads 刚刚, and a missing one gives no text.
  for (const Case& c : {Case{0, "刚刚"}, Case{299, "刚刚"}, Case{300, "5分钟之前"}, Case{3599, "59分钟之前"},
                        Case{3600, "1小时之前"}, Case{86399, "23小时之前"}, Case{86400, "1天之前"},
                        Case{-5000, "刚刚"}, Case{std::nullopt, ""}}) {
    std::optional<double> ts;
    if (c.elapsed) ts = (now - *c.elapsed) * 1000;
    EXPECT_EQ(RecordCell::watchVideoHistory(ts, now), c.text) << (c.elapsed ? *c.elapsed : -1);
  }
  // A timestamp of zero counts as no timestamp, so it gives empty text and not an age of many
  // years.
  EXPECT_EQ(RecordCell::watchVideoHistory(0.0, now), "");
  // Far outside any integer range the wording is left open; the call only has to return, and
  // return the same text twice.
  EXPECT_EQ(RecordCell::watchVideoHistory(-1e300, now), RecordCell::watchVideoHistory(-1e300, now));
  RecordCell::setCountLocale("en_US");
  EXPECT_EQ(RecordCell::watchVideoCount(1234567), "1,234,567次观看");
  EXPECT_EQ(RecordCell::watchVideoCount(std::nullopt), "0次观看");
  // The locale changes only the grouping mark, comma to dot. It is set through a static call, so
  // it would carry over into later tests if it were not set again below.
  RecordCell::setCountLocale("de_DE");
  EXPECT_EQ(RecordCell::watchVideoCount(1234567), "1.234.567次观看");
  RecordCell::setCountLocale("");
  struct Duration {
    double s;
    const char* text;
  };
  // Minutes are never carried into hours: 3725 s is 62 * 60 + 5, hence 62:05, and 6000 s takes
  // three digits. A negative length is shown as zero.
  for (const Duration& d : {Duration{0, "00:00"}, Duration{59, "00:59"}, Duration{65, "01:05"}, Duration{600, "10:00"},
                            Duration{3725, "62:05"}, Duration{6000, "100:00"}, Duration{-3, "00:00"}}) {
    EXPECT_EQ(listsui::durationText(d.s), d.text) << d.s;
  }
}

// Base of the tests that need stored entries: seed() writes them to the backend through the app's
// own API, then open() shows a list screen that fetches them for the same user.
class RecordsTest : public ListsUiTest {
 protected:
  // The backend's play log (or favourites) of the test user holds the catalogue's first `n` videos.
  void seed(bool favorites, size_t n) {
    int answered = 0;
    // One request at a time, each answered before the next is sent, so the backend's order is the
    // catalogue's. The history shows newest first, so the last video seeded ends up on row 0.
    for (size_t i = 0; i < n; ++i) {
      const std::string vid = backend_->catalogue()[i].id;
      auto ok = [&](const Json&, const auto&) { ++answered; };
      // A failed request counts as answered too; it is the row count or row content asserted by
      // each test after open() that shows the seeding worked.
      auto bad = [&](const appservices::HttpError&, const auto&) { ++answered; };
      if (favorites) {
        VRHttpAPI::favorite_collectVideo(Json(user_), Json(vid), ok, bad);
      } else {
        VRHttpAPI::playlog_playVideo(Json(user_), Json(vid), ok, bad);
      }
      ASSERT_TRUE(waitFor([&] { return answered == static_cast<int>(i + 1); }));
    }
  }

  // Host and user are set before the push, so they are in place when the screen first loads. Any
  // state other than idle ends the wait, a stored page included; a test that cares which one it
  // got checks for itself. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  template <class Screen>
  std::shared_ptr<Screen> open() {
    auto s = make<Screen>();
    s->setHost(host_);
    s->setUserID(user_);
    pushOnNav(s);
    EXPECT_TRUE(until([&] { return s->videosDataSource()->state() != ListLoadStateIdle; }));
    driver().settle();
    return s;
  }
};

TEST_F(RecordsTest, HistoryRowsShowCountAndAgeAndATapPlaysOnce) {
  seed(false, 3);
  auto screen = open<RecordsViewController>();
  auto& table = *screen->videosTableView();
  ASSERT_EQ(table.numberOfRows(), 3);
  EXPECT_EQ(kinds(table), (std::vector<std::string>{"RecordCell", "RecordCell", "RecordCell"}));
  EXPECT_DOUBLE_EQ(table.rectForRow({0, 0}).height(), 82);
  auto cell = std::static_pointer_cast<RecordCell>(table.cellForRow({0, 0}));
  auto record = std::static_pointer_cast<RecordDataSource>(screen->videosDataSource())->recordModelAtIndex(0);
  // The entry was seeded moments ago, well under the 300 s limit, so its age reads 刚刚.
  EXPECT_EQ(cell->recordLabel->text(), RecordCell::watchVideoCount(record->video->playCount) + " 刚刚");
  EXPECT_TRUE(driver().findByText("观看记录"));
  driver().snapshot("history");
  EXPECT_TRUE(nav_->interactivePopGestureRecognizer()->enabled());
  // The row greys under the finger (the grey selection style); a cancelled touch selects nothing.
  auto shows = [](TableViewCell& c) { return c.selectedBackgroundView() && !c.selectedBackgroundView()->hidden(); };
  EXPECT_FALSE(shows(*cell));
  driver().touchDown(cell->convertPoint(cell->bounds().center(), nullptr));
  EXPECT_TRUE(cell->highlighted());
  EXPECT_TRUE(shows(*cell));
  driver().touchCancel();
  driver().settle();
  EXPECT_FALSE(shows(*cell));
  EXPECT_TRUE(host_->screens.empty());
  // A double tap pushes one playback screen.
  ASSERT_TRUE(driver().tap(cell));
  ASSERT_TRUE(driver().tap(cell));
  ASSERT_TRUE(until([&] { return host_->screens.size() == 1 && !screen->playPending(); }));
  driver().settle();
  EXPECT_EQ(host_->screens, std::vector<std::string>{*record->video->videoID});
  // The navigation root, this list and a single playback screen.
  EXPECT_EQ(nav_->viewControllers().size(), 3u);
}

// One deletion of row 0: how the list got on screen, how the backend answers, and what the user
// then sees. Without a fault the backend handles the delete normally; an empty `hud` means that no
// message may appear.
struct DeleteCase {
  const char* name;
  size_t entries;
  bool cached;  // the list shown is the stored page after a failed refresh
  std::optional<loopback::Fault> fault;
  long rowsAfter;
  const char* hud;
  const char* kindAfter;  // row 0 afterwards ("" none)
};

TEST_F(RecordsTest, DeleteTable) {
  // Only an accepted delete removes the entry. A refusal keeps the row silently, while an HTTP
  // failure keeps it with a message. When the last entry goes, a loaded list shows the placeholder
  // row, so one row remains, but a list from the stored page is left with none.
  const std::vector<DeleteCase> cases = {
      {"accepted", 3, false, std::nullopt, 2, "已成功删除记录", "RecordCell"},
      {"refused", 3, false, withBody(std::string(R"({"msg":"invalid parameters","result":{}})")), 3, "",
       "RecordCell"},
      {"HTTP failure", 3, false, withStatus(500), 3, "网络请求失败-请检查网络设置", "RecordCell"},
      {"last row, loaded", 1, false, std::nullopt, 1, "已成功删除记录", "NoDataCell"},
      {"last row, stored page", 1, true, std::nullopt, 0, "已成功删除记录", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A user of its own for each case and process keeps entries left by another case out of the
    // row counts. Spaces and commas become underscores, so "last row, loaded" ends in
    // last_row__loaded.
    user_ = "del" + std::to_string(getpid()) + "_" + c.name;
    for (auto& ch : user_) ch = ch == ' ' || ch == ',' ? '_' : ch;
    host_->user = user_;
    backend_->clearFaults();
    seed(false, c.entries);
    driver_.reset();
    // Getting the cached state takes two launches: the first stores the page, the second has its
    // fetch fail and falls back to that page. Setting the fault before the first launch would
    // leave nothing stored to show.
    if (c.cached) {
      open<RecordsViewController>();  // stores the first page
      driver_.reset();
      backend_->setFault("/playlog/findPlaylogs", withStatus(500));
    }
    auto screen = open<RecordsViewController>();
    auto& table = *screen->videosTableView();
    ASSERT_EQ(screen->videosDataSource()->state(), c.cached ? ListLoadStateCached : ListLoadStateLoaded);
    ASSERT_EQ(table.numberOfRows(), static_cast<long>(c.entries));
    // Lifts the list fault of the cached case before the delete fault is set, so that from here on
    // only the delete can be made to fail.
    backend_->clearFaults();
    if (c.fault) backend_->setFault("/playlog/deletePlaylogs", *c.fault);
    driver().advance(3);  // earlier HUDs gone
    // Read before the delete, since row 0 may hold another video or a placeholder afterwards.
    const std::string vid = *std::static_pointer_cast<RecordDataSource>(screen->videosDataSource())
                                 ->recordModelAtIndex(0)->video->videoID;
    backend_->clearJournal();
    ASSERT_TRUE(driver().swipeToDelete(screen->videosTableView(), 0));
    auto button = driver().findByText("删除");
    ASSERT_TRUE(button);
    ASSERT_TRUE(driver().tap(button));
    // deleteAnswers() counts refusals and failures as well as successes, so the same wait serves
    // every case.
    ASSERT_TRUE(until([&] { return screen->deleteAnswers() == 1; }));
    driver().settle();
    auto sent = requests("/playlog/deletePlaylogs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(param(sent[0], "userID"), user_);
    EXPECT_EQ(param(sent[0], "vids"), vid);
    EXPECT_EQ(table.numberOfRows(), c.rowsAfter);
    if (*c.kindAfter) {
      ASSERT_TRUE(table.cellForRow({0, 0}));
      EXPECT_STREQ(table.cellForRow({0, 0})->kindName(), c.kindAfter);
    }
    const auto huds = driver().hudTexts(screen->view());
    if (*c.hud) {
      EXPECT_EQ(huds, std::vector<std::string>{c.hud});
    } else {
      EXPECT_TRUE(huds.empty());
    }
    // Takes effect only in the "last row, loaded" case, where the one row left is the placeholder:
    // that row must not offer deletion.
    EXPECT_FALSE(screen->canEditRow(table, {0, 0}) && table.numberOfRows() == 1 && c.rowsAfter == 1 &&
                 std::string(c.kindAfter) == "NoDataCell");
  }
}

TEST_F(RecordsTest, ADeleteAnswerRemovesTheEntryItNamesAfterARefreshMovedIt) {
  seed(false, 3);  // shown newest first: v2, v1, v0
  auto screen = open<RecordsViewController>();
  auto& table = *screen->videosTableView();
  auto source = std::static_pointer_cast<RecordDataSource>(screen->videosDataSource());
  const std::string v0 = backend_->catalogue()[0].id;
  ASSERT_EQ(*source->recordModelAtIndex(2)->video->videoID, v0);
  // v0 is played again elsewhere: the backend's list is now v0, v2, v1.
  int played = 0;
  VRHttpAPI::playlog_playVideo(Json(user_), Json(v0), [&](const Json&, const auto&) { ++played; }, [&](const auto&, const auto&) { ++played; });
  ASSERT_TRUE(until([&] { return played == 1; }));
  // The delete of row 2 (v0) answers late; a refresh in between puts v0 on row 0. Whichever answer
  // comes first, v0 and only v0 goes.
  backend_->setFault("/playlog/deletePlaylogs", withDelay(1000));
  // Row 2 is named while the list is still v2, v1, v0. After the refresh it is v0, v2, v1, so
  // removing by row number would take v1 and leave v0, v2; removing by video id leaves v2, v1, as
  // expected below.
  screen->commitDelete(table, {0, 2});
  table.refreshHeader()->beginRefreshing();
  ASSERT_TRUE(until([&] { return screen->deleteAnswers() == 1 && !table.refreshHeader()->isRefreshing(); }));
  driver().settle();
  std::vector<std::string> left;
  for (int64_t i = 0; i < source->videoCount(); ++i) left.push_back(*source->recordModelAtIndex(i)->video->videoID);
  EXPECT_EQ(left, (std::vector<std::string>{backend_->catalogue()[2].id, backend_->catalogue()[1].id}));
  EXPECT_EQ(table.numberOfRows(), 2);
}

TEST_F(RecordsTest, AFavouriteDroppedOnThePlaybackScreenIsGoneWhenTheListReappears) {
  seed(true, 2);
  auto screen = open<FavoriteViewController>();
  auto& table = *screen->videosTableView();
  ASSERT_EQ(table.numberOfRows(), 2);
  EXPECT_STREQ(table.cellForRow({0, 0})->kindName(), "FavoriteCell");
  EXPECT_TRUE(driver().findByText("我的收藏"));
  auto source = std::static_pointer_cast<FavoriteDataSource>(screen->videosDataSource());
  const std::string dropped = *source->favoriteModelAtIndex(0)->video->videoID;
  nav_->pushViewController(make<PlayScreen>(), true);
  driver().settle();
  // Only the shared model changes here and the backend is not told, so the row has to go because
  // the list consults that model when it reappears.
  VideosManager::shareManager().videoModelForVid(dropped)->setIsFavorite(0);
  nav_->popViewController(true);
  driver().settle();
  ASSERT_EQ(table.numberOfRows(), 1);
  EXPECT_NE(*source->favoriteModelAtIndex(0)->video->videoID, dropped);
  // Favourites delete through discardVideo, and the back-swipe pops the screen.
  ASSERT_TRUE(driver().swipeToDelete(screen->videosTableView(), 0));
  ASSERT_TRUE(driver().tap(driver().findByText("删除")));
  ASSERT_TRUE(until([&] { return screen->deleteAnswers() == 1; }));
  driver().settle();
  // The journal was not cleared in this test, so a single request also shows that dropping the
  // first favourite above sent none.
  ASSERT_EQ(requests("/favorite/discardVideo").size(), 1u);
  // Still one row, but now it is the placeholder that replaces the last favourite.
  EXPECT_EQ(table.numberOfRows(), 1);
  EXPECT_STREQ(table.cellForRow({0, 0})->kindName(), "NoDataCell");
  EXPECT_TRUE(driver().findByText("您还没有收藏视频，快去收藏吧！"));
  driver().edgePan(300, 320);
  driver().settle();
  EXPECT_EQ(nav_->viewControllers().size(), 1u);
}

}  // namespace
}  // namespace listsuitest
