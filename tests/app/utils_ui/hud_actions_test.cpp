// The text HUD and the callback actions, driven through real hit-testing on the headless view layer
// with the driver's clock.
#include <gtest/gtest.h>

#include "app/utils/hud_actions.h"
#include "platform/ui/testing/driver.h"

using platform::ui::Button;
using platform::ui::Rect;
using platform::ui::View;

namespace {

platform::ui::testing::DriverOptions options() {
  platform::ui::testing::DriverOptions o;
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

std::shared_ptr<Button> addButton(View& host, Rect frame) {
  auto b = platform::ui::make<Button>(frame);
  b->setTitle("go");
  host.addSubview(b);
  return b;
}

}  // namespace

TEST(HudActions, TextHudLetsTouchesThroughAndGoesAfterTwoSeconds) {
  platform::ui::testing::Driver d(options());
  auto button = addButton(*d.window(), Rect{100, 300, 175, 60});
  int taps = 0;
  Event::addUIControlEventTouchUpInsideBlock(*button, [&](Button&) { ++taps; });

  EXPECT_EQ(Addition::showTextHudAddTo(nullptr, "x", true), nullptr);
  EXPECT_TRUE(d.hudTexts().empty());

  auto hud = Addition::showTextHudAddTo(d.window(), "分享成功", true);
  ASSERT_NE(hud, nullptr);
  EXPECT_FALSE(hud->userInteractionEnabled());
  Addition::showTextHudAddTo(d.window(), "second", false);
  EXPECT_EQ(d.hudTexts(), (std::vector<std::string>{"分享成功", "second"}));

  // The HUD covers the button, yet the tap reaches it.
  EXPECT_TRUE(d.tap(button));
  EXPECT_EQ(taps, 1);

  d.advance(1.5);
  EXPECT_EQ(d.hudTexts().size(), 2u);
  d.advance(1.0);
  d.settle();
  EXPECT_TRUE(d.hudTexts().empty());
}

TEST(HudActions, NoDelayKeepsTheHud) {
  platform::ui::testing::Driver d(options());
  for (double delay : {0.0, -1.0}) {
    auto hud = Addition::showTextHudAddTo(d.window(), "stays", false, delay);
    d.advance(30);
    d.settle();
    EXPECT_EQ(d.hudTexts(), std::vector<std::string>{"stays"}) << delay;
    hud->hide(false);
    d.settle();
  }
}

TEST(HudActions, ButtonCallbackReplacesAndFiresOncePerTap) {
  platform::ui::testing::Driver d(options());
  auto button = addButton(*d.window(), Rect{20, 100, 120, 44});
  std::vector<std::string> calls;
  Event::addUIControlEventTouchUpInsideBlock(*button, [&](Button& b) {
    calls.push_back("first");
    EXPECT_EQ(&b, button.get());
  });
  // A second store replaces the first, and the button does not become its own target twice.
  Event::addUIControlEventTouchUpInsideBlock(*button, [&](Button&) { calls.push_back("second"); });
  EXPECT_EQ(button->targetCount(), 1u);
  EXPECT_TRUE(d.tap(button));
  EXPECT_EQ(calls, std::vector<std::string>{"second"});

  // Run as if tapped, through the stored callback, and after it is replaced by the setter.
  Event::eventTouchUpInside(*button);
  Event::setEventTouchUpInsideBlock(*button, [&](Button&) { calls.push_back("set"); });
  EXPECT_TRUE(d.tap(button));
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "second", "set"}));

  // A cleared callback leaves the tap doing nothing; a disabled button hears no tap.
  Event::setEventTouchUpInsideBlock(*button, nullptr);
  EXPECT_TRUE(d.tap(button));
  Event::setEventTouchUpInsideBlock(*button, [&](Button&) { calls.push_back("disabled"); });
  button->setEnabled(false);
  d.tap(button);
  EXPECT_EQ(calls.size(), 3u);

  // A button's callback goes with it: another button has none.
  std::weak_ptr<Button> gone = button;
  button->removeFromSuperview();
  button.reset();
  d.settle();
  ASSERT_TRUE(gone.expired());
  auto other = addButton(*d.window(), Rect{20, 100, 120, 44});
  EXPECT_FALSE(Event::eventTouchUpInsideBlock(*other));
}

TEST(HudActions, TapCallbackOnAView) {
  platform::ui::testing::Driver d(options());
  auto view = platform::ui::make<View>(Rect{0, 0, 375, 300});
  d.window()->addSubview(view);
  std::vector<std::string> calls;
  GestureRecognizer::addUITapGestureRecognizerBlock(*view, [&](platform::ui::GestureRecognizer& r) {
    calls.push_back("tap");
    EXPECT_EQ(r.view(), view);
  });
  ASSERT_TRUE(d.tap(view));
  d.settle();
  EXPECT_EQ(calls, std::vector<std::string>{"tap"});

  GestureRecognizer::setTapGestureRecognizerBlock(*view, [&](platform::ui::GestureRecognizer&) {
    calls.push_back("replaced");
  });
  ASSERT_TRUE(d.tap(view));
  d.settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"tap", "replaced"}));

  // Interaction is the view's own setting: switched off, the tap goes to the window instead.
  view->setUserInteractionEnabled(false);
  d.tapAt({100, 100});
  d.settle();
  EXPECT_EQ(calls.size(), 2u);
}
