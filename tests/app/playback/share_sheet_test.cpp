// The share sheet on the headless view layer: built over the key window, driven through real
// hit-testing and the driver's clock, with the simulated messaging apps answering through the
// application's open-URL hook.
#include <gtest/gtest.h>

#include "app/bundle/app_bundle.h"
#include "app/playback/share.h"
#include "app/playback/share_alert_view.h"
#include "app/services/analytics.h"
#include "app/services/reachability.h"
#include "app/services/services_config.h"
#include "platform/env.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/screen.h"
#include "platform/ui/testing/driver.h"
#include "support/test_paths.h"

using appplayback::SimulatedMessagingApps;
using Outcome = SimulatedMessagingApps::Outcome;
using platform::ui::Button;

namespace {

// Drives the share sheet from opening to closing against simulated messaging apps. The fixture
// installs those apps as the clients of both service managers, and a tap on a target sends a
// request whose answer returns through the open-URL handler and ends in a HUD, an alert or a
// closed sheet. The managers, share tool, network override and analytics are shared by the whole
// process, so setup and teardown reset what the tests depend on. Animations and answers move only
// with the driver, so tests settle it before checking. Tests that expect the sheet to be destroyed
// first drop their own strong pointers to it.
class ShareSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env_override("ZIZEZER_HOME", testsupport::make_scratch_dir("share-sheet"));
    platform::clear_env_override("ZIZEZER_SERVICES_CONFIG");
    // The reload comes after both overrides, so the configuration is loaded with them in effect.
    appservices::reload_services_config();
    platform::ui::testing::DriverOptions o;
    // Driver errors become non-fatal test failures, so a tap that goes wrong is reported without
    // ending the test.
    o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
    o.snapshotName = "share-sheet";
    d_ = std::make_unique<platform::ui::testing::Driver>(o);
    d_->setRoot(platform::ui::make<platform::ui::ViewController>());
    d_->app().setOpenUrlHandler([](const std::string& url) {
      // The second manager is asked only when the first does not claim the URL.
      return WechatServiceManager::sharedManager().handleOpenURL(url) ||
             QQServiceManager::sharedManager().handleOpenURL(url);
    });
    apps_ = SimulatedMessagingApps::create(WechatServiceManager::appID(), QQServiceManager::appID());
    // The clients are in place before registration, so registering goes to the simulated apps.
    WechatServiceManager::setClient(apps_->wechat());
    QQServiceManager::setClient(apps_->qq());
    WechatServiceManager::sharedManager().registerApp();
    QQServiceManager::sharedManager().registerApp();
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
    Analytics::shared().clear();
  }
  void TearDown() override {
    // Pending work finishes while the simulated clients are still installed; the driver goes next,
    // and only then are the clients removed.
    d_->settle();
    d_.reset();
    appservices::setNetworkStatusOverride(std::nullopt);
    WechatServiceManager::setClient(nullptr);
    QQServiceManager::setClient(nullptr);
    platform::clear_env_override("ZIZEZER_HOME");
  }

  // Opens a sheet over the key window and lets it slide in.
  std::shared_ptr<ShareAlertView> open(apputils::ImageRef picture = nullptr) {
    ShareTool::shareManager().shareVideoWithURLString("http://127.0.0.1:9/share/v1", "标题", "描述", picture,
                                                      ShareEntryPlayer);
    d_->settle();
    return ShareTool::shareManager().shareAlertView();
  }
  // The sheet is out of the view hierarchy and destroyed.
  bool closed(std::weak_ptr<ShareAlertView>& sheet) {
    // Settling first lets the slide-out finish.
    d_->settle();
    // A strong pointer still held by the caller keeps the sheet from expiring and makes this
    // false, even when the sheet has left the screen.
    return sheet.expired() && !ShareTool::shareManager().shareAlertView();
  }

  std::unique_ptr<platform::ui::testing::Driver> d_;
  std::shared_ptr<SimulatedMessagingApps> apps_;
};

}  // namespace

TEST_F(ShareSheetTest, SlidesInOverTheWholeScreen) {
  const double H = platform::ui::Screen::bounds().size.height;
  const double W = platform::ui::Screen::bounds().size.width;
  // A button of the screen below: while the sheet shows it hears nothing.
  auto below = platform::ui::make<Button>(platform::ui::Rect{0, 60, W, 100});
  int belowTaps = 0;
  below->addTarget([&](platform::ui::Control&) { ++belowTaps; }, platform::ui::kControlEventTouchUpInside);
  d_->window()->addSubview(below);

  auto sheet = open();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->superview(), d_->window());
  auto content = sheet->contentView.lock();
  ASSERT_NE(content, nullptr);
  EXPECT_DOUBLE_EQ(content->frame().origin.y, H - ShareAlertView::kPanelHeight);
  EXPECT_DOUBLE_EQ(sheet->maskView.lock()->alpha(), 0.5);
  // Four buttons share the width left by five gaps of 15, which is 75. With a width of 375 each
  // side is 75, the buttons start at 15, 105, 195 and 285, and the last ends at 360, 15 short of
  // the edge.
  const double side = (W - 75) / 4;
  const std::shared_ptr<Button> row[] = {sheet->wxFriendButton.lock(), sheet->wxCircleButton.lock(),
                                         sheet->qqButton.lock(), sheet->moreButton.lock()};
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(row[i], nullptr);
    EXPECT_DOUBLE_EQ(row[i]->frame().origin.x, 15 + i * (side + 15)) << i;
    EXPECT_DOUBLE_EQ(row[i]->frame().size.width, side) << i;
    EXPECT_DOUBLE_EQ(row[i]->center().y, 80) << i;
  }
  EXPECT_NE(d_->findByText("分享给好友"), nullptr);
  d_->snapshot("sheet");

  // The point lies inside the lower button, which spans y 60 to 160, so a touch passing through
  // the sheet would be counted.
  d_->tapAt({W / 2, 110});
  d_->settle();
  EXPECT_EQ(belowTaps, 0);
}

TEST_F(ShareSheetTest, TargetsShowTheBundlesArtworkForTheirState) {
  appbundle::useForNamedImages();
  // One app installed and one missing puts a coloured tile and a greyed one in the same picture.
  apps_->setInstalled(true, false);
  auto sheet = open();
  ASSERT_NE(sheet, nullptr);
  for (const auto& b : {sheet->wxFriendButton.lock(), sheet->wxCircleButton.lock(), sheet->qqButton.lock(),
                        sheet->weiboButton.lock()}) {
    EXPECT_NE(b->image(platform::ui::kControlStateNormal), nullptr);
    EXPECT_NE(b->image(platform::ui::kControlStateDisabled), nullptr);
  }
  EXPECT_NE(sheet->moreButton.lock()->image(platform::ui::kControlStateNormal), nullptr);
  // Read back from the drawn screen: the tile left of each glyph is the app's colour when the app is
  // installed, grey when not.
  auto picture = d_->render(2);
  ASSERT_NE(picture, nullptr);
  auto colourLeftOfCentre = [&](const std::shared_ptr<Button>& b) {
    // Converting to a null view gives window coordinates, which match the rendered picture apart
    // from its scale.
    const platform::ui::Point c = b->convertPoint(platform::ui::Point{b->bounds().size.width / 2, b->bounds().size.height / 2}, nullptr);
    // The picture is drawn at scale 2, so points are doubled to get pixels. A centre at (100, 500)
    // is sampled at pixel (152, 1000), 24 points to the left of the glyph's middle.
    return picture->rgbaAt(static_cast<int>((c.x - 24) * 2), static_cast<int>(c.y * 2));
  };
  struct Case {
    std::shared_ptr<Button> button;
    int r, g, b;
  };
  // The last button is grey by design and not because it is disabled; its 115 is darker than the
  // 184 of a missing app.
  const Case cases[] = {{sheet->wxFriendButton.lock(), 26, 173, 25},
                        {sheet->qqButton.lock(), 184, 184, 184},
                        {sheet->moreButton.lock(), 115, 115, 115}};
  EXPECT_TRUE(sheet->weiboButton.lock()->hidden()) << "no place in the row, and its picture is not drawn";
  for (const auto& c : cases) {
    const auto got = colourLeftOfCentre(c.button);
    // A tolerance of 3 per channel absorbs small rounding differences in drawing.
    EXPECT_NEAR(got.r, c.r, 3) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(got.g, c.g, 3) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(got.b, c.b, 3) << c.r << "," << c.g << "," << c.b;
  }
  d_->snapshot("artwork");
  platform::ui::Image::setAssetDirectory("");
}

TEST_F(ShareSheetTest, ButtonsFollowWhatIsInstalled) {
  struct Case {
    bool wechat, qq;
  };
  // All four combinations run against the same fixture, so each round has to leave no sheet and no
  // HUD for the next.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    apps_->setInstalled(c.wechat, c.qq);
    auto sheet = open();
    ASSERT_NE(sheet, nullptr);
    const std::string label = std::to_string(c.wechat) + "/" + std::to_string(c.qq);
    EXPECT_EQ(sheet->wxFriendButton.lock()->enabled(), c.wechat) << label;
    EXPECT_EQ(sheet->wxCircleButton.lock()->enabled(), c.wechat) << label;
    EXPECT_EQ(sheet->qqButton.lock()->enabled(), c.qq) << label;
    EXPECT_TRUE(sheet->moreButton.lock()->enabled()) << label;
    EXPECT_TRUE(sheet->cancelButton.lock()->enabled()) << label;
    // A disabled target hears no tap: nothing is sent. A sent share succeeds and closes the sheet.
    const size_t before = apps_->requests().size();
    auto qq = sheet->qqButton.lock();
    // The sheet is released before the tap, so that a successful share can destroy it; only the
    // button is held to aim the tap.
    sheet.reset();
    d_->tap(qq);
    qq.reset();
    d_->settle();
    // The request log grows over the rounds, so the check is relative: one more when QQ is
    // installed, none otherwise.
    EXPECT_EQ(apps_->requests().size(), before + (c.qq ? 1 : 0)) << label;
    EXPECT_EQ(d_->hudTexts(), c.qq ? std::vector<std::string>{"分享成功"} : std::vector<std::string>{}) << label;
    // Moves the clock on so the success HUD is gone before the next round compares HUD texts.
    d_->advance(3);
    // A sheet is still open only when nothing was sent, and it is cancelled here so that the next
    // round opens a fresh one.
    if (auto s = ShareTool::shareManager().shareAlertView()) {
      EXPECT_FALSE(c.qq) << label;
      d_->tap(s->cancelButton.lock());
      d_->settle();
    }
    EXPECT_EQ(ShareTool::shareManager().shareAlertView(), nullptr) << label;
  }
}

TEST_F(ShareSheetTest, MaskTapCancelAndEscapeCloseAlike) {
  const double W = platform::ui::Screen::bounds().size.width;
  for (const char* how : {"mask", "取消", "Escape"}) {
    auto sheet = open();
    ASSERT_NE(sheet, nullptr);
    std::weak_ptr<ShareAlertView> weak = sheet;
    // Holding the panel itself keeps it alive after the sheet is gone, so its final position can
    // still be read.
    auto content = sheet->contentView.lock();
    auto cancel = sheet->cancelButton.lock();
    sheet.reset();
    // A point at y 100 is above the panel, so the touch lands on the mask.
    if (std::string(how) == "mask") d_->tapAt({W / 2, 100});
    else if (std::string(how) == "Escape") EXPECT_TRUE(d_->app().performEscape());
    else d_->tap(cancel);
    cancel.reset();
    d_->settle();
    // The panel slid back below the screen before the sheet left.
    EXPECT_DOUBLE_EQ(content->frame().origin.y, platform::ui::Screen::bounds().size.height) << how;
    content.reset();
    EXPECT_TRUE(closed(weak)) << how;
    EXPECT_TRUE(apps_->requests().empty()) << how;
    EXPECT_TRUE(d_->hudTexts().empty()) << how;
  }
}

TEST_F(ShareSheetTest, OutcomesShowHudsOnTheWindowAndOnlySuccessCloses) {
  struct Case {
    Outcome::Kind kind;
    const char* hud;
    bool closes;
  };
  const Case cases[] = {{Outcome::Kind::Ok, "分享成功", true},
                        {Outcome::Kind::Cancel, "用户取消分享", false},
                        {Outcome::Kind::Error, "分享过程中失败", false}};
  for (const auto& c : cases) {
    auto sheet = open();
    ASSERT_NE(sheet, nullptr);
    std::weak_ptr<ShareAlertView> weak = sheet;
    Outcome o;
    o.kind = c.kind;
    // The app answers the same request twice, yet exactly one HUD text is expected below, so the
    // second answer must have no visible effect.
    o.answerTwice = true;
    apps_->setNextOutcome(o);
    auto friendButton = sheet->wxFriendButton.lock();
    sheet.reset();
    ASSERT_TRUE(d_->tap(friendButton));
    friendButton.reset();
    d_->settle();
    EXPECT_EQ(d_->hudTexts(), std::vector<std::string>{c.hud}) << c.hud;
    EXPECT_EQ(closed(weak), c.closes) << c.hud;
    // The HUD must be gone after 2.5 seconds; otherwise its text would also show up in the next
    // case.
    d_->advance(2.5);
    d_->settle();
    EXPECT_TRUE(d_->hudTexts().empty()) << c.hud;
    // Only the cancelled and failed shares leave a sheet behind. The locked pointer is reset
    // before the check, since it would itself keep the sheet alive.
    if (auto s = weak.lock()) {
      d_->tap(s->cancelButton.lock());
      s.reset();
      EXPECT_TRUE(closed(weak));
    }
  }
  // No network: the HUD says so and the sheet stays.
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto sheet = open();
  // The app would accept a request here, so an unchanged count shows that the share was stopped
  // before reaching it.
  const size_t before = apps_->requests().size();
  d_->tap(sheet->wxCircleButton.lock());
  d_->settle();
  EXPECT_EQ(apps_->requests().size(), before);
  EXPECT_EQ(d_->hudTexts(), std::vector<std::string>{"当前无网络连接，请检查您的网络"});
  EXPECT_EQ(ShareTool::shareManager().shareAlertView(), sheet);
}

TEST_F(ShareSheetTest, MoreOpensTheSystemSheetWithoutNetworkCheck) {
  // With the network reported as down, the other targets stop at a HUD; this one still has to
  // open.
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  auto picture = platform::ui::Image::fromPixels(120, 120, 1, std::vector<uint32_t>(120 * 120, 0xff3366ccu));
  auto sheet = open(picture);
  ASSERT_NE(sheet, nullptr);
  std::weak_ptr<ShareAlertView> weak = sheet;
  auto more = sheet->moreButton.lock();
  sheet.reset();
  ASSERT_TRUE(d_->tap(more));
  more.reset();
  EXPECT_TRUE(closed(weak));
  auto system = std::dynamic_pointer_cast<platform::ui::ActivityViewController>(d_->presented());
  ASSERT_NE(system, nullptr);
  // The description, the picture and the link, in this order.
  ASSERT_EQ(system->items().size(), 3u);
  EXPECT_EQ(system->items()[0].text, "描述");
  // Compares pointers: the very picture passed to the share is handed on, not a copy.
  EXPECT_EQ(system->items()[1].image, picture);
  EXPECT_EQ(system->items()[2].text, "http://127.0.0.1:9/share/v1");
  // This list carries the texts only, so the picture is left out and two of the three items
  // remain.
  EXPECT_EQ(system->activityItems(), (std::vector<std::string>{"描述", "http://127.0.0.1:9/share/v1"}));
  EXPECT_EQ(system->excludedActivityTypes().size(), 4u);
  EXPECT_TRUE(d_->hudTexts().empty());
  EXPECT_TRUE(Analytics::shared().events().empty());
  // Even a completed system share adds no HUD and no analytics event, so both are checked again
  // afterwards.
  system->finish("Mail", true);
  d_->settle();
  EXPECT_EQ(d_->presented(), nullptr);
  EXPECT_TRUE(d_->hudTexts().empty());
  EXPECT_TRUE(Analytics::shared().events().empty());
}

TEST_F(ShareSheetTest, QQSendFailureShowsAnAlertAndKeepsTheSheet) {
  auto sheet = open();
  ASSERT_NE(sheet, nullptr);
  Outcome o;
  // The failure is the result of the send call itself, unlike the outcomes above that an app
  // reports after taking the request, and it shows an alert instead of a HUD.
  o.qqSendCode = appplayback::EQQAPISENDFAILD;
  apps_->setNextOutcome(o);
  ASSERT_TRUE(d_->tap(sheet->qqButton.lock()));
  d_->settle();
  ASSERT_NE(d_->alert(), nullptr);
  EXPECT_NE(d_->findByText("发送失败"), nullptr);
  // The sheet's own cancel button has the same title, so the tap is aimed at the alert's action;
  // closing the alert must leave the same sheet open.
  EXPECT_TRUE(d_->tapAlertAction("取消"));
  d_->settle();
  EXPECT_EQ(ShareTool::shareManager().shareAlertView(), sheet);
}
