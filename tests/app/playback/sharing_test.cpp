// Sharing and the messaging-app wrappers, with the simulated apps answering through the
// application's real open-URL hook.
#include <gtest/gtest.h>

#include "app/playback/share.h"
#include "app/services/analytics.h"
#include "app/services/reachability.h"
#include "app/services/services_config.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "support/test_paths.h"

using appplayback::SimulatedMessagingApps;
using Outcome = SimulatedMessagingApps::Outcome;

namespace {

// Drives the share and login calls of the two messaging-app managers against simulated apps, then
// checks the HUDs, alerts and analytics events that come out. An answer travels as a URL opened
// through the application, whose handler passes it to the managers, which run the callbacks of the
// pending request. The managers, the share tool and the analytics are shared across tests, so the
// fixture installs its own clients and UI before each test and takes them out afterwards. Work is
// queued on the main queue, so results are checked only after it has been drained.
class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home and the cleared override come before the reload, so that the configuration is read
    // under this test's settings and not those of an earlier one.
    platform::set_env_override("ZIZEZER_HOME", testsupport::make_scratch_dir("sharing"));
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    appservices::reload_services_config();
    app_ = std::make_shared<platform::ui::Application>();
    app_->makeCurrent();
    // The QQ manager sees a URL only when the WeChat manager has declined it. When both decline,
    // the handler returns false, which the malformed URL test relies on.
    app_->setOpenUrlHandler([](const std::string& url) {
      return WechatServiceManager::sharedManager().handleOpenURL(url) ||
             QQServiceManager::sharedManager().handleOpenURL(url);
    });
    // The simulated apps get the same ids the managers report, and they are set as clients before
    // the managers register.
    apps_ = SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
    WechatServiceManager::setClient(apps_->wechat());
    QQServiceManager::setClient(apps_->qq());
    WechatServiceManager::sharedManager().registerApp();
    QQServiceManager::sharedManager().registerApp();
    // These callbacks capture the fixture, so they must not outlive it; TearDown replaces them. An
    // alert is stored as title, message and button joined by "|", so one comparison checks all
    // three.
    appplayback::setShareUI({[this](const std::string& t) { huds_.push_back(t); },
                             [this](const std::string& title, const std::string& m, const std::string& b) {
                               alerts_.push_back(title + "|" + m + "|" + b);
                             },
                             [this] { ++hidden_; }});
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
    Analytics::shared().clear();
  }
  void TearDown() override {
    // Draining comes first, while the fixture's callbacks and the simulated clients are still in
    // place, so that queued work does not run into the next test.
    platform::drain_main_queue();
    appservices::setNetworkStatusOverride(std::nullopt);
    appplayback::setShareUI({});
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    platform::clear_env_override("ZIZEZER_HOME");
  }

  // Picture: a 2:1 cover, left half red, right half blue.
  static apputils::ImageRef cover() {
    // Pixels are stored row by row: (x, y) is at y * 64 + x. Columns 0 to 31 are opaque red and 32
    // to 63 opaque blue, with alpha in the top byte.
    std::vector<uint32_t> px(64 * 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) px[static_cast<size_t>(y * 64 + x)] = x < 32 ? 0xFFFF0000u : 0xFF0000FFu;
    return platform::ui::Image::fromPixels(64, 32, 1, std::move(px));
  }

  // Sharing takes two steps on one shared object: the content and entry first, then the target.
  // The drain lets the simulated answer arrive, so callers can check results as soon as this
  // returns.
  void share(ShareEntry entry, ShareServiceType type) {
    ShareTool::shareManager().shareVideoWithURLString("http://127.0.0.1:9/share/v1", "标题", "描述", cover(), entry);
    ShareTool::shareManager().shareVideoWithType(type);
    platform::drain_main_queue();
  }

  std::shared_ptr<platform::ui::Application> app_;
  std::shared_ptr<SimulatedMessagingApps> apps_;
  std::vector<std::string> huds_, alerts_;
  int hidden_ = 0;
};

}  // namespace

TEST_F(SharingTest, OutcomeGivesHudAndEventByEntryAndType) {
  struct Case {
    uint64_t entry;
    uint64_t type;
    Outcome::Kind outcome;
    const char* hud;
    const char* event;  // "" for none
    const char* result;
  };
  // Event names are compared exactly, capitals included. A cancelled share shows a HUD but records
  // no event, as in 3/2, and entries 0 and 4 record none even when the share succeeds or fails.
  const Case cases[] = {
      {1, 0, Outcome::Kind::Ok, "分享成功", "EditorChoiceWechatShare", "succ"},
      {1, 2, Outcome::Kind::Error, "分享过程中失败", "EditorChoiceQQSHare", "fail"},
      {2, 1, Outcome::Kind::Ok, "分享成功", "HotPagesWechatShare", "succ"},
      {2, 2, Outcome::Kind::Ok, "分享成功", "HotPagesQQSHare", "succ"},
      {3, 0, Outcome::Kind::Error, "分享过程中失败", "PlayerWechatShare", "fail"},
      {3, 2, Outcome::Kind::Cancel, "用户取消分享", "", ""},
      {3, 1, Outcome::Kind::Cancel, "用户取消分享", "", ""},
      {0, 0, Outcome::Kind::Ok, "分享成功", "", ""},
      {4, 2, Outcome::Kind::Error, "分享过程中失败", "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.entry) + "/" + std::to_string(c.type);
    // One fixture serves all rows, so what the last row recorded is cleared here. The request list
    // is not cleared, which is why its size is taken before each share.
    huds_.clear();
    hidden_ = 0;
    Analytics::shared().clear();
    Outcome o;
    o.kind = c.outcome;
    apps_->setNextOutcome(o);
    const size_t before = apps_->requests().size();
    share(static_cast<ShareEntry>(c.entry), static_cast<ShareServiceType>(c.type));
    // This must stop the test on failure: back() below would otherwise read an earlier row's
    // request, or an empty list.
    ASSERT_EQ(apps_->requests().size(), before + 1) << label;
    const auto& req = apps_->requests().back();
    EXPECT_EQ(req.app, c.type == 2 ? "qq" : "wechat") << label;
    // Types 0 and 1 both go to WeChat and differ only in the scene; a QQ request has scene 0.
    EXPECT_EQ(req.scene, c.type == 1 ? 1 : 0) << label;
    EXPECT_EQ(req.title, "标题");
    ASSERT_EQ(huds_.size(), 1u) << label;
    EXPECT_EQ(huds_[0], c.hud) << label;
    // Only success hides the share sheet; after an error or a cancel it stays.
    EXPECT_EQ(hidden_, c.outcome == Outcome::Kind::Ok ? 1 : 0) << label;
    const auto events = Analytics::shared().events();
    if (*c.event) {
      ASSERT_EQ(events.size(), 1u) << label;
      EXPECT_EQ(events[0].name, c.event);
      EXPECT_EQ(events[0].attributes, (apputils::Json{{"result", c.result}}));
    } else {
      EXPECT_TRUE(events.empty()) << label;
    }
  }
  // Types outside the table send nothing and call nothing.
  huds_.clear();
  const size_t before = apps_->requests().size();
  share(ShareEntryPlayer, static_cast<ShareServiceType>(3));
  EXPECT_EQ(apps_->requests().size(), before);
  EXPECT_TRUE(huds_.empty());
}

// The app answers one request twice. The first answer uses up the callbacks, so the second must
// add neither a HUD nor an event.
TEST_F(SharingTest, RepeatedAnswerShowsNothingTwice) {
  for (ShareServiceType type : {ShareServiceTypeWechatSession, ShareServiceTypeQQ}) {
    huds_.clear();
    Analytics::shared().clear();
    Outcome o;
    o.kind = Outcome::Kind::Error;
    o.answerTwice = true;
    apps_->setNextOutcome(o);
    share(ShareEntryHotPages, type);
    // The list of opened URLs grows over both passes, so its evenness is checked and not a fixed
    // count.
    EXPECT_EQ(app_->openedUrls().size() % 2, 0u);
    EXPECT_EQ(huds_.size(), 1u) << type;
    EXPECT_EQ(Analytics::shared().events().size(), 1u) << type;
  }
}

TEST_F(SharingTest, TargetsFollowWhatIsInstalled) {
  struct Case {
    bool wechat, qq;
  };
  // The last row leaves neither app installed, and the QQ share after the loop depends on that.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    apps_->setInstalled(c.wechat, c.qq);
    const auto t = ShareTool::enabledTargets();
    EXPECT_EQ(t.wxFriend, c.wechat);
    EXPECT_EQ(t.wxCircle, c.wechat);
    EXPECT_EQ(t.qq, c.qq);
    EXPECT_TRUE(t.more && t.cancel);
  }
  // A QQ share asked for anyway sends nothing and answers nothing.
  huds_.clear();
  share(ShareEntryPlayer, ShareServiceTypeQQ);
  EXPECT_TRUE(huds_.empty());
  EXPECT_TRUE(alerts_.empty());
}

// The message comes without any request having been made, so it is the share code's own and not an
// app's answer.
TEST_F(SharingTest, NoNetworkKeepsTheSheetAndSendsNothing) {
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  share(ShareEntryPlayer, ShareServiceTypeWechatSession);
  EXPECT_TRUE(apps_->requests().empty());
  EXPECT_EQ(huds_, std::vector<std::string>{"当前无网络连接，请检查您的网络"});
  EXPECT_EQ(hidden_, 0);
  EXPECT_TRUE(Analytics::shared().events().empty());
}

// Maps the code returned by a QQ send to an alert. Codes 3, 4 and 5 share one text, while 7 and -4
// show nothing; code 1, for example, gives "Error|未安装手Q|取消".
TEST_F(SharingTest, QQSendCodesShowTheirAlert) {
  struct Case {
    int code;
    const char* message;  // nullptr: no alert
  };
  const Case cases[] = {{-1, "发送失败"},    {1, "未安装手Q"},     {2, "API接口不支持"}, {3, "发送参数错误"},
                        {4, "发送参数错误"}, {5, "发送参数错误"}, {6, "App未注册"},     {7, nullptr}, {-4, nullptr}};
  for (const auto& c : cases) {
    alerts_.clear();
    huds_.clear();
    Outcome o;
    o.qqSendCode = c.code;
    apps_->setNextOutcome(o);
    share(ShareEntryPlayer, ShareServiceTypeQQ);
    if (c.message) {
      EXPECT_EQ(alerts_, std::vector<std::string>{std::string("Error|") + c.message + "|取消"}) << c.code;
    } else {
      EXPECT_TRUE(alerts_.empty()) << c.code;
    }
    EXPECT_TRUE(huds_.empty()) << c.code;  // a refused send calls no result callback
  }
}

TEST_F(SharingTest, QQPreviewIsAJpegOfThePicture) {
  share(ShareEntryPlayer, ShareServiceTypeQQ);
  ASSERT_FALSE(apps_->requests().empty());
  const std::string& jpeg = apps_->requests().back().thumb;
  ASSERT_GT(jpeg.size(), 3u);
  // A JPEG stream starts with these three bytes; the size check above keeps substr from comparing
  // a shorter text.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  auto back = platform::ui::Image::decodeJpeg(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width(), 64);
  ASSERT_EQ(back->height(), 32);
  // Both samples lie well inside their half, 24 columns from the first blue one, so blending at
  // the edge cannot reach them. The bounds of 230 and 25 leave room for lossy compression.
  const auto left = back->rgbaAt(8, 16), right = back->rgbaAt(56, 16);
  EXPECT_GT(left.r, 230);
  EXPECT_LT(left.b, 25);
  EXPECT_GT(right.b, 230);
  EXPECT_LT(right.r, 25);
}

TEST_F(SharingTest, WechatLoginCarriesItsOwnStateAndRefusesAnother) {
  std::vector<std::string> codes;
  std::vector<int64_t> errors;
  // The callbacks hold references to the local vectors, so each request is drained before the test
  // ends.
  auto ok = [&](const std::string& code, const std::string&) { codes.push_back(code); };
  auto bad = [&](int64_t e) { errors.push_back(e); };
  // Two overlapping requests: the first answer carries a state that is no longer pending.
  ASSERT_TRUE(WechatServiceManager::sharedManager().authorize(ok, bad));
  ASSERT_TRUE(WechatServiceManager::sharedManager().authorize(ok, bad));
  platform::drain_main_queue();
  ASSERT_EQ(apps_->requests().size(), 2u);
  const std::string s1 = apps_->requests()[0].state, s2 = apps_->requests()[1].state;
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(apps_->requests()[0].scope, "snsapi_userinfo");
  // The second request replaced the pending state before the drain delivered either answer. The
  // first answer, carrying s1, is dropped, and only the second code arrives.
  EXPECT_EQ(codes, std::vector<std::string>{"simcode2"});

  Outcome forged;
  forged.forgedState = "attacker";
  apps_->setNextOutcome(forged);
  ASSERT_TRUE(WechatServiceManager::sharedManager().authorize(ok, bad));
  platform::drain_main_queue();
  // An answer with a foreign state calls neither callback: the code list keeps its one entry and
  // the error list stays empty.
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_TRUE(errors.empty());

  Outcome cancelled;
  cancelled.kind = Outcome::Kind::Cancel;
  apps_->setNextOutcome(cancelled);
  ASSERT_TRUE(WechatServiceManager::sharedManager().authorize(ok, bad));
  platform::drain_main_queue();
  // A cancelled login reaches the failure callback with -2. It is the only entry, so the dropped
  // answers before it reported no error.
  EXPECT_EQ(errors, std::vector<int64_t>{-2});

  // QQ login: access token, app id and open id, in that order.
  std::vector<std::string> qq;
  QQServiceManager::sharedManager().authorize(
      [&](const std::string& t, const std::string& a, const std::string& o) { qq = {t, a, o}; }, [] {});
  platform::drain_main_queue();
  // The failure callback does nothing, so a login that failed would show here as an empty vector.
  ASSERT_EQ(qq.size(), 3u);
  EXPECT_EQ(qq[1], QQServiceManager::appID());
  EXPECT_EQ(qq[2], "simopenid");
  EXPECT_EQ(apps_->requests().back().scope, "get_user_info,get_simple_userinfo");
}

TEST_F(SharingTest, MalformedCallbackUrlsAreDeclined) {
  const std::string wx = WechatServiceManager::appID(), qq = "tencent" + QQServiceManager::appID();
  // With an empty id the URLs below would have no scheme and be declined for that alone, proving
  // nothing about their queries.
  ASSERT_FALSE(wx.empty());
  // Each row breaks one thing: a foreign scheme, an absent, empty, non-numeric or repeated result,
  // a broken percent escape, an unknown action, a missing field, an overlong query or an encoded
  // line break.
  const std::string cases[] = {
      "zizezer://send?errCode=0",
      "http://" + wx + "/send?errCode=0",
      wx + "://send",
      wx + "://send?",
      wx + "://send?errCode=",
      wx + "://send?errCode=zero",
      wx + "://send?errCode=0&errCode=1",
      wx + "://send?errCode=%2",
      wx + "://send?errCode=%G0",
      wx + "://unknown?errCode=0",
      wx + "://oauth?errCode=0&code=c",
      wx + "://send?errCode=0&x=" + std::string(5000, 'a'),
      wx + "://oauth?errCode=0&code=%0A&state=s",
      qq + "://share",
      qq + "://share?res=0",
      qq + "://login?result=ok&access_token=t",
      qq + "://login?result=maybe",
      qq + "://share?result=%ZZ",
      "tencent0000://share?result=0",
      "",
  };
  // Requests whose answers never come (the apps are gone), so their callbacks stay armed.
  apps_->setInstalled(false, false);
  int outcomes = 0;
  // All three callbacks raise the same counter, so a stray call of any kind shows up in one check.
  WechatServiceManager::sharedManager().shareVideoWithURLString("u", "t", "d", nullptr, 0, [&] { ++outcomes; },
                                                                [&] { ++outcomes; }, [&] { ++outcomes; });
  platform::drain_main_queue();
  for (const auto& url : cases) EXPECT_FALSE(app_->openURL(url)) << url;
  EXPECT_EQ(outcomes, 0);
  // A well-formed answer still reaches the armed callbacks, once.
  EXPECT_TRUE(app_->openURL(wx + "://send?errCode=0"));
  // The repeated answer is still accepted as a valid URL, but the callbacks were used up by the
  // first, so the count stays at 1.
  EXPECT_TRUE(app_->openURL(wx + "://send?errCode=0"));
  EXPECT_EQ(outcomes, 1);
}
