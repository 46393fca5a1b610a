#include "sdk/dv_core_software_player_view.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/controller/pelto_player.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"

namespace {
constexpr std::chrono::milliseconds kGateSleep{10};
constexpr float kEnhanceWeight = 1.2f;
constexpr float kEnhanceLine = 1.2f;
constexpr double kSweepEnd = 1.25;   // the divider runs to 1.25 widths
constexpr double kSweepSteps = 30;   // a thirtieth of the width per present
}  // namespace

DVCoreSoftwarePlayerView::DVCoreSoftwarePlayerView() { p_init(); }

DVCoreSoftwarePlayerView::DVCoreSoftwarePlayerView(platform::ui::Rect frame) : DVCoreSchemePlayerView(frame) {
  p_init();
  // Made with a frame, the view has one: the set-up at the first frame need not wait.
  DVCoreSoftwarePlayerView::setFrame(frame);
}

DVCoreSoftwarePlayerView::~DVCoreSoftwarePlayerView() {
  removeNotificationObservers();
  layer_->removeFromSuperlayer();
}

void DVCoreSoftwarePlayerView::p_init() {
  layer_ = std::make_shared<DVCoreEAGLLayer>();
  layer_->setBounds(bounds());
  layer_->setContentsScale(platform::ui::Screen::scale());
  layer_->setOpaque(true);
  layer()->addSublayer(layer_);
  installNotificationObservers();
  active_ = true;
  deinited_ = false;
  gravityAtomic_ = 2;
  gravity_ = 2;
  renderActive_ = true;
}

void DVCoreSoftwarePlayerView::installNotificationObservers() {
  removeNotificationObservers();
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observers go in the destructor, on main, before the view's memory does.
  center.addObserver(this, platform::ui::kApplicationDidBecomeActive,
                     [this](const platform::Notification&) { appBecomeActive(); });
  center.addObserver(this, platform::ui::kApplicationWillResignActive,
                     [this](const platform::Notification&) { appResignActive(); });
}

void DVCoreSoftwarePlayerView::removeNotificationObservers() {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObservers(this, platform::ui::kApplicationDidBecomeActive);
  center.removeObservers(this, platform::ui::kApplicationWillResignActive);
}

void DVCoreSoftwarePlayerView::deinit() {
  {
    std::lock_guard<std::mutex> lock(frameWaitMutex_);
    frameSet_ = true;
    deinited_ = true;
    active_ = true;
  }
  frameWait_.notify_all();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  engine_ = nullptr;
}

void DVCoreSoftwarePlayerView::setPeltoPlayer(PeltoPlayer* engine, uint64_t decodingScheme) {
  // The gate reads the engine under the lock; writing it outside would race a draw.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  engine_ = engine;
  decodingScheme_ = decodingScheme;
}

// ---- active state ------------------------------------------------------------------------------

// Every flag the gate reads is written under the view's lock, so that a change made on main is
// in force from the next drawing turn, and turning drawing off returns only after a frame in
// progress has been drawn.
void DVCoreSoftwarePlayerView::disableRender() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  active_ = false;
  renderActive_ = false;
}

void DVCoreSoftwarePlayerView::enableRender() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  active_ = true;
  renderActive_ = true;
}

void DVCoreSoftwarePlayerView::appResignActive() { disableRender(); }
void DVCoreSoftwarePlayerView::appBecomeActive() { enableRender(); }

void DVCoreSoftwarePlayerView::disableCoreVideoRender() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (engine_) engine_->setRenderEnable(false);
}

void DVCoreSoftwarePlayerView::enableCoreVideoRender() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (engine_) engine_->setRenderEnable(true);
}

// ---- sight enhance -----------------------------------------------------------------------------

void DVCoreSoftwarePlayerView::setEnhanceObserver(std::function<void(int, float, float)> observer) {
  std::lock_guard<std::mutex> lock(countsMutex_);
  enhanceObserver_ = std::move(observer);
}

void DVCoreSoftwarePlayerView::setEnhanceMode(PeltoPlayer* engine, int isEnhance, float linePos, float ratio) {
  if (engine) engine->setEnhanceMode(isEnhance, linePos, ratio);
  std::function<void(int, float, float)> observer;
  {
    std::lock_guard<std::mutex> lock(countsMutex_);
    observer = enhanceObserver_;
  }
  if (observer) observer(isEnhance, linePos, ratio);
}

// The engine is called after the view's lock is released: the controller holds its own lock while
// it waits for the render thread, which may be waiting for the view's lock in the gate. Main is the
// only thread that lets the engine go (after deinit), so the pointer read here stays good for the call.
void DVCoreSoftwarePlayerView::setNeedSightEnhance(bool on) {
  PeltoPlayer* engine = nullptr;
  float weight = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    sweep_.needSightEnhance = on;
    needSightEnhance_ = on;
    sweep_.enhanceDistance = 0;
    sweep_.alreadyEnhancedOnVideo = false;
    engine = engine_;
    weight = sweep_.weight;
  }
  if (engine) setEnhanceMode(engine, on ? 1 : 0, 0.0f, weight);
  layer_->setNeedSightEnhance(on ? 1 : 0);
}

void DVCoreSoftwarePlayerView::setNeedSightEnhanceStatus(bool on) {
  sweep_.needSightEnhanceStatus = on;
  needSightEnhanceStatus_ = on;
  layer_->setNeedSightEnhanceStatus(on ? 1 : 0);
}

// Runs on the render thread after each present. The engine's setters take the controller's lock,
// which the controller holds while it waits for this thread to leave the drawing turn (a
// disconnect): so the calls are handed to the main queue, in order, and made there without the
// view's lock.
void DVCoreSoftwarePlayerView::p_enhance() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  PeltoPlayer* engine = engine_;
  if (engine == nullptr) return;
  const double width = layer_->renderLayerSize().width;
  struct Call {
    int isEnhance;
    float linePos, ratio;
  };
  std::vector<Call> calls;
  bool lineColour = false;
  int colour = 0;
  Sweep& s = sweep_;
  if (engine->getCurADType() != 0 || s.alreadyEnhancedOnVideo) {
    if (s.notEnhancedOnAd || !s.needSightEnhanceStatus.load()) return;
    calls.push_back({0, s.linePosition, s.weight});
    s.notEnhancedOnAd = true;
  } else if (s.needSightEnhanceStatus.load() || s.needSightEnhance.load()) {
    s.weight = kEnhanceWeight;
    s.linePosition = kEnhanceLine;
    lineColour = true;
    colour = s.yellowLine.load() ? 1 : 0;
    if (s.needSightEnhanceStatus.load()) {
      calls.push_back({1, kEnhanceLine, kEnhanceWeight});
      s.alreadyEnhancedOnVideo = true;
      s.needSightEnhanceStatus = false;
    } else if (width > 0) {
      int d = s.enhanceDistance;
      if (d <= kSweepEnd * width) {
        d = static_cast<int>(std::trunc(width / kSweepSteps + d));
        s.enhanceDistance = d;
        calls.push_back({s.needSightEnhance.load() ? 1 : 0, static_cast<float>(d) / static_cast<float>(width),
                         s.weight});
      } else {
        calls.push_back({1, static_cast<float>(d) / static_cast<float>(width), s.weight});
        s.alreadyEnhancedOnVideo = true;
      }
    }
  } else {
    calls.push_back({0, s.linePosition, s.weight});
    s.alreadyEnhancedOnVideo = true;
  }
  std::weak_ptr<platform::ui::Object> weak = weak_from_this();
  platform::main_post(
      [weak, calls, lineColour, colour] {
        auto view = std::static_pointer_cast<DVCoreSoftwarePlayerView>(weak.lock());
        if (!view) return;
        PeltoPlayer* engine = nullptr;
        {
          std::lock_guard<std::recursive_mutex> lock(view->lock_);
          engine = view->engine_;
        }
        if (lineColour && engine) engine->setEnhanceLineColor(colour);
        for (const Call& c : calls) view->setEnhanceMode(engine, c.isEnhance, c.linePos, c.ratio);
      },
      "sight enhance");
}

// ---- gate --------------------------------------------------------------------------------------

DVCoreSoftwarePlayerView::GateCounts DVCoreSoftwarePlayerView::gateCounts() const {
  std::lock_guard<std::mutex> lock(countsMutex_);
  return counts_;
}

void DVCoreSoftwarePlayerView::videoInfoNotify(const QuvixVideoInfo* info, int*, int**) {
  if (info == nullptr) return;
  switch (info->code) {
    case QUVIX_VIDEO_INFO_DRAW: {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      const bool inWindow = this->inWindow();
      if (engine_ != nullptr && active_.load() && !deinited_.load() && inWindow) {
        // A set-up that found no frame at code 3 is made at the first turn that has one.
        if (setupPending_.load() && frameSet_.load() && setUpSurfaceLocked()) setupPending_ = false;
        {
          std::lock_guard<std::mutex> c(countsMutex_);
          ++counts_.draws;
        }
        engine_->renderFrame();
      } else if (!active_.load() || !inWindow) {
        {
          std::lock_guard<std::mutex> c(countsMutex_);
          ++counts_.sleeps;
        }
        std::this_thread::sleep_for(kGateSleep);
      } else {
        std::lock_guard<std::mutex> c(countsMutex_);
        ++counts_.returns;
      }
      break;
    }
    case QUVIX_VIDEO_INFO_SETUP:
      setUp(*info);
      break;
    case QUVIX_VIDEO_INFO_PRESENT:
      p_render();
      break;
    case QUVIX_VIDEO_INFO_PREPARE:
      setUpSurfaceAhead();
      break;
    default:
      break;
  }
}

bool DVCoreSoftwarePlayerView::setUpSurfaceLocked() {
  if (layer_->bounds().isEmpty()) return false;
  if (!layer_->setupRenderProperties()) return false;
  {
    std::lock_guard<std::mutex> c(countsMutex_);
    ++counts_.setups;
  }
  doInitAfterPlayerPrepared();
  return true;
}

void DVCoreSoftwarePlayerView::setUpSurfaceAhead() {
  // Never waits: a view without a frame, inactive or out of a window is asked again later, and the
  // connection's set-up does the rest as always (the video's size, the fit).
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!active_.load() || deinited_.load() || !frameSet_.load() || !inWindow() || layer_->bounds().isEmpty()) return;
  if (!layer_->setupRenderProperties()) return;
  std::lock_guard<std::mutex> c(countsMutex_);
  ++counts_.setupsAhead;
}

void DVCoreSoftwarePlayerView::setUp(const QuvixVideoInfo& info) {
  const double w = std::isfinite(info.width) && info.width > 0 ? info.width : 0;
  const double h = std::isfinite(info.height) && info.height > 0 ? info.height : 0;
  setVideoSize({w, h});
  {
    // Bounded: a view that never gets a frame must not hold the render thread (and with it the
    // view's lock, which resigning active waits for) for ever.
    std::unique_lock<std::mutex> lock(frameWaitMutex_);
    const bool got = frameWait_.wait_for(lock, std::chrono::milliseconds(setupWaitLimitMs_.load()),
                                         [&] { return frameSet_.load(); });
    if (!got) {
      platform::log_error("[EGL]:view has no frame after %d ms; the surface is set up at the first turn with one",
                          setupWaitLimitMs_.load());
      std::lock_guard<std::mutex> c(countsMutex_);
      ++counts_.setupTimeouts;
    }
  }
  if (deinited_.load()) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Every set-up runs the surface's set-up: a new render thread (a sphere toggle makes one) can
  // draw only once the context is current on it.
  setupPending_ = !(frameSet_.load() && setUpSurfaceLocked());
}

void DVCoreSoftwarePlayerView::p_render() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!deinited_.load() && active_.load()) {
      layer_->setPresentationRect(videoSize());
      layer_->render();
      {
        std::lock_guard<std::mutex> c(countsMutex_);
        ++counts_.presents;
      }
      p_enhance();
    }
  }
  if (!renderStarted_.load() || layer_->hidden()) {
    renderStarted_ = true;
    std::weak_ptr<DVCoreEAGLLayer> weak = layer_;
    platform::main_post(
        [weak] {
          if (auto l = weak.lock()) l->setHidden(false);
        },
        "show the video layer");
  }
}

void DVCoreSoftwarePlayerView::doInitAfterPlayerPrepared() { resizeEAGLLayer(); }

// ---- fitting -----------------------------------------------------------------------------------

platform::ui::Size DVCoreSoftwarePlayerView::videoSize() const {
  std::lock_guard<std::mutex> lock(sizeMutex_);
  return videoSize_;
}

void DVCoreSoftwarePlayerView::setVideoSize(platform::ui::Size s) {
  std::lock_guard<std::mutex> lock(sizeMutex_);
  videoSize_ = s;
}

platform::ui::Rect DVCoreSoftwarePlayerView::eaglFrameRect() const {
  std::lock_guard<std::mutex> lock(sizeMutex_);
  return currentFrame_;
}

void DVCoreSoftwarePlayerView::setFrame(platform::ui::Rect frame) {
  View::setFrame(frame);
  if (frame.size.width > 0 && !frameSet_.load()) {
    // The layer gets its frame before the waiting set-up is woken: woken first, the render thread
    // could set the surface up against a layer without a size and draw nothing until a later turn.
    layer_->setFrame(frame);
    {
      std::lock_guard<std::mutex> lock(frameWaitMutex_);
      frameSet_ = true;
    }
    frameWait_.notify_all();
    if (frameWakeHook_) frameWakeHook_();
  }
  if (frame.size.width == lastFrame_.size.width && frame.size.height == lastFrame_.size.height) return;
  lastFrame_ = frame;
  resizeEAGLLayer();
}

void DVCoreSoftwarePlayerView::setGravity(uint64_t g) {
  if (g == gravityAtomic_.load()) return;
  gravityAtomic_ = g;
  gravity_ = g;
  resizeEAGLLayer();
}

void DVCoreSoftwarePlayerView::setSpheer(bool on) {
  spheerAtomic_ = on;
  spheer_ = on;
}

platform::ui::Rect DVCoreSoftwarePlayerView::takeFit() {
  const platform::ui::Rect r = getResizeRect();
  if (r.isEmpty()) return r;
  std::lock_guard<std::mutex> lock(sizeMutex_);
  currentFrame_ = r;
  return r;
}

void DVCoreSoftwarePlayerView::resizeEAGLLayer() {
  if (spheerAtomic_.load()) {
    const platform::ui::Rect b = layer()->bounds();
    layer_->setFrame({0, 0, b.width(), b.height()});
    return;
  }
  if (takeFit().isEmpty()) return;
  // The fit is taken again when the task runs on the main thread: one asked by the render thread
  // (its set-up after a mode switch) and one asked on the main thread (a new frame or gravity) may
  // reach it in either order, and the later must not put back a fit from before the other's change.
  std::weak_ptr<platform::ui::Object> weak = weak_from_this();
  platform::main_post(
      [weak] {
        auto v = std::static_pointer_cast<DVCoreSoftwarePlayerView>(weak.lock());
        if (!v || v->spheerAtomic_.load()) return;
        const platform::ui::Rect r = v->takeFit();
        if (!r.isEmpty()) v->setEAGLLayerFrame(r);
      },
      "fit the video layer");
}

void DVCoreSoftwarePlayerView::setEAGLLayerFrame(platform::ui::Rect r) {
  layer_->setFrame(r);
  if (!renderStarted_.load()) layer_->setHidden(true);
}

platform::ui::Point DVCoreSoftwarePlayerView::getViewPortOrigin(double width, double height) const {
  const platform::ui::Rect b = layer()->bounds();
  return {(b.width() - width) * 0.5, (b.height() - height) * 0.5};
}

platform::ui::Rect DVCoreSoftwarePlayerView::getRectInGravityResizeMode() const {
  const platform::ui::Rect b = layer()->bounds();
  return {0, 0, b.width(), b.height()};
}

platform::ui::Rect DVCoreSoftwarePlayerView::getRectInGravityAspectMode() const {
  const platform::ui::Size v = videoSize();
  const platform::ui::Point o = getViewPortOrigin(v.width, v.height);
  return {o.x, o.y, v.width, v.height};
}

platform::ui::Rect DVCoreSoftwarePlayerView::getRectInGravityResizeAspectMode() const {
  const platform::ui::Size v = videoSize();
  if (!(v.width > 0 && v.height > 0)) return {};
  const platform::ui::Rect b = layer()->bounds();
  const double r = v.width / v.height;
  double w = 0, h = 0;
  if (r > b.width() / b.height()) {
    w = b.width();
    h = b.width() / r;
  } else {
    w = r * b.height();
    h = b.height();
  }
  const platform::ui::Point o = getViewPortOrigin(w, h);
  return {o.x, o.y, w, h};
}

platform::ui::Rect DVCoreSoftwarePlayerView::getRectInGravityResizeAspectFullMode() const {
  const platform::ui::Size v = videoSize();
  if (!(v.width > 0 && v.height > 0)) return {};
  const platform::ui::Rect b = layer()->bounds();
  const double r = v.width / v.height;
  double w = 0, h = 0;
  if (b.width() / b.height() < r) {
    w = r * b.height();
    h = b.height();
  } else {
    w = b.width();
    h = b.width() / r;
  }
  const platform::ui::Point o = getViewPortOrigin(w, h);
  return {o.x, o.y, w, h};
}

platform::ui::Rect DVCoreSoftwarePlayerView::getResizeRect() const {
  platform::ui::Rect r;
  switch (gravityAtomic_.load()) {
    case 0:
      r = getRectInGravityResizeMode();
      break;
    case 1:
      r = getRectInGravityAspectMode();
      break;
    case 2:
      r = getRectInGravityResizeAspectMode();
      break;
    case 3:
      r = getRectInGravityResizeAspectFullMode();
      break;
    default:
      return {};
  }
  const bool finite = std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
                      std::isfinite(r.size.height);
  return finite ? r : platform::ui::Rect{};
}
