// Recognizers seeing a touch, their arbitration and what the hit view is told.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/ui/constants.h"
#include "platform/ui/gesture_recognizer.h"
#include "ui_test_support.h"

using namespace platform::ui;

namespace {

// Gives one fixed answer to the should-begin question, so a table row can refuse a chosen
// recognizer and leave the others alone.
class Answer : public GestureRecognizerDelegate {
 public:
  explicit Answer(bool yes) : yes_(yes) {}
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return yes_; }

 private:
  bool yes_;
};

// Describes one recognizer to attach. The name labels its reports and its failure, and shouldBegin
// set to false gives it a refusing delegate.
struct Rec {
  const char* name;
  const char* on;    // "hit", "inner", "outer"
  const char* kind;  // "tap", "tap2", "pan", "pinch", "edge"
  bool shouldBegin = true;
};

struct Tree {
  std::shared_ptr<View> outer, inner;
  std::shared_ptr<ui_test::RecordingView> hit;
  std::vector<std::pair<std::string, std::shared_ptr<GestureRecognizer>>> recs;
  // Kept with the tree so that the delegates are there whenever a recognizer asks during the
  // gesture.
  std::vector<std::shared_ptr<Answer>> answers;
  std::string fired;
};

// outer (0,0,300,300) > inner (50,50,200,200) > hit: window (150,150,50,50), centre (175,175).
Tree build(ui_test::Driver& d, const std::vector<Rec>& recs) {
  Tree t;
  t.outer = make<View>(Rect(0, 0, 300, 300));
  t.inner = make<View>(Rect(50, 50, 200, 200));
  t.hit = make<ui_test::RecordingView>(Rect(100, 100, 50, 50));
  d.window()->addSubview(t.outer);
  t.outer->addSubview(t.inner);
  t.inner->addSubview(t.hit);
  for (const auto& r : recs) {
    std::shared_ptr<GestureRecognizer> g;
    const std::string kind = r.kind;
    if (kind == "tap") g = make<TapGestureRecognizer>();
    if (kind == "tap2") {
      auto tap = make<TapGestureRecognizer>();
      tap->numberOfTapsRequired = 2;
      g = tap;
    }
    if (kind == "pan") g = make<PanGestureRecognizer>();
    if (kind == "pinch") g = make<PinchGestureRecognizer>();
    if (kind == "edge") g = make<ScreenEdgePanGestureRecognizer>();
    const std::string name = r.name;
    std::string* fired = &t.fired;
    g->addTarget([fired, name](GestureRecognizer& gr) {
      // Consecutive Changed reports count once, so a table can name the sequence.
      const std::string entry = name + ":" + std::to_string(static_cast<int>(gr.state()));
      // The length is tested first because the subtraction is unsigned and would wrap round while
      // the text is still shorter than the entry.
      if (fired->size() >= entry.size() && fired->compare(fired->size() - entry.size(), entry.size(), entry) == 0 &&
          gr.state() == GestureState::Changed)
        return;
      *fired += (fired->empty() ? "" : " ") + entry;
    });
    if (!r.shouldBegin) {
      t.answers.push_back(std::make_shared<Answer>(false));
      g->setDelegate(t.answers.back());
    }
    const std::string on = r.on;
    (on == "hit" ? std::static_pointer_cast<View>(t.hit) : on == "inner" ? t.inner : t.outer)->addGestureRecognizer(g);
    // The table reads each recognizer's final state from here once the gesture is over.
    t.recs.push_back({name, g});
  }
  return t;
}

// An empty list gives an empty string, so "" in a table means that nothing failed or fired.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(Arbitration, WinnerFailuresCancelledViewAndActionsFollowDepthKindAndDelegates) {
  // Three views of the same gesture: the action reports in order, the recognizers left in the
  // failed state in the order they were attached, and what the hit view was told.
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    const char* gesture;  // "tap", "drag", "pinch", "edge"
    const char* fired;
    const char* failed;
    const char* hitLog;
  };
  // Where an ancestor competes with the same kind of recognizer, it is attached first, so that
  // depth and not order of attachment decides. A refused recognizer counts as failed and lets the
  // next one win. The hit view is cancelled once a recognizer wins; if all fail, it receives its
  // moves and the ended call.
  const Case cases[] = {
      {"tap on the hit view", {{"A", "hit", "tap"}}, "tap", "A:3", "", "began cancelled"},
      {"two taps on the same view both fire", {{"A", "hit", "tap"}, {"B", "hit", "tap"}}, "tap", "A:3 B:3", "",
       "began cancelled"},
      {"deeper tap beats the ancestor's", {{"C", "outer", "tap"}, {"A", "hit", "tap"}}, "tap", "A:3", "C",
       "began cancelled"},
      {"ancestor's tap fires when the hit view's pan fails", {{"P", "hit", "pan"}, {"C", "outer", "tap"}}, "tap", "C:3",
       "P", "began cancelled"},
      {"a drag fails the tap and the ancestor's pan wins", {{"A", "hit", "tap"}, {"P", "outer", "pan"}}, "drag",
       "P:1 P:2 P:3", "A", "began moved moved cancelled"},
      {"deeper pan wins", {{"Q", "outer", "pan"}, {"P", "hit", "pan"}}, "drag", "P:1 P:2 P:3", "Q",
       "began moved moved cancelled"},
      {"delegate refuses the deeper pan", {{"Q", "outer", "pan"}, {"P", "hit", "pan", false}}, "drag", "Q:1 Q:2 Q:3",
       "P", "began moved moved cancelled"},
      {"delegate refuses the deeper tap", {{"C", "inner", "tap"}, {"A", "hit", "tap", false}}, "tap", "C:3", "A",
       "began cancelled"},
      {"pinch beats a pan on the same view", {{"Z", "hit", "pinch"}, {"P", "hit", "pan"}}, "pinch", "Z:1 Z:2 Z:3", "P",
       "began began moved moved moved moved cancelled"},
      {"ancestor's double tap fails after one tap; the view gets its ended", {{"D", "outer", "tap2"}}, "tap", "", "D",
       "began ended"},
      {"ancestor's tap waits for the hit view's double tap to fail", {{"D", "hit", "tap2"}, {"C", "outer", "tap"}},
       "tap", "C:3", "D", "began cancelled"},
      {"edge pan from the left edge", {{"E", "outer", "edge"}}, "edge", "E:1 E:2 E:3", "", "began moved moved cancelled"},
      {"edge pan away from the edge", {{"E", "outer", "edge"}}, "drag", "", "E", "began moved moved moved moved moved moved moved moved moved moved moved ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_test::Driver d(ui_test::options());
    Tree t = build(d, c.recs);
    const std::string g = c.gesture;
    if (g == "tap") d.tap(t.hit);
    if (g == "drag") d.drag({175, 175}, {215, 175});
    if (g == "pinch") d.pinch(t.hit, 40, 80);
    if (g == "edge") {
      t.inner->setFrame(Rect(0, 50, 200, 200));
      t.hit->setFrame(Rect(0, 75, 100, 50));  // window (0,125,100,50): the edge is on the hit view
      // The same 40-point drag as in the "drag" rows, but starting 5 points from the left edge.
      // The tree was shifted first so that the hit view reaches that edge.
      d.drag({5, 150}, {45, 150});
    }
    EXPECT_EQ(t.fired, c.fired);
    std::vector<std::string> failed;
    for (const auto& [name, r] : t.recs) {
      // Failed stays readable after the fingers have lifted, so the states can be collected at the
      // end.
      if (r->state() == GestureState::Failed) failed.push_back(name);
    }
    EXPECT_EQ(join(failed), c.failed);
    EXPECT_EQ(join(t.hit->log), c.hitLog);
    EXPECT_FALSE(d.app().touchesActive());
  }
}

// Follows one pending double tap through both outcomes: the second tap never comes, and then it
// does. The hit view's ended call has to wait, because it could not be taken back if the double
// tap were recognized later.
TEST(Arbitration, HitViewsTouchesEndedWaitsUntilThePendingTapFailed) {
  ui_test::Driver d(ui_test::options());
  Tree t = build(d, {{"D", "outer", "tap2"}});
  d.touchDown({175, 175});
  d.advance(kTapHold);
  d.touchUp({175, 175});
  EXPECT_EQ(join(t.hit->log), "began");
  d.advance(kMultiTapInterval * 0.9);
  EXPECT_EQ(join(t.hit->log), "began") << "the double tap may still come";
  // Together with the step before, 1.1 intervals have passed since the finger lifted, so the
  // double tap has failed and the ended call held back can go out.
  d.advance(kMultiTapInterval * 0.2);
  EXPECT_EQ(join(t.hit->log), "began ended");
  EXPECT_EQ(t.recs[0].second->state(), GestureState::Failed);
  // A second tap in time makes it a double tap instead: the view's touches are cancelled.
  t.hit->log.clear();
  d.touchDown({175, 175});
  d.advance(kTapHold);
  d.touchUp({175, 175});
  d.advance(0.1);
  // One point away and 0.1 s after the first lift, near and soon enough to count as the second
  // tap.
  d.touchDown({176, 175});
  d.advance(0.1);
  d.touchUp({176, 175});
  EXPECT_EQ(t.fired, "D:3");
  // Neither touch got an ended call: the first was still being held back when the double tap was
  // recognized, and one cancel closes the sequence.
  EXPECT_EQ(join(t.hit->log), "began began cancelled");
}

TEST(Gestures, ATapsActionReadsWhereTheFingerWent) {
  ui_test::Driver d(ui_test::options());
  auto host = make<View>(Rect(50, 100, 200, 200));
  d.window()->addSubview(host);
  std::vector<Point> seen;
  // The action runs when no touch is left, so the recognizer must remember where the finger was.
  auto tap = make<TapGestureRecognizer>([&](GestureRecognizer& r) { seen.push_back(r.locationInView(host.get())); });
  host->addGestureRecognizer(tap);
  ASSERT_TRUE(d.tapAt({80, 150}));
  ASSERT_TRUE(d.tapAt({240, 290}));
  ASSERT_EQ(seen.size(), 2u) << "the touches are gone when the action runs";
  // The host's origin is (50, 100), so (80, 150) reads as (30, 50) and (240, 290) as (190, 190).
  // Two different places show that the second tap does not report the first one's position.
  EXPECT_EQ(seen[0].x, 30);
  EXPECT_EQ(seen[0].y, 50);
  EXPECT_EQ(seen[1].x, 190);
  EXPECT_EQ(seen[1].y, 190);
}

// A tap recognized as the finger lifts cancels the hit view's touch: the view is handed the touch
// it saw begin, where the finger lifted, not a touch at the window's corner.
TEST(Gestures, AViewCancelledAsTheFingerLiftsGetsItsTouchWhereItLifted) {
  class Where : public View {
   public:
    using View::View;
    // Keeps the touch alive, so that comparing its address with the cancelled one later is
    // meaningful.
    std::shared_ptr<Touch> began;
    std::vector<std::pair<const Touch*, Point>> cancelled;
    void touchesBegan(const Touches& t, const TouchEvent&) override { began = t.front(); }
    void touchesCancelled(const Touches& t, const TouchEvent&) override {
      // The position is read inside the callback, since that is what a view would see at that
      // moment.
      for (const auto& x : t) cancelled.push_back({x.get(), x->locationInView(this)});
    }
  };
  ui_test::Driver d(ui_test::options());
  auto host = make<View>(Rect(50, 100, 200, 200));
  auto view = make<Where>(Rect(20, 30, 100, 100));
  d.window()->addSubview(host);
  host->addSubview(view);
  int taps = 0;
  host->addGestureRecognizer(make<TapGestureRecognizer>([&](GestureRecognizer&) { ++taps; }));
  d.touchDown({80, 150});
  // A move this small must not fail the tap. Each step has its own coordinates, so the result
  // tells which one was reported.
  d.touchMove({82, 151});
  d.touchUp({83, 152});
  EXPECT_EQ(taps, 1);
  ASSERT_EQ(view->cancelled.size(), 1u);
  EXPECT_EQ(view->cancelled[0].first, view->began.get());
  EXPECT_EQ(view->began->phase, TouchPhase::Cancelled);
  // The view's corner is at (70, 130) in the window. The lift at (83, 152) gives (13, 22); the
  // first touch would have given (10, 20).
  EXPECT_EQ(view->cancelled[0].second.x, 13);
  EXPECT_EQ(view->cancelled[0].second.y, 22);
  EXPECT_FALSE(d.app().touchesActive());
}

TEST(Gestures, PanVelocityAndPinchScale) {
  ui_test::Driver d(ui_test::options());
  Tree t = build(d, {{"P", "hit", "pan"}});
  auto pan = std::static_pointer_cast<PanGestureRecognizer>(t.recs[0].second);
  Point endVelocity{-1, -1}, endTranslation;
  pan->addTarget([&](GestureRecognizer& g) {
    if (g.state() == GestureState::Ended) {
      endVelocity = pan->velocityInView(nullptr);
      endTranslation = pan->translationInView(nullptr);
    }
  });
  // Spelled out in full because the using directive makes plain "testing" ambiguous with gtest's
  // own namespace.
  platform::ui::testing::DragOptions fling;
  // Lifts while still moving; the default, used for the second drag, rests before the release and
  // so brings the velocity to zero.
  fling.holdAtEnd = false;
  d.drag({175, 175}, {175, 75}, fling);
  EXPECT_NEAR(endVelocity.y, -100 / 0.3, 1e-6);  // 10 pt per 0.03 s
  // The translation covers the whole way from where the finger went down, including the part
  // before the pan was recognized.
  EXPECT_NEAR(endTranslation.y, -100, 1e-9);
  d.drag({175, 175}, {175, 75});
  EXPECT_EQ(endVelocity.y, 0) << "a held release has no velocity";

  // Pinch from 40 to 120 points: the scale is the span ratio, and an action that resets the scale
  // to 1 on each change sees the steps multiply to the same ratio.
  auto pinch = make<PinchGestureRecognizer>();
  double product = 1, last = 0;
  pinch->addTarget([&](GestureRecognizer& g) {
    auto& p = static_cast<PinchGestureRecognizer&>(g);
    last = p.scale();
    if (g.state() == GestureState::Began || g.state() == GestureState::Changed) {
      product *= p.scale();
      // Makes the next report relative to this one. Spans of 40, 80 and 120 would report 2 and
      // then 1.5, with a product of 3.
      p.setScale(1);
    }
  });
  t.hit->addGestureRecognizer(pinch);
  d.pinch(t.hit, 40, 120, 8);
  EXPECT_NEAR(product, 3.0, 1e-9);
  // Nothing changed after the last reset, so the final report still reads 1.
  EXPECT_NEAR(last, 1.0, 1e-9);
}

TEST(Gestures, HostileTouchesAndVanishedViewsAreDroppedWithoutHarm) {
  ui_test::Driver d(ui_test::options());
  Tree t = build(d, {{"P", "hit", "pan"}, {"A", "outer", "tap"}});
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Not-a-number, infinite, huge but finite, and simply outside the window: none of them may start
  // a sequence or reach an action.
  const Point bad[] = {{nan, 10}, {10, inf}, {-inf, -inf}, {1e300, 1e300}, {-5000, 3}};
  for (const auto& p : bad) {
    d.touchDown(p);
    d.touchMove({nan, nan});
    d.touchUp(p);
    // Comes after the finger has already been lifted, so a cancel with nothing to cancel is tried
    // as well.
    d.touchCancel();
  }
  EXPECT_FALSE(d.app().touchesActive());
  EXPECT_EQ(t.fired, "");
  // Up and move for fingers that never went down.
  d.touchUp({175, 175}, 7);
  d.touchMove({175, 175}, 8);

  // The hit view leaves (and dies) in the middle of a drag; then its ancestor goes too.
  std::weak_ptr<View> weakHit = t.hit;
  d.touchDown({175, 175});
  d.advance(0.02);
  d.touchMove({190, 175});
  EXPECT_EQ(t.fired, "P:1");
  t.hit->removeFromSuperview();
  // Drops the test's own reference. Removal took the parent's, so the view can die while the
  // finger is still down.
  t.hit.reset();
  t.recs.clear();
  EXPECT_TRUE(weakHit.expired()) << "a running sequence keeps its hit view only weakly";
  d.touchMove({200, 175});
  EXPECT_EQ(t.fired, "P:1 P:4") << "a pan whose view is gone is cancelled";
  t.outer->removeFromSuperview();
  t.outer.reset();
  // The finger lifts with both the hit view and its ancestor gone. The sequence must still close
  // and leave no active touch.
  d.touchUp({210, 175});
  d.settle();
  EXPECT_FALSE(d.app().touchesActive());
}

}  // namespace
