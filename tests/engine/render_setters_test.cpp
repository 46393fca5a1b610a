// The render thread's setters: what each mode stores, what reaches the sphere program in the
// panoramic mode (its view state read back), and the refused attitude arrays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "render_test_support.h"

using namespace rendertest;

namespace {

TEST(RenderSetters, SettingsAreStoredInEveryMode) {
  for (int mode : {URENDER_MODE_NORMAL, URENDER_MODE_PANORAMIC}) {
    SCOPED_TRACE(mode);
    TestOwner owner;
    URenderByEgl render("render", &owner, mode);
    render.setGyroscope(true);
    render.setSplitSight(true);
    render.setInterfaceOrientation(90);
    EXPECT_TRUE(render.gyroscope());
    EXPECT_TRUE(render.splitSight());
    EXPECT_EQ(render.interfaceOrientation(), 90);
    // No device yet (the thread never ran): nothing to forward, nothing breaks.
    render.panGesture(2, 10.f, 0.f);
    render.pinchGesture(2, 0.3f);
    render.resetPanoramic(1);
  }
}

// The sphere's mesh and programs are made while the render thread waits for the first frame (here
// a pipeline held paused), not once the frame is there; the frames then draw with them.
TEST(RenderSetters, TheSphereIsMadeBeforeTheFirstFrame) {
  Rig rig(160, 120, URENDER_MODE_PANORAMIC);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
  ASSERT_EQ(p.q->pause(), 1);
  rig.connect(p.q.get());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rig.render->panoramicViewState().zoom == 0.f && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling, not syncing
  EXPECT_FLOAT_EQ(rig.render->panoramicViewState().zoom, 1.7f) << "the sphere's program, before any frame";
  EXPECT_EQ(rig.presents(), 0);
  ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
  ASSERT_TRUE(rig.waitPresents(2));
  const platform::GlImage picture = rig.presented();
  ASSERT_FALSE(picture.empty());
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4)
    colours.insert(picture.rgba[i] << 16 | picture.rgba[i + 1] << 8 | picture.rgba[i + 2]);
  EXPECT_GT(colours.size(), 8u) << "the test pattern drawn on the sphere";
}

TEST(RenderSetters, PanoramicSettersReachTheSphereAndShortAttitudesAreRefused) {
  Rig rig(160, 120, URENDER_MODE_PANORAMIC);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(2));

  float m[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_EQ(rig.render->setRotationMatrix(16, m), 0);
  PanoramicViewState s = rig.render->panoramicViewState();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s.attitude[i], m[i]) << i;

  struct Refused {
    const char* what;
    int length;
    const float* matrix;
  };
  const float shortArray[9] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
  const Refused refused[] = {{"9 floats", 9, shortArray}, {"15 floats", 15, m}, {"null", 16, nullptr}};
  for (const auto& r : refused) {
    EXPECT_EQ(rig.render->setRotationMatrix(r.length, r.matrix), -1) << r.what;
    s = rig.render->panoramicViewState();
    EXPECT_EQ(s.attitude[0], m[0]) << r.what;
    EXPECT_EQ(s.attitude[1], m[1]) << r.what;
  }

  rig.render->setGyroscope(false);
  EXPECT_FALSE(rig.render->panoramicViewState().attitudeEnabled);
  rig.render->setGyroscope(true);
  EXPECT_TRUE(rig.render->panoramicViewState().attitudeEnabled);

  rig.render->pinchGesture(1, 0.f);
  rig.render->pinchGesture(2, 0.3f);
  EXPECT_NEAR(rig.render->panoramicViewState().zoom, 1.4f, 0.02f);
  rig.render->pinchGesture(3, 0.f);

  rig.render->setInterfaceOrientation(270);
  EXPECT_EQ(rig.render->panoramicViewState().interfaceOrientation, 270);

  rig.render->panGesture(2, 100.f, 0.f);
  s = rig.render->panoramicViewState();
  EXPECT_GT(std::fabs(s.yaw[8]), 0.1f) << "the pan turned the view";

  rig.render->resetPanoramic(1);
  s = rig.render->panoramicViewState();
  EXPECT_FLOAT_EQ(s.zoom, 1.7f);
  EXPECT_FLOAT_EQ(s.yaw[0], 1.f);
  EXPECT_FLOAT_EQ(s.attitude[1], 0.f);
  // Drawing goes on through all of it.
  ASSERT_TRUE(rig.waitPresents(2));
}

// In the normal mode the panoramic setters have no device to reach; drawing is unaffected.
TEST(RenderSetters, NormalModeIgnoresSphereSetters) {
  Rig rig(128, 64, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(2));
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(rig.render->setRotationMatrix(16, m), 0);
  EXPECT_EQ(rig.render->setRotationMatrix(4, m), -1);
  rig.render->panGesture(2, 10.f, 10.f);
  rig.render->setSplitSight(true);
  EXPECT_EQ(rig.render->panoramicViewState().zoom, 0.f);
  ASSERT_TRUE(rig.waitPresents(3));
}

}  // namespace
