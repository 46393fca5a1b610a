// Application state order and its notifications; the open-URL hook; screen and device facts.
#include <gtest/gtest.h>

#include "platform/notification_center.h"
#include "platform/ui/screen.h"
#include "ui_test_support.h"

using namespace platform;
using namespace platform::ui;

namespace {

// The number in brackets is the application state at the moment of posting, which shows on which
// side of the change a notification falls: "will" ones still see the old state (0 active, 2
// background), "did" ones the new one.
TEST(ApplicationState, TransitionsRunInOrderEachPostingItsNotificationSynchronously) {
  ui_test::Driver d(ui_test::options());
  std::vector<std::string> seen;
  auto& nc = NotificationCenter::defaultCenter();
  for (const char* name : {kApplicationWillResignActive, kApplicationDidEnterBackground, kApplicationWillEnterForeground,
                           kApplicationDidBecomeActive}) {
    // The address of `seen` is the observer key for all four names, so one removeObservers(&seen)
    // drops them together.
    nc.addObserver(&seen, name, [&, app = &d.app()](const Notification& n) {
      seen.push_back(n.name + "(" + std::to_string(static_cast<int>(app->state())) + ")");
    });
  }
  struct Case {
    const char* what;
    std::function<void(Application&)> step;
    std::vector<std::string> want;
    ApplicationState after;
  };
  // The cases share one application and run in order: each starts in the state the one before it
  // left, so they can't be reordered or removed singly.
  const Case cases[] = {
      {"background from active resigns first", [](Application& a) { a.enterBackground(); },
       {"UIApplicationWillResignActiveNotification(0)", "UIApplicationDidEnterBackgroundNotification(2)"},
       ApplicationState::Background},
      {"active from background enters the foreground first", [](Application& a) { a.becomeActive(); },
       {"UIApplicationWillEnterForegroundNotification(2)", "UIApplicationDidBecomeActiveNotification(0)"},
       ApplicationState::Active},
      {"resign while active", [](Application& a) { a.resignActive(); }, {"UIApplicationWillResignActiveNotification(0)"},
       ApplicationState::Inactive},
      {"resign again does nothing", [](Application& a) { a.resignActive(); }, {}, ApplicationState::Inactive},
      {"foreground while inactive does nothing", [](Application& a) { a.enterForeground(); }, {},
       ApplicationState::Inactive},
      {"become active from inactive", [](Application& a) { a.becomeActive(); },
       {"UIApplicationDidBecomeActiveNotification(0)"}, ApplicationState::Active},
  };
  for (const auto& c : cases) {
    seen.clear();
    c.step(d.app());
    // Compared straight after the step, without letting the driver run, so a notification posted
    // later would be missing here.
    EXPECT_EQ(seen, c.want) << c.what;
    EXPECT_EQ(d.app().state(), c.after) << c.what;
  }
  // The default centre outlives this test; an observer left in it would write to a destroyed
  // vector.
  nc.removeObservers(&seen);
}

TEST(ApplicationState, OpenUrlGoesToTheHookAndStatusBarAndIdleFlagsAreKept) {
  ui_test::Driver d(ui_test::options({320, 480}, 3));
  // No hook is set yet, so the call returns false, but the address is still recorded: it is one of
  // the two counted in openedUrls() below.
  EXPECT_FALSE(d.app().openURL("https://example.invalid/a"));
  std::string got;
  d.app().setOpenUrlHandler([&](const std::string& u) {
    got = u;
    return true;
  });
  EXPECT_TRUE(d.app().openURL("zizezer://play?id=1"));
  EXPECT_EQ(got, "zizezer://play?id=1");
  EXPECT_EQ(d.app().openedUrls().size(), 2u);
  d.app().setStatusBarHidden(true);
  d.app().setStatusBarStyle(StatusBarStyle::LightContent);
  d.app().setIdleTimerDisabled(true);
  EXPECT_TRUE(d.app().statusBarHidden());
  EXPECT_EQ(d.app().statusBarStyle(), StatusBarStyle::LightContent);
  EXPECT_TRUE(d.app().idleTimerDisabled());
  // Scale and bounds come from the options given to the driver at the top: 320 by 480 points at
  // scale 3.
  EXPECT_EQ(Screen::scale(), 3);
  EXPECT_EQ(Screen::bounds(), Rect(0, 0, 320, 480));
  EXPECT_EQ(Device::idiom(), UserInterfaceIdiom::Phone);
  int changes = 0;
  NotificationCenter::defaultCenter().addObserver(&changes, kDeviceOrientationDidChange,
                                                  [&](const Notification&) { ++changes; });
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  // Setting the same orientation again posts nothing, so the count stays at 1. That count also
  // needs the starting orientation to be something other than LandscapeLeft.
  Device::setOrientation(DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Device::orientation(), DeviceOrientation::LandscapeLeft);
  // The callback holds a reference to the local counter, so it has to go before the test returns.
  NotificationCenter::defaultCenter().removeObservers(&changes);
}

}  // namespace
