// The view layer on a desktop: the application and its key window shown in a real window (SDL2),
// one window for the screen at the screen's size in points times its scale, resizable (the picture
// keeps its proportions and its scale; the rest is black). Each frame is the snapshot renderer's
// picture of the windows, GL layers included (their read-back frames), written into the window's
// own pixels (shared with the X server) where they changed, and shown there.
//
// Input goes through the same hit-testing and recognizers as under the test driver: the left mouse
// button is one finger; the wheel, or a drag with Ctrl held, is a two-finger pinch around the
// pointer; Escape takes away the top sheet, alert or menu, or goes to the screen when it answers
// Escape itself, else it is a back-swipe from the left edge where the screen has one; the arrow keys turn the device (set on `keyboardMotion()`, which
// ticks steadily). Closing the window ends `run`.
//
// `run` is the main loop on the steady clock: main-queue tasks and timers run as they come due;
// between frames it waits on the main queue until the next frame, at the display's refresh rate. A
// frame is drawn only when the picture would differ (the views' change count moved, a GL layer
// presented, the window was exposed or input came); at rest nothing is drawn. The views are drawn
// again only when they changed: a GL layer's new frame alone goes under the last picture of them,
// in the hole left for it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/motion_manager.h"
#include "platform/ui/application.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/window.h"

namespace platform::ui::desktop {

struct WindowDriverOptions {
  Size screen{375, 667};  // points
  double scale = 2;       // pixels per point
  std::string title = "zizezer";
  // Window pixels per rendered pixel at the start; <= 0: 1, or less when the window would not fit
  // the display.
  double windowZoom = 0;
};

struct FrameTimes {
  double renderMs = 0;   // the snapshot renderer's picture of the views (0: the last one served)
  double composeMs = 0;  // the GL layers' latest frames put under it
  double uploadMs = 0;   // scaling into the window where it takes the picture at another size, and showing it
};

class WindowDriver {
 public:
  // Opens the window; nullptr with `error` set when there is no display (or SDL cannot start). A
  // display that cannot be reached is "no display" too, even where SDL would fall back to drawing
  // off-screen.
  static std::unique_ptr<WindowDriver> open(const WindowDriverOptions& options, std::string* error);
  // True when a display is reachable: DISPLAY or WAYLAND_DISPLAY set, and SDL's video starts on it
  // with a driver that shows windows (x11, wayland), not its off-screen fallback; says why otherwise.
  static bool displayNamed(std::string* why);
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  Application& app() { return *app_; }
  const std::shared_ptr<Window>& window() { return window_; }
  // The device motion the arrow keys make (yaw and pitch from an upright device): held upright
  // from the start and ticking at the interval its manager asks for, as a phone's sensor does.
  const std::shared_ptr<HeldMotionSource>& keyboardMotion() const { return keyboard_motion_; }

  // Runs until the window is closed or `quit` is called (a later `run` goes on, unless it was closed). `eachTurn` (optional) runs once per loop
  // turn on the main thread.
  void run(const std::function<void()>& eachTurn = {});
  void quit() { quit_ = true; }

  // Draws one frame now (layout, render, upload, present).
  FrameTimes drawFrame();
  uint64_t framesDrawn() const { return frames_; }
  // The picture the last frame put into the window (before the window's scaling); none before one.
  std::shared_ptr<const Image> shownPicture() const;
  // Pictures of the views the snapshot renderer made; the other frames reused the last one.
  uint64_t viewRenders() const { return ui_renders_; }
  // Pixels of the picture composed over all frames: the whole window when the views
  // changed, otherwise only the places of the GL layers whose frame changed.
  uint64_t pixelsComposed() const { return pixels_composed_; }
  // Pixels of the window handed to the display over all frames: all of them when it was exposed
  // or re-sized, else those that changed.
  uint64_t pixelsShown() const { return pixels_shown_; }
  double refreshRate() const { return refresh_hz_; }
  // The native window's id for the X tools (0 when not on X11).
  unsigned long x11WindowId() const;

 private:
  struct Sdl;
  explicit WindowDriver(const WindowDriverOptions& options);
  bool start(std::string* error);
  bool handleEvents();  // true when something happened that may change the picture
  void stepScriptedTouches();
  uint64_t glFrames() const;  // also turns read-back on where it is off
  // Where the picture goes in window pixels `surfaceW` x `surfaceH`: its own size, or scaled to
  // fit with its proportions kept, centred.
  struct Placement {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Placement placement(int surfaceW, int surfaceH) const;
  Point toPoints(int x, int y) const;
  void beginPinch(Point centre, double span);
  void movePinch(double span);
  void endPinch();
  void backSwipe();
  void escape();
  void turnDevice(double dyaw, double dpitch);
  void cancelMouseTouches();  // the left button's finger (or Ctrl-drag's pinch) ends unheard

  WindowDriverOptions options_;
  std::unique_ptr<Sdl> sdl_;
  std::shared_ptr<Application> app_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<HeldMotionSource> keyboard_motion_;
  double yaw_ = 0, pitch_ = 0;
  bool quit_ = false;
  bool closed_ = false;
  uint64_t frames_ = 0;
  bool repaint_ = true;  // the window's pixels are all written and shown at the next frame
  // The last picture of the views, with holes where GL layers go, and the change count it shows.
  std::shared_ptr<const Image> ui_picture_;
  std::vector<LiveLayerHole> ui_holes_;
  std::vector<std::vector<uint8_t>> ui_clear_rows_;  // each hole's rows the views leave clear
  bool ui_composable_ = true;
  uint64_t ui_changes_ = 0;
  const Window* ui_window_ = nullptr;
  uint64_t ui_renders_ = 0;
  uint64_t pixels_composed_ = 0;
  uint64_t pixels_shown_ = 0;
  std::vector<std::shared_ptr<const Image>> shown_frames_;  // each hole's frame in the window now
  double refresh_hz_ = 60;
  // The finger of the left button, the wheel's or Ctrl-drag's pinch, the back-swipe's steps.
  bool finger_down_ = false;
  bool pinch_active_ = false;
  bool pinch_by_drag_ = false;
  Point pinch_centre_;
  double pinch_span_ = 0;
  double pinch_drag_y0_ = 0;
  double pinch_idle_until_ = 0;
  struct ScriptedStep {
    double at;
    int phase;  // 0 down, 1 move, 2 up
    Point p;
  };
  std::vector<ScriptedStep> scripted_;
};

}  // namespace platform::ui::desktop
