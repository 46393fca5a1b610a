// Screens and their transitions: the order of appearance callbacks for each kind of transition, the
// back-swipe's decision, and that every screen that leaves is released.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/ui/button.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/transition_queue.h"
#include "ui_test_support.h"

namespace {

using namespace platform::ui;
using Strings = std::vector<std::string>;

// The callback log names an entry after the screen's own type, so each role in a scenario gets its
// own class, left empty where the stock behaviour is enough. An entry such as
// "Detail.viewWillAppear(1)" reads as screen, callback and animated flag. The same types let
// liveCount tell one kind of screen from another.
class Home : public ViewController {};
class Detail : public ViewController {};
class Modal : public ViewController {};
class Extra : public ViewController {};
class Child : public ViewController {};
class Stranger : public ViewController {};
// The inherited constructors let make<MainNav>(root) hand the first screen straight to the base
// class. The separate name is what appears in entries such as "MainNav.willShow(Detail)".
class MainNav : public NavigationController {
 public:
  using NavigationController::NavigationController;
};
class Sheet : public ViewController {
 public:
  // With this style the presenter stays on screen, so the covered screens get no disappear
  // callbacks and keep their place in the window. Modal keeps the default style and covers them
  // fully.
  Sheet() { setModalPresentationStyle(ModalPresentationStyle::OverCurrentContext); }
};
// Presents a modal from its first will-appear, as a screen that shows a first-run notice does.
class Presenter : public ViewController {
 public:
  void viewWillAppear(bool) override {
    // Will-appear can come again, for instance once the modal is dismissed, and the flag keeps
    // that from presenting a second one. The call is made while the push that shows this screen is
    // still running, so the modal has to wait for that push to end.
    if (!done_) presentViewController(make<Modal>(), false);
    done_ = true;
  }

 private:
  bool done_ = false;
};
// Holds a child controller and a stranger's view: only the child hears appearance callbacks.
class Parent : public ViewController {
 public:
  void viewDidLoad() override {
    auto child = make<Child>();
    addChildViewController(child);
    view()->addSubview(child->view());
    // The stranger's view joins the tree without a call to addChildViewController. Its controller
    // is held in a member so that it is still alive when the transition runs; its absence from the
    // log then shows that it was not told, not that it was gone.
    stranger_ = make<Stranger>();
    view()->addSubview(stranger_->view());
  }

 private:
  std::shared_ptr<Stranger> stranger_;
};

struct World {
  std::shared_ptr<MainNav> nav;
};

// One scenario: build the first screen, act, compare the log. The root is a factory so that the
// screen is made inside the counted scope of its run; a ready screen kept in this table would
// outlive the driver.
struct Case {
  const char* name;
  std::function<std::shared_ptr<ViewController>()> root;  // the navigation controller's first screen
  std::function<void(ui_test::Driver&, World&)> act;
  // Compared with the whole log, so a missing, extra or swapped entry fails the case.
  Strings want;
};

TEST(ControllerAppearance, SequencesGiveTheCallbacksInOrder) {
  auto home = [] { return std::static_pointer_cast<ViewController>(make<Home>()); };
  const Case cases[] = {
      {"push", home,
       [](auto& d, World& w) {
         // The arriving screen loads its view before willShow is sent. After that the leaving
         // screen comes before the arriving one, both in the "will" pair and in the "did" pair,
         // and didShow closes the sequence.
         w.nav->pushViewController(make<Detail>(), true);
         d.settle();
       },
       {"Detail.viewDidLoad", "MainNav.willShow(Detail)", "Home.viewWillDisappear(1)", "Detail.viewWillAppear(1)",
        "Home.viewDidDisappear(1)", "Detail.viewDidAppear(1)", "MainNav.didShow(Detail)"}},
      {"pop", home,
       [](auto& d, World& w) {
         // An unanimated push has delivered its callbacks by the time it returns, so the log can
         // be cleared without settling first and holds just the pop afterwards.
         w.nav->pushViewController(make<Detail>(), false);
         d.log().clear();
         // The stack holds the last reference to Detail, so its dealloc follows didShow: the
         // screen must live until it has heard its own viewDidDisappear.
         w.nav->popViewController(true);
         d.settle();
       },
       {"MainNav.willShow(Home)", "Detail.viewWillDisappear(1)", "Home.viewWillAppear(1)", "Detail.viewDidDisappear(1)",
        "Home.viewDidAppear(1)", "MainNav.didShow(Home)", "Detail.dealloc"}},
      {"push not animated", home,
       [](auto&, World& w) { w.nav->pushViewController(make<Detail>(), false); },
       {"Detail.viewDidLoad", "MainNav.willShow(Detail)", "Home.viewWillDisappear(0)", "Detail.viewWillAppear(0)",
        "Home.viewDidDisappear(0)", "Detail.viewDidAppear(0)", "MainNav.didShow(Detail)"}},
      {"alert over a screen", home,
       [](auto& d, World& w) {
         // Animation is asked for, yet the Sheet's entries carry 0, and neither Home nor MainNav
         // appears in the log because neither is covered.
         w.nav->topViewController()->presentViewController(make<Sheet>(), true);
         d.settle();
       },
       {"Sheet.viewDidLoad", "Sheet.viewWillAppear(0)", "Sheet.viewDidAppear(0)"}},
      {"full-screen present and dismiss", home,
       [](auto& d, World& w) {
         // The covered side hears its callbacks from the container inwards: MainNav first, then
         // Home, its top screen. Dismissing runs the same pairs the other way round and ends with
         // the modal's release.
         w.nav->presentViewController(make<Modal>(), true);
         d.settle();
         w.nav->dismissViewController(true);
         d.settle();
       },
       {"Modal.viewDidLoad", "MainNav.viewWillDisappear(1)", "Home.viewWillDisappear(1)", "Modal.viewWillAppear(1)",
        "MainNav.viewDidDisappear(1)", "Home.viewDidDisappear(1)", "Modal.viewDidAppear(1)",
        "Modal.viewWillDisappear(1)", "MainNav.viewWillAppear(1)", "Home.viewWillAppear(1)",
        "Modal.viewDidDisappear(1)", "MainNav.viewDidAppear(1)", "Home.viewDidAppear(1)", "Modal.dealloc"}},
      {"push under a modal, then dismiss", home,
       [](auto& d, World& w) {
         w.nav->presentViewController(make<Modal>(), false);
         d.log().clear();
         // The stack changes while it is covered, so Detail loads its view but there is no
         // willShow and no appearance callback yet, although the push asks for animation. The
         // dismissal then brings in Detail as the new top, and Home hears nothing.
         w.nav->pushViewController(make<Detail>(), true);
         d.settle();
         w.nav->dismissViewController(false);
       },
       {"Detail.viewDidLoad", "Modal.viewWillDisappear(0)", "MainNav.viewWillAppear(0)", "Detail.viewWillAppear(0)",
        "Modal.viewDidDisappear(0)", "MainNav.viewDidAppear(0)", "Detail.viewDidAppear(0)", "Modal.dealloc"}},
      {"present from a will-appear callback", home,
       [](auto& d, World& w) {
         // The present is requested from inside the push. It is queued, so Modal does not even
         // load its view until didShow(Presenter) has been logged.
         w.nav->pushViewController(make<Presenter>(), false);
         d.settle();
       },
       {"Presenter.viewDidLoad", "MainNav.willShow(Presenter)", "Home.viewWillDisappear(0)",
        "Presenter.viewWillAppear(0)", "Home.viewDidDisappear(0)", "Presenter.viewDidAppear(0)",
        "MainNav.didShow(Presenter)", "Modal.viewDidLoad", "MainNav.viewWillDisappear(0)",
        "Presenter.viewWillDisappear(0)", "Modal.viewWillAppear(0)", "MainNav.viewDidDisappear(0)",
        "Presenter.viewDidDisappear(0)", "Modal.viewDidAppear(0)"}},
      {"present during a pop", home,
       [](auto& d, World& w) {
         w.nav->pushViewController(make<Detail>(), false);
         d.log().clear();
         w.nav->popViewController(true);
         // Asked for while the pop is still animating, the present starts after the pop has
         // finished and Detail is released. It therefore covers Home, not Detail.
         w.nav->presentViewController(make<Modal>(), false);
         d.settle();
       },
       {"MainNav.willShow(Home)", "Detail.viewWillDisappear(1)", "Home.viewWillAppear(1)", "Detail.viewDidDisappear(1)",
        "Home.viewDidAppear(1)", "MainNav.didShow(Home)", "Detail.dealloc", "Modal.viewDidLoad",
        "MainNav.viewWillDisappear(0)", "Home.viewWillDisappear(0)", "Modal.viewWillAppear(0)",
        "MainNav.viewDidDisappear(0)", "Home.viewDidDisappear(0)", "Modal.viewDidAppear(0)"}},
      {"a second present refused", home,
       [](auto& d, World& w) {
         w.nav->presentViewController(make<Sheet>(), false);
         d.log().clear();
         // MainNav already presents the Sheet, so Extra is dropped without loading its view, and
         // its dealloc is the one entry left.
         w.nav->presentViewController(make<Extra>(), false);
         d.settle();
       },
       {"Extra.dealloc"}},
      {"children and non-children", [] { return std::static_pointer_cast<ViewController>(make<Parent>()); },
       [](auto& d, World& w) {
         // The child hears each callback directly after its parent. Stranger is missing from the
         // expected list although its view sits in the same tree.
         w.nav->pushViewController(make<Detail>(), true);
         d.settle();
       },
       {"Detail.viewDidLoad", "MainNav.willShow(Detail)", "Parent.viewWillDisappear(1)", "Child.viewWillDisappear(1)",
        "Detail.viewWillAppear(1)", "Parent.viewDidDisappear(1)", "Child.viewDidDisappear(1)",
        "Detail.viewDidAppear(1)", "MainNav.didShow(Detail)"}},
      {"a cancelled back-swipe", home,
       [](auto& d, World& w) {
         w.nav->pushViewController(make<Detail>(), false);
         d.log().clear();
         // The finger lifts at x 100, too short and too slow to pop. The screens have already been
         // told they are going, so both get the opposite "will" callback and then the matching
         // "did". No didShow and no dealloc follow, since the top screen has not changed.
         d.edgePan(300, 100);
       },
       {"MainNav.willShow(Home)", "Detail.viewWillDisappear(1)", "Home.viewWillAppear(1)",
        "Detail.viewWillAppear(1)", "Home.viewWillDisappear(1)", "Home.viewDidDisappear(1)",
        "Detail.viewDidAppear(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the driver exists, so that whatever exceeds it at the end was made by this case
    // and not let go.
    const long before = liveCount<Object>();
    {
      ui_test::Driver d(ui_test::options());
      World w;
      w.nav = make<MainNav>(c.root());
      d.setRoot(w.nav);
      // Showing the root logs its own load and appearance entries; they are dropped so that the
      // expected lists start with the action.
      d.log().clear();
      c.act(d, w);
      // Some actions return without settling. This runs whatever they left queued or animating, so
      // that the log is complete when it is compared.
      d.settle();
      EXPECT_EQ(d.log().entries(), c.want);
      EXPECT_FALSE(d.app().transitions().running());
    }
    // Read after the scope has destroyed both the World and the driver, so a reference cycle
    // between a screen and its views or callbacks shows up here as a higher count.
    EXPECT_EQ(liveCount<Object>(), before) << "a controller or view outlived its driver";
  }
}

TEST(ControllerAppearance, CoveredViewsLeaveTheWindowWhenTheTransitionEnds) {
  ui_test::Driver d(ui_test::options());
  // The test keeps its own references to the screens so that their views can still be asked about
  // after they have left the window.
  auto home = make<Home>();
  auto nav = make<MainNav>(home);
  d.setRoot(nav);
  auto detail = make<Detail>();
  nav->pushViewController(detail, true);
  EXPECT_TRUE(home->view()->inWindow()) << "the leaving screen stays in the window during the push";
  EXPECT_TRUE(detail->view()->inWindow()) << "the arriving screen is in the window from the start";
  // Stops halfway through the push, when its end has not yet taken the covered view out.
  d.advance(NavigationController::kPushDuration / 2);
  EXPECT_TRUE(home->view()->inWindow());
  d.settle();
  EXPECT_FALSE(home->view()->inWindow());

  auto modal = make<Modal>();
  nav->presentViewController(modal, true);
  d.settle();
  EXPECT_FALSE(detail->view()->inWindow()) << "a full-screen modal takes the covered screen out of the window";
  nav->dismissViewController(true);
  d.settle();
  EXPECT_TRUE(detail->view()->inWindow());

  auto sheet = make<Sheet>();
  detail->presentViewController(sheet, true);
  EXPECT_TRUE(detail->view()->inWindow()) << "an alert leaves its presenter in the window";
  // Detail made the request but MainNav reports the sheet. It does so at once, with no settle
  // needed.
  EXPECT_EQ(nav->presentedViewController(), sheet) << "a child presents through its container";
}

TEST(ControllerAppearance, SecondPresentIsRefusedWithAConsoleLine) {
  ui_test::Driver d(ui_test::options());
  auto nav = make<MainNav>(make<Home>());
  d.setRoot(nav);
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference, so it must be removed before that vector
  // goes.
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  nav->presentViewController(make<Modal>(), false);
  nav->presentViewController(make<Extra>(), false);
  d.settle();
  // Lines is destroyed before nav and the driver, and releasing screens can log, so the sink has
  // to be gone by the end of the test.
  platform::set_log_sink(nullptr);
  EXPECT_EQ(d.presented()->name(), "Modal");
  bool refused = false;
  for (const auto& l : lines) refused = refused || l.find("Attempt to present Extra on MainNav") != std::string::npos;
  EXPECT_TRUE(refused);
}

// A transition that never ends holds every later one: the first request behind it after a few
// seconds says what it waits behind, once; one asked at once says nothing.
TEST(ControllerAppearance, ARequestBehindATransitionThatNeverEndsSaysWhatItWaitsBehind) {
  ui_test::Driver d(ui_test::options());
  auto nav = make<MainNav>(make<Home>());
  d.setRoot(nav);
  d.settle();
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  // The body is empty and nothing calls end(), so this transition holds the queue until the test
  // ends it by hand.
  d.app().transitions().request("stuck", [] {});  // its end never comes
  // Queued with no time elapsed, so it produces no line. The first Extra, asked five seconds
  // later, does; the second Extra is silent because the wait has been reported already.
  nav->presentViewController(make<Modal>(), false);
  d.advance(5);
  nav->presentViewController(make<Extra>(), false);
  nav->presentViewController(make<Extra>(), false);
  platform::set_log_sink(nullptr);
  int waits = 0;
  for (const auto& l : lines) {
    if (l.find("waits behind") == std::string::npos) continue;
    ++waits;
    EXPECT_NE(l.find("\"present Extra\" waits behind the transition \"stuck\", running for 5"), std::string::npos) << l;
  }
  EXPECT_EQ(waits, 1);
  // Modal and both Extras are waiting; the stuck transition is running and is not counted among
  // them.
  EXPECT_EQ(d.app().transitions().queued(), 3u);
  // Ending the stuck transition lets the queue run in order. Modal goes first and is the one
  // presented, so neither Extra can take its place.
  d.app().transitions().end();
  d.settle();
  EXPECT_EQ(d.presented()->name(), "Modal");
}

TEST(ControllerOwnership, PushedAndPoppedScreensAndDismissedModalsAreReleased) {
  ui_test::Driver d(ui_test::options());
  auto nav = make<MainNav>(make<Home>());
  d.setRoot(nav);
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  {
    auto detail = make<Detail>();
    // A callback that holds its screen weakly, as screens must.
    std::weak_ptr<Detail> weak = detail;
    // Gives the screen's navigation item a view to own, so that releasing the screen is tried with
    // something hanging from it.
    detail->navigationItem().leftCustomView = make<View>();
    nav->pushViewController(detail, true);
    // Requested while the push is still animating, so it waits in the queue. The scope then drops
    // the local Detail reference, which would otherwise keep the counts below from reaching zero.
    nav->presentViewController(make<Modal>(), true);
  }
  d.settle();
  nav->dismissViewController(true);
  // The pop waits behind the dismissal, which fixes the order of the two dealloc lines: Modal,
  // then Detail.
  nav->popViewController(true);
  d.settle();
  // Removed while nav and Home are still alive, so their own release adds nothing to the captured
  // lines.
  platform::set_log_sink(nullptr);
  EXPECT_EQ(liveCount<Detail>(), 0);
  EXPECT_EQ(liveCount<Modal>(), 0);
  EXPECT_EQ(d.stack().size(), 1u);
  // Whole lines are compared, so the dots are part of what is expected and not just the class
  // name.
  const Strings want = {"Modal..........dealloc.......", "Detail..........dealloc......."};
  Strings got;
  for (const auto& l : lines) {
    if (l.find("dealloc") != std::string::npos) got.push_back(l);
  }
  EXPECT_EQ(got, want);
}

// Answers the back-swipe's should-begin question as told.
struct SwipeGate : GestureRecognizerDelegate {
  bool answer = true;
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return answer; }
};

TEST(BackSwipe, BeginsAndPopsOnlyWhenEveryConditionHolds) {
  // The depths count screens on the stack before and after the gesture. With a transition running,
  // the extra push adds one, so 2 becomes 3. wantCallbacks tells whether the swipe began, not
  // whether it popped: the short, slow release expects callbacks and still keeps depth 2.
  struct SwipeCase {
    const char* name;
    bool enabled;
    int depth;
    bool transitionRunning;
    bool shouldBegin;
    double toX;
    bool fast;
    size_t wantDepth;
    bool wantCallbacks;
  };
  const SwipeCase cases[] = {
      {"released past half the width", true, 2, false, true, 250, false, 1, true},
      {"released short and slow", true, 2, false, true, 120, false, 2, true},
      {"released short but fast", true, 2, false, true, 120, true, 1, true},
      {"disabled", false, 2, false, true, 250, false, 2, false},
      {"one screen", true, 1, false, true, 250, false, 1, false},
      {"during a push", true, 2, true, true, 250, false, 3, false},
      {"delegate says no", true, 2, false, false, 250, false, 2, false},
      {"three deep, popped", true, 3, false, true, 300, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto nav = make<MainNav>(make<Home>());
    auto gate = std::make_shared<SwipeGate>();
    gate->answer = c.shouldBegin;
    nav->setBackSwipeDelegate(gate);
    d.setRoot(nav);
    // Home is already on the stack, so the loop starts at 1: a depth of 3 takes two pushes.
    for (int i = 1; i < c.depth; ++i) nav->pushViewController(make<Detail>(), false);
    nav->interactivePopGestureRecognizer()->setEnabled(c.enabled);
    d.log().clear();
    // Left unsettled on purpose, so that its transition is still running when the finger comes
    // down. It follows the clear, so its own entries stay in the log.
    if (c.transitionRunning) nav->pushViewController(make<Extra>(), true);
    ui_test::Driver* dp = &d;
    if (c.fast) {
      // Starts at x 2 because the swipe has to begin at the left edge. The row that uses it ends
      // at 120, where the slow release does not pop, so speed alone decides.
      dp->fling({2, 300}, {c.toX, 300}, 0.05, 5);
    } else {
      dp->edgePan(300, c.toX);
    }
    d.settle();
    EXPECT_EQ(d.stack().size(), c.wantDepth);
    bool swiped = false;
    // A swipe that begins sends willShow even if it is cancelled later, which makes that entry the
    // sign that it began.
    for (const auto& e : d.log().entries()) swiped = swiped || e.find("willShow(") != std::string::npos;
    // The push sends a willShow of its own, so the flag above says nothing here. Exactly one such
    // entry means that the swipe added none.
    if (c.transitionRunning) {
      EXPECT_EQ(d.log().entries().front(), "Extra.viewDidLoad") << "the push ran, the swipe never began";
      EXPECT_EQ(std::count_if(d.log().entries().begin(), d.log().entries().end(),
                              [](const std::string& e) { return e.find("willShow(") != std::string::npos; }),
                1);
    } else {
      EXPECT_EQ(swiped, c.wantCallbacks);
    }
    if (c.wantCallbacks && c.wantDepth < size_t(c.depth)) {
      EXPECT_EQ(d.log().entries().back(), "Detail.dealloc");
    }
    // Whatever happened, the top screen sits where it belongs and is the only one in the window.
    auto top = d.top();
    // A swipe moves the top view sideways; a cancelled one must bring it back to 0 and a completed
    // one must leave the revealed screen there.
    EXPECT_EQ(top->view()->frame().origin.x, 0);
    EXPECT_TRUE(top->view()->inWindow());
    for (const auto& vc : d.stack()) {
      // A screen that never loaded its view cannot have one in the window, so it is passed over.
      if (vc != top && vc->isViewLoaded()) {
        EXPECT_FALSE(vc->view()->inWindow()) << vc->name();
      }
    }
  }
}

}  // namespace

namespace {

TEST(NavigationBar, ShowsTheTopScreensItemAndItsBackButtonWorks) {
  ui_test::Driver d(ui_test::options());
  auto nav = make<MainNav>(make<Home>());
  // The alpha of 0.3 is not kept: reading the colour back gives 1.
  nav->navigationBar()->setBarBackgroundColor({0.1, 0.5, 1, 0.3});
  EXPECT_EQ(nav->navigationBar()->barBackgroundColor().a, 1) << "the bar colour is opaque";
  d.setRoot(nav);
  {
    auto detail = make<Detail>();
    detail->setTitle("视频详情");
    auto back = make<Button>(Rect(0, 0, 44, 44));
    back->setTitle("返回");
    // The navigation controller holds the screen, which holds its item, the button and this
    // callback. A strong reference to nav here would close that ring and none of them would be
    // released.
    std::weak_ptr<MainNav> weak = nav;
    back->addTarget(
        [weak](Control&) {
          if (auto n = weak.lock()) n->popViewController(true);
        },
        kControlEventTouchUpInside);
    detail->navigationItem().leftCustomView = back;
    nav->pushViewController(detail, true);
  }
  d.settle();
  EXPECT_TRUE(d.findByText("视频详情"));
  EXPECT_TRUE(d.tap(d.findByText("返回")));
  EXPECT_EQ(d.stack().size(), 1u);
  EXPECT_EQ(liveCount<Detail>(), 0) << "the back button holds its navigation controller weakly";
  // Home has no title, so an empty list shows that both the title and the back button's text are
  // gone.
  EXPECT_TRUE(d.visibleTexts().empty()) << "the popped title left the bar";
}

}  // namespace
