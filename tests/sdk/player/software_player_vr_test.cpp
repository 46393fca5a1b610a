// The software player's sphere controls on a real play: the device attitude from the motion manager
// turns the view on the sphere (as a quaternion, the form the sphere program reads), and split
// sight shows two eyes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "platform/motion_manager.h"
#include "platform/ui/object.h"
#include "recording_scheme_delegate.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/view/view_test_support.h"

namespace {
namespace software_player_vr_test {

// Red above the equator, blue below it; a minute long, so the test is done before it ends, however
// slowly a loaded sanitizer build draws.
std::string twoToneClip() {
  return quvixtest::serveMedia("sdk_player_two_tone_60s.mp4",
                               "-f lavfi -i color=c=red:s=256x64:r=25:d=60 -f lavfi -i color=c=blue:s=256x64:r=25:d=60 "
                               "-filter_complex vstack -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

bool reddish(const platform::GlRgba& c) { return c.r > 150 && c.b < 100; }
bool bluish(const platform::GlRgba& c) { return c.b > 150 && c.r < 100; }

TEST(SoftwarePlayerVr, TheDeviceAttitudeTurnsTheViewUpAndDown) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  auto rec = std::make_shared<playertest::RecordingSchemeDelegate>();
  auto player = DVCoreSoftwarePlayer::create(playertest::makeItem({{twoToneClip(), 60}}), DVCorePlayerSchemeSoftwareDecoding);
  ASSERT_TRUE(player);
  player->setDelegate(rec);
  auto view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(player->view());
  view->eaglLayer()->setReadBack(true);
  view->setFrame({0, 0, 160, 160});
  d.window()->addSubview(view);
  player->setSpheer(true);
  player->setGyroscope(true);
  player->prepare();
  ASSERT_TRUE(d.runUntil([&] { return rec->hasPrefix("prepared"); }, 60));
  player->play();
  ASSERT_TRUE(d.runUntil([&] { return rec->hasPrefix("start 1 0"); }, 60));

  auto source = std::make_shared<platform::ScriptedMotionSource>();
  auto manager = std::make_shared<platform::MotionManager>(source);
  manager->startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, [](const auto&) {});
  player->gyroOpen(manager);

  auto centreAfter = [&](double pitchRadians) {
    EXPECT_TRUE(source->push({std::sin(pitchRadians / 2), 0, 0, std::cos(pitchRadians / 2)}));
    player->gyroUpdate();
    const uint64_t until = view->eaglLayer()->presentedFrames() + 5;
    EXPECT_TRUE(d.runUntil([&] { return view->eaglLayer()->presentedFrames() >= until; }, 60));
    const platform::GlImage img = view->eaglLayer()->lastPresentedFrame();
    return img.at(img.width / 2, img.height / 2);
  };
  const platform::GlRgba up = centreAfter(M_PI / 4);
  const platform::GlRgba down = centreAfter(-M_PI / 4);
  EXPECT_TRUE((reddish(up) && bluish(down)) || (bluish(up) && reddish(down)))
      << viewtest::describe(up) << " " << viewtest::describe(down);
  manager->stopDeviceMotionUpdates();
  player->gyroClose();
  player->deinit();
  player.reset();
}

}  // namespace software_player_vr_test
}  // namespace
