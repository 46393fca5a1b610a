// Which view a touch hits, and the responders an unhandled touch climbs.
#include <gtest/gtest.h>

#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "ui_test_support.h"

using namespace platform::ui;

namespace {

// Takes touches only in its right half.
class RightHalfView : public View {
 public:
  using View::View;
  // The point is in the view's own coordinates. View 6 below is 100 wide at x 10, so a touch at x
  // 20 arrives as 10, under the half of 50, and is refused, while x 90 arrives as 80 and passes.
  // The base check still applies the bounds.
  bool pointInside(Point p) const override { return p.x >= bounds().width() / 2 && View::pointInside(p); }
};

// The controller of a root view: after it the chain goes on at the view's superview.
class Controller : public Responder {
 public:
  // Weak, so this pointer back to the view never keeps it alive.
  std::weak_ptr<View> view;
  std::shared_ptr<Responder> nextResponder() const override {
    auto v = view.lock();
    // Skips the view itself: the view hands on to its controller, so returning the view here would
    // make chain() loop for ever. Once the view is gone, the chain ends here.
    return v ? v->superview() : nullptr;
  }
};

std::string name(const std::shared_ptr<Responder>& r) {
  if (!r) return "none";
  if (auto v = std::dynamic_pointer_cast<View>(r)) {
    // A zero tag is left out, which is why the untagged window prints as plain "Window".
    return std::string(v->kindName()) + (v->tag() ? "#" + std::to_string(v->tag()) : "");
  }
  if (std::dynamic_pointer_cast<Application>(r)) return "Application";
  if (std::dynamic_pointer_cast<Controller>(r)) return "Controller";
  return "Responder";
}

// Takes the pointer by value and uses it as the cursor. A null start gives an empty string, the
// result expected for a touch outside every window.
std::string chain(std::shared_ptr<Responder> r) {
  std::string s;
  for (; r; r = r->nextResponder()) s += (s.empty() ? "" : " > ") + name(r);
  return s;
}

// Returns the added view, so a call can be chained on it or the view kept as a parent. The frame
// is in the parent's coordinates.
std::shared_ptr<View> add(const std::shared_ptr<View>& parent, std::shared_ptr<View> v, long tag, Rect f) {
  v->setFrame(f);
  v->setTag(tag);
  parent->addSubview(v);
  return v;
}

TEST(HitTesting, HitViewAndResponderChainFollowVisibilityInteractionAndBounds) {
  ui_test::Driver d(ui_test::options());
  auto root = add(d.window(), make<View>(), 1, {0, 0, 300, 300});
  auto controller = make<Controller>();
  controller->view = root;
  root->setViewController(controller);
  add(root, make<View>(), 2, {10, 10, 50, 50})->setHidden(true);
  // With the next view this pins the limit: 0.01 can still be hit, 0.009 cannot.
  add(root, make<View>(), 3, {60, 10, 50, 50})->setAlpha(0.009);
  add(root, make<View>(), 4, {110, 10, 50, 50})->setAlpha(0.01);
  add(root, make<View>(), 5, {160, 10, 50, 50})->setUserInteractionEnabled(false);
  add(root, make<RightHalfView>(), 6, {10, 70, 100, 50});
  auto parent = add(root, make<View>(), 7, {150, 70, 100, 100});
  // In root coordinates it covers 230 to 290 across and 150 to 210 down, while the parent ends at
  // 250 and 170. So (240, 160) lies in both, but (280, 190) only in the child, and there the root
  // answers.
  add(parent, make<View>(), 8, {80, 80, 60, 60});  // reaches outside its parent
  auto label = std::static_pointer_cast<Label>(add(root, make<Label>(), 9, {10, 200, 50, 50}));
  // Interaction is left at its default here, so the case shows that a recognizer alone does not
  // make a label hittable.
  label->addGestureRecognizer(make<TapGestureRecognizer>());
  auto tappable = add(root, make<Label>(), 10, {70, 200, 50, 50});
  tappable->setUserInteractionEnabled(true);
  add(root, make<ImageView>(), 11, {130, 200, 50, 50})->addGestureRecognizer(make<TapGestureRecognizer>());
  // Two views over each other: the later one is in front.
  add(root, make<View>(), 12, {200, 200, 50, 50});
  // The two share the square from 220 to 250 on both axes: (230, 230) is in both, (205, 205) only
  // in view 12.
  add(root, make<View>(), 13, {220, 220, 50, 50});
  // Hidden parent hides its children.
  auto hiddenParent = add(root, make<View>(), 14, {0, 260, 100, 40});
  add(hiddenParent, make<View>(), 15, {0, 0, 100, 40});
  // Only the parent is hidden; the child's own flag stays unset, so a miss must come from the
  // parent.
  hiddenParent->setHidden(true);

  struct Case {
    const char* what;
    Point at;
    const char* chain;
  };
  const Case cases[] = {
      {"hidden view", {20, 20}, "View#1 > Controller > Window > Application"},
      {"alpha 0.009", {70, 20}, "View#1 > Controller > Window > Application"},
      {"alpha 0.01", {120, 20}, "View#4 > View#1 > Controller > Window > Application"},
      {"interaction off", {170, 20}, "View#1 > Controller > Window > Application"},
      {"pointInside says no (left half)", {20, 80}, "View#1 > Controller > Window > Application"},
      {"pointInside says yes (right half)", {90, 80}, "View#6 > View#1 > Controller > Window > Application"},
      {"child inside its parent", {240, 160}, "View#8 > View#7 > View#1 > Controller > Window > Application"},
      {"child outside its parent's bounds", {280, 190}, "View#1 > Controller > Window > Application"},
      {"label with a tap recognizer", {20, 210}, "View#1 > Controller > Window > Application"},
      {"label with interaction on", {80, 210}, "Label#10 > View#1 > Controller > Window > Application"},
      {"image view with a tap recognizer", {140, 210}, "View#1 > Controller > Window > Application"},
      {"front of two", {230, 230}, "View#13 > View#1 > Controller > Window > Application"},
      {"back of two where uncovered", {205, 205}, "View#12 > View#1 > Controller > Window > Application"},
      {"child of a hidden parent", {50, 280}, "View#1 > Controller > Window > Application"},
      {"outside the root", {350, 500}, "Window > Application"},
      {"outside every window", {500, 900}, ""},
  };
  for (const auto& c : cases) {
    // The root sits at the window's origin, so the case points read the same in either's
    // coordinates.
    EXPECT_EQ(chain(d.app().hitTest(c.at)), c.chain) << c.what;
  }
}

TEST(HitTesting, UnhandledTouchClimbsToTheFirstViewThatHandlesTouches) {
  ui_test::Driver d(ui_test::options());
  auto handler = make<ui_test::RecordingView>(Rect(0, 0, 200, 200));
  d.window()->addSubview(handler);
  auto middle = make<View>(Rect(10, 10, 150, 150));
  handler->addSubview(middle);
  auto leaf = make<View>(Rect(10, 10, 50, 50));
  middle->addSubview(leaf);
  // Neither the leaf nor the middle view handles touches, so both phases must climb two levels.
  d.tap(leaf);
  EXPECT_EQ(handler->log, (std::vector<std::string>{"began", "ended"}));
  // A view that handles touches itself keeps them from its ancestors.
  auto consumer = make<ui_test::RecordingView>(Rect(100, 100, 40, 40));
  // Clear of the leaf, which ends at 60 in the middle view, so the tap lands on this view.
  middle->addSubview(consumer);
  // Drops the first tap's entries, which would otherwise fail the empty check.
  handler->log.clear();
  d.tap(consumer);
  EXPECT_TRUE(handler->log.empty());
  EXPECT_EQ(consumer->log, (std::vector<std::string>{"began", "ended"}));
}

TEST(HitTesting, DriverTapFailsNamingTheOccluder) {
  auto o = ui_test::options();
  std::vector<std::string> failures;
  // The list is declared before the driver and so outlives it, as this callback holds a reference
  // to it.
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  ui_test::Driver d(o);
  auto target = make<View>(Rect(0, 0, 100, 100));
  d.window()->addSubview(target);
  auto mask = make<Label>(Rect(0, 0, 375, 667));
  mask->setText("遮罩");
  // Needed for the label to take the hit and so count as a cover.
  mask->setUserInteractionEnabled(true);
  d.window()->addSubview(mask);
  EXPECT_FALSE(d.tap(target));
  // Stops the test here on a wrong count, since the next line reads the first entry.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("covered by Label \"遮罩\""), std::string::npos) << failures[0];
  // A cover with interaction off (a HUD) does not occlude.
  mask->setUserInteractionEnabled(false);
  EXPECT_TRUE(d.tap(target));
  // Still the one failure from the first tap: the second added none.
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace
