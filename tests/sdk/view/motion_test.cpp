// Device motion from a scripted source: the special effect starts updates once, delivers them on
// the main queue and stops them; the attitude reaches the sphere's projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/motion_manager.h"
#include "platform/notification_center.h"
#include "platform/ui/screen.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_special_effect.h"
#include "support/test_paths.h"
#include "view_test_support.h"

namespace {

struct EffectRecorder : DVCoreSpecialEffectDelegate {
  int opens = 0, closes = 0, updates = 0, orientations = 0;
  std::shared_ptr<platform::MotionManager> manager;
  void gyroOpen(const std::shared_ptr<platform::MotionManager>& m) override {
    ++opens;
    manager = m;
  }
  void gyroClose() override { ++closes; }
  void gyroUpdate() override { ++updates; }
  void deviceOrientationChanged() override { ++orientations; }
};

TEST(Motion, StartingTheGyroscopeTwiceStartsUpdatesOnceAndUpdatesArriveOnMain) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  auto recorder = std::make_shared<EffectRecorder>();
  DVCoreSpecialEffect effect(source);
  effect.setDelegate(recorder);
  effect.setGyroscopeActive(true);
  effect.setGyroscopeActive(true);
  EXPECT_EQ(effect.motionManager()->startCount(), 1);
  EXPECT_EQ(recorder->opens, 1);
  EXPECT_EQ(effect.motionManager()->referenceFrame(), platform::AttitudeReferenceFrame::XMagneticNorthZVertical);
  EXPECT_EQ(effect.motionManager()->gyroUpdateInterval(), 0);
  std::thread sensor([&] {
    for (int i = 0; i < 5; ++i) source->push({0, 0, std::sin(0.1 * i), std::cos(0.1 * i)});
  });
  sensor.join();
  EXPECT_EQ(recorder->updates, 0);  // only the main queue delivers them
  ASSERT_TRUE(d.runUntil([&] { return recorder->updates == 5; }));
  platform::ui::Device::setOrientation(platform::ui::DeviceOrientation::LandscapeLeft);
  EXPECT_EQ(recorder->orientations, 1);
  effect.setGyroscopeActive(false);
  EXPECT_EQ(recorder->closes, 1);
  EXPECT_FALSE(effect.motionManager()->isDeviceMotionActive());
  EXPECT_FALSE(source->push({0, 0, 0, 1}));
  // Updates queued before a stop do not run after it.
  effect.setGyroscopeActive(true);
  EXPECT_EQ(effect.motionManager()->startCount(), 2);
  source->push({0, 0, 0, 1});
  effect.setGyroscopeActive(false);
  d.settle();
  EXPECT_EQ(recorder->updates, 5);
  // Unavailable motion: nothing starts, the delegate still gets the manager.
  auto none = std::make_shared<EffectRecorder>();
  DVCoreSpecialEffect still(std::make_shared<platform::ScriptedMotionSource>(false));
  still.setDelegate(none);
  still.setGyroscopeActive(true);
  EXPECT_EQ(none->opens, 1);
  EXPECT_EQ(still.motionManager()->startCount(), 0);
}

TEST(Motion, ScriptedAttitudesReachTheSphereProjection) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  auto manager = std::make_shared<platform::MotionManager>(source);
  manager->startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XMagneticNorthZVertical, nullptr);
  auto layer = std::make_shared<DVCoreEAGLLayer>();
  auto other = std::make_shared<DVCoreEAGLLayer>();
  layer->gyroOpen(manager);
  layer->setGyroActive(true);
  float still[16], turned[16], again[16];
  ASSERT_TRUE(other->modelProjectionMatrix(90, 1.f));
  other->modelViewProjection(still);
  // Identity attitude in portrait: the sphere is turned by the fixed axis changes only.
  source->push({0, 0, 0, 1});
  ASSERT_TRUE(layer->modelProjectionMatrix(90, 1.f));
  float identity[16];
  layer->modelViewProjection(identity);
  // Half a turn about the device's z axis (which the layer maps to its x).
  source->push({0, 0, 1, 0});
  ASSERT_TRUE(layer->modelProjectionMatrix(90, 1.f));
  layer->modelViewProjection(turned);
  bool differs = false;
  for (int i = 0; i < 16; ++i) differs = differs || std::fabs(turned[i] - identity[i]) > 1e-3;
  EXPECT_TRUE(differs);
  bool differsFromStill = false;
  for (int i = 0; i < 16; ++i) differsFromStill = differsFromStill || std::fabs(identity[i] - still[i]) > 1e-3;
  EXPECT_TRUE(differsFromStill);
  // The same attitude gives the same projection; gyro off goes back to the still one.
  ASSERT_TRUE(layer->modelProjectionMatrix(90, 1.f));
  layer->modelViewProjection(again);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(again[i], turned[i]) << i;
  layer->gyroClose();
  ASSERT_TRUE(layer->modelProjectionMatrix(90, 1.f));
  layer->modelViewProjection(again);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(again[i], still[i]) << i;
  manager->stopDeviceMotionUpdates();
}

TEST(Motion, ARecordingIsReadAndPlayedInOrder) {
  const std::string dir = testsupport::make_scratch_dir("motion_recording");
  const std::string good = dir + "/good.txt", bad = dir + "/bad.txt";
  std::ofstream(good) << "# x y z w\n0 0 0 1\n\n0 0 0.7071068 0.7071068\n0 0 2 0\n";
  std::ofstream(bad) << "0 0 0 1\n0 0 nan 1\n";
  EXPECT_FALSE(platform::ScriptedMotionSource::readRecording(bad).has_value());
  EXPECT_FALSE(platform::ScriptedMotionSource::readRecording(dir + "/missing.txt").has_value());
  auto samples = platform::ScriptedMotionSource::readRecording(good);
  ASSERT_TRUE(samples.has_value());
  ASSERT_EQ(samples->size(), 3u);
  auto source = std::make_shared<platform::ScriptedMotionSource>();
  platform::MotionManager manager(source);
  EXPECT_EQ(source->play(*samples), 0);  // not started
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, nullptr);
  EXPECT_EQ(source->play(*samples), 3);
  auto motion = manager.deviceMotion();
  ASSERT_TRUE(motion.has_value());
  EXPECT_EQ(motion->sequence, 3u);
  // The last sample, normalised: a half turn about z.
  EXPECT_NEAR(motion->attitude.quaternion.z, 1, 1e-12);
  EXPECT_NEAR(std::fabs(motion->attitude.yaw), M_PI, 1e-9);
  EXPECT_NEAR(motion->attitude.rotationMatrix.m[0][0], -1, 1e-12);
  EXPECT_NEAR(motion->attitude.rotationMatrix.m[1][1], -1, 1e-12);
  EXPECT_NEAR(motion->attitude.rotationMatrix.m[2][2], 1, 1e-12);
}

}  // namespace
