// The desktop window on an Xvfb of the test's own: a display that cannot be reached (or a driver
// that shows nothing) is "no display"; at rest nothing is drawn and one change draws one frame; a
// GL layer's new frame goes under the last picture of the views without drawing them again; the
// arrow keys' device motion ticks from rest at the interval its manager asks for and turns by 5°;
// the window's pixels, read from the X server, show each frame under the views.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gl_layer.h"
#include "platform/motion_manager.h"
#include "platform/run_loop.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/button.h"
#include "platform/ui/desktop/window_driver.h"
#include "platform/ui/gl_view_layer.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/side_menu_container.h"
#include "platform/ui/object.h"
#include "platform/ui/view_controller.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

using testsupport::Xvfb;

Xvfb* g_xvfb = nullptr;

class WindowDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::on_path("Xvfb")) return;
    g_xvfb = new Xvfb;
    if (!g_xvfb->start()) {
      delete g_xvfb;
      g_xvfb = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete g_xvfb;
    g_xvfb = nullptr;
  }
  void SetUp() override {
    if (!g_xvfb) GTEST_SKIP() << "no Xvfb (scripts/install-deps installs xvfb)";
    ::setenv("DISPLAY", g_xvfb->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");
  }
  void TearDown() override { ::unsetenv("SDL_VIDEODRIVER"); }

  std::unique_ptr<ui::desktop::WindowDriver> open() {
    ui::desktop::WindowDriverOptions o;
    o.screen = {200, 150};
    o.scale = 2;
    o.windowZoom = 1;
    std::string error;
    auto d = ui::desktop::WindowDriver::open(o, &error);
    EXPECT_TRUE(d) << error;
    return d;
  }

  // Runs the window's loop, calling `step` each turn until it answers true (or a generous real
  // time-out, which fails the test).
  static void runUntil(ui::desktop::WindowDriver& d, const std::function<bool()>& step, double seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    bool timedOut = false;
    d.run([&] {
      if (step()) d.quit();
      else if (Clock::now() > deadline) {
        timedOut = true;
        d.quit();
      }
    });
    EXPECT_FALSE(timedOut) << "the window's loop did not get there";
  }
};

// Clears the layer's drawable to one colour on a thread of its own, as the render thread would.
std::shared_ptr<ui::GlViewLayer> presentColour(std::shared_ptr<ui::GlViewLayer> layer, int w, int h, float r,
                                               float g, float b, float a = 1) {
  std::thread render([&] {
    if (!layer) {
      std::shared_ptr<platform::GlLayer> gl(platform::GlLayer::create(w, h).release());
      if (!gl) return;
      layer = std::make_shared<ui::GlViewLayer>(gl);
    } else if (!layer->gl()->makeCurrent()) {
      return;
    }
    layer->gl()->bindDrawable();
    glClearColor(r, g, b, a);
    glClear(GL_COLOR_BUFFER_BIT);
    layer->present();
    layer->gl()->releaseCurrent();
  });
  render.join();
  return layer;
}

// A video view at the top of `parent` (points 0..200 x 0..100) showing a red GL frame of w x h
// pixels, with a green bar over its lower fifth drawn above the frame. The GL layer is null without GL.
struct VideoUnderABar {
  std::shared_ptr<ui::GlViewLayer> gl;
  std::shared_ptr<ui::View> bar;
};
VideoUnderABar addVideoUnderABar(const std::shared_ptr<ui::View>& video, ui::View* parent, int w, int h) {
  parent->addSubview(video);
  VideoUnderABar made;
  made.gl = presentColour(nullptr, w, h, 1, 0, 0);
  if (!made.gl) return made;
  made.gl->setFrame(ui::Rect(0, 0, 200, 100));
  video->layer()->addSublayer(made.gl);
  made.bar = ui::make<ui::View>(ui::Rect(0, 80, 200, 20));
  made.bar->setBackgroundColor(ui::Color::rgb(0, 200, 0));
  video->addSubview(made.bar);
  return made;
}

bool near(const ui::Image::Rgba& p, int r, int g, int b) {
  return std::abs(p.r - r) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.b - b) <= 3;
}

std::string describe(const ui::Image::Rgba& p) {
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a);
}

TEST_F(WindowDriverTest, ADisplayThatCannotBeReachedIsNoDisplay) {
  // A display number with no server behind it.
  int unused = 999;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(unused)).c_str(), F_OK) == 0) ++unused;
  struct Case {
    std::optional<std::string> display;
    const char* videoDriver;  // nullptr: SDL chooses
  };
  const Case cases[] = {
      {":" + std::to_string(unused), nullptr},
      {g_xvfb->name(), "offscreen"},
      {g_xvfb->name(), "dummy"},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::string what = c.display.value_or("(unset)") + " with " + (c.videoDriver ? c.videoDriver : "any driver");
    if (c.display) ::setenv("DISPLAY", c.display->c_str(), 1);
    else ::unsetenv("DISPLAY");
    if (c.videoDriver) ::setenv("SDL_VIDEODRIVER", c.videoDriver, 1);
    else ::unsetenv("SDL_VIDEODRIVER");
    std::string why;
    EXPECT_FALSE(ui::desktop::WindowDriver::displayNamed(&why)) << what;
    EXPECT_EQ(why.rfind("no display", 0), 0u) << what << ": " << why;
    std::string error;
    auto d = ui::desktop::WindowDriver::open({}, &error);
    EXPECT_FALSE(d) << what << " gave a window";
    EXPECT_EQ(error.rfind("no display", 0), 0u) << what << ": " << error;
  }
  std::string why;
  ::setenv("DISPLAY", g_xvfb->name().c_str(), 1);
  ::unsetenv("SDL_VIDEODRIVER");
  EXPECT_TRUE(ui::desktop::WindowDriver::displayNamed(&why)) << why;
  // The real one opens.
  ::setenv("DISPLAY", g_xvfb->name().c_str(), 1);
  ::unsetenv("SDL_VIDEODRIVER");
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_NE(d->x11WindowId(), 0u);
}

// A bare server resets when its last client leaves, and a client connecting in that moment finds
// no server: the display is reached once, and that connection is the window's. This server ends
// at its first reset (-terminate), so a connection closed and made again on the way shows.
TEST_F(WindowDriverTest, TheDisplayIsReachedOnceAndThatConnectionIsTheWindows) {
  Xvfb bare;
  std::string error;
  ASSERT_TRUE(bare.start({"-terminate"}, &error)) << error;
  ::setenv("DISPLAY", bare.name().c_str(), 1);
  std::string why;
  ASSERT_TRUE(ui::desktop::WindowDriver::displayNamed(&why)) << why;
  // A server left by its last client ends within milliseconds; two seconds leave it room on a
  // loaded machine. Waited for in full only when nothing goes wrong.
  for (const auto until = Clock::now() + std::chrono::seconds(2); bare.running() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(bare.running()) << "the display's server was left without a client after the check";
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_NE(d->x11WindowId(), 0u);
  runUntil(*d, [&] { return d->framesDrawn() > 0; });
  EXPECT_TRUE(bare.running());
}

TEST_F(WindowDriverTest, AtRestNothingIsDrawnAndEachChangeDrawsOneFrame) {
  auto d = open();
  ASSERT_TRUE(d);
  auto label = ui::make<ui::Label>(ui::Rect(10, 10, 180, 30));
  label->setText("静止");
  d->window()->addSubview(label);
  // The first frame, then 30 turns (half a second at 60 Hz) with nothing changing.
  int turns = 0;
  uint64_t first = 0;
  runUntil(*d, [&] {
    if (d->framesDrawn() == 0) return false;
    if (first == 0) first = d->framesDrawn();
    return ++turns >= 30;
  });
  EXPECT_EQ(d->framesDrawn(), first) << "frames drawn at rest";
  EXPECT_EQ(d->viewRenders(), 1u);

  // A new text: one frame. The same text again, or a task that changes nothing: none.
  const uint64_t before = d->framesDrawn();
  turns = 0;
  runUntil(*d, [&] {
    ++turns;
    if (turns == 1) label->setText("动了");
    if (turns == 10) label->setText("动了");
    if (turns == 12) platform::main_post([] {});
    return turns >= 30;
  });
  EXPECT_EQ(d->framesDrawn(), before + 1);
  EXPECT_EQ(d->viewRenders(), 2u);
}

TEST_F(WindowDriverTest, AGlLayersNewFrameGoesUnderTheLastPictureOfTheViews) {
  auto d = open();
  ASSERT_TRUE(d);
  auto video = ui::make<ui::View>(ui::Rect(0, 0, 200, 100));
  video->setBackgroundColor(ui::Color::black());
  // A control over the video: a green bar drawn above the GL layer.
  auto gl = addVideoUnderABar(video, d->window().get(), 400, 200).gl;
  ASSERT_TRUE(gl) << "no GL";

  uint64_t seen = 0;
  runUntil(*d, [&] { return d->framesDrawn() > 0; });
  auto shown = d->shownPicture();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(near(shown->rgbaAt(200, 80), 255, 0, 0)) << describe(shown->rgbaAt(200, 80));
  EXPECT_TRUE(near(shown->rgbaAt(200, 190), 0, 200, 0)) << describe(shown->rgbaAt(200, 190));
  EXPECT_TRUE(near(shown->rgbaAt(200, 250), 255, 255, 255)) << describe(shown->rgbaAt(200, 250));
  const uint64_t renders = d->viewRenders();

  // Three new frames of the GL layer: each is shown, under the bar, and the views are not drawn again.
  const float colours[3][3] = {{0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
  for (const auto& c : colours) {
    seen = d->framesDrawn();
    presentColour(gl, 400, 200, c[0], c[1], c[2]);
    runUntil(*d, [&] { return d->framesDrawn() > seen; });
    shown = d->shownPicture();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(near(shown->rgbaAt(200, 80), c[0] * 255, c[1] * 255, c[2] * 255)) << describe(shown->rgbaAt(200, 80));
    EXPECT_TRUE(near(shown->rgbaAt(200, 190), 0, 200, 0)) << describe(shown->rgbaAt(200, 190));
  }
  EXPECT_EQ(d->viewRenders(), renders);

  // Under a half-transparent parent the layer cannot be left out: the views are drawn each time,
  // and the picture is still right.
  video->setAlpha(0.5);
  seen = d->framesDrawn();
  runUntil(*d, [&] { return d->framesDrawn() > seen; });
  const uint64_t groupRenders = d->viewRenders();
  seen = d->framesDrawn();
  presentColour(gl, 400, 200, 0, 0, 1);
  runUntil(*d, [&] { return d->framesDrawn() > seen; });
  EXPECT_EQ(d->viewRenders(), groupRenders + 1);
  shown = d->shownPicture();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(near(shown->rgbaAt(200, 80), 128, 128, 255)) << describe(shown->rgbaAt(200, 80));
}

// The window's pixels as the X server has them, through a connection of the test's own.
class XWindowPixels {
 public:
  XWindowPixels() : display_(XOpenDisplay(nullptr)) {}
  ~XWindowPixels() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  // One pixel's red, green and blue (a depth-24 TrueColor window), or -1s when the server refused.
  std::array<int, 3> at(unsigned long window, int x, int y) {
    failed_ = false;
    auto previous = XSetErrorHandler(&XWindowPixels::onError);
    XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    XSync(display_, False);
    XSetErrorHandler(previous);
    std::array<int, 3> rgb{-1, -1, -1};
    if (image && !failed_) {
      const unsigned long p = XGetPixel(image, 0, 0);
      rgb = {static_cast<int>((p & image->red_mask) >> 16), static_cast<int>((p & image->green_mask) >> 8),
             static_cast<int>(p & image->blue_mask)};
    }
    if (image) XDestroyImage(image);
    return rgb;
  }
  // As a user drags the window's corner (no window manager on the test's server: at once).
  void resize(unsigned long window, int w, int h) {
    XResizeWindow(display_, window, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display_, False);
  }

 private:
  static int onError(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }
  Display* display_;
  static inline bool failed_ = false;
};

bool near(const std::array<int, 3>& p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3;
}

std::string describe(const std::array<int, 3>& p) {
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

TEST_F(WindowDriverTest, TheXServersPixelsShowEachFrameUnderTheViews) {
  auto d = open();
  ASSERT_TRUE(d);
  XWindowPixels x;
  ASSERT_TRUE(x.open());
  const unsigned long id = d->x11WindowId();
  ASSERT_NE(id, 0u);
  // A video at the top (points 0..200 x 0..100, pixels 0..400 x 0..200) with a green bar over its
  // lower fifth, white views below it; the frame is larger than its place and scaled into it.
  auto video = ui::make<ui::View>(ui::Rect(0, 0, 200, 100));
  auto [gl, bar] = addVideoUnderABar(video, d->window().get(), 600, 300);
  ASSERT_TRUE(gl) << "no GL";
  // A half-transparent patch over the video: the frame shows through it, mixed.
  auto veil = ui::make<ui::View>(ui::Rect(150, 10, 40, 40));
  veil->setBackgroundColor(ui::Color::rgb(0, 0, 255, 0.5));
  video->addSubview(veil);

  struct Probe {
    int x, y;      // window pixels
    const char* what;
  };
  const Probe inVideo{200, 80, "the video"}, inBar{200, 190, "the bar"}, below{200, 250, "the views below"},
      underVeil{340, 60, "under the veil"};
  // The frames in turn, each with the colours the X server must then show at each probe: an
  // opaque one, another, and one GL left half-transparent (shown as it would be over black).
  struct Frame {
    float r, g, b, a;
    std::array<int, 3> video, veiled;
  };
  const Frame frames[] = {
      {1, 0, 0, 1, {255, 0, 0}, {128, 0, 128}},
      {1, 1, 0, 1, {255, 255, 0}, {128, 128, 128}},
      {0, 1, 1, 0.5, {0, 128, 128}, {0, 64, 191}},
  };
  runUntil(*d, [&] { return d->framesDrawn() > 0; });
  const uint64_t renders = d->viewRenders();
  const uint64_t composedAtFirst = d->pixelsComposed(), shownAtFirst = d->pixelsShown();
  for (size_t i = 0; i < std::size(frames); ++i) {
    const auto& f = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    if (i > 0) {
      const uint64_t seen = d->framesDrawn();
      presentColour(gl, 600, 300, f.r, f.g, f.b, f.a);
      runUntil(*d, [&] { return d->framesDrawn() > seen; });
    }
    auto pv = x.at(id, inVideo.x, inVideo.y);
    EXPECT_TRUE(near(pv, f.video[0], f.video[1], f.video[2])) << inVideo.what << ": " << describe(pv);
    auto pb = x.at(id, inBar.x, inBar.y);
    EXPECT_TRUE(near(pb, 0, 200, 0)) << inBar.what << ": " << describe(pb);
    auto pw = x.at(id, below.x, below.y);
    EXPECT_TRUE(near(pw, 255, 255, 255)) << below.what << ": " << describe(pw);
    auto pu = x.at(id, underVeil.x, underVeil.y);
    EXPECT_TRUE(near(pu, f.veiled[0], f.veiled[1], f.veiled[2])) << underVeil.what << ": " << describe(pu);
  }
  EXPECT_EQ(d->viewRenders(), renders) << "a new frame alone drew the views again";
  // Each new frame wrote only the video's place (400 x 200 pixels) into the window, not the whole
  // window (400 x 300) again, and handed only that place to the X server.
  EXPECT_EQ(d->pixelsComposed() - composedAtFirst, (std::size(frames) - 1) * 400u * 200u);
  EXPECT_EQ(d->pixelsShown() - shownAtFirst, (std::size(frames) - 1) * 400u * 200u);

  // The views change (the bar turns blue): drawn again, the frame still under them.
  const uint64_t seen = d->framesDrawn();
  bar->setBackgroundColor(ui::Color::rgb(0, 0, 200));
  runUntil(*d, [&] { return d->framesDrawn() > seen; });
  auto pb = x.at(id, inBar.x, inBar.y);
  EXPECT_TRUE(near(pb, 0, 0, 200)) << describe(pb);
  auto pv = x.at(id, inVideo.x, inVideo.y);
  EXPECT_TRUE(near(pv, 0, 128, 128)) << describe(pv);

  // Frame after frame the layer's read-back reuses the storage of the frames nobody holds any
  // more: a few made at the start, none after (each would be fresh pages, zeroed by the kernel).
  const uint64_t freshBefore = gl->framePool().fresh();
  EXPECT_LE(freshBefore, 4u);
  for (int i = 0; i < 12; ++i) {
    const uint64_t drawn = d->framesDrawn();
    presentColour(gl, 600, 300, i % 2, 0, 1);
    runUntil(*d, [&] { return d->framesDrawn() > drawn; });
  }
  EXPECT_LE(gl->framePool().fresh(), freshBefore + 1) << "new storage for frames while old ones were let go";
  pv = x.at(id, inVideo.x, inVideo.y);
  EXPECT_TRUE(near(pv, 255, 0, 255)) << describe(pv);
}

// A window that does not show the picture pixel for pixel (opened at half size, then made wider
// by its user): the X server shows the views and each new frame scaled into it, the picture
// centred with black beside it, and a click lands on what is under it.
TEST_F(WindowDriverTest, AScaledWindowShowsEachFrameAndTakesClicksWhereThePictureIs) {
  ui::desktop::WindowDriverOptions o;
  o.screen = {200, 150};
  o.scale = 2;
  o.windowZoom = 0.5;  // one window pixel per point
  std::string error;
  auto d = ui::desktop::WindowDriver::open(o, &error);
  ASSERT_TRUE(d) << error;
  XWindowPixels x;
  ASSERT_TRUE(x.open());
  const unsigned long id = d->x11WindowId();
  ASSERT_NE(id, 0u);
  auto root = ui::make<ui::ViewController>();
  d->window()->setRootViewController(root);
  auto video = ui::make<ui::View>(ui::Rect(0, 0, 200, 100));
  auto gl = addVideoUnderABar(video, root->view().get(), 600, 300).gl;
  ASSERT_TRUE(gl) << "no GL";
  auto button = ui::make<ui::Button>(ui::Rect(120, 110, 60, 30));
  int taps = 0;
  button->addTarget([&](ui::Control&) { ++taps; }, ui::kControlEventTouchUpInside);
  root->view()->addSubview(button);
  auto click = [&](int wx, int wy) {
    for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      SDL_Event e{};
      e.type = type;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = wx;
      e.button.y = wy;
      ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    int turns = 0;
    runUntil(*d, [&] { return ++turns >= 5; });
  };

  struct Stage {
    const char* what;
    int width;  // the window's, pixels (150 high throughout)
    int left;   // where the picture (200 x 150) starts in it
  };
  const Stage stages[] = {{"opened at half size", 200, 0}, {"made wider: the picture centred", 400, 100}};
  const std::array<float, 3> colours[] = {{0, 0, 1}, {1, 1, 0}};
  for (size_t i = 0; i < std::size(stages); ++i) {
    const auto& st = stages[i];
    SCOPED_TRACE(st.what);
    if (i > 0) x.resize(id, st.width, 150);
    // Waits for the views drawn into the window as it now is.
    runUntil(*d, [&] { return near(x.at(id, st.left + 100, 90), 0, 200, 0); });
    auto pb = x.at(id, st.left + 100, 90);
    EXPECT_TRUE(near(pb, 0, 200, 0)) << "the bar: " << describe(pb);
    auto pw = x.at(id, st.left + 20, 140);
    EXPECT_TRUE(near(pw, 255, 255, 255)) << "the views below: " << describe(pw);
    if (st.left > 0) {
      auto pl = x.at(id, st.left / 2, 40), pr = x.at(id, st.left + 200 + st.left / 2, 40);
      EXPECT_TRUE(near(pl, 0, 0, 0)) << "left of the picture: " << describe(pl);
      EXPECT_TRUE(near(pr, 0, 0, 0)) << "right of the picture: " << describe(pr);
    }
    // A new frame: shown, scaled, under the bar.
    const auto& c = colours[i];
    const uint64_t seen = d->framesDrawn();
    presentColour(gl, 600, 300, c[0], c[1], c[2]);
    runUntil(*d, [&] { return d->framesDrawn() > seen; });
    auto pv = x.at(id, st.left + 100, 40);
    EXPECT_TRUE(near(pv, c[0] * 255, c[1] * 255, c[2] * 255)) << "the video: " << describe(pv);
    pb = x.at(id, st.left + 100, 90);
    EXPECT_TRUE(near(pb, 0, 200, 0)) << "the bar: " << describe(pb);
    // A click on the button's middle taps it; one beside the button (where it would be, were the
    // picture not moved) does not.
    taps = 0;
    click(st.left + 150, 125);
    EXPECT_EQ(taps, 1) << "on the button";
    if (st.left > 0) {
      click(150, 125);
      EXPECT_EQ(taps, 1) << "beside the button";
    }
  }
}

TEST_F(WindowDriverTest, TheArrowKeysTurnAHeldDeviceThatTicksFromRest) {
  auto d = open();
  ASSERT_TRUE(d);
  platform::MotionManager manager(d->keyboardMotion());
  manager.setDeviceMotionUpdateInterval(0.01);
  std::vector<platform::Quaternion> samples;
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical,
                                   [&](const platform::DeviceMotion& m) { samples.push_back(m.attitude.quaternion); });
  // No key pressed: samples come all the same, the device upright (a quarter turn about its x axis).
  runUntil(*d, [&] { return samples.size() >= 10; });
  ASSERT_GE(samples.size(), 10u);
  const double h = std::sqrt(0.5);
  for (const auto& q : samples) {
    EXPECT_NEAR(q.x, h, 1e-9);
    EXPECT_NEAR(q.w, h, 1e-9);
    EXPECT_NEAR(q.y, 0, 1e-9);
    EXPECT_NEAR(q.z, 0, 1e-9);
  }
  // One Left press turns the device by 5° about the vertical, and it stays there.
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_LEFT;
  key.key.state = SDL_PRESSED;
  ASSERT_EQ(SDL_PushEvent(&key), 1) << SDL_GetError();
  const platform::Quaternion upright = samples.front();
  size_t turnedAt = 0;
  runUntil(*d, [&] {
    for (size_t i = turnedAt ? turnedAt : 1; i < samples.size(); ++i) {
      const auto& q = samples[i];
      if (!turnedAt && std::abs(q.x - upright.x) + std::abs(q.z - upright.z) > 1e-6) turnedAt = i;
    }
    return turnedAt && samples.size() >= turnedAt + 10;
  });
  manager.stopDeviceMotionUpdates();
  ASSERT_TRUE(turnedAt);
  for (size_t i = turnedAt; i < samples.size(); ++i) {
    const auto& q = samples[i];
    const double dot = q.x * upright.x + q.y * upright.y + q.z * upright.z + q.w * upright.w;
    EXPECT_NEAR(2 * std::acos(std::min(1.0, std::abs(dot))) * 180 / M_PI, 5, 1e-6) << i;
    // About the vertical: the turned device's x axis stays level.
    const platform::Attitude a = platform::Attitude::fromQuaternion(q);
    EXPECT_NEAR(a.rotationMatrix.m[2][0], 0, 1e-9) << i;
  }
}

// An arrow key's turn goes out at once, not at the device's next tick: with ticks far apart (the
// first at the start, the next in a quarter of an hour), the turned attitude is the next sample.
TEST_F(WindowDriverTest, AnArrowKeysTurnIsHandedOverAtOnceNotAtTheNextTick) {
  auto d = open();
  ASSERT_TRUE(d);
  platform::MotionManager manager(d->keyboardMotion());
  manager.setDeviceMotionUpdateInterval(900);
  std::vector<platform::Quaternion> samples;
  manager.startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical,
                                   [&](const platform::DeviceMotion& m) { samples.push_back(m.attitude.quaternion); });
  runUntil(*d, [&] { return !samples.empty(); });
  ASSERT_EQ(samples.size(), 1u);
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_RIGHT;
  key.key.state = SDL_PRESSED;
  ASSERT_EQ(SDL_PushEvent(&key), 1) << SDL_GetError();
  runUntil(*d, [&] { return samples.size() >= 2; });
  manager.stopDeviceMotionUpdates();
  ASSERT_GE(samples.size(), 2u);
  const auto& a = samples[0];
  const auto& b = samples[1];
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  EXPECT_NEAR(2 * std::acos(std::min(1.0, std::abs(dot))) * 180 / M_PI, 5, 1e-6);
}

// Escape takes away what is on top (a sheet, an alert, the side menu) as its cancel would; else
// it is a back step where the screen has one, and nothing at all where it has none: no drag
// reaches a screen whose drags turn the picture.
TEST_F(WindowDriverTest, EscapeClosesTheTopSheetAlertOrMenuElseStepsBackWhereThereIsABackStep) {
  struct Case {
    const char* what;
    // Sets up the window; answers whether Escape did what it should (asked until it does, or the
    // time is up for a step that never comes).
    std::function<std::function<bool()>(ui::Window&)> make;
    bool settles = false;  // nothing is to happen: the loop runs a while and the answer is taken then
  };
  int pans = 0;
  const Case cases[] = {
      {"the system share sheet",
       [](ui::Window& w) -> std::function<bool()> {
         auto root = ui::make<ui::ViewController>();
         w.setRootViewController(root);
         auto sheet = ui::make<ui::ActivityViewController>(std::vector<std::string>{"描述", "https://example.invalid/v/1"});
         auto heard = std::make_shared<std::string>();
         sheet->setCompletionWithItemsHandler([heard](const std::string& t, bool done) { *heard = t + (done ? " done" : " cancelled"); });
         root->presentViewController(sheet, false);
         return [root, heard] { return *heard == " cancelled" && !root->presentedViewController(); };
       }},
      {"an alert with a cancel action",
       [](ui::Window& w) -> std::function<bool()> {
         auto root = ui::make<ui::ViewController>();
         w.setRootViewController(root);
         auto alert = ui::make<ui::AlertController>("标题", "消息");
         auto cancelled = std::make_shared<bool>(false);
         alert->addAction({"确定", ui::AlertActionStyle::Default, nullptr});
         alert->addAction({"取消", ui::AlertActionStyle::Cancel, [cancelled](const ui::AlertAction&) { *cancelled = true; }});
         root->presentViewController(alert, false);
         return [root, cancelled] { return *cancelled && !root->presentedViewController(); };
       }},
      {"the side menu",
       [](ui::Window& w) -> std::function<bool()> {
         auto side = ui::make<ui::SideMenuContainer>(ui::make<ui::ViewController>(), ui::make<ui::ViewController>());
         w.setRootViewController(side);
         side->presentLeftMenu();
         return [side] { return !side->menuVisible(); };
       }},
      {"a screen with a back step",
       [](ui::Window& w) -> std::function<bool()> {
         auto nav = ui::make<ui::NavigationController>(ui::make<ui::ViewController>());
         w.setRootViewController(nav);
         nav->pushViewController(ui::make<ui::ViewController>(), false);
         nav->interactivePopGestureRecognizer()->setEnabled(true);
         return [nav] { return nav->viewControllers().size() == 1; };
       }},
      {"a screen without a back step, whose drags turn the picture",
       [&pans](ui::Window& w) -> std::function<bool()> {
         auto nav = ui::make<ui::NavigationController>(ui::make<ui::ViewController>());
         w.setRootViewController(nav);
         auto picture = ui::make<ui::ViewController>();
         nav->pushViewController(picture, false);
         nav->interactivePopGestureRecognizer()->setEnabled(false);
         picture->view()->addGestureRecognizer(ui::make<ui::PanGestureRecognizer>([&pans](ui::GestureRecognizer& r) {
           if (r.state() == ui::GestureState::Began) ++pans;
         }));
         return [nav, &pans] { return pans == 0 && nav->viewControllers().size() == 2; };
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = open();
    ASSERT_TRUE(d);
    pans = 0;
    auto done = c.make(*d->window());
    runUntil(*d, [&] { return d->framesDrawn() > 0; });
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_ESCAPE;
    key.key.state = SDL_PRESSED;
    ASSERT_EQ(SDL_PushEvent(&key), 1) << SDL_GetError();
    if (c.settles) {
      // Long past a back-swipe's 0.2 s, were one made.
      const auto until = Clock::now() + std::chrono::seconds(1);
      runUntil(*d, [&] { return Clock::now() > until; });
      EXPECT_TRUE(done()) << pans << " drags began";
    } else {
      runUntil(*d, done);
    }
    EXPECT_FALSE(d->app().touchesActive());
  }
}

// The left button's release can go unheard: released outside the window after the focus went to
// another one (SDL then reports neither that release nor, often, the next press). The touch it
// held must not outlive it: every later press has to start a touch of its own where it lands, or
// the screen answers no tap at all while that touch lasts.
TEST_F(WindowDriverTest, ATouchWhoseReleaseWentUnheardNeverHoldsBackTheNextPress) {
  auto d = open();
  ASSERT_TRUE(d);
  auto root = ui::make<ui::ViewController>();
  d->window()->setRootViewController(root);
  auto button = ui::make<ui::Button>(ui::Rect(120, 90, 60, 40));
  int taps = 0;
  button->addTarget([&](ui::Control&) { ++taps; }, ui::kControlEventTouchUpInside);
  root->view()->addSubview(button);
  // Window pixels (2 per point): a plain spot and the button's middle.
  const int plainX = 40, plainY = 40, buttonX = 300, buttonY = 220;
  auto push = [](Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
      e.motion.state = SDL_BUTTON_LMASK;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = x;
      e.button.y = y;
    }
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  };
  auto focusLost = [] {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  };
  // Runs the loop until the pushed events are taken (a few turns).
  auto turns = [&](int n) {
    int t = 0;
    runUntil(*d, [&] { return ++t >= n; });
  };
  struct Case {
    const char* what;
    bool focusLostWhileHeld;
  };
  const Case cases[] = {{"a drag whose release was never reported, then a press on the button", false},
                        {"the focus left while the button was held, then a press on the button", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taps = 0;
    push(SDL_MOUSEBUTTONDOWN, plainX, plainY);
    push(SDL_MOUSEMOTION, plainX + 60, plainY + 10);
    if (c.focusLostWhileHeld) focusLost();
    turns(5);
    if (c.focusLostWhileHeld) {
      EXPECT_FALSE(d->app().touchesActive()) << "a touch outlived the window's focus";
    }
    // The release is lost; the next click lands on the button.
    push(SDL_MOUSEBUTTONDOWN, buttonX, buttonY);
    turns(5);
    push(SDL_MOUSEBUTTONUP, buttonX, buttonY);
    turns(5);
    EXPECT_EQ(taps, 1) << "the press on the button";
    EXPECT_FALSE(d->app().touchesActive());
    // And the click after it, as ever.
    push(SDL_MOUSEBUTTONDOWN, buttonX, buttonY);
    push(SDL_MOUSEBUTTONUP, buttonX, buttonY);
    turns(5);
    EXPECT_EQ(taps, 2);
    EXPECT_FALSE(d->app().touchesActive());
  }
}

}  // namespace
