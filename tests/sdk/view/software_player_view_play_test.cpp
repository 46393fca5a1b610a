// A 2:1 video played by the playlist controller through its render thread into the software
// player's view: colours read back flat and on the sphere, two eyes in split view, a sphere toggle
// while playing, the paused repeats, the sight-enhance sweep, and a view that main resizes, hides and
// removes while frames are drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/controller/controller_codes.h"
#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "platform/gl_image.h"
#include "platform/ui/object.h"
#include "sdk/dv_core_software_player_view.h"
#include "view_test_support.h"

namespace {

using platform::ui::Rect;

class Codes : public QuvixListener {
 public:
  void notify(int msg, int, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(msg);
  }
  void onFatal(int, int, const char*) override {}
  bool has(int msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(codes_.begin(), codes_.end(), msg) != codes_.end();
  }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;
};

// Seconds of the clips that tests check while they play: a loaded sanitizer build draws slowly, and a
// short clip could end before the pictures a test waits for were presented.
constexpr int kWhilePlaying = 60;

// A solid 2:1 clip: every picture the same colour, wherever the sphere looks.
std::string solidClip(int seconds = 4) {
  return quvixtest::serveMedia("sdk_view_solid" + std::to_string(seconds) + ".mp4",
                               "-f lavfi -i color=c=0x3366CC:s=256x128:r=25:d=" + std::to_string(seconds) +
                                   " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

// Red above the equator, blue below it, kWhilePlaying seconds long.
std::string twoToneClip() {
  const std::string d = std::to_string(kWhilePlaying);
  return quvixtest::serveMedia("sdk_view_two_tone_" + d + "s.mp4",
                               "-f lavfi -i color=c=red:s=256x64:r=25:d=" + d + " -f lavfi -i color=c=blue:s=256x64:r=25:d=" +
                                   d + " -filter_complex vstack -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

// The view in the driver's window, the controller drawing into it.
struct Play {
  platform::ui::testing::Driver& d;
  Codes codes;
  std::shared_ptr<DVCoreSoftwarePlayerView> view;
  std::unique_ptr<DVCoreVideoInfoNotify> notify;
  std::unique_ptr<PeltoPlayer> engine;

  Play(platform::ui::testing::Driver& driver, Rect frame, bool sphere) : d(driver) {
    static const int init = PeltoPlayer::initStreamCache("", 32, 64);
    EXPECT_EQ(init, 0);
    view = platform::ui::make<DVCoreSoftwarePlayerView>(frame);
    view->eaglLayer()->setReadBack(true);
    d.window()->addSubview(view);
    engine = std::make_unique<PeltoPlayer>();
    engine->setListener(&codes);
    notify = std::make_unique<DVCoreVideoInfoNotify>(view);
    engine->setVideoInfoListener(notify.get());
    view->setPeltoPlayer(engine.get(), 0);
    setSphere(sphere);
  }
  ~Play() {
    view->deinit();
    engine.reset();
    notify.reset();
    view->removeFromSuperview();
  }
  void setSphere(bool on) {
    view->setSpheer(on);
    engine->setSpheer(on ? 1 : 0);
  }
  bool start(const std::string& url, double seconds) {
    const std::string text = quvixtest::playlistText({{url, seconds}});
    if (engine->setDataSourceCommon(text.c_str(), 0) != 0 || engine->prepareAsync() != 0) return false;
    if (!d.runUntil([&] { return codes.has(MEDIA_INFO_PLAYER_PREPARED); }, 60)) return false;
    engine->start();
    return true;
  }
  uint64_t presented() { return view->eaglLayer()->presentedFrames(); }
  // The whole play has ended: no present comes after this.
  bool waitEnd() { return d.runUntil([&] { return codes.has(MEDIA_INFO_ALL_END); }, 120); }
  bool waitPresents(uint64_t n) {
    const uint64_t until = presented() + n;
    return d.runUntil([&] { return presented() >= until; }, 60);
  }
  platform::GlImage picture() { return view->eaglLayer()->lastPresentedFrame(); }
};

bool reddish(const platform::GlRgba& c) { return c.r > 150 && c.b < 100; }
bool bluish(const platform::GlRgba& c) { return c.b > 150 && c.r < 100; }

// Colour changes between red and blue down the middle column.
int toneChanges(const platform::GlImage& img) {
  int changes = 0, last = 0;
  for (int y = 0; y < img.height; ++y) {
    const auto c = img.at(img.width / 2, y);
    const int tone = reddish(c) ? 1 : bluish(c) ? 2 : 0;
    if (tone != 0 && last != 0 && tone != last) ++changes;
    if (tone != 0) last = tone;
  }
  return changes;
}

void savePicture(const platform::GlImage& img, const std::string& name) {
  if (const char* dir = std::getenv("UI_SNAPSHOT_DIR")) platform::write_png(std::string(dir) + "/" + name + ".png", img);
}

TEST(SoftwarePlayerViewPlay, TheCentreShowsTheVideoFlatAndOnTheSphereAcrossAToggle) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, {0, 0, 320, 160}, false);
  ASSERT_TRUE(p.start(solidClip(kWhilePlaying), kWhilePlaying));
  ASSERT_TRUE(p.waitPresents(5));
  ASSERT_TRUE(d.runUntil([&] { return !p.view->eaglLayer()->hidden(); }));
  platform::GlImage flat = p.picture();
  savePicture(flat, "flat");
  ASSERT_EQ(flat.width, 640);
  EXPECT_TRUE(viewtest::near(flat.at(320, 160), 0x33, 0x66, 0xCC, 12)) << viewtest::describe(flat.at(320, 160));
  // Toggled while playing: a new render thread sets the view up again and keeps drawing.
  p.setSphere(true);
  ASSERT_TRUE(p.waitPresents(10));
  platform::GlImage sphere = p.picture();
  savePicture(sphere, "sphere");
  EXPECT_TRUE(viewtest::near(sphere.at(320, 160), 0x33, 0x66, 0xCC, 12)) << viewtest::describe(sphere.at(320, 160));
  EXPECT_GE(p.view->gateCounts().setups, 2);
}

TEST(SoftwarePlayerViewPlay, SplitViewShowsTwoEyesAndAPausedSphereKeepsPresenting) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, {0, 0, 320, 320}, true);
  ASSERT_TRUE(p.start(twoToneClip(), kWhilePlaying));
  ASSERT_TRUE(p.waitPresents(5));
  const platform::GlImage one = p.picture();
  savePicture(one, "one-eye");
  EXPECT_EQ(toneChanges(one), 1);
  p.engine->setSplitSight(true);
  ASSERT_TRUE(p.waitPresents(5));
  const platform::GlImage two = p.picture();
  savePicture(two, "two-eyes");
  // Each eye has its own horizon: red-blue, then blue-red at the seam, then red-blue.
  EXPECT_EQ(toneChanges(two), 3);
  p.engine->pause();
  ASSERT_TRUE(p.waitPresents(5));
  const double pausedAt = p.engine->lastFrameTimeMs();
  ASSERT_TRUE(p.waitPresents(5));
  EXPECT_EQ(p.engine->lastFrameTimeMs(), pausedAt);
}

TEST(SoftwarePlayerViewPlay, TheSweepSendsItsCallsForAWidthOf750) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, {0, 0, 375, 187.5}, false);
  std::mutex mutex;
  struct Call {
    int e;
    float line, ratio;
  };
  std::vector<Call> calls;
  p.view->setEnhanceObserver([&](int e, float line, float ratio) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({e, line, ratio});
  });
  p.view->setNeedSightEnhance(true);
  // 200 pictures: a loaded machine may drop late ones, and the sweep needs 40 presents.
  ASSERT_TRUE(p.start(solidClip(8), 8));
  ASSERT_TRUE(p.waitEnd());
  d.settle();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(p.presented(), 41u);
  ASSERT_EQ(p.view->eaglLayer()->renderLayerSize().width, 750);
  ASSERT_EQ(calls.size(), 40u);
  EXPECT_EQ(calls[0].e, 1);
  EXPECT_EQ(calls[0].line, 0.f);
  EXPECT_EQ(calls[0].ratio, 0.f);
  for (int i = 1; i <= 38; ++i) {
    EXPECT_EQ(calls[i].e, 1) << i;
    EXPECT_FLOAT_EQ(calls[i].line, static_cast<float>(25 * i) / 750.f) << i;
    EXPECT_FLOAT_EQ(calls[i].ratio, 1.2f) << i;
  }
  EXPECT_EQ(calls[39].e, 1);
  EXPECT_FLOAT_EQ(calls[39].line, 950.f / 750.f);
  EXPECT_FLOAT_EQ(calls[39].ratio, 1.2f);
}

TEST(SoftwarePlayerViewPlay, WithoutEitherFlagTheEngineGetsOneCallAfterTheFirstPresent) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, {0, 0, 375, 187.5}, false);
  std::mutex mutex;
  std::vector<std::vector<float>> calls;
  p.view->setEnhanceObserver([&](int e, float line, float ratio) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({static_cast<float>(e), line, ratio});
  });
  ASSERT_TRUE(p.start(solidClip(), 4));
  ASSERT_TRUE(p.waitEnd());
  d.settle();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(p.presented(), 2u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<float>{0, 0, 0}));
}

TEST(SoftwarePlayerViewPlay, MainResizesHidesAndRemovesTheViewWhileFramesAreDrawn) {
  platform::ui::testing::Driver d(viewtest::driverOptions(1));
  Play p(d, {0, 0, 320, 160}, false);
  ASSERT_TRUE(p.start(solidClip(kWhilePlaying), kWhilePlaying));
  ASSERT_TRUE(p.waitPresents(3));
  const Rect frames[] = {{0, 0, 200, 300}, {0, 0, 640, 320}, {10, 10, 100, 100}, {0, 0, 320, 160}};
  for (int round = 0; round < 8; ++round) {
    p.view->setFrame(frames[round % 4]);
    p.view->setGravity(round % 4);
    p.view->setHidden(round % 2 == 0);
    if (round % 3 == 0) {
      p.view->removeFromSuperview();
      d.window()->addSubview(p.view);
    }
    if (round == 5) p.setSphere(true);
    ASSERT_TRUE(p.waitPresents(2)) << "round " << round;
  }
  // Last fit: the 2:1 video inside a 3:1 view; the presented picture has the fitted size.
  p.setSphere(false);
  p.view->setFrame({0, 0, 300, 100});
  p.view->setGravity(2);
  ASSERT_TRUE(d.runUntil([&] { return p.view->eaglLayer()->frame() == (Rect{50, 0, 200, 100}); }));
  ASSERT_TRUE(p.waitPresents(3));
  EXPECT_EQ(p.picture().width, 200);
  EXPECT_EQ(p.picture().height, 100);
  p.view->removeFromSuperview();
  const auto sleeps = p.view->gateCounts().sleeps;
  ASSERT_TRUE(d.runUntil([&] { return p.view->gateCounts().sleeps > sleeps + 2; }));
}

}  // namespace
