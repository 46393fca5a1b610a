// Trees with recognizers, callbacks, animations and delayed work leave nothing alive once dropped;
// the live counts find a callback that captures its owner.
#include <gtest/gtest.h>

#include "platform/ui/animator.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "ui_test_support.h"

using namespace platform;
using namespace platform::ui;

namespace {

TEST(Ownership, DroppedTreeWithRecognizersAndCallbacksLeavesEveryCountAtZero) {
  ui_test::Driver d(ui_test::options());
  // Read after the driver is built, so whatever it already owns belongs to the baseline, and the
  // last check measures only what the tree added.
  const long objectsBefore = liveCount<Object>();
  {
    auto root = make<View>(Rect(0, 0, 300, 300));
    d.window()->addSubview(root);
    std::weak_ptr<View> weakRoot = root;
    for (int i = 0; i < 5; ++i) {
      auto label = make<Label>(Rect(0, 40.0 * i, 200, 30));
      label->setText("行 " + std::to_string(i));
      label->setUserInteractionEnabled(true);
      // The label owns the recognizer and the recognizer owns this closure, so capturing `label`
      // itself would close a cycle and keep both alive.
      std::weak_ptr<Label> weakLabel = label;
      auto tap = make<TapGestureRecognizer>([weakLabel, weakRoot](GestureRecognizer&) {
        if (auto l = weakLabel.lock()) l->setText("tapped");
      });
      label->addGestureRecognizer(tap);
      root->addSubview(label);
    }
    auto image = make<ImageView>(Rect(0, 220, 40, 40));
    image->addGestureRecognizer(make<PanGestureRecognizer>());
    image->addGestureRecognizer(make<PinchGestureRecognizer>());
    root->addSubview(image);
    // Labels were added in loop order, so index 2 is the one made with i = 2, at y = 80.
    d.tap(root->subviews()[2]);
    EXPECT_EQ(std::static_pointer_cast<Label>(root->subviews()[2])->text(), "tapped");
    // Work that keeps its target until it ran, and an animation that keeps its completion.
    main_perform_after(2, root, [] {});
    // The completion holds `image` by value, a second owner besides the tree.
    Animator::animate("fade", 0.3, [&] { image->setAlpha(0.5); }, [image](bool) {});
    root->removeFromSuperview();
  }
  EXPECT_GT(liveCount<Object>(), objectsBefore) << "the delayed work still holds the tree";
  // 2.5 s passes both the 0.3 s animation and the 2 s request, so each has let go of its views.
  d.advance(2.5);
  EXPECT_EQ(liveCount<View>(), 0);
  EXPECT_EQ(liveCount<Label>(), 0);
  EXPECT_EQ(liveCount<ImageView>(), 0);
  EXPECT_EQ(liveCount<TapGestureRecognizer>(), 0);
  EXPECT_EQ(liveCount<PanGestureRecognizer>(), 0);
  EXPECT_EQ(liveCount<PinchGestureRecognizer>(), 0);
  EXPECT_EQ(liveCount<Object>(), objectsBefore);
}

TEST(Ownership, ACallbackThatCapturesItsOwnerShowsInTheLiveCount) {
  ui_test::Driver d(ui_test::options());
  std::weak_ptr<Label> weak;
  {
    auto label = make<Label>();
    weak = label;
    // The strong capture closes the loop on purpose: label to recognizer to closure to label.
    label->addGestureRecognizer(make<TapGestureRecognizer>([label](GestureRecognizer&) { label->setText("x"); }));
  }
  EXPECT_EQ(liveCount<Label>(), 1) << "the cycle keeps the label";
  EXPECT_EQ(liveCount<TapGestureRecognizer>(), 1);
  // Breaking the cycle frees both.
  auto label = weak.lock();
  ASSERT_NE(label, nullptr);
  // `r` is an owner too: after the removal it still keeps the recognizer, and through the closure
  // the label, so it must be reset before the counts are read.
  auto r = label->gestureRecognizers().front();
  label->removeGestureRecognizer(r);
  r.reset();
  label.reset();
  EXPECT_EQ(liveCount<Label>(), 0);
  EXPECT_EQ(liveCount<TapGestureRecognizer>(), 0);
}

// The inner braces destroy the driver before the counts are read.
TEST(Ownership, DriverLeavesNothingBehind) {
  { ui_test::Driver d(ui_test::options()); }
  EXPECT_EQ(liveCount<Window>(), 0);
  EXPECT_EQ(liveCount<Application>(), 0);
}

}  // namespace
