// The first picture of a start faces the way the sphere was told to face before it: an attitude
// set while the render thread still loads the GL driver, or after it made its device but before
// its first drawing turn made the sphere program, is the attitude of that first picture, not the
// program's own starting one for a frame and the set one from the next. Each start is held at the
// point in question (the display preparation hook, the view's first drawing turn), so the order is
// the same however loaded the machine is. Many starts in one process, some after a start whose
// view was turned and dragged, with the drag still in motion when it ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gl_layer.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {
namespace render_first_direction_test {

constexpr int kW = 160;
constexpr int kH = 120;
const char* kMedia = "render-bars-first-direction-60s.mp4";

// A quarter turn about the vertical, and another attitude: both show other parts of the picture
// than the program's starting attitude.
constexpr float kQuarterTurn[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr float kTilted[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1};

// A gate a thread waits at until the test opens it, telling the test when the thread got there.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool reached = false;
  bool open = false;

  void arrive() {
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    cond.notify_all();
    cond.wait(lock, [&] { return open; });
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
};

// Opens a held gate and takes the display hook away when a case ends, whichever way it ends.
struct GateGuard {
  Gate& gate;
  ~GateGuard() {
    gate.release();
    platform::GlLayer::setDisplayPreparationHook({});
  }
};

enum class When {
  kNone,            // no attitude at all: the program's own starting direction
  kBeforeDriver,    // the thread is held before it loads the GL driver (no device yet)
  kBeforeFirstTurn  // the device is made, the first drawing turn is held (no program yet)
};

struct Start {
  platform::GlImage first;  // the first picture presented
  platform::GlImage later;  // a picture presented after the same attitude was set again
};

// One start of a panoramic render thread on the bars, with `attitude` set at `when`. With
// `leaveInMotion` the view is turned and dragged after the first picture, the drag left in motion
// (released with a speed) when the start ends.
Start startOnce(When when, const float* attitude, bool leaveInMotion) {
  Start out;
  Gate gate;
  std::optional<Rig> made;  // goes after the guard has opened the gate: its end joins the thread
  GateGuard guard{gate};
  if (when == When::kBeforeDriver) platform::GlLayer::setDisplayPreparationHook([&gate] { gate.arrive(); });
  Rig& rig = made.emplace(kW, kH, URENDER_MODE_PANORAMIC);
  rig.render->setGyroscope(true);
  if (when == When::kBeforeDriver) {
    EXPECT_TRUE(gate.waitReached()) << "the render thread never began to load the driver";
    EXPECT_FALSE(rig.render->turnsBegun());
    rig.render->setRotationMatrix(16, attitude);
    gate.release();
  }
  if (when == When::kBeforeFirstTurn) {
    rig.view->setDrawFunction([&rig, &gate] {
      gate.arrive();
      if (URenderByEgl* r = rig.current.load()) r->renderFrame();
    });
  }
  Pipeline& p = rig.newPipeline();
  const bool opened = p.open(kMedia, colourBarsArgs(60), 60, rig.view.get());
  EXPECT_TRUE(opened) << "the bars could not be made or opened";
  if (!opened) return out;
  rig.connect(p.q.get());
  if (when == When::kBeforeFirstTurn) {
    EXPECT_TRUE(gate.waitReached()) << "the render thread never asked the view to draw";
    EXPECT_TRUE(rig.render->turnsBegun());
    EXPECT_EQ(rig.render->framesDrawn(), 0);
    rig.render->setRotationMatrix(16, attitude);
    gate.release();
  }
  EXPECT_TRUE(rig.waitPresents(1));
  out.first = rig.owner.firstPresented();
  // The same attitude again, now that the program surely has it: the pictures from here on face
  // the set direction, whatever became of the first setting.
  if (when != When::kNone) rig.render->setRotationMatrix(16, attitude);
  const int64_t drawn = rig.render->framesDrawn();
  EXPECT_TRUE(waitUntil([&] { return rig.render->framesDrawn() >= drawn + 2; }, 60000));
  EXPECT_TRUE(rig.waitPresents(1));
  out.later = rig.presented();
  if (leaveInMotion) {
    rig.render->setRotationMatrix(16, kTilted);
    rig.render->panGesture(1, 0.f, 0.f);
    rig.render->panGesture(2, 120.f, -40.f);
    rig.render->panGesture(3, 300.f, 200.f);
    EXPECT_TRUE(rig.waitPresents(1));
  }
  rig.disconnect();
  return out;
}

TEST(RenderFirstDirection, TheFirstPictureOfEveryStartFacesTheAttitudeSetBeforeIt) {
  // The program's own starting direction, and the quarter turn drawn as it is from the start:
  // the two differ, so a first picture in the wrong one shows.
  const Start plain = startOnce(When::kNone, nullptr, false);
  ASSERT_FALSE(plain.first.empty());
  EXPECT_LE(maxDifference(plain.first, plain.later), 8) << "the bars do not hold still";

  struct Case {
    const char* what;
    When when;
    bool afterAMovingStart;  // the start before it was turned and left with a drag in motion
  };
  const Case cases[] = {
      {"set before the driver is loaded", When::kBeforeDriver, false},
      {"set before the first drawing turn", When::kBeforeFirstTurn, false},
      {"set before the driver is loaded, after a start left turning", When::kBeforeDriver, true},
      {"set before the first drawing turn, after a start left turning", When::kBeforeFirstTurn, true},
  };
  constexpr int kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      if (c.afterAMovingStart) {
        startOnce(When::kBeforeFirstTurn, kTilted, true);
        if (HasFatalFailure()) return;
      }
      const Start s = startOnce(c.when, kQuarterTurn, false);
      ASSERT_FALSE(s.first.empty());
      ASSERT_FALSE(s.later.empty());
      EXPECT_GT(maxDifference(s.later, plain.later), 64) << "the attitude does not turn the view";
      EXPECT_LE(maxDifference(s.first, s.later), 8)
          << "the first picture faced another way than the ones after it (differs from the program's starting "
             "direction by "
          << maxDifference(s.first, plain.first) << ")";
    }
  }
}

}  // namespace render_first_direction_test
}  // namespace
