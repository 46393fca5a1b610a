// The software player's view as the render thread sees it: the drawing gate for each combination of
// its inputs, the set-up at the first frame, the layer shown only after the first present, and the
// fitting of the layer by gravity, with the GL surface read back from llvmpipe.
#include <gtest/gtest.h>

#include <memory>

#include "engine/controller/pelto_player.h"
#include "platform/run_loop.h"
#include "platform/ui/object.h"
#include "sdk/dv_core_software_player_view.h"
#include "view_test_support.h"

namespace {

using platform::ui::Rect;
using viewtest::RenderThread;

QuvixVideoInfo record(int code, float w = 1920, float h = 1080) {
  QuvixVideoInfo info;
  info.code = code;
  info.width = w;
  info.height = h;
  return info;
}

TEST(SoftwarePlayerViewGate, DrawsSleepsOrReturnsByItsInputs) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;  // idle: renderFrame has no render thread to draw with
  enum Want { kDraw, kSleep, kReturn };
  struct Case {
    bool engineSet, active, deinited, inWindow;
    Want want;
  };
  // Deinit clears the engine and makes the view active again: in a window it returns at once.
  const Case cases[] = {
      {true, true, false, true, kDraw},     {true, true, false, false, kSleep},
      {true, false, false, true, kSleep},   {true, false, false, false, kSleep},
      {false, true, false, true, kReturn},  {false, true, false, false, kSleep},
      {false, false, false, true, kSleep},  {false, false, false, false, kSleep},
      {true, true, true, true, kReturn},    {true, true, true, false, kSleep},
      {false, true, true, true, kReturn},   {true, false, true, true, kReturn},
  };
  for (const Case& c : cases) {
    auto view = platform::ui::make<DVCoreSoftwarePlayerView>(Rect{0, 0, 320, 180});
    if (c.engineSet) view->setPeltoPlayer(&engine, 0);
    if (!c.active) view->disableRender();
    if (c.deinited) view->deinit();
    if (c.inWindow) d.window()->addSubview(view);
    const QuvixVideoInfo info = record(QUVIX_VIDEO_INFO_DRAW);
    for (int i = 0; i < 3; ++i) view->videoInfoNotify(&info, nullptr, nullptr);
    const auto counts = view->gateCounts();
    const std::string row = std::string("engine ") + (c.engineSet ? "set" : "none") + ", active " +
                            std::to_string(c.active) + ", deinited " + std::to_string(c.deinited) + ", in window " +
                            std::to_string(c.inWindow);
    EXPECT_EQ(counts.draws, c.want == kDraw ? 3 : 0) << row;
    EXPECT_EQ(counts.sleeps, c.want == kSleep ? 3 : 0) << row;
    EXPECT_EQ(counts.returns, c.want == kReturn ? 3 : 0) << row;
    view->removeFromSuperview();
  }
}

TEST(SoftwarePlayerViewGate, ResumesDrawingWhenTheViewEntersAWindowAndTheAppBecomesActive) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(Rect{0, 0, 320, 180});
  view->setPeltoPlayer(&engine, 0);
  const QuvixVideoInfo info = record(QUVIX_VIDEO_INFO_DRAW);
  view->videoInfoNotify(&info, nullptr, nullptr);
  d.window()->addSubview(view);
  view->videoInfoNotify(&info, nullptr, nullptr);
  d.app().resignActive();
  view->videoInfoNotify(&info, nullptr, nullptr);
  d.app().becomeActive();
  view->videoInfoNotify(&info, nullptr, nullptr);
  const auto counts = view->gateCounts();
  EXPECT_EQ(counts.sleeps, 2);
  EXPECT_EQ(counts.draws, 2);
}

TEST(SoftwarePlayerViewGate, SetUpWaitsForAFrameThenShowsTheLayerAfterTheFirstPresent) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
  view->setPeltoPlayer(&engine, 0);
  view->setSetupWaitLimitMs(600000);
  d.window()->addSubview(view);
  RenderThread render;
  const QuvixVideoInfo setup = record(QUVIX_VIDEO_INFO_SETUP);
  auto done = render.post([&] { view->videoInfoNotify(&setup, nullptr, nullptr); });
  // The set-up waits until the view is given a frame with a width.
  view->setFrame({0, 0, 0, 100});
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  view->setFrame({0, 0, 320, 480});
  done.wait();
  EXPECT_TRUE(view->eaglLayer()->hasContext());
  EXPECT_EQ(view->gateCounts().setups, 1);
  EXPECT_EQ(view->videoSize(), (platform::ui::Size{1920, 1080}));
  // The fit reaches the layer through the main queue and hides it until the first present.
  ASSERT_TRUE(d.runUntil([&] { return view->eaglLayer()->frame() == (Rect{0, 150, 320, 180}); }));
  EXPECT_TRUE(view->eaglLayer()->hidden());
  EXPECT_EQ(view->eaglLayer()->renderLayerSize(), (platform::ui::Size{640, 960}));
  const QuvixVideoInfo present = record(QUVIX_VIDEO_INFO_PRESENT);
  render.post([&] { view->videoInfoNotify(&present, nullptr, nullptr); }).wait();
  EXPECT_TRUE(view->renderStarted());
  ASSERT_TRUE(d.runUntil([&] { return !view->eaglLayer()->hidden(); }));
  // The drawable follows the layer: after the re-fit, the next present re-sizes it.
  view->eaglLayer()->setReadBack(true);
  render.post([&] { view->videoInfoNotify(&present, nullptr, nullptr); }).wait();
  EXPECT_EQ(view->eaglLayer()->lastPresentedFrame().width, 640);
  EXPECT_EQ(view->eaglLayer()->lastPresentedFrame().height, 360);
  view->setFrame({0, 0, 640, 480});
  ASSERT_TRUE(d.runUntil([&] { return view->eaglLayer()->frame() == (Rect{0, 60, 640, 360}); }));
  render.post([&] { view->videoInfoNotify(&present, nullptr, nullptr); }).wait();
  render.post([&] { view->videoInfoNotify(&present, nullptr, nullptr); }).wait();
  EXPECT_EQ(view->eaglLayer()->lastPresentedFrame().width, 1280);
  EXPECT_EQ(view->eaglLayer()->lastPresentedFrame().height, 720);
  view->deinit();
  render.post([&] { view->eaglLayer()->releaseContext(); }).wait();
}

// The set-up woken by the first frame finds the layer already framed, so it sets the surface up at
// once: main is held right after the wake-up until the set-up has run.
TEST(SoftwarePlayerViewGate, TheWokenSetUpFindsTheLayerFramed) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
  view->setPeltoPlayer(&engine, 0);
  view->setSetupWaitLimitMs(600000);
  d.window()->addSubview(view);
  RenderThread render;
  const QuvixVideoInfo setup = record(QUVIX_VIDEO_INFO_SETUP);
  auto done = render.post([&] { view->videoInfoNotify(&setup, nullptr, nullptr); });
  int64_t setupsWhenWoken = -1;
  view->setFrameWakeHook([&] {
    done.wait();
    setupsWhenWoken = view->gateCounts().setups;
  });
  view->setFrame({0, 0, 320, 480});
  EXPECT_EQ(setupsWhenWoken, 1) << "the set-up ran against a layer without a frame";
  EXPECT_TRUE(view->eaglLayer()->hasContext());
  view->deinit();
  render.post([&] { view->eaglLayer()->releaseContext(); }).wait();
}

TEST(SoftwarePlayerViewGate, DeinitReleasesASetUpThatWaitsForAFrame) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
  view->setPeltoPlayer(&engine, 0);
  view->setSetupWaitLimitMs(600000);
  RenderThread render;
  const QuvixVideoInfo setup = record(QUVIX_VIDEO_INFO_SETUP);
  auto done = render.post([&] { view->videoInfoNotify(&setup, nullptr, nullptr); });
  view->deinit();
  done.wait();
  EXPECT_FALSE(view->eaglLayer()->hasContext());
  EXPECT_EQ(view->gateCounts().setups, 0);
}

TEST(SoftwarePlayerViewGate, ASetUpThatFindsNoFrameGivesUpAndIsMadeAtTheFirstTurnWithOne) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
  view->setPeltoPlayer(&engine, 0);
  view->setSetupWaitLimitMs(1);
  d.window()->addSubview(view);
  RenderThread render;
  const QuvixVideoInfo setup = record(QUVIX_VIDEO_INFO_SETUP);
  const QuvixVideoInfo draw = record(QUVIX_VIDEO_INFO_DRAW);
  render.post([&] { view->videoInfoNotify(&setup, nullptr, nullptr); }).wait();
  EXPECT_EQ(view->gateCounts().setupTimeouts, 1);
  EXPECT_FALSE(view->eaglLayer()->hasContext());
  view->setFrame({0, 0, 320, 180});
  render.post([&] { view->videoInfoNotify(&draw, nullptr, nullptr); }).wait();
  EXPECT_TRUE(view->eaglLayer()->hasContext());
  EXPECT_EQ(view->gateCounts().setups, 1);
  view->deinit();
  render.post([&] { view->eaglLayer()->releaseContext(); }).wait();
}

TEST(SoftwarePlayerViewFit, GravityGivesTheLayerFrame) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(Rect{0, 0, 320, 480});
  struct Case {
    uint64_t gravity;
    double vw, vh;
    Rect want;
  };
  const Case cases[] = {
      {0, 1920, 1080, {0, 0, 320, 480}},
      {1, 1920, 1080, {-800, -300, 1920, 1080}},
      {2, 1920, 1080, {0, 150, 320, 180}},
      {3, 1920, 1080, {-266.6666666666667, 0, 853.3333333333334, 480}},
      {2, 0, 0, {}},
      {3, 0, 0, {}},
      {2, 1080, 1920, {25, 0, 270, 480}},
      {4, 1920, 1080, {}},
      {2, 1920, -5, {}},
  };
  for (const Case& c : cases) {
    view->setVideoSize({c.vw, c.vh});
    view->setGravity(c.gravity);
    const Rect r = view->getResizeRect();
    const std::string row = "gravity " + std::to_string(c.gravity) + ", video " + std::to_string(c.vw) + "x" +
                            std::to_string(c.vh);
    EXPECT_NEAR(r.origin.x, c.want.origin.x, 1e-9) << row;
    EXPECT_NEAR(r.origin.y, c.want.origin.y, 1e-9) << row;
    EXPECT_NEAR(r.size.width, c.want.size.width, 1e-9) << row;
    EXPECT_NEAR(r.size.height, c.want.size.height, 1e-9) << row;
  }
}

TEST(SoftwarePlayerViewFit, AChangedGravityReFitsTheLayerAndAZeroVideoKeepsTheOldFrame) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(Rect{0, 0, 320, 480});
  d.window()->addSubview(view);
  view->setVideoSize({1920, 1080});
  view->setGravity(3);
  ASSERT_TRUE(d.runUntil([&] { return view->eaglLayer()->frame().size.width > 853; }));
  EXPECT_EQ(view->eaglFrameRect().size.height, 480);
  // The same gravity again does nothing, even after the video size changed.
  view->setVideoSize({100, 100});
  view->setGravity(3);
  d.settle();
  EXPECT_GT(view->eaglLayer()->frame().size.width, 853);
  view->setVideoSize({0, 0});
  view->setGravity(2);
  d.settle();
  EXPECT_GT(view->eaglLayer()->frame().size.width, 853);
}

// A fit asked on the main thread reaches the layer after the render thread's own set-up has framed
// it (here the sphere, which fills the view): the fit is taken when it runs, so it does not put
// back a letterboxed frame from before the sphere was turned on.
TEST(SoftwarePlayerViewFit, AFitAskedBeforeTheSphereWasTurnedOnLeavesTheSphereFillingTheView) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(Rect{0, 0, 300, 100});
  d.window()->addSubview(view);
  view->setVideoSize({1920, 960});
  view->setGravity(3);
  d.settle();
  view->setGravity(2);
  ASSERT_TRUE(d.runUntil([&] { return view->eaglLayer()->frame() == (Rect{50, 0, 200, 100}); }));
  view->setGravity(3);  // its fit waits for the main thread's next turn
  view->setSpheer(true);
  view->resizeEAGLLayer();  // as the render thread's set-up in sphere mode does
  d.settle();
  EXPECT_EQ(view->eaglLayer()->frame(), (Rect{0, 0, 300, 100}));
}

}  // namespace

namespace {

// Asked ahead (code 6, before any pipeline is connected), the view sets its surface up only when it
// can at once (a frame, active, not de-initialised, in a window), never waits, and presents
// nothing. The drawable then follows the layer to the connection's set-up, as a surface first set
// up there would have, so that the first picture is drawn at the size it always was.
TEST(SoftwarePlayerViewGate, ASurfaceAskedAheadIsSetUpOnlyWhenItCanBeAtOnce) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  PeltoPlayer engine;
  struct Case {
    bool framed, active, deinited, inWindow;
  };
  const Case refused[] = {{false, true, false, true}, {true, false, false, true}, {true, true, true, true},
                          {true, true, false, false}};
  const QuvixVideoInfo ahead = record(QUVIX_VIDEO_INFO_PREPARE, 0, 0);
  for (const Case& c : refused) {
    auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
    view->setPeltoPlayer(&engine, 0);
    view->setSetupWaitLimitMs(600000);
    if (c.framed) view->setFrame({0, 0, 320, 180});
    if (!c.active) view->disableRender();
    if (c.deinited) view->deinit();
    if (c.inWindow) d.window()->addSubview(view);
    RenderThread render;
    render.post([&] { view->videoInfoNotify(&ahead, nullptr, nullptr); }).wait();
    const std::string row = "framed " + std::to_string(c.framed) + ", active " + std::to_string(c.active) +
                            ", deinited " + std::to_string(c.deinited) + ", in window " + std::to_string(c.inWindow);
    EXPECT_FALSE(view->eaglLayer()->hasContext()) << row;
    EXPECT_EQ(view->gateCounts().setupsAhead, 0) << row;
    view->removeFromSuperview();
  }

  auto view = platform::ui::make<DVCoreSoftwarePlayerView>();
  view->setPeltoPlayer(&engine, 0);
  view->setSetupWaitLimitMs(600000);
  view->setSpheer(true);
  d.window()->addSubview(view);
  view->setFrame({0, 0, 320, 180});
  RenderThread render;
  render.post([&] { view->videoInfoNotify(&ahead, nullptr, nullptr); }).wait();
  EXPECT_TRUE(view->eaglLayer()->hasContext());
  EXPECT_EQ(view->gateCounts().setupsAhead, 1);
  EXPECT_EQ(view->gateCounts().setups, 0);
  EXPECT_EQ(view->gateCounts().presents, 0);
  EXPECT_EQ(view->eaglLayer()->presentedFrames(), 0u);
  EXPECT_FALSE(view->renderStarted());
  EXPECT_EQ(view->eaglLayer()->renderLayerSize(), (platform::ui::Size{640, 360}));
  // The view grows before the pipeline's set-up: that set-up draws at the new size.
  view->setFrame({0, 0, 640, 360});
  ASSERT_TRUE(d.runUntil([&] { return view->eaglLayer()->frame() == (Rect{0, 0, 640, 360}); }));
  const QuvixVideoInfo setup = record(QUVIX_VIDEO_INFO_SETUP);
  render.post([&] { view->videoInfoNotify(&setup, nullptr, nullptr); }).wait();
  EXPECT_EQ(view->gateCounts().setups, 1);
  EXPECT_EQ(view->videoSize(), (platform::ui::Size{1920, 1080}));
  EXPECT_EQ(view->eaglLayer()->renderLayerSize(), (platform::ui::Size{1280, 720}));
  view->deinit();
  render.post([&] { view->eaglLayer()->releaseContext(); }).wait();
}

}  // namespace
