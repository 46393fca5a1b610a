// Controls, alerts and HUDs driven through real hit-testing: controls beat their ancestors' taps,
// per-state button values, alert actions that dismiss before their handler, HUDs on the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/alert_controller.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/text_hud.h"
#include "platform/ui/web_view.h"
#include "ui_test_support.h"

namespace {
namespace control_test {

using namespace platform::ui;
using Strings = std::vector<std::string>;

// The class name matters: the first alert test searches the driver's log for "Screen1".
class Screen1 : public ViewController {};

TEST(Controls, AnEnabledControlBeatsItsAncestorsTap) {
  struct Case {
    const char* name;
    bool enabled;
    bool tapOnBadge;  // tap an interactive plain view inside the button
    int wantButton, wantParentTap;
  };
  const Case cases[] = {
      {"enabled button", true, false, 1, 0},
      {"through a view inside the button", true, true, 1, 0},
      {"disabled button", false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto parent = make<View>(Rect(0, 100, 375, 200));
    int parent_taps = 0, button_taps = 0;
    // The ancestor's recognizer covers the button's area too, so both could claim the tap; the two
    // counters tell who got it.
    parent->addGestureRecognizer(make<TapGestureRecognizer>([&](GestureRecognizer&) { ++parent_taps; }));
    auto button = make<Button>(Rect(20, 20, 200, 60));
    button->setTitle("播放");
    button->setEnabled(c.enabled);
    button->addTarget([&](Control&) { ++button_taps; }, kControlEventTouchUpInside);
    auto badge = make<View>(Rect(170, 5, 20, 20));
    button->addSubview(badge);
    parent->addSubview(button);
    d.window()->addSubview(parent);
    d.settle();
    // The tap counts as delivered in all three cases, even for the disabled button, where the
    // parent receives it.
    EXPECT_TRUE(d.tap(c.tapOnBadge ? badge : std::static_pointer_cast<View>(button)));
    EXPECT_EQ(button_taps, c.wantButton);
    EXPECT_EQ(parent_taps, c.wantParentTap);
  }
}

// First the title for each mix of selected and enabled, then one touch that is dragged off the
// button and one that is a proper tap.
TEST(Controls, ButtonShowsTheValuesOfItsStateAndFallsBackToNormal) {
  ui_test::Driver d(ui_test::options());
  auto b = make<Button>(Rect(50, 200, 200, 50));
  b->setTitle("关注");
  b->setTitle("已关注", kControlStateSelected);
  b->setTitleColor(Color::rgb(255, 0, 0), kControlStateHighlighted);
  d.window()->addSubview(b);
  struct Case {
    bool selected, enabled;
    const char* want;
  };
  // No title is set for the disabled state. A disabled button therefore shows the normal title,
  // and a disabled selected one still shows the selected title.
  const Case cases[] = {{false, true, "关注"}, {true, true, "已关注"}, {false, false, "关注"}, {true, false, "已关注"}};
  for (const auto& c : cases) {
    b->setSelected(c.selected);
    b->setEnabled(c.enabled);
    EXPECT_EQ(b->currentTitle(), c.want) << c.selected << c.enabled;
    EXPECT_EQ(b->titleLabel()->text(), c.want);
  }
  // The loop ends with the button selected and disabled; it must be enabled again to react to the
  // touches below.
  b->setSelected(false);
  b->setEnabled(true);
  int ups = 0, outside = 0;
  b->addTarget([&](Control&) { ++ups; }, kControlEventTouchUpInside);
  b->addTarget([&](Control&) { ++outside; }, kControlEventTouchUpOutside);
  // The middle of the button, whose frame runs from (50, 200) to (250, 250).
  d.touchDown({150, 225});
  EXPECT_TRUE(b->highlighted());
  EXPECT_EQ(b->titleLabel()->textColor(), Color::rgb(255, 0, 0));
  // 225 + 25 is the bottom edge at y = 250. The highlight outlives small slips up to kTouchSlop
  // beyond the edge, so the finger goes 5 points further than that.
  d.touchMove({150, 225 + 25 + Control::kTouchSlop + 5});
  EXPECT_FALSE(b->highlighted()) << "a finger dragged far away takes the highlight off";
  // Lifted out there, the touch counts as up-outside: `outside` becomes 1 and `ups` stays 0.
  d.touchUp({150, 225 + 25 + Control::kTouchSlop + 5});
  d.settle();
  EXPECT_EQ(ups, 0);
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(d.findByText("关注"), b) << "the driver finds the button, not its inner label";
  EXPECT_TRUE(d.tap(b));
  EXPECT_EQ(ups, 1);
  // sendActions() calls the targets directly, with no touch involved, which brings `ups` from 1 to
  // 2.
  b->sendActions(kControlEventTouchUpInside);
  EXPECT_EQ(ups, 2);
}

// Image and title sit together as one group placed by the alignment; their insets move them and
// never shrink the image (a left inset of 32 on a 24-point icon used to leave it 0 wide).
TEST(Controls, ButtonInsetsMoveImageAndTitleAsOneGroup) {
  // At scale 1 a point is a pixel, so the pixel checks at the end can use frame coordinates
  // unchanged.
  ui_test::Driver d(ui_test::options({320, 200}, 1));
  // Pixels are 0xAARRGGBB, here opaque red.
  auto red = [](int side) { return Image::fromPixels(side, side, 1, std::vector<uint32_t>(size_t(side) * side, 0xffff0000u)); };
  struct Case {
    const char* name;
    Rect frame;
    int icon;
    const char* title;
    ContentHorizontalAlignment align;
    EdgeInsets image, text;
    // The -1 in the centred case is a filler: that case compares the room on both sides instead of
    // a fixed x.
    double imageX, imageW;  // the image's frame
    bool centredGroup;      // equal room left of the image and right of the title
  };
  // Worked positions: Left puts the icon at its inset, 32. Right gives 100 - 10 - 20 = 70. The
  // 48-point chevron is fitted to 40 in its 40-point button, and its left inset of -30 moves a
  // centred image by half of that, to -15. The frames lie one below the other inside the 200-point
  // window, so no button covers another.
  const std::vector<Case> cases = {
      {"menu entry", {0, 0, 240, 56}, 24, "观看记录", ContentHorizontalAlignment::Left, {0, 32, 0, 0}, {0, 52, 0, 0}, 32, 24, false},
      {"login", {0, 60, 130, 40}, 20, "  微信登录", ContentHorizontalAlignment::Center, {}, {}, -1, 20, true},
      {"back chevron", {0, 110, 40, 40}, 48, "", ContentHorizontalAlignment::Center, {0, -30, 0, 0}, {}, -15, 40, false},
      {"right", {0, 160, 100, 30}, 20, "", ContentHorizontalAlignment::Right, {0, 0, 0, 10}, {}, 70, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make<Button>(c.frame);
    b->setImage(red(c.icon));
    b->setTitle(c.title);
    b->setTitleColor(Color::black());
    b->titleLabel()->setFontSize(16);
    b->setContentHorizontalAlignment(c.align);
    b->setImageEdgeInsets(c.image);
    b->setTitleEdgeInsets(c.text);
    d.window()->addSubview(b);
    d.settle();
    const Rect img = b->imageView()->frame(), text = b->titleLabel()->frame();
    EXPECT_DOUBLE_EQ(img.width(), c.imageW);
    // An icon taller than its button is cut down to the button's height: the chevron is 40 high,
    // not 48.
    EXPECT_DOUBLE_EQ(img.height(), std::min<double>(c.icon, c.frame.height()));
    EXPECT_DOUBLE_EQ(img.center().y, c.frame.height() / 2);
    if (c.centredGroup) {
      // With no insets the title begins exactly where the image ends, which makes the two one
      // group.
      EXPECT_DOUBLE_EQ(text.minX(), img.maxX());
      EXPECT_NEAR(img.minX(), c.frame.width() - text.maxX(), 1e-9);
      // Four full-width characters at 16 points, less a tenth for differences between fonts; a
      // truncated title would come out narrower.
      EXPECT_GT(text.width(), 4 * 16 * 0.9);  // the whole text
    } else {
      EXPECT_DOUBLE_EQ(img.minX(), c.imageX);
    }
    // True for the menu entry alone. Its title starts at the icon's width plus its own left inset,
    // 24 + 52 = 76; the image's inset of 32 does not push it.
    if (c.image.left == 32) {
      EXPECT_DOUBLE_EQ(text.minX(), 24 + 52);
    }
  }
  // The menu entry's icon is drawn where it stands.
  auto shot = d.render(1);
  ASSERT_TRUE(shot);
  // The icon spans x 32 to 56 in a 56-point-high button, so (44, 28) is its middle, while x = 20
  // lies in the empty inset to its left.
  EXPECT_EQ(shot->pixel(44, 28), 0xffff0000u);
  EXPECT_NE(shot->pixel(20, 28), 0xffff0000u);
}

TEST(Controls, UnderlinedRunIsDrawn) {
  ui_test::Driver d(ui_test::options({200, 60}, 1));
  auto plain = make<Button>(Rect(0, 0, 200, 30));
  auto under = make<Button>(Rect(0, 30, 200, 30));
  // Both buttons start out alike, black on white, so blue pixels can come only from the attributed
  // run.
  for (auto& b : {plain, under}) {
    b->setTitleColor(Color::black());
    b->setBackgroundColor(Color::white());
    d.window()->addSubview(b);
  }
  plain->setTitle("用户协议 agreement");
  // Text and runs are set in one call; currentTitle() gives back the bare text and the label
  // carries the single run.
  under->setAttributedTitle({"用户协议 agreement", {{0, 12, true, Color::rgb(0, 0, 255)}}});
  EXPECT_EQ(under->currentTitle(), "用户协议 agreement");
  ASSERT_EQ(under->titleLabel()->runs().size(), 1u);
  auto img = d.render(1);
  ASSERT_TRUE(img);
  // The run is blue: some pixel of the lower row is clearly blue, none of the upper row is.
  auto blue_in = [&](int y0, int y1) {
    int n = 0;
    // y0 is included and y1 is not, so (0, 30) and (30, 60) cover the two buttons without sharing
    // a row.
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < 200; ++x) {
        // Pixels are stored row by row; 200 is the window's width, which holds as the image width
        // only because of render(1).
        const uint32_t p = img->pixels()[size_t(y) * 200 + size_t(x)];
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, bl = p & 0xff;
        // Blue must be strong while red and green are weak. White fails on red and green, black
        // fails on blue, and the grey edges of black text have equal channels, so they can't pass
        // either.
        if (bl > 150 && r < 100 && g < 100) ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(blue_in(0, 30), 0);
  EXPECT_GT(blue_in(30, 60), 10);
}

TEST(Alerts, ActionDismissesTheAlertThenRunsItsHandler) {
  ui_test::Driver d(ui_test::options());
  auto screen = make<Screen1>();
  d.setRoot(screen);
  auto alert = make<AlertController>("提示", "确定删除吗？");
  Strings seen;
  // Records whether an alert was still presented when the handler ran, which is how the order of
  // dismissal and handler becomes visible.
  auto note = [&](const AlertAction& a) {
    seen.push_back(a.title + (d.presented() ? " while shown" : " after dismissal"));
  };
  alert->addAction({"取消", AlertActionStyle::Cancel, note});
  alert->addAction({"确定", AlertActionStyle::Default, note});
  // Drops the entries that setRoot() made, so what is checked at the end of the test stems from
  // the alert.
  d.log().clear();
  screen->presentViewController(alert, true);
  EXPECT_EQ(d.presented(), alert) << "alerts appear at once";
  EXPECT_TRUE(screen->view()->inWindow());
  // The order is fixed: title, message, then the actions in the order they were added.
  EXPECT_EQ(d.visibleTexts(), (Strings{"提示", "确定删除吗？", "取消", "确定"}));
  EXPECT_TRUE(d.tapAlertAction("确定"));
  EXPECT_EQ(seen, (Strings{"确定 after dismissal"}));
  EXPECT_FALSE(d.presented());
  // An alert leaves the screen under it in place, so presenting and dismissing one must log
  // nothing that names Screen1.
  for (const auto& e : d.log().entries()) EXPECT_EQ(e.find("Screen1"), std::string::npos) << e;
}

// Escape is the alert's cancel action: it dismisses the alert and runs that action's handler.
// An alert without a cancel action stays and leaves the key to what lies under it (here a view
// that answers Escape), instead of swallowing it with nothing done.
TEST(Alerts, EscapeRunsTheCancelActionElseGoesOnToWhatIsUnderneath) {
  struct Underneath : View {
    using View::View;
    int heard = 0;
    // Returning true marks the key as handled; `heard` tells whether it got this far.
    bool performEscape() override {
      ++heard;
      return true;
    }
  };
  struct Case {
    const char* name;
    AlertActionStyle firstStyle;
    Strings wantSeen;
    bool wantShown;
    int wantHeardUnderneath;
  };
  // The two runs differ only in the style of the first action: as Cancel it answers Escape, as
  // Default it is an ordinary button and the key travels on.
  const Case cases[] = {
      {"a cancel action", AlertActionStyle::Cancel, {"取消 after dismissal"}, false, 0},
      {"no cancel action", AlertActionStyle::Default, {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto screen = make<Screen1>();
    d.setRoot(screen);
    auto underneath = make<Underneath>(Rect(0, 0, 100, 100));
    screen->view()->addSubview(underneath);
    auto alert = make<AlertController>("登出", "你确定要登出吗？");
    Strings seen;
    auto note = [&](const AlertAction& a) {
      seen.push_back(a.title + (d.presented() ? " while shown" : " after dismissal"));
    };
    alert->addAction({"取消", c.firstStyle, note});
    alert->addAction({"退出", AlertActionStyle::Default, note});
    screen->presentViewController(alert, true);
    ASSERT_EQ(d.presented(), alert);
    // True in both cases, since either the alert or the view beneath handles the key; the checks
    // below tell which of them did.
    EXPECT_TRUE(d.app().performEscape());
    d.settle();
    EXPECT_EQ(seen, c.wantSeen);
    EXPECT_EQ(d.presented() == alert, c.wantShown);
    EXPECT_EQ(underneath->heard, c.wantHeardUnderneath);
  }
}

TEST(Alerts, OldStyleAlertViewSitsInItsOwnWindowAndCoversTheScreen) {
  std::vector<std::string> failures;
  auto o = ui_test::options();
  // Takes the driver's own failure reports into a list, so the tap that is meant to be refused can
  // be examined instead of failing the test.
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  ui_test::Driver d(o);
  auto b = make<Button>(Rect(100, 300, 175, 60));
  b->setTitle("下载");
  d.window()->addSubview(b);
  // Starts at -1 so that the expected button index 0 can't be mistaken for a handler that never
  // ran.
  long clicked = -1;
  auto av = make<AlertView>("提示", "网络不可用", "知道了", [&](long i) { clicked = i; });
  av->show();
  EXPECT_EQ(d.app().windows().size(), 2u);
  // The alert's window lies over the button, so the tap is refused and reported once with the
  // reason.
  EXPECT_FALSE(d.tap(b));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("covered by"), std::string::npos) << failures[0];
  EXPECT_EQ(d.alert(), av);
  EXPECT_TRUE(d.tapAlertAction("知道了"));
  EXPECT_EQ(clicked, 0);
  // The extra window goes with the alert, after which the same button can be tapped again.
  EXPECT_EQ(d.app().windows().size(), 1u);
  EXPECT_FALSE(d.tapAlertAction("知道了"));
  EXPECT_TRUE(d.tap(b));
}

TEST(Hud, StacksPassesTouchesAndHidesOnTheClock) {
  ui_test::Driver d(ui_test::options());
  auto b = make<Button>(Rect(100, 300, 175, 60));
  b->setTitle("收藏");
  int taps = 0;
  b->addTarget([&](Control&) { ++taps; }, kControlEventTouchUpInside);
  d.window()->addSubview(b);
  // Shown at 0 s for 2 s, so it ends at 2 s; the next one is shown at 1 s and ends at 3 s. Both
  // are visible in between, in the order shown.
  TextHud::show(d.window(), "已收藏", true, 2);
  d.advance(1);
  TextHud::show(d.window(), "网络错误", false, 2);
  // Attached to the button, not the window, so the window's hudTexts() leaves it out and
  // hudTexts(b) finds it.
  auto forever = TextHud::show(b, "常驻", false, 0);
  EXPECT_EQ(d.hudTexts(), (Strings{"已收藏", "网络错误"}));
  EXPECT_TRUE(d.tap(b)) << "a HUD lets touches through";
  EXPECT_EQ(taps, 1);
  // The clock goes 1 + 0.05 + 0.94 = 1.99 s, just before the first HUD's end. The next 0.02 s pass
  // it at 2.01, and 1.5 s more reach 3.51, past the second one's end at 3 s.
  d.advance(1 - 0.06);  // the tap took 0.05 s
  EXPECT_EQ(d.hudTexts(), (Strings{"已收藏", "网络错误"}));
  d.advance(0.02);
  EXPECT_EQ(d.hudTexts(), (Strings{"网络错误"}));
  d.advance(1.5);
  EXPECT_TRUE(d.hudTexts().empty());
  d.advance(1000);
  EXPECT_EQ(d.hudTexts(b), (Strings{"常驻"})) << "a delay <= 0 never hides";
}

TEST(WebViews, RecordTheAddressAndTheLoadState) {
  ui_test::Driver d(ui_test::options());
  struct Case {
    const char* url;
    WebLoadState want;
  };
  // Port 1 of the loopback address refuses; pages that load are drawn (web_view_test.cpp).
  const Case cases[] = {{"http://127.0.0.1:1/pub/pelto/service/agreement.shtml", WebLoadState::Failed},
                        {"javascript:alert(1)", WebLoadState::Failed}};
  for (const auto& c : cases) {
    auto w = make<WebView>(Rect(0, 0, 375, 600));
    w->loadRequest(c.url);
    // Even an address that can't be loaded starts as Loading; the failure arrives later, while the
    // driver runs, and a caller may rely on that order.
    EXPECT_EQ(w->loadState(), WebLoadState::Loading);
    EXPECT_TRUE(d.runUntil([&] { return w->loadState() != WebLoadState::Loading; }, 30));
    // A failed load keeps the address it was asked for.
    EXPECT_EQ(w->url(), c.url);
    EXPECT_EQ(w->loadState(), c.want);
  }
}

TEST(Sheets, ActivitySheetRecordsItsItemsAndReportsAfterDismissal) {
  ui_test::Driver d(ui_test::options());
  auto screen = make<Screen1>();
  d.setRoot(screen);
  auto sheet = make<ActivityViewController>(Strings{"标题", "https://example.invalid/v/1"});
  sheet->setExcludedActivityTypes({"com.apple.UIKit.activity.Print"});
  std::string chosen;
  // Starts as true, so the final check passes only if the handler ran and found nothing presented.
  bool shown_at_report = true;
  sheet->setCompletionWithItemsHandler([&](const std::string& t, bool done) {
    chosen = t + (done ? " done" : " cancelled");
    shown_at_report = d.presented() != nullptr;
  });
  screen->presentViewController(sheet, true);
  EXPECT_TRUE(screen->view()->inWindow());
  EXPECT_EQ(sheet->activityItems().size(), 2u);
  EXPECT_TRUE(sheet->activityImages().empty());
  // A picture among the texts keeps its place.
  auto picture = Image::fromPixels(2, 2, 1, std::vector<uint32_t>(4, 0xff00ff00u));
  // An entry carries a text or a picture. items() keeps them all in order, while activityItems()
  // and activityImages() each pick out their own kind.
  auto mixed = make<ActivityViewController>(std::vector<ActivityItem>{{"描述", nullptr}, {"", picture}, {"https://example.invalid/v/1", nullptr}});
  ASSERT_EQ(mixed->items().size(), 3u);
  EXPECT_EQ(mixed->items()[1].image, picture);
  EXPECT_EQ(mixed->activityItems(), (Strings{"描述", "https://example.invalid/v/1"}));
  EXPECT_EQ(mixed->activityImages(), (std::vector<std::shared_ptr<const Image>>{picture}));
  // Ends the sheet in code, as if a target had finished; the handler receives the type and the
  // flag unchanged.
  sheet->finish("com.apple.UIKit.activity.CopyToPasteboard", true);
  EXPECT_EQ(chosen, "com.apple.UIKit.activity.CopyToPasteboard done");
  EXPECT_FALSE(shown_at_report);
}

// The share sheet as a person meets it: what it was handed (a text, a picture, a link), the targets
// not left out, a cancel button; a target reports itself, cancel and a tap outside the panel leave
// the sheet, a tap on the panel between its controls does nothing.
TEST(Sheets, TheShareSheetShowsItsItemsAndTargetsAndATapOutsideLeavesIt) {
  ui_test::Driver d(ui_test::options());
  auto screen = make<Screen1>();
  d.setRoot(screen);
  auto picture = Image::fromPixels(8, 8, 1, std::vector<uint32_t>(64, 0xffff0000u));
  const std::string link = "https://example.invalid/v/1";
  struct Case {
    const char* how;
    std::string want;  // what the completion hears; empty: nothing yet
  };
  // The completion's text is the activity type followed by the outcome. Leaving the sheet names no
  // type, hence the bare leading space in " cancelled".
  const Case cases[] = {{"target", "Message done"}, {"cancel", " cancelled"}, {"outside", " cancelled"}, {"panel", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Each case presents a fresh sheet on the same screen, so every branch has to end with the
    // sheet dismissed.
    auto sheet = make<ActivityViewController>(std::vector<ActivityItem>{{"描述", nullptr}, {"", picture}, {link, nullptr}});
    sheet->setExcludedActivityTypes({"Print", "CopyToPasteboard", "AssignToContact", "SaveToCameraRoll"});
    std::string heard;
    sheet->setCompletionWithItemsHandler([&](const std::string& t, bool done) { heard = t + (done ? " done" : " cancelled"); });
    screen->presentViewController(sheet, true);
    d.settle();
    const auto texts = d.visibleTexts();
    for (const std::string t : {"描述", "https://example.invalid/v/1", "新浪微博", "信息", "邮件", "取消"})
      EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
    // The print target must be gone because "Print" is among the excluded types; the targets
    // checked above were not excluded.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), std::string("打印")), texts.end());
    std::shared_ptr<ImageView> shown;
    // Found by identity of the image object, so other image views on the sheet can't be taken for
    // the picture.
    for (const auto& iv : d.findAll<ImageView>())
      if (iv->image() == picture) shown = iv;
    ASSERT_TRUE(shown) << "the picture is not on the sheet";
    auto panel = sheet->panel();
    ASSERT_TRUE(panel);
    if (std::string(c.how) == "target") {
      auto img = d.render(1);
      ASSERT_TRUE(img);
      // A null target converts to window coordinates, which at render scale 1 are also the pixel
      // coordinates of the image.
      const Point centre = shown->convertPoint({shown->bounds().width() / 2, shown->bounds().height() / 2}, nullptr);
      const auto p = img->rgbaAt(static_cast<int>(centre.x), static_cast<int>(centre.y));
      EXPECT_TRUE(p.r > 240 && p.g < 15 && p.b < 15) << "the picture is not drawn";
      const auto dimmed = img->rgbaAt(10, 10);
      // 153 is 0.6 * 255, what is left of white under a 40 % black layer; (10, 10) lies well above
      // the panel.
      EXPECT_NEAR(dimmed.r, 153, 3) << "the screen behind is not dimmed";
      EXPECT_GT(panel->frame().minY(), 100) << "a sheet sits at the bottom";
      d.snapshot("share-sheet");
      ASSERT_TRUE(d.tap(d.findByText("信息")));
    } else if (std::string(c.how) == "cancel") {
      ASSERT_TRUE(d.tap(d.findByText("取消")));
    } else if (std::string(c.how) == "outside") {
      // Halfway between the top of the screen and the panel's upper edge, so on the dimmed area.
      ASSERT_TRUE(d.tapAt({panel->frame().center().x, panel->frame().minY() / 2}));
    } else {
      // Four points inside the panel's top right corner, on the panel itself but away from its
      // controls.
      ASSERT_TRUE(d.tapAt({panel->frame().maxX() - 4, panel->frame().minY() + 4}));
    }
    EXPECT_EQ(heard, c.want);
    EXPECT_EQ(d.presented() != nullptr, c.want.empty());
    // The tap on the panel left the sheet up with nothing reported. Cancelling here shows that it
    // still works afterwards and clears the screen.
    if (c.want.empty()) {
      sheet->cancel();
      EXPECT_EQ(heard, " cancelled");
    }
    EXPECT_EQ(d.presented(), nullptr);
  }
}

}  // namespace control_test
}  // namespace
