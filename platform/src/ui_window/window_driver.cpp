#include "platform/ui/desktop/window_driver.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/device.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/snapshot_renderer.h"

namespace platform::ui::desktop {

namespace {

constexpr double kQuietTurn = 0.05;      // seconds between looks for input while nothing happens
constexpr double kPinchWheelStep = 1.1;   // span factor per wheel notch
constexpr double kPinchIdleEnd = 0.25;    // the wheel's pinch lifts this long after the last notch
constexpr double kBackSwipeSeconds = 0.2;
constexpr int kBackSwipeSteps = 8;
constexpr double kTurnStep = 5 * M_PI / 180;  // radians per arrow key press

double nowSeconds() { return main_now(); }

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Quaternion multiply(const Quaternion& a, const Quaternion& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quaternion aroundAxis(double x, double y, double z, double angle) {
  const double s = std::sin(angle / 2);
  return {x * s, y * s, z * s, std::cos(angle / 2)};
}

// Upright in front of the user (the device's y axis up), turned about the vertical, then tilted.
Quaternion uprightAttitude(double yaw, double pitch) {
  return multiply(aroundAxis(0, 0, 1, yaw), aroundAxis(1, 0, 0, M_PI / 2 + pitch));
}

// Sums the GL layers' presented frames; each is read back, since the window shows its pictures.
void sumGlFrames(Layer& layer, uint64_t& sum) {
  layer.setReadBack(true);
  sum += layer.presentedFrames();
  for (const auto& s : layer.sublayers()) sumGlFrames(*s, sum);
}

void sumGlFrames(const View& view, uint64_t& sum) {
  if (view.layer()) sumGlFrames(*view.layer(), sum);
  for (const auto& s : view.subviews()) sumGlFrames(*s, sum);
}

}  // namespace

struct WindowDriver::Sdl {
  SDL_Window* window = nullptr;
  // The window's own pixels (SDL's X11 framebuffer, shared memory with the server where it has
  // MIT-SHM), as last seen: another one (resized, re-made) is written whole again.
  SDL_Surface* surface = nullptr;
  int surfaceW = 0, surfaceH = 0;
  Uint32 surfaceFormat = 0;
  // The picture composed apart, then scaled (or converted) into the window, when the window's
  // pixels cannot take it as it is: another size than the picture, or not XRGB.
  SDL_Surface* picture = nullptr;
  bool videoStarted = false;
  ~Sdl() {
    if (picture) SDL_FreeSurface(picture);
    if (window) SDL_DestroyWindow(window);
    if (videoStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

namespace {

std::string envValue(const char* name) {
  auto v = get_env(name);
  return v ? *v : std::string();
}

// The displays the environment names, as the user would write them.
std::string namedDisplays() {
  const std::string display = envValue("DISPLAY"), wayland = envValue("WAYLAND_DISPLAY");
  std::string named;
  if (!display.empty()) named = "DISPLAY=" + display;
  if (!wayland.empty()) named += (named.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + wayland);
  return named;
}

std::string unreachable(const std::string& driverName, const std::string& because = {}) {
  const std::string named = namedDisplays();
  return "no display: " + (named.empty() ? std::string("none named") : named) + " cannot be reached (" +
         (!because.empty()        ? because
          : driverName.empty()    ? std::string("no video driver started")
                                  : "only the " + driverName + " video driver started") +
         ")";
}

// SDL's video is started: true when its driver shows a window (x11, wayland); else why not.
bool realDisplayDriver(std::string* why) {
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string driverName = driver ? driver : "";
  if (driverName == "x11" || driverName == "wayland") return true;
  if (why) *why = unreachable(driverName);
  return false;
}

// The video drivers SDL may try: those of the displays the environment names, and no others. Left
// to itself SDL tries every driver it has (Wayland's library then prints its own complaint about
// XDG_RUNTIME_DIR on the console) and falls back to drawing off-screen. A Wayland display named
// relative to XDG_RUNTIME_DIR cannot be reached without it. SDL_VIDEODRIVER in the environment
// still wins over this.
std::string namedDrivers(std::string* why) {
  const std::string wayland = envValue("WAYLAND_DISPLAY");
  std::string drivers;
  if (!envValue("DISPLAY").empty()) drivers = "x11";
  const bool waylandReachable = !wayland.empty() && (wayland.front() == '/' || !envValue("XDG_RUNTIME_DIR").empty());
  if (waylandReachable) drivers += drivers.empty() ? "wayland" : ",wayland";
  if (drivers.empty() && why) *why = unreachable("", "XDG_RUNTIME_DIR is not set");
  return drivers;
}

// The process's one connection to the display: SDL's video as started by `displayNamed`, which the
// next window takes over. Started once and kept: a server whose only client leaves resets, and a
// second connection made at that moment finds no server.
bool g_video_held = false;
std::string g_video_held_for;  // the displays named when it started

// SDL's video subsystem started; false when SDL could not start it. SDL's video start opens libdbus
// to reach the session bus, and where the environment names none libdbus asks the helper program
// that starts one and loses the buffer it read that answer into (about a kilobyte, once). Under
// the leak checker what this thread allocates while SDL starts its video is not counted: nothing of
// ours runs in there, and a leak in our own code that libdbus or SDL calls later is still reported.
bool initVideoSubsystem() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler librariesStart;
#endif
  return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// Starts SDL's video on the named display; false (with why) when it cannot show windows there.
bool startVideo(std::string* why) {
  // The window's pixels through X11 directly (SDL's framebuffer: an image in memory shared with
  // the server), written in place where they change. Left to itself SDL backs them with a GLX
  // texture, whose context stays current on the main thread. One thread has one current GL client
  // (libglvnd), so every EGL context the main thread then takes (a video layer made current to be
  // torn down) fails with EGL_BAD_ACCESS, and GL calls made there reach SDL's context. Nor is there
  // a renderer between the picture and the window: its texture would be one more copy of every
  // video frame. Over SDL_FRAMEBUFFER_ACCELERATION in the environment too, which a plain hint loses
  // to: SDL would then also make the window again for GL, and the id the program printed would name
  // a window that is gone.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_OVERRIDE);
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  const std::string drivers = namedDrivers(why);
  if (drivers.empty()) return false;
  SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  // A server that another client has just left may be resetting, and drops a connection made in
  // that moment: tried again shortly, a few times.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!initVideoSubsystem()) {
      if (why) *why = unreachable("");
    } else if (realDisplayDriver(why)) {
      return true;
    } else {
      // SDL falls back to drivers that show nothing (off-screen, dummy) when the named display
      // cannot be reached: an app nobody sees that runs until killed. Only a real display will do.
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    if (attempt == 2) return false;
  }
}

}  // namespace

bool WindowDriver::displayNamed(std::string* why) {
  if (namedDisplays().empty()) {
    if (why) *why = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return false;
  }
  // Named is not reached: SDL's video is started here, so that a program says so before it starts
  // anything else, and kept for the window.
  if (g_video_held && g_video_held_for == namedDisplays()) return true;
  if (g_video_held) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_video_held = false;
  }
  if (!startVideo(why)) return false;
  g_video_held = true;
  g_video_held_for = namedDisplays();
  return true;
}

std::unique_ptr<WindowDriver> WindowDriver::open(const WindowDriverOptions& options, std::string* error) {
  std::string why;
  if (!displayNamed(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  std::unique_ptr<WindowDriver> d(new WindowDriver(options));
  if (!d->start(error)) return nullptr;
  return d;
}

WindowDriver::WindowDriver(const WindowDriverOptions& options)
    : options_(options), sdl_(std::make_unique<Sdl>()), keyboard_motion_(std::make_shared<HeldMotionSource>(uprightAttitude(0, 0))) {}

WindowDriver::~WindowDriver() {
  if (finger_down_ && app_) app_->touchCancel(0);
  if (pinch_active_ && app_) {
    app_->touchCancel(1);
    app_->touchCancel(2);
  }
  window_.reset();
  app_.reset();
  drain_main_queue();
  sdl_.reset();
}

bool WindowDriver::start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + SDL_GetError();
    return false;
  };
  // The display's connection that `displayNamed` made, or a new one.
  if (!displayNamed(error)) return false;
  g_video_held = false;
  sdl_->videoStarted = true;

  const int pw = static_cast<int>(std::lround(options_.screen.width * options_.scale));
  const int ph = static_cast<int>(std::lround(options_.screen.height * options_.scale));
  double zoom = options_.windowZoom;
  SDL_DisplayMode mode{};
  if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) refresh_hz_ = mode.refresh_rate;
  if (zoom <= 0) {
    zoom = 1;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
      zoom = std::min({1.0, 0.95 * usable.w / pw, 0.9 * usable.h / ph});
    }
  }
  const int ww = std::max(1, static_cast<int>(std::lround(pw * zoom)));
  const int wh = std::max(1, static_cast<int>(std::lround(ph * zoom)));
  sdl_->window = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, ww, wh,
                                  SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!sdl_->window) return fail("cannot open a window");
  log_info("window: %dx%d pixels for a %.0fx%.0f point screen at scale %g, display %.0f Hz", ww, wh,
           options_.screen.width, options_.screen.height, options_.scale, refresh_hz_);

  set_phone_screen(options_.screen.width, options_.screen.height, options_.scale);
  // Texts measure in the face the window draws them with; web views get their page engine.
  SnapshotRenderer::installTextMeasure();
  app_ = make<Application>();
  app_->makeCurrent();
  window_ = make<Window>(Rect(0, 0, options_.screen.width, options_.screen.height));
  window_->setBackgroundColor(Color::white());
  window_->makeKeyAndVisible();
  return true;
}

unsigned long WindowDriver::x11WindowId() const {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (sdl_->window && SDL_GetWindowWMInfo(sdl_->window, &wm) && wm.subsystem == SDL_SYSWM_X11)
    return static_cast<unsigned long>(wm.info.x11.window);
#endif
  return 0;
}

WindowDriver::Placement WindowDriver::placement(int surfaceW, int surfaceH) const {
  // The picture keeps its proportions and pixels-per-point whatever the window's size: scaled into
  // the window, centred, the rest black.
  const int w = std::max(1, static_cast<int>(std::lround(options_.screen.width * options_.scale)));
  const int h = std::max(1, static_cast<int>(std::lround(options_.screen.height * options_.scale)));
  if (surfaceW == w && surfaceH == h) return {0, 0, w, h};
  const double k = std::min(static_cast<double>(surfaceW) / w, static_cast<double>(surfaceH) / h);
  const int pw = std::clamp(static_cast<int>(std::lround(w * k)), 1, std::max(1, surfaceW));
  const int ph = std::clamp(static_cast<int>(std::lround(h * k)), 1, std::max(1, surfaceH));
  return {(surfaceW - pw) / 2, (surfaceH - ph) / 2, pw, ph};
}

Point WindowDriver::toPoints(int x, int y) const {
  // Window coordinates (points where the display has more pixels than points) into the window's
  // pixels, then into the picture's, through the placement the last frame used.
  int winW = 0, winH = 0, pixW = 0, pixH = 0;
  SDL_GetWindowSize(sdl_->window, &winW, &winH);
  SDL_GetWindowSizeInPixels(sdl_->window, &pixW, &pixH);
  double px = x, py = y;
  if (winW > 0 && winH > 0 && pixW > 0 && pixH > 0) {
    px = (x + 0.5) * pixW / winW;
    py = (y + 0.5) * pixH / winH;
    const Placement p = placement(pixW, pixH);
    px = (px - p.x) * options_.screen.width * options_.scale / p.w;
    py = (py - p.y) * options_.screen.height * options_.scale / p.h;
  }
  px = std::clamp(std::floor(px), 0.0, options_.screen.width * options_.scale - 1);
  py = std::clamp(std::floor(py), 0.0, options_.screen.height * options_.scale - 1);
  return {px / options_.scale, py / options_.scale};
}

void WindowDriver::beginPinch(Point centre, double span) {
  pinch_active_ = true;
  pinch_centre_ = centre;
  pinch_span_ = span;
  app_->touchDown(1, {centre.x - span / 2, centre.y});
  app_->touchDown(2, {centre.x + span / 2, centre.y});
}

void WindowDriver::movePinch(double span) {
  pinch_span_ = std::clamp(span, 10.0, 2 * std::max(options_.screen.width, options_.screen.height));
  app_->touchMove(1, {pinch_centre_.x - pinch_span_ / 2, pinch_centre_.y});
  app_->touchMove(2, {pinch_centre_.x + pinch_span_ / 2, pinch_centre_.y});
}

void WindowDriver::endPinch() {
  if (!pinch_active_) return;
  pinch_active_ = false;
  pinch_by_drag_ = false;
  app_->touchUp(1, {pinch_centre_.x - pinch_span_ / 2, pinch_centre_.y});
  app_->touchUp(2, {pinch_centre_.x + pinch_span_ / 2, pinch_centre_.y});
}

void WindowDriver::backSwipe() {
  if (!scripted_.empty() || finger_down_) return;
  const double y = options_.screen.height / 2;
  const double toX = options_.screen.width * 0.75;
  const double t0 = nowSeconds();
  scripted_.push_back({t0, 0, {2, y}});
  for (int i = 1; i <= kBackSwipeSteps; ++i) {
    scripted_.push_back({t0 + kBackSwipeSeconds * i / kBackSwipeSteps, 1, {2 + (toX - 2) * i / kBackSwipeSteps, y}});
  }
  scripted_.push_back({t0 + kBackSwipeSeconds, 2, {toX, y}});
}

void WindowDriver::escape() {
  // The top sheet, alert or menu goes first, as its cancel would take it; a screen that answers
  // Escape itself (the playback screen closes as its close button does) comes next.
  if (app_->performEscape()) return;
  // Else a back step, where the screen on top has one: the back-swipe, when its navigation
  // controller lets it begin. A screen without one is left as it is: no drag is made on it.
  std::shared_ptr<ViewController> top;
  if (auto key = app_->keyWindow()) top = key->rootViewController();
  while (top && top->presentedViewController()) top = top->presentedViewController();
  auto nav = std::dynamic_pointer_cast<NavigationController>(top);
  if (!nav || nav->viewControllers().size() < 2 || !nav->interactivePopGestureRecognizer()->enabled()) return;
  backSwipe();
}

void WindowDriver::stepScriptedTouches() {
  const double now = nowSeconds();
  size_t done = 0;
  for (; done < scripted_.size() && scripted_[done].at <= now; ++done) {
    const auto& s = scripted_[done];
    if (s.phase == 0) app_->touchDown(0, s.p);
    else if (s.phase == 1) app_->touchMove(0, s.p);
    else app_->touchUp(0, s.p);
  }
  scripted_.erase(scripted_.begin(), scripted_.begin() + static_cast<long>(done));
  if (pinch_active_ && !pinch_by_drag_ && now >= pinch_idle_until_) endPinch();
}

void WindowDriver::cancelMouseTouches() {
  if (finger_down_) {
    finger_down_ = false;
    app_->touchCancel(0);
  }
  if (pinch_by_drag_) {
    pinch_active_ = pinch_by_drag_ = false;
    app_->touchCancel(1);
    app_->touchCancel(2);
  }
}

void WindowDriver::turnDevice(double dyaw, double dpitch) {
  yaw_ += dyaw;
  pitch_ = std::clamp(pitch_ + dpitch, -M_PI / 2, M_PI / 2);
  keyboard_motion_->set(uprightAttitude(yaw_, pitch_));
}

bool WindowDriver::handleEvents() {
  bool changed = false;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_QUIT:
        quit_ = closed_ = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = closed_ = true;
        // With the focus gone the button's release may land elsewhere and never be reported (nor,
        // often, the next press): what the mouse held ends here, as a phone cancels the touches
        // an interruption takes.
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) cancelMouseTouches();
        // Exposed, resized, shown again: the server may have lost what the window showed, and a
        // resize gives the window new pixels. All of it is written again.
        switch (e.window.event) {
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_SHOWN:
          case SDL_WINDOWEVENT_RESIZED:
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_MAXIMIZED:
          case SDL_WINDOWEVENT_RESTORED:
            repaint_ = true;
            break;
          default:
            break;
        }
        changed = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT || !scripted_.empty()) break;
        if (SDL_GetModState() & KMOD_CTRL) {
          if (finger_down_) cancelMouseTouches();
          if (pinch_active_) endPinch();
          pinch_by_drag_ = true;
          pinch_drag_y0_ = toPoints(e.button.x, e.button.y).y;
          beginPinch(toPoints(e.button.x, e.button.y), 100);
        } else {
          // Still down: its release went unheard. That touch ends, or every press after it would
          // join it and nothing would answer them.
          if (finger_down_) cancelMouseTouches();
          finger_down_ = true;
          app_->touchDown(0, toPoints(e.button.x, e.button.y));
        }
        changed = true;
        break;
      case SDL_MOUSEMOTION:
        if (pinch_active_ && pinch_by_drag_) {
          movePinch(100 + 2 * (pinch_drag_y0_ - toPoints(e.motion.x, e.motion.y).y));  // up: apart
          changed = true;
        } else if (finger_down_) {
          app_->touchMove(0, toPoints(e.motion.x, e.motion.y));
          changed = true;
        }
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) break;
        if (pinch_by_drag_) endPinch();
        if (finger_down_) {
          finger_down_ = false;
          app_->touchUp(0, toPoints(e.button.x, e.button.y));
        }
        changed = true;
        break;
      case SDL_MOUSEWHEEL: {
        if (finger_down_ || pinch_by_drag_ || e.wheel.y == 0) break;
        if (!pinch_active_) {
          int mx = 0, my = 0;
          SDL_GetMouseState(&mx, &my);
          beginPinch(toPoints(mx, my), 150);
        }
        movePinch(pinch_span_ * std::pow(kPinchWheelStep, e.wheel.y));
        pinch_idle_until_ = nowSeconds() + kPinchIdleEnd;
        changed = true;
        break;
      }
      case SDL_KEYDOWN:
        switch (e.key.keysym.sym) {
          case SDLK_ESCAPE: escape(); break;
          case SDLK_LEFT: turnDevice(kTurnStep, 0); break;
          case SDLK_RIGHT: turnDevice(-kTurnStep, 0); break;
          case SDLK_UP: turnDevice(0, kTurnStep); break;
          case SDLK_DOWN: turnDevice(0, -kTurnStep); break;
          default: break;
        }
        changed = true;
        break;
      default:
        break;
    }
  }
  return changed;
}

uint64_t WindowDriver::glFrames() const {
  uint64_t sum = 0;
  for (const auto& w : app_->windows()) sumGlFrames(static_cast<const View&>(*w), sum);
  return sum;
}

namespace {

struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// The pixels of a hole that a frame may show through, inside a w x h picture.
PixelRect holePixels(const LiveLayerHole& hole, int w, int h) {
  return {std::clamp(static_cast<int>(std::lround(hole.visible.minX())), 0, w),
          std::clamp(static_cast<int>(std::lround(hole.visible.minY())), 0, h),
          std::clamp(static_cast<int>(std::lround(hole.visible.maxX())), 0, w),
          std::clamp(static_cast<int>(std::lround(hole.visible.maxY())), 0, h)};
}

// The pixels `area` of a picture (`w` wide) into `out`, whose first row is the area's top row and
// rows `pitch` words apart.
void copyArea(uint32_t* out, size_t pitch, const uint32_t* picture, int w, const PixelRect& area) {
  const size_t n = static_cast<size_t>(area.x1 - area.x0) * sizeof(uint32_t);
  for (int y = area.y0; y < area.y1; ++y) {
    std::memcpy(out + static_cast<size_t>(y - area.y0) * pitch, picture + static_cast<size_t>(y) * w + area.x0, n);
  }
}

// For each row of a hole's pixels, whether the views leave all of it clear there: looked for once
// per picture of the views, not in every frame.
std::vector<uint8_t> clearRows(const Image& picture, const LiveLayerHole& hole) {
  const int w = picture.width();
  const PixelRect r = holePixels(hole, w, picture.height());
  std::vector<uint8_t> rows(static_cast<size_t>(std::max(0, r.y1 - r.y0)));
  const uint32_t* views = picture.pixels().data();
  for (int y = r.y0; y < r.y1; ++y) {
    const uint32_t* row = views + static_cast<size_t>(y) * w;
    uint32_t any = 0;
    for (int x = r.x0; x < r.x1; ++x) any |= row[x];
    rows[static_cast<size_t>(y - r.y0)] = (any >> 24) == 0;
  }
  return rows;
}

// `out` (pixels of `area`) gets the layer's frame put under the views where they are clear:
// premultiplied "destination over", the frame scaled to the layer's bounds (nearest pixel). The
// views' pixels are `top` (the picture, `w` wide) when given, else those already in `out`: one
// pass that writes each pixel once, or a pass over what an earlier hole left. `clear` (the hole's
// rows that `clearRows` found clear in `top`) spares the look over each row.
void putUnder(uint32_t* out, size_t pitch, const PixelRect& area, int w, int h, const LiveLayerHole& hole,
              const Image& frame, const uint32_t* top, const std::vector<uint8_t>* clear) {
  const int fw = frame.width(), fh = frame.height();
  const PixelRect place = holePixels(hole, w, h);
  const PixelRect r = intersect(area, place);
  if (r.empty()) return;
  if (clear && clear->size() != static_cast<size_t>(place.y1 - place.y0)) clear = nullptr;
  if (fw <= 0 || fh <= 0 || hole.bounds.width() <= 0 || hole.bounds.height() <= 0) {
    // Nothing to put under: the views' pixels as they are.
    if (top) copyArea(out + static_cast<size_t>(r.y0 - area.y0) * pitch + (r.x0 - area.x0), pitch, top, w, r);
    return;
  }
  std::vector<int> column(static_cast<size_t>(r.x1 - r.x0));
  for (int x = r.x0; x < r.x1; ++x) {
    const double u = (x + 0.5 - hole.bounds.minX()) / hole.bounds.width();
    column[static_cast<size_t>(x - r.x0)] = std::clamp(static_cast<int>(u * fw), 0, fw - 1);
  }
  // A frame at the size of its place (the usual video) is taken column for column.
  const int n = r.x1 - r.x0;
  bool sameColumns = true;
  for (int i = 1; i < n && sameColumns; ++i) sameColumns = column[static_cast<size_t>(i)] == column[0] + i;
  const uint32_t* src = frame.pixels().data();
  for (int y = r.y0; y < r.y1; ++y) {
    const double v = (y + 0.5 - hole.bounds.minY()) / hole.bounds.height();
    const uint32_t* row = src + static_cast<size_t>(std::clamp(static_cast<int>(v * fh), 0, fh - 1)) * fw;
    uint32_t* dst = out + static_cast<size_t>(y - area.y0) * pitch + (r.x0 - area.x0);
    const uint32_t* over = top ? top + static_cast<size_t>(y) * w + r.x0 : dst;
    const int* col = column.data();
    // A row with no view over the frame (most rows of a playing video): the frame's pixels as they
    // are, found by one look over the row rather than a test per pixel.
    bool rowClear = false;
    if (clear) {
      rowClear = (*clear)[static_cast<size_t>(y - place.y0)] != 0;
    } else {
      uint32_t anyAlpha = 0;
      for (int i = 0; i < n; ++i) anyAlpha |= over[i];
      rowClear = (anyAlpha >> 24) == 0;
    }
    if (rowClear) {
      if (sameColumns) std::memcpy(dst, row + col[0], static_cast<size_t>(n) * sizeof(uint32_t));
      else for (int i = 0; i < n; ++i) dst[i] = row[col[i]];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const uint32_t p = over[i];
      const uint32_t a = p >> 24;
      if (a == 0) {
        dst[i] = row[col[i]];
      } else if (a == 255) {
        dst[i] = p;
      } else {
        const uint32_t under = row[col[i]];
        const uint32_t k = 255 - a;
        uint32_t c = 0;
        for (int sh = 0; sh < 32; sh += 8) {
          const uint32_t ch = ((p >> sh) & 0xff) + (((under >> sh) & 0xff) * k + 127) / 255;
          c |= std::min<uint32_t>(ch, 255) << sh;
        }
        dst[i] = c;
      }
    }
  }
}

// The views' picture with the frames under it, over `area`, into `out`; `clear` (optional) holds
// each hole's `clearRows`.
void compose(uint32_t* out, size_t pitch, const PixelRect& area, const Image& picture,
             const std::vector<LiveLayerHole>& holes, const std::vector<std::shared_ptr<const Image>>& frames,
             const std::vector<std::vector<uint8_t>>* clear) {
  const int w = picture.width(), h = picture.height();
  const uint32_t* views = picture.pixels().data();
  size_t live = holes.size(), count = 0;
  for (size_t i = 0; i < holes.size() && i < frames.size(); ++i) {
    if (frames[i] && !intersect(area, holePixels(holes[i], w, h)).empty()) {
      live = i;
      ++count;
    }
  }
  if (count == 1) {
    // One frame (a video): the views' pixels around it copied, those over it composed with it in
    // the same pass.
    const PixelRect r = intersect(area, holePixels(holes[live], w, h));
    for (int y = area.y0; y < area.y1; ++y) {
      uint32_t* line = out + static_cast<size_t>(y - area.y0) * pitch;
      if (y < r.y0 || y >= r.y1) {
        copyArea(line, pitch, views, w, {area.x0, y, area.x1, y + 1});
        continue;
      }
      if (r.x0 > area.x0) copyArea(line, pitch, views, w, {area.x0, y, r.x0, y + 1});
      if (area.x1 > r.x1) copyArea(line + (r.x1 - area.x0), pitch, views, w, {r.x1, y, area.x1, y + 1});
    }
    putUnder(out, pitch, area, w, h, holes[live], *frames[live], views,
             clear && live < clear->size() ? &(*clear)[live] : nullptr);
    return;
  }
  copyArea(out, pitch, views, w, area);
  for (size_t i = 0; i < holes.size() && i < frames.size(); ++i) {
    if (frames[i]) putUnder(out, pitch, area, w, h, holes[i], *frames[i], nullptr, nullptr);
  }
}

}  // namespace

FrameTimes WindowDriver::drawFrame() {
  FrameTimes t;
  for (const auto& w : app_->windows()) w->layoutIfNeeded();
  auto key = app_->keyWindow();
  if (!key) return t;
  // The views are drawn again only when something in them changed; a GL layer's new frame alone
  // is put under the last picture of the views, in the hole left for it.
  const uint64_t changes = displayChangeCount();
  bool whole = false;  // every pixel of the picture is written again, not only the holes
  if (!ui_picture_ || changes != ui_changes_ || !ui_composable_ || key.get() != ui_window_) {
    const auto t0 = std::chrono::steady_clock::now();
    ui_picture_ = SnapshotRenderer::renderWithHoles(*key, options_.scale, &ui_holes_, &ui_composable_);
    ui_clear_rows_.clear();
    if (ui_picture_) {
      for (const auto& hole : ui_holes_) ui_clear_rows_.push_back(clearRows(*ui_picture_, hole));
    }
    t.renderMs = msSince(t0);
    ui_changes_ = changes;
    ui_window_ = key.get();
    ++ui_renders_;
    whole = true;
  }
  if (!ui_picture_) return t;
  const auto& picture = *ui_picture_;
  const int w = picture.width(), h = picture.height();
  const auto t1 = std::chrono::steady_clock::now();
  // SDL makes the window's pixels again after a resize; other pixels than last time are all
  // written, and all shown.
  SDL_Surface* surface = SDL_GetWindowSurface(sdl_->window);
  if (!surface) {
    log_error("window: cannot reach the window's pixels: %s", SDL_GetError());
    return t;
  }
  if (surface != sdl_->surface || surface->w != sdl_->surfaceW || surface->h != sdl_->surfaceH ||
      surface->format->format != sdl_->surfaceFormat) {
    sdl_->surface = surface;
    sdl_->surfaceW = surface->w;
    sdl_->surfaceH = surface->h;
    sdl_->surfaceFormat = surface->format->format;
    repaint_ = true;
  }
  const Placement place = placement(surface->w, surface->h);
  // The picture's pixels are Cairo's ARGB32 in native order. A window whose pixels are XRGB (X11
  // at depth 24) at the picture's size takes them as they are, straight into its own pixels: the
  // words are the same, the alpha is not looked at (premultiplied colours shown without their
  // alpha are the picture over black, as the black around it). Else the picture is composed apart
  // and scaled or converted into the window.
  const bool direct = place.x == 0 && place.y == 0 && place.w == w && place.h == h &&
                      surface->format->format == SDL_PIXELFORMAT_RGB888;
  SDL_Surface* target = surface;
  if (!direct) {
    const Uint32 format = surface->format->BytesPerPixel == 4 &&
                                  (surface->format->format == SDL_PIXELFORMAT_RGB888 ||
                                   surface->format->format == SDL_PIXELFORMAT_ARGB8888)
                              ? surface->format->format
                              : static_cast<Uint32>(SDL_PIXELFORMAT_ARGB8888);
    if (!sdl_->picture || sdl_->picture->w != w || sdl_->picture->h != h || sdl_->picture->format->format != format) {
      if (sdl_->picture) SDL_FreeSurface(sdl_->picture);
      sdl_->picture = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, format);
      if (!sdl_->picture) {
        log_error("window: cannot make a %dx%d picture: %s", w, h, SDL_GetError());
        return t;
      }
      // Copied, not blended: the picture is the whole window (blending premultiplied colours as
      // straight ones would darken whatever is not opaque).
      SDL_SetSurfaceBlendMode(sdl_->picture, SDL_BLENDMODE_NONE);
      whole = true;
    }
    target = sdl_->picture;
  } else if (sdl_->picture) {
    SDL_FreeSurface(sdl_->picture);
    sdl_->picture = nullptr;
  }
  if (repaint_) whole = true;
  // The frames each hole shows now; a hole whose frame is the one it already shows is left as it is.
  std::vector<std::shared_ptr<const Image>> frames(ui_holes_.size());
  for (size_t i = 0; i < ui_holes_.size(); ++i) frames[i] = ui_holes_[i].layer->contentsImage();
  std::vector<PixelRect> dirty;
  if (whole) {
    dirty.push_back({0, 0, w, h});
  } else {
    for (size_t i = 0; i < ui_holes_.size(); ++i) {
      if (i < shown_frames_.size() && shown_frames_[i] == frames[i]) continue;
      const PixelRect r = holePixels(ui_holes_[i], w, h);
      if (!r.empty()) dirty.push_back(r);
    }
  }
  // Straight into the pixels the window is shown from, only where they change: no copy of the
  // whole window per video frame, no second buffer.
  if (!dirty.empty()) {
    const bool locked = SDL_MUSTLOCK(target);
    if (locked && SDL_LockSurface(target) != 0) {
      log_error("window: cannot write the window's pixels: %s", SDL_GetError());
      return t;
    }
    const size_t pitch = static_cast<size_t>(target->pitch) / sizeof(uint32_t);
    auto* pixels = static_cast<uint32_t*>(target->pixels);
    for (const auto& r : dirty) {
      compose(pixels + static_cast<size_t>(r.y0) * pitch + r.x0, pitch, r, picture, ui_holes_, frames, &ui_clear_rows_);
      pixels_composed_ += static_cast<uint64_t>(r.x1 - r.x0) * static_cast<uint64_t>(r.y1 - r.y0);
    }
    if (locked) SDL_UnlockSurface(target);
  }
  shown_frames_ = std::move(frames);
  t.composeMs = msSince(t1);
  const auto t2 = std::chrono::steady_clock::now();
  std::vector<SDL_Rect> shown;
  if (direct) {
    if (repaint_) shown.push_back({0, 0, surface->w, surface->h});
    else for (const auto& r : dirty) shown.push_back({r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0});
  } else if (!dirty.empty() || repaint_) {
    // The black around the picture, when the window's proportions leave any.
    if (repaint_) {
      const SDL_Rect around[4] = {{0, 0, surface->w, place.y},
                                  {0, place.y + place.h, surface->w, surface->h - place.y - place.h},
                                  {0, place.y, place.x, place.h},
                                  {place.x + place.w, place.y, surface->w - place.x - place.w, place.h}};
      for (const auto& r : around)
        if (r.w > 0 && r.h > 0) SDL_FillRect(surface, &r, SDL_MapRGB(surface->format, 0, 0, 0));
    }
    SDL_Rect to{place.x, place.y, place.w, place.h};
    const int done = sdl_->picture->format->format == surface->format->format
                         ? SDL_SoftStretchLinear(sdl_->picture, nullptr, surface, &to)
                         : SDL_BlitScaled(sdl_->picture, nullptr, surface, &to);
    if (done != 0) log_error("window: cannot scale the picture into the window: %s", SDL_GetError());
    shown.push_back(repaint_ ? SDL_Rect{0, 0, surface->w, surface->h} : to);
  }
  if (!shown.empty()) {
    if (SDL_UpdateWindowSurfaceRects(sdl_->window, shown.data(), static_cast<int>(shown.size())) != 0)
      log_error("window: cannot show the window's pixels: %s", SDL_GetError());
    for (const auto& r : shown) pixels_shown_ += static_cast<uint64_t>(r.w) * static_cast<uint64_t>(r.h);
  }
  repaint_ = false;
  t.uploadMs = msSince(t2);
  ++frames_;
  return t;
}

std::shared_ptr<const Image> WindowDriver::shownPicture() const {
  if (!ui_picture_ || frames_ == 0) return nullptr;
  if (ui_holes_.empty()) return ui_picture_;
  const int w = ui_picture_->width(), h = ui_picture_->height();
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  compose(pixels.data(), static_cast<size_t>(w), {0, 0, w, h}, *ui_picture_, ui_holes_, shown_frames_, nullptr);
  return Image::fromPixels(w, h, ui_picture_->scale(), std::move(pixels));
}

void WindowDriver::run(const std::function<void()>& eachTurn) {
  const double frame = 1.0 / std::max(1.0, refresh_hz_);
  double nextFrame = nowSeconds();
  quit_ = closed_;  // a `quit` ends one run; a closed window ends them all
  uint64_t lastGl = glFrames();
  bool pending = true;  // the window shows nothing yet
  int quietTurns = 0;
  while (!quit_) {
    // Until the next frame: tasks and timers as they come due, waiting on the main queue between.
    bool busy = false;
    while (!quit_) {
      const double left = nextFrame - nowSeconds();
      if (left <= 0) break;
      if (run_main_until([&] { return quit_ || main_queue_size() > 0; }, static_cast<int64_t>(std::ceil(left * 1000)))) {
        if (drain_main_queue() > 0) busy = true;
      }
    }
    if (drain_main_queue() > 0) busy = true;
    if (handleEvents()) pending = busy = true;
    stepScriptedTouches();
    if (eachTurn) eachTurn();
    if (quit_) break;
    // A frame only when the picture would differ: the views changed (layout included), a GL layer
    // presented, or the window asked (exposed, resized). Nothing at rest.
    for (const auto& w : app_->windows()) w->layoutIfNeeded();
    if (displayChangeCount() != ui_changes_) pending = true;
    const uint64_t gl = glFrames();
    if (gl != lastGl) pending = true;
    if (pending) {
      drawFrame();
      lastGl = gl;
      pending = false;
      busy = true;
    }
    // After a quiet second the loop looks for input less often: a still screen costs next to
    // nothing, and the first event after it waits at most one slow turn.
    quietTurns = busy || finger_down_ || pinch_active_ || !scripted_.empty() ? 0 : quietTurns + 1;
    nextFrame += quietTurns > refresh_hz_ ? kQuietTurn : frame;
    if (nextFrame < nowSeconds()) nextFrame = nowSeconds() + frame;  // late: no catching up
  }
}

}  // namespace platform::ui::desktop
