// Scroll views under real drags and flings on the virtual clock: the delegate's order, where the
// content ends, whether it decelerates, which page paging picks, pull-to-refresh thresholds and the
// status-bar tap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/scroll_view.h"
#include "ui_test_support.h"

namespace {
namespace scroll_test {

using namespace platform::ui;
using Strings = std::vector<std::string>;

// Keeps the delegate's calls, a run of didScroll written once as "scroll".
struct Recorder : ScrollViewDelegate {
  Strings calls;
  std::optional<Point> forceTarget;
  void add(const std::string& c) {
    if (c == "scroll" && !calls.empty() && calls.back() == "scroll") return;
    calls.push_back(c);
  }
  void scrollViewDidScroll(ScrollView&) override { add("scroll"); }
  void scrollViewWillBeginDragging(ScrollView&) override { add("willBegin"); }
  void scrollViewWillEndDragging(ScrollView&, Point, Point* target) override {
    add("willEnd");
    if (forceTarget) *target = *forceTarget;
  }
  void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
    add(decelerate ? "didEnd(1)" : "didEnd(0)");
  }
  void scrollViewDidEndDecelerating(ScrollView&) override { add("didEndDecelerating"); }
  void scrollViewDidEndScrollingAnimation(ScrollView&) override { add("didEndAnimation"); }
};

TEST(Scrolling, DragAndFlingGiveTheDelegateOrderAndTheFinalOffset) {
  const Strings held = {"willBegin", "scroll", "willEnd", "didEnd(0)"};
  const Strings moving = {"willBegin", "scroll", "willEnd", "didEnd(1)", "scroll", "didEndDecelerating"};
  struct Case {
    const char* name;
    bool paging;
    Point startOffset;
    Point from, to;
    bool fling;
    std::optional<Point> forceTarget;
    Point want;
    Strings calls;
  };
  const Case cases[] = {
      {"held drag", false, {0, 0}, {100, 400}, {100, 200}, false, {}, {0, 200}, held},
      {"fling: target offset + 499 v", false, {0, 0}, {100, 400}, {100, 200}, true, {}, {0, 200 + 499 * 2}, moving},
      {"fling past the end stops at the end", false, {0, 4400}, {100, 400}, {100, 200}, true, {}, {0, 4500}, moving},
      {"pulled past the top bounces back", false, {0, 0}, {100, 100}, {100, 200}, false, {}, {0, 0}, moving},
      {"delegate moves the target", false, {0, 0}, {100, 400}, {100, 200}, true, Point{0, 300}, {0, 300}, moving},
      {"paging: short slow drag returns", true, {0, 0}, {300, 200}, {200, 200}, false, {}, {0, 0}, moving},
      {"paging: long slow drag goes on", true, {0, 0}, {350, 200}, {100, 200}, false, {}, {375, 0}, moving},
      {"paging: short fast fling goes on", true, {0, 0}, {300, 200}, {240, 200}, true, {}, {375, 0}, moving},
      {"paging: aligned release does not decelerate", true, {375, 0}, {360, 200}, {-15, 200}, false, {}, {750, 0}, held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto s = make<ScrollView>(Rect(0, 0, 375, 500));
    s->setPagingEnabled(c.paging);
    s->setContentSize(c.paging ? Size{375 * 5, 500} : Size{375, 5000});
    auto rec = std::make_shared<Recorder>();
    rec->forceTarget = c.forceTarget;
    s->setDelegate(rec);
    d.window()->addSubview(s);
    s->setContentOffset(c.startOffset);
    rec->calls.clear();
    if (c.fling) {
      d.fling(c.from, c.to, 0.1, 5);  // 2 pt/ms for a 200 pt fling, 0.6 pt/ms for 60 pt
    } else {
      d.drag(c.from, c.to);
    }
    d.settle();
    // The velocity comes from clock differences, so a target computed from it carries rounding; a
    // target that was given (clamped, paged or set by the delegate) is met exactly.
    if (c.fling && !c.paging && !c.forceTarget && c.want.y < 4500) {
      EXPECT_NEAR(s->contentOffset().y, c.want.y, 1e-6);
    } else {
      EXPECT_EQ(s->contentOffset().x, c.want.x);
      EXPECT_EQ(s->contentOffset().y, c.want.y);
    }
    EXPECT_EQ(rec->calls, c.calls);
    EXPECT_FALSE(s->isDecelerating());
    EXPECT_EQ(platform::main_next_settling_time(), std::nullopt) << "no display tick outlives the motion";
  }
}

TEST(Scrolling, ADragOverAButtonScrollsAndTheButtonDoesNotFire) {
  ui_test::Driver d(ui_test::options());
  auto s = make<ScrollView>(Rect(0, 0, 375, 500));
  s->setContentSize({375, 2000});
  auto b = make<Button>(Rect(0, 100, 375, 100));
  b->setTitle("播放");
  int fired = 0;
  b->addTarget([&](Control&) { ++fired; }, kControlEventTouchUpInside);
  s->addSubview(b);
  d.window()->addSubview(s);
  d.drag({180, 150}, {180, 60});
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(s->contentOffset().y, 90);
  EXPECT_FALSE(b->highlighted());
  // Sideways on a list that only scrolls vertically: the scroll pan fails and the button keeps the touch.
  d.drag({100, 100}, {160, 100});
  EXPECT_EQ(s->contentOffset().y, 90);
  EXPECT_EQ(fired, 1);
}

TEST(Refresh, HeaderBeginsPast54AndFollowsThePull) {
  struct Case {
    bool footer;
    double overscroll;
    bool begins;
  };
  const Case cases[] = {{false, 55, true}, {false, 53, false}, {true, 55, true}, {true, 53, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.footer ? "footer " : "header ") + std::to_string(c.overscroll));
    ui_test::Driver d(ui_test::options());
    auto s = make<ScrollView>(Rect(0, 0, 375, 600));
    s->setContentSize({375, 1500});
    s->setAlwaysBounceVertical(true);
    int began = 0;
    auto header = make<RefreshControl>(RefreshControl::Kind::Header, [&] { ++began; });
    auto footer = make<RefreshControl>(RefreshControl::Kind::Footer, [&] { ++began; });
    s->setRefreshHeader(header);
    s->setRefreshFooter(footer);
    d.window()->addSubview(s);
    if (c.footer) {
      s->setContentOffset({0, 900});
      d.pullUp(s, c.overscroll);
    } else {
      d.pullDown(s, c.overscroll);
    }
    d.settle();
    EXPECT_EQ(began, c.begins ? 1 : 0);
    auto& control = c.footer ? footer : header;
    EXPECT_EQ(control->isRefreshing(), c.begins);
    if (c.begins && !c.footer) {
      EXPECT_EQ(s->contentOffset().y, -RefreshControl::kHeight) << "the header stays in sight while refreshing";
      header->endRefreshing();
      d.settle();
      EXPECT_EQ(s->contentOffset().y, 0);
    }
    if (c.begins && c.footer) {
      EXPECT_EQ(s->contentOffset().y, 900 + RefreshControl::kHeight);
    }
  }
  // Alpha follows the pull while the finger is down.
  ui_test::Driver d(ui_test::options());
  auto s = make<ScrollView>(Rect(0, 0, 375, 600));
  s->setAlwaysBounceVertical(true);
  auto header = make<RefreshControl>(RefreshControl::Kind::Header, nullptr);
  s->setRefreshHeader(header);
  d.window()->addSubview(s);
  d.touchDown({100, 10});
  d.advance(0.05);
  d.touchMove({100, 64});  // 54 finger points: 27 shown
  EXPECT_DOUBLE_EQ(header->alpha(), 0.5);
  d.touchUp({100, 64});
  d.settle();
  EXPECT_FALSE(header->isRefreshing());
  header->beginRefreshing();
  d.settle();
  EXPECT_TRUE(header->isRefreshing());
  EXPECT_EQ(s->contentOffset().y, -RefreshControl::kHeight) << "a programmatic begin shows the header";
}

// The lists end a refresh and at once nudge the offset half a point up from where it is: while the
// header's room is still going back, that read is -54, and the list used to rest at -54.5, a band
// above the first row. Animated offsets aimed past an edge come back to it; the end is heard once.
TEST(Scrolling, AnAnimatedOffsetNeverRestsOutsideTheContentRange) {
  struct Case {
    const char* name;
    bool afterRefresh;
    double aim;   // absolute target, unless afterRefresh (then: current - 0.5)
    double rest;  // where the offset comes to rest
  };
  const Case cases[] = {{"nudge after a refresh", true, 0, 0}, {"past the top", false, -80, 0}, {"past the end", false, 1200, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    auto s = make<ScrollView>(Rect(0, 0, 375, 600));
    s->setContentSize({375, 1500});
    auto rec = std::make_shared<Recorder>();
    s->setDelegate(rec);
    auto header = make<RefreshControl>(RefreshControl::Kind::Header, nullptr);
    s->setRefreshHeader(header);
    d.window()->addSubview(s);
    double aim = c.aim;
    if (c.afterRefresh) {
      header->beginRefreshing();
      d.settle();
      ASSERT_EQ(s->contentOffset().y, -RefreshControl::kHeight);
      header->endRefreshing();
      aim = s->contentOffset().y - 0.5;
    }
    rec->calls.clear();
    s->setContentOffset({0, aim}, true);
    d.settle();
    EXPECT_EQ(s->contentOffset().y, c.rest);
    EXPECT_EQ(rec->calls, (Strings{"scroll", "didEndAnimation"}));
  }
}

TEST(Scrolling, StatusBarTapScrollsTheOnlyCandidate) {
  struct Case {
    const char* name;
    int candidates;  // scroll views on screen with scrollsToTop
    bool moves;
  };
  const Case cases[] = {{"none", 0, false}, {"one", 1, true}, {"two", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    std::vector<std::shared_ptr<ScrollView>> views;
    for (int i = 0; i < 3; ++i) {
      auto s = make<ScrollView>(Rect(0, i * 200.0, 375, 200));
      s->setContentSize({375, 2000});
      s->setContentOffset({0, 500});
      s->setScrollsToTop(i < c.candidates || i == 2);
      if (i == 2) s->setHidden(true);  // hidden views never count
      d.window()->addSubview(s);
      views.push_back(s);
    }
    auto rec = std::make_shared<Recorder>();
    views[0]->setDelegate(rec);
    d.app().tapStatusBar();
    d.settle();
    EXPECT_EQ(views[0]->contentOffset().y, c.moves ? 0 : 500);
    EXPECT_EQ(views[1]->contentOffset().y, 500);
    if (c.moves) {
      EXPECT_EQ(rec->calls, (Strings{"scroll", "didEndAnimation"}));
    }
  }
}

}  // namespace scroll_test
}  // namespace
