// Signed in, from the rows of the hot list and of a category's list: sharing hands the row's video
// to the messaging apps and reports under its list's name; the category list's heart likes and
// unlikes through the backend and shows the new state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/playback/messaging_clients.h"
#include "app/playback/share.h"
#include "app/playback/share_alert_view.h"
#include "app/services/reachability.h"
#include "lists_ui_fixture.h"

namespace listsuitest {
namespace {

// Adds simulated WeChat and QQ clients and a fixed network status to the list fixture, so a share
// runs from the row's button to the messaging app and back without either app installed. The
// clients, the URL handler and the network override are put in place before a test opens its list.
class RowsSignedIn : public ListsUiTest {
 protected:
  void SetUp() override {
    ListsUiTest::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so without this check
    // the set-up would carry on over a half-built fixture.
    if (HasFatalFailure()) return;
    apps_ = appplayback::SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
    // The clients go in before registerApp(), so that registration meets the simulated apps.
    WechatServiceManager::setClient(apps_->wechat());
    QQServiceManager::setClient(apps_->qq());
    WechatServiceManager::sharedManager().registerApp();
    QQServiceManager::sharedManager().registerApp();
    // A URL is offered to the WeChat manager first and reaches the QQ manager only if the first
    // declines it.
    driver().app().setOpenUrlHandler([](const std::string& url) {
      return WechatServiceManager::sharedManager().handleOpenURL(url) ||
             QQServiceManager::sharedManager().handleOpenURL(url);
    });
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
  }
  // The override and both clients are static state that outlives the fixture, so they are reset
  // here to keep the next test from using this one's simulator.
  void TearDown() override {
    appservices::setNetworkStatusOverride(std::nullopt);
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    ListsUiTest::TearDown();
  }

  // Unlike a wait for any non-idle state, this insists on a loaded list, because the tests act on
  // row 0 straight away.
  std::shared_ptr<VideosViewController> showCategoryList() {
    auto list = make<VideosViewController>();
    list->setHost(host_);
    list->setCategoryID("1");
    pushOnNav(list);
    EXPECT_TRUE(until([&] { return list->listDataSource()->state() == ListLoadStateLoaded; }));
    driver().settle();
    return list;
  }

  std::vector<Analytics::Event> events(const std::string& name) {
    std::vector<Analytics::Event> out;
    for (const auto& e : Analytics::shared().events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<appplayback::SimulatedMessagingApps> apps_;
};

TEST_F(RowsSignedIn, SharingFromARowSendsItsVideoUnderItsListsName) {
  struct Case {
    const char* list;
    const char* event;
  };
  // The same steps run on both lists; only the event name differs, and it must follow the list the
  // row belongs to.
  for (const auto& c : {Case{"hot", "HotPagesWechatShare"}, Case{"category", "EditorChoiceWechatShare"}}) {
    SCOPED_TRACE(c.list);
    std::shared_ptr<VideoRowsController> screen;
    if (std::string(c.list) == "hot") {
      screen = showHotList();
    } else {
      screen = showCategoryList();
    }
    ASSERT_TRUE(screen);
    ASSERT_TRUE(until([&] { return screen->tableView()->numberOfRows() > 0; }));
    auto cell = std::dynamic_pointer_cast<RecommendCell>(screen->tableView()->cellForRow({0, 0}));
    ASSERT_TRUE(cell);
    auto video = screen->listDataSource()->videoModelAtIndex(0);
    ASSERT_TRUE(video);
    // Clearing both logs right before the tap keeps the first pass, and the loading of the list,
    // out of the event and picture checks below.
    Analytics::shared().clear();
    backend_->clearJournal();
    ASSERT_TRUE(driver().tap(cell->shareBtn));
    ASSERT_TRUE(until([&] { return ShareTool::shareManager().shareAlertView() != nullptr; }));
    driver().settle();
    // The row's share picture was fetched for the sheet.
    bool fetched = false;
    for (const auto& e : backend_->journal()) fetched = fetched || e.face == "picture";
    EXPECT_TRUE(fetched);
    // The simulated apps live through both passes and keep their log, so the send is checked as
    // one more request than before, not as a total.
    const size_t before = apps_->requests().size();
    ASSERT_TRUE(driver().tap(ShareTool::shareManager().shareAlertView()->wxFriendButton.lock()));
    driver().settle();
    ASSERT_EQ(apps_->requests().size(), before + 1);
    const auto& sent = apps_->requests().back();
    EXPECT_EQ(sent.kind, "send");
    EXPECT_EQ(sent.scene, 0);
    // A field the video lacks is expected to go out as empty text.
    EXPECT_EQ(sent.url, video->shareUrl.value_or(""));
    EXPECT_EQ(sent.title, video->videoTitle.value_or(""));
    EXPECT_EQ(sent.description, video->intro.value_or(""));
    EXPECT_FALSE(sent.thumb.empty());
    // The event carries the outcome of the share, so it can arrive later than the request itself
    // and is waited for.
    ASSERT_TRUE(until([&] { return !events(c.event).empty(); }));
    EXPECT_EQ(events(c.event)[0].attributes, (Json{{"result", "succ"}}));
    EXPECT_EQ(host_->logins, 0);
    driver().advance(2.5);  // the sheet leaves after the success text
    driver().settle();
  }
}

// Likes and then unlikes the same row, checking after each tap that the request, the analytics
// event, the message, the button, the shared model and the backend all agree.
TEST_F(RowsSignedIn, TheCategoryListsHeartLikesAndUnlikes) {
  auto list = showCategoryList();
  auto cell = std::dynamic_pointer_cast<RecommendCell>(list->tableView()->cellForRow({0, 0}));
  ASSERT_TRUE(cell);
  auto video = list->listDataSource()->videoModelAtIndex(0);
  ASSERT_TRUE(video && video->videoID);
  const std::string vid = *video->videoID;
  // Looks the model up again on each call, so every check reads what the manager holds at that
  // moment.
  auto model = [&] { return VideosManager::shareManager().videoModelForVid(vid); };
  const double count = model()->favorCount().value_or(0);
  ASSERT_EQ(model()->isFavorite().value_or(0), 0);
  backend_->clearJournal();
  struct Step {
    const char* type;
    const char* path;
    const char* hud;
    bool selected;
    double count;
  };
  // The order matters: the second step undoes the first. With a starting count of 7 the model must
  // show 8 after the like and 7 again after the unlike.
  for (const auto& s : {Step{"like", "/favorite/collectVideo", "已加入收藏", true, count + 1},
                        Step{"unlike", "/favorite/discardVideo", "已取消收藏", false, count}}) {
    SCOPED_TRACE(s.type);
    Analytics::shared().clear();
    // The answer counter runs on across the steps, so each step waits for one more than it found.
    const int answers = list->likeAnswers();
    ASSERT_TRUE(driver().tap(cell->favoriteBtn));
    ASSERT_TRUE(until([&] { return list->likeAnswers() == answers + 1; }));
    driver().settle();
    // The journal is cleared once, before the loop; each step has its own path, so one request is
    // still the right number both times.
    const auto sent = requests(s.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(param(sent[0], "userID"), user_);
    EXPECT_EQ(param(sent[0], "videoID"), vid);
    ASSERT_EQ(Analytics::shared().events().size(), 1u);
    EXPECT_EQ(Analytics::shared().events()[0].name, "EditorChoiceLike");
    EXPECT_EQ(Analytics::shared().events()[0].attributes, (Json{{"type", s.type}}));
    EXPECT_EQ(driver().hudTexts(), std::vector<std::string>{s.hud});
    EXPECT_EQ(cell->favoriteBtn->selected(), s.selected);
    // The fallback of -1 makes a missing value fail; with 0 it could pass for a real count or for
    // "not a favourite".
    EXPECT_EQ(model()->favorCount().value_or(-1), s.count);
    EXPECT_EQ(model()->isFavorite().value_or(-1), s.selected ? 1 : 0);
    // Checked against 1 and 0 whatever count the model started from, which shows that the like was
    // stored and then removed on the backend too.
    EXPECT_EQ(backend_->favorCount(vid), s.selected ? 1 : 0);
    // Lets the message disappear, as the next step expects its own text to be the only one on
    // screen.
    driver().advance(2.5);
    driver().settle();
  }
  EXPECT_EQ(host_->logins, 0);
}

}  // namespace
}  // namespace listsuitest
