// The constraint builder solved in real layout passes: chains, centres, multipliers, remake and
// update, and the reports for open, contradictory and non-number constraints.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/layout.h"
#include "ui_test_support.h"

namespace {
namespace layout_test {

using namespace platform::ui;
using namespace platform::ui::layout;
using Strings = std::vector<std::string>;

// Solved frames come out of an elimination, so they carry rounding in the last bits.
void expectNear(Rect got, Rect want) {
  EXPECT_NEAR(got.origin.x, want.origin.x, 1e-9);
  EXPECT_NEAR(got.origin.y, want.origin.y, 1e-9);
  EXPECT_NEAR(got.size.width, want.size.width, 1e-9);
  EXPECT_NEAR(got.size.height, want.size.height, 1e-9);
}

// The three views are siblings inside root, which stands in as their superview in every case.
struct Views {
  std::shared_ptr<View> root, a, b, c;
};

// Each case builds its constraints on fresh views, runs a layout pass and then compares the frames
// and the reported problems.
TEST(Layout, SolvesPerAxisAndReportsBadSystems) {
  struct Case {
    const char* name;
    std::function<void(Views&)> make;
    Rect wantA, wantB, wantC;  // empty rect: not checked
    size_t wantProblems;
    const char* problemPart;
  };
  // Three equal widths share 375 less four gaps of 10, one at each end and two between the views:
  // 335 / 3, about 111.67.
  const double w3 = (375.0 - 40) / 3;
  const Case cases[] = {
      {"an equal-width chain with gaps",
       [](Views& v) {
         // a gets no width of its own. It follows from the whole chain, once c's right edge is
         // tied to the superview.
         makeConstraints(v.a, [&](Maker& m) {
           m.left().equalToSuperview().offset(10);
           m.top().equalTo(20);
           m.height().equalTo(44);
         });
         makeConstraints(v.b, [&](Maker& m) {
           m.left().equalTo(anchor(v.a, Attr::Right)).offset(10);
           m.width().equalTo(v.a);
           m.top().height().equalTo(v.a);
         });
         makeConstraints(v.c, [&](Maker& m) {
           m.left().equalTo(anchor(v.b, Attr::Right)).offset(10);
           // The offset is negative because offsets add to the coordinate, and the right edge has
           // to move left, to 365. This closes the chain: 30 + 3w = 365.
           m.right().equalToSuperview().offset(-10);
           m.width().equalTo(v.b);
           m.top().equalTo(v.b);
           m.height().equalTo(v.b);
         });
       },
       Rect(10, 20, w3, 44), Rect(20 + w3, 20, w3, 44), Rect(30 + 2 * w3, 20, w3, 44), 0, ""},
      {"centre, size and a multiplier",
       [](Views& v) {
         makeConstraints(v.a, [&](Maker& m) {
           // With half of 375 as the width, x is (375 - 187.5) / 2 = 93.75; with a height of 100,
           // y is (667 - 100) / 2 = 283.5.
           m.center().equalToSuperview();
           m.width().equalToSuperview().multipliedBy(0.5);
           m.height().equalTo(100);
         });
         makeConstraints(v.b, [&](Maker& m) {
           // An inset moves all four edges inwards, so the origin grows by 10 while width and
           // height shrink by 20: 187.5 becomes 167.5 and 100 becomes 80.
           m.edges().equalTo(v.a).inset(10);
         });
       },
       Rect(93.75, 283.5, 187.5, 100), Rect(103.75, 293.5, 167.5, 80), Rect(), 0, ""},
      {"a missing width is reported by name",
       [](Views& v) {
         setName(v.a, "titleLabel");
         makeConstraints(v.a, [&](Maker& m) {
           // Only a left edge is given across, so the width stays open. Top and height settle the
           // vertical axis, which is why just one problem is expected.
           m.left().equalTo(10);
           m.top().equalTo(10);
           m.height().equalTo(20);
         });
       },
       Rect(), Rect(), Rect(), 1, "titleLabel is under-determined horizontally"},
      {"contradictory widths",
       [](Views& v) {
         setName(v.a, "playButton");
         makeConstraints(v.a, [&](Maker& m) {
           m.left().top().equalTo(0);
           m.width().equalTo(100);
           m.height().equalTo(100);
         });
         // A second makeConstraints adds to the first instead of replacing it, so the width has to
         // be 100 and 200 at once.
         makeConstraints(v.a, [&](Maker& m) { m.width().equalTo(200); });
       },
       Rect(), Rect(), Rect(), 1, "playButton is over-determined horizontally"},
      {"a NaN constant is refused",
       [](Views& v) {
         setName(v.a, "badge");
         makeConstraints(v.a, [&](Maker& m) {
           m.left().top().equalTo(5);
           m.size().equalTo(10);
           // Only this constraint is dropped. The size of 10 set just before still holds, which is
           // why a full frame is expected beside the report.
           m.width().equalTo(std::nan(""));
         });
       },
       Rect(5, 5, 10, 10), Rect(), Rect(), 1, "badge: a constraint with a constant"},
      {"a negative size becomes 0",
       [](Views& v) {
         setName(v.a, "spacer");
         makeConstraints(v.a, [&](Maker& m) {
           m.left().equalTo(300);
           // The right edge lies left of the left edge, which would make the width 200 - 300 =
           // -100.
           m.right().equalTo(200);
           m.top().height().equalTo(10);
         });
       },
       Rect(300, 10, 0, 10), Rect(), Rect(), 1, "spacer gets a negative width"},
      {"remake replaces, update changes a constant",
       [](Views& v) {
         makeConstraints(v.a, [&](Maker& m) {
           m.left().top().equalTo(1);
           m.size().equalTo(1);
         });
         // Had the first set survived, left 1 and left 15 would contradict each other; no problem
         // is expected, so it must be gone.
         remakeConstraints(v.a, [&](Maker& m) {
           m.left().equalToSuperview().offset(15);
           m.top().equalToSuperview().offset(15);
           m.size().equalTo(50);
         });
         // Matches the existing left constraint and moves its offset from 15 to 40. Top and size
         // keep their values.
         updateConstraints(v.a, [&](Maker& m) { m.left().equalToSuperview().offset(40); });
       },
       Rect(40, 15, 50, 50), Rect(), Rect(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_test::Driver d(ui_test::options());
    Views v{make<View>(Rect(0, 0, 375, 667)), make<View>(), make<View>(), make<View>()};
    // The views get their superview before the case runs, because equalToSuperview() needs one to
    // refer to.
    v.root->addSubview(v.a);
    v.root->addSubview(v.b);
    v.root->addSubview(v.c);
    d.window()->addSubview(v.root);
    // Drops reports still waiting from earlier work, so the count below belongs to this case
    // alone.
    takeProblems();
    c.make(v);
    d.settle();
    if (!c.wantA.isEmpty()) {
      expectNear(v.a->frame(), c.wantA);
    }
    if (!c.wantB.isEmpty()) {
      expectNear(v.b->frame(), c.wantB);
    }
    if (!c.wantC.isEmpty()) {
      expectNear(v.c->frame(), c.wantC);
    }
    const Strings problems = takeProblems();
    EXPECT_EQ(problems.size(), c.wantProblems) << (problems.empty() ? "" : problems.front());
    if (c.wantProblems) {
      ASSERT_FALSE(problems.empty());
      // Looks for a part of the first report only, so the rest of its wording may change freely.
      EXPECT_NE(problems.front().find(c.problemPart), std::string::npos) << problems.front();
    }
  }
}

TEST(Layout, FollowsTheSuperviewWhenItResizes) {
  ui_test::Driver d(ui_test::options());
  auto root = make<View>(Rect(0, 0, 375, 667));
  auto bar = make<View>();
  root->addSubview(bar);
  d.window()->addSubview(root);
  makeConstraints(bar, [&](Maker& m) {
    // No top is given: it follows from bottom and height, 667 - 49 = 618 at first and 375 - 49 =
    // 326 after the resize.
    m.left().right().bottom().equalToSuperview();
    m.height().equalTo(49);
  });
  d.settle();
  EXPECT_EQ(bar->frame(), Rect(0, 618, 375, 49));
  root->setFrame({0, 0, 667, 375});
  // The constraints are not made again; the same ones are solved against the new size in the next
  // pass.
  root->setNeedsLayout();
  d.settle();
  EXPECT_EQ(bar->frame(), Rect(0, 326, 667, 49));
}

}  // namespace layout_test
}  // namespace
