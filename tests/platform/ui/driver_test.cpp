// What the driver reads off the screen, and animations as the layer runs them.
#include <gtest/gtest.h>

#include "platform/ui/animator.h"
#include "platform/ui/label.h"
#include "ui_test_support.h"

using namespace platform;
using namespace platform::ui;

namespace {

// Lays out one label for each reason to be on or off screen and expects the driver to read exactly
// the visible ones, in the order they were added. A lookup that finds nothing is then tried on its
// own.
TEST(DriverReading, OnlyOnScreenTextsAreFound) {
  ui_test::Driver d(ui_test::options());
  struct Case {
    const char* text;
    Rect frame;
    bool hidden;
    double alpha;
    bool parentHidden;
    bool visible;
  };
  // The rows sit at different heights so that no label covers another. The alpha limit lies
  // between 0.009 and 0.01, with 0.01 still visible. The label at x -50 is 100 wide, so half of it
  // is inside, and that is enough.
  const Case cases[] = {
      {"plain", {0, 0, 100, 20}, false, 1, false, true},
      {"hidden", {0, 30, 100, 20}, true, 1, false, false},
      {"alpha 0.009", {0, 60, 100, 20}, false, 0.009, false, false},
      {"alpha 0.01", {0, 90, 100, 20}, false, 0.01, false, true},
      {"under a hidden parent", {0, 120, 100, 20}, false, 1, true, false},
      {"below the window", {0, 700, 100, 20}, false, 1, false, false},
      {"partly inside", {-50, 150, 100, 20}, false, 1, false, true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Each label gets a holder of its own, so hiding the parent affects that one row.
    auto holder = make<View>(Rect(0, 0, 375, 667));
    holder->setHidden(c.parentHidden);
    auto l = make<Label>(c.frame);
    l->setText(c.text);
    l->setHidden(c.hidden);
    l->setAlpha(c.alpha);
    holder->addSubview(l);
    d.window()->addSubview(holder);
    if (c.visible) want.push_back(c.text);
  }
  EXPECT_EQ(d.visibleTexts(), want);
  EXPECT_EQ(d.findAll<Label>().size(), want.size());
  auto o = ui_test::options();
  std::vector<std::string> failures;
  // Collects failed lookups in place of failing this test, so the miss can be checked: it returns
  // null and reports once.
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  {
    ui_test::Driver quiet(o);
    EXPECT_EQ(quiet.findByText("hidden"), nullptr);
    EXPECT_EQ(failures.size(), 1u);
  }
}

TEST(Animations, ModelValuesChangeAtOnceAndCompletionsRunOnTheClock) {
  ui_test::Driver d(ui_test::options());
  // The records are static and outlast a driver, so earlier tests would otherwise shift the
  // indexes checked below.
  Animator::clearRecords();
  auto v = make<View>(Rect(0, 0, 10, 10));
  d.window()->addSubview(v);
  std::vector<std::string> done;
  const double start = main_now();
  Animator::animate("slide", 0.35, [&] {
    v->setFrame(Rect(100, 0, 10, 10));
    v->setAlpha(0.5);
  }, [&](bool finished) { done.push_back(std::string("slide:") + (finished ? "1" : "0") + "@" + std::to_string(main_now() - start)); });
  EXPECT_EQ(v->frame(), Rect(100, 0, 10, 10)) << "layout and hit-testing see the final value at once";
  // x 105 lies inside the new frame (100 to 110) and outside the old one (0 to 10).
  EXPECT_EQ(d.app().hitTest({105, 5}), v);
  Animator::animateKeyed(v.get(), "pulse", 1, [&] { v->setBackgroundColor(Color::black()); },
                         [&](bool finished) { done.push_back(std::string("pulse:") + (finished ? "1" : "0")); });
  // Same view and same key as the running pulse, so that one is cancelled and its completion runs
  // with false during this call, before the clock moves.
  Animator::animateKeyed(v.get(), "pulse", 1, [&] { v->setBackgroundColor(Color::white()); },
                         [&](bool finished) { done.push_back(std::string("pulse2:") + (finished ? "1" : "0")); });
  EXPECT_EQ(done, (std::vector<std::string>{"pulse:0"})) << "a new animation under the same key replaces the old";
  // 0.3 is short of the slide's 0.35, so nothing further may complete yet.
  d.advance(0.3);
  EXPECT_EQ(done.size(), 1u);
  d.settle();
  // std::to_string prints six decimals, hence 0.350000. The slide completes at its own due time,
  // even though settle runs on until the one-second pulse is over.
  EXPECT_EQ(done, (std::vector<std::string>{"pulse:0", "slide:1@0.350000", "pulse2:1"}));
  const auto recs = Animator::records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].name, "slide");
  EXPECT_DOUBLE_EQ(recs[0].duration, 0.35);
  // Properties are listed in the order the block changed them.
  EXPECT_EQ(recs[0].properties, (std::vector<std::string>{"frame", "alpha"}));
  // The replaced pulse keeps its record, marked as cancelled.
  EXPECT_TRUE(recs[1].cancelled);
  EXPECT_EQ(recs[2].properties, (std::vector<std::string>{"backgroundColor"}));
  EXPECT_EQ(Animator::runningCount(), 0u);
}

// A program animates for as long as it runs (each overlay shown and hidden adds one): only the
// newest records stay, and what runs still completes.
TEST(Animations, OnlyTheNewestRecordsAreKept) {
  ui_test::Driver d(ui_test::options());
  Animator::clearRecords();
  int completed = 0;
  // finished is added as 0 or 1, so the total reaches 5000 only if no animation was cancelled or
  // lost its completion when its record was dropped.
  for (int i = 0; i < 5000; ++i)
    Animator::animate("fade" + std::to_string(i), 0.2, [] {}, [&](bool finished) { completed += finished; });
  d.settle();
  EXPECT_EQ(completed, 5000);
  const auto recs = Animator::records();
  ASSERT_EQ(recs.size(), 256u);
  // 5000 - 256 = 4744, the index of the oldest record that is kept.
  EXPECT_EQ(recs.front().name, "fade4744");
  EXPECT_EQ(recs.back().name, "fade4999");
  EXPECT_TRUE(recs.back().finished);
  Animator::clearRecords();
}

}  // namespace

namespace {

class CountingLayout : public View {
 public:
  using View::View;
  int passes = 0;
  // Counts passes and moves nothing, so any change in a child's frame comes from its autoresizing
  // mask.
  void layoutSubviews() override { ++passes; }
};

TEST(Layout, FlexibleChildrenFollowTheirParentAndLayoutRunsOncePerTurn) {
  ui_test::Driver d(ui_test::options());
  auto parent = make<CountingLayout>(Rect(0, 0, 100, 100));
  d.window()->addSubview(parent);
  struct Case {
    unsigned mask;
    Rect want;
  };
  // The parent grows by 50 in width and 20 in height. A flexible side takes the whole growth, 20 +
  // 50 = 70 and 20 + 20 = 40, while the origin stays at 10, 10.
  const Case cases[] = {{kAutoresizeNone, {10, 10, 20, 20}},
                        {kFlexibleWidth, {10, 10, 70, 20}},
                        {kFlexibleHeight, {10, 10, 20, 40}},
                        {kFlexibleWidth | kFlexibleHeight, {10, 10, 70, 40}}};
  std::vector<std::shared_ptr<View>> kids;
  for (const auto& c : cases) {
    auto k = make<View>(Rect(10, 10, 20, 20));
    k->setAutoresizingMask(c.mask);
    parent->addSubview(k);
    kids.push_back(k);
  }
  // Runs the layout that the set-up asked for, so that the count starts clean.
  d.advance(0);
  parent->passes = 0;
  parent->setFrame(Rect(0, 0, 150, 120));
  parent->setNeedsLayout();
  // Two requests in the same turn must end in one pass. Child frames do not wait for it; they
  // follow setFrame at once.
  parent->setNeedsLayout();
  for (size_t i = 0; i < kids.size(); ++i) EXPECT_EQ(kids[i]->frame(), cases[i].want) << i;
  EXPECT_EQ(parent->passes, 0) << "layout waits for the next turn";
  d.advance(0);
  EXPECT_EQ(parent->passes, 1);
  // Z-order moves.
  parent->bringSubviewToFront(kids[0]);
  EXPECT_EQ(parent->subviews().back(), kids[0]);
  parent->sendSubviewToBack(kids[0]);
  EXPECT_EQ(parent->subviews().front(), kids[0]);
  // All four children contain this point. With kids[0] at the back, the last one added is on top.
  EXPECT_EQ(d.app().hitTest({15, 15}), kids[3]);
  // An index beyond the end puts the view last, which is the front. The view is already a child,
  // so it is moved and not added twice.
  parent->insertSubview(kids[1], 99);
  EXPECT_EQ(d.app().hitTest({15, 15}), kids[1]);
}

}  // namespace
