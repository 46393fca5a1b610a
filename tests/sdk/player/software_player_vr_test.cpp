// The software player's sphere controls on a real play: the device attitude from the motion manager
// turns the view on the sphere (as a quaternion, the form the sphere program reads), and split
// sight shows two eyes. An attitude matrix set before the sphere is turned on (which makes the
// engine a new render thread) or before the play is prepared is the one its first picture faces.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "engine/drawing/gl_shader_programs.h"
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

// The part of the pixels that differ clearly between two pictures of one size (all of them when
// the sizes differ or there is no picture).
double changedPart(const platform::GlImage& a, const platform::GlImage& b) {
  if (a.width != b.width || a.height != b.height || a.empty()) return 1.0;
  size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const platform::GlRgba p = a.at(x, y), q = b.at(x, y);
      n += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 60 ? 1 : 0;
    }
  return static_cast<double>(n) / (static_cast<double>(a.width) * a.height);
}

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

TEST(SoftwarePlayerVr, TheFirstPictureFacesAnAttitudeSetBeforeTheSphereOrThePlay) {
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  ASSERT_EQ(init, 0);
  struct Case {
    const char* what;
    bool beforeTheSphere;  // else after the sphere is on, before the play is prepared
    double pitch;          // radians about the device's x axis: up or down
  };
  const Case cases[] = {
      {"before the sphere, looking up", true, M_PI / 4},
      {"before the sphere, looking down", true, -M_PI / 4},
      {"before the play, looking up", false, M_PI / 4},
      {"before the play, looking down", false, -M_PI / 4},
  };
  std::vector<bool> laterRed;  // each case's later picture: red (else blue) in the middle
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ui::testing::Driver d(viewtest::driverOptions());
    auto rec = std::make_shared<playertest::RecordingSchemeDelegate>();
    auto player =
        DVCoreSoftwarePlayer::create(playertest::makeItem({{twoToneClip(), 60}}), DVCorePlayerSchemeSoftwareDecoding);
    ASSERT_TRUE(player);
    player->setDelegate(rec);
    auto view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(player->view());
    DVCoreEAGLLayer* layer = view->eaglLayer().get();
    struct First {
      std::mutex mutex;
      platform::GlImage image;
    };
    auto first = std::make_shared<First>();
    layer->setReadBack(true);
    layer->setPresentObserver([layer, first] {
      platform::GlImage img = layer->lastPresentedFrame();
      const platform::GlRgba centre = img.empty() ? platform::GlRgba{} : img.at(img.width / 2, img.height / 2);
      std::lock_guard<std::mutex> lock(first->mutex);
      if (first->image.empty() && (reddish(centre) || bluish(centre))) first->image = std::move(img);
    });
    view->setFrame({0, 0, 160, 160});
    d.window()->addSubview(view);
    const float s = static_cast<float>(std::sin(c.pitch / 2)), w = static_cast<float>(std::cos(c.pitch / 2));
    const std::array<float, 16> attitude = EglDisplayProgramPanoramic::gyroAttitude(s, 0, 0, w);
    if (c.beforeTheSphere) player->setRotationMatrix(attitude.data(), 16);
    player->setSpheer(true);
    player->setGyroscope(true);
    if (!c.beforeTheSphere) player->setRotationMatrix(attitude.data(), 16);
    player->prepare();
    ASSERT_TRUE(d.runUntil([&] { return rec->hasPrefix("prepared"); }, 60));
    player->play();
    ASSERT_TRUE(d.runUntil([&] {
      std::lock_guard<std::mutex> lock(first->mutex);
      return !first->image.empty();
    }, 60)) << "no picture drawn";
    // The same attitude again: the pictures from here on face it, whatever became of the first.
    player->setRotationMatrix(attitude.data(), 16);
    const uint64_t until = layer->presentedFrames() + 5;
    ASSERT_TRUE(d.runUntil([&] { return layer->presentedFrames() >= until; }, 60));
    layer->setPresentObserver(nullptr);
    const platform::GlImage later = layer->lastPresentedFrame();
    platform::GlImage firstImage;
    {
      std::lock_guard<std::mutex> lock(first->mutex);
      firstImage = first->image;
    }
    const platform::GlRgba was = firstImage.at(firstImage.width / 2, firstImage.height / 2);
    const platform::GlRgba is = later.at(later.width / 2, later.height / 2);
    EXPECT_LT(changedPart(firstImage, later), 0.01)
        << "the first picture faced another way: " << viewtest::describe(was) << " then " << viewtest::describe(is)
        << " in the middle";
    EXPECT_TRUE(reddish(is) || bluish(is)) << viewtest::describe(is);
    laterRed.push_back(reddish(is));
    player->deinit();
    player.reset();
  }
  // Up and down show the two halves: a picture facing the wrong one cannot pass for the right one.
  ASSERT_EQ(laterRed.size(), 4u);
  EXPECT_NE(laterRed[0], laterRed[1]);
  EXPECT_NE(laterRed[2], laterRed[3]);
}

}  // namespace software_player_vr_test
}  // namespace
