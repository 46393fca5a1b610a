// The side-menu container on a navigation stack: its pan against the back-swipe where the root view
// claims the touch and where it does not, and the delegate and appearance order of show and hide.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/side_menu_container.h"
#include "ui_test_support.h"

namespace {
namespace side_menu_test {

using namespace platform::ui;
using Strings = std::vector<std::string>;

class Home : public ViewController {};

// A content whose whole view is a button (the home screen's rows and its menu button) with a pan
// of its own (the tabs' swipe) on the view.
class Content : public ViewController {
 public:
  int taps = 0, pans = 0;
  void viewDidLoad() override {
    ViewController::viewDidLoad();
    auto button = make<Button>(view()->bounds());
    button->addTarget([this](Control&) { ++taps; }, kControlEventTouchUpInside);
    view()->addSubview(button);
    view()->addGestureRecognizer(make<PanGestureRecognizer>([this](GestureRecognizer& r) {
      if (r.state() == GestureState::Began) ++pans;
    }));
  }
};
class Menu : public ViewController {};

// Claims a strip at the left edge below the top 40 points, as the app's home screen does.
class EdgeClaimingView : public View {
 public:
  using View::View;
  std::shared_ptr<View> hitTest(Point p) override {
    if (pointInside(p) && p.x < 15 && p.y > 40 && !hidden() && userInteractionEnabled()) return self<View>();
    return View::hitTest(p);
  }
};

class Side : public SideMenuContainer, public SideMenuDelegate {
 public:
  Side() : SideMenuContainer(make<Content>(), make<Menu>()) {
    contentViewFadeOutAlpha = 0.6;
    scaleContentView = false;
    bouncesHorizontally = false;
    animationDuration = 0.25;
    leftMenuWidth = 300;
  }
  Strings calls;
  void sideMenuDidRecognizePanGesture(SideMenuContainer&, PanGestureRecognizer&) override {
    if (calls.empty() || calls.back() != "pan") calls.push_back("pan");
  }
  void sideMenuWillShowMenu(SideMenuContainer&, ViewController&) override { calls.push_back("willShow"); }
  void sideMenuDidShowMenu(SideMenuContainer&, ViewController&) override { calls.push_back("didShow"); }
  void sideMenuWillHideMenu(SideMenuContainer&, ViewController&) override { calls.push_back("willHide"); }
  void sideMenuDidHideMenu(SideMenuContainer&, ViewController&) override { calls.push_back("didHide"); }

 protected:
  std::shared_ptr<View> makeRootView(Rect frame) override { return make<EdgeClaimingView>(frame); }
  void objectDidMake() override {
    SideMenuContainer::objectDidMake();
    setDelegate(std::weak_ptr<SideMenuDelegate>(self<Side>()));
  }
};

TEST(SideMenu, ItsPanBeatsTheBackSwipeOnlyWhereTheRootViewClaimsTheTouch) {
  struct Case {
    const char* name;
    double y;
    bool wantMenu;
    size_t wantStack;
  };
  const Case cases[] = {{"inside the claim", 300, true, 2}, {"above the claim", 20, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto nav = make<NavigationController>(make<Home>());
    d.setRoot(nav);
    auto side = make<Side>();
    nav->pushViewController(side, false);
    d.settle();
    d.edgePan(c.y, 250);
    EXPECT_EQ(side->menuVisible(), c.wantMenu);
    EXPECT_EQ(d.stack().size(), c.wantStack);
    if (c.wantMenu) {
      EXPECT_EQ(side->calls, (Strings{"pan", "willShow", "didShow"}));
      EXPECT_EQ(side->contentViewController()->view()->frame().origin.x, 300);
      EXPECT_DOUBLE_EQ(side->contentViewController()->view()->alpha(), 0.6);
      // Open: a drag on the content closes it.
      d.drag({340, 300}, {100, 300}, {0.2, 8, false});
      EXPECT_FALSE(side->menuVisible());
      EXPECT_EQ(side->contentViewController()->view()->frame().origin.x, 0);
    }
  }
}

TEST(SideMenu, ShowAndHideTellTheDelegateAndTheMenuInOrder) {
  ui_test::Driver d(ui_test::options());
  auto side = make<Side>();
  d.setRoot(side);
  d.log().clear();
  side->presentLeftMenu();
  d.settle();
  side->hideMenu(true);
  d.settle();
  side->hideMenu(true);  // already hidden: nothing
  d.settle();
  EXPECT_EQ(side->calls, (Strings{"willShow", "didShow", "willHide", "didHide"}));
  EXPECT_EQ(d.log().entries(), (Strings{"Menu.viewWillAppear(1)", "Menu.viewDidAppear(1)",
                                         "Menu.viewWillDisappear(1)", "Menu.viewDidDisappear(1)"}));
  EXPECT_TRUE(side->leftMenuViewController()->view()->hidden());
}

// While the menu shows, the content's visible strip is no longer the content's: a tap there or a
// swipe across it hides the menu and reaches nothing of the content; Escape hides it too.
TEST(SideMenu, WhileTheMenuShowsTheContentTakesNoTouch) {
  struct Case {
    const char* name;
    std::function<void(ui_test::Driver&, Side&)> act;
  };
  const Case cases[] = {
      {"a tap on the content", [](ui_test::Driver& d, Side&) { d.tapAt({340, 300}); }},
      {"a swipe across the content", [](ui_test::Driver& d, Side&) { d.drag({360, 300}, {120, 300}, {0.2, 8, false}); }},
      {"Escape", [](ui_test::Driver& d, Side&) { EXPECT_TRUE(d.app().performEscape()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto side = make<Side>();
    d.setRoot(side);
    auto content = std::static_pointer_cast<Content>(side->contentViewController());
    side->presentLeftMenu();
    d.settle();
    ASSERT_TRUE(side->menuVisible());
    c.act(d, *side);
    d.settle();
    EXPECT_FALSE(side->menuVisible());
    EXPECT_EQ(content->view()->frame().origin.x, 0);
    EXPECT_EQ(content->taps, 0) << "the content's button was tapped";
    EXPECT_EQ(content->pans, 0) << "the content's own pan began";
    // Closed, the content takes its touches again.
    d.tapAt({200, 300});
    d.settle();
    EXPECT_EQ(content->taps, 1);
    EXPECT_FALSE(d.app().performEscape()) << "Escape taken with nothing to close";
  }
}

}  // namespace side_menu_test
}  // namespace
