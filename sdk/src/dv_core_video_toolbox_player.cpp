/*
 * Joins a player engine that is asked for hardware decoding to a view that draws on its own layer.
 * The player creates the view and lends it a raw engine pointer, through which the view notes the
 * position when the application goes to the background and seeks back to it on return. View
 * settings are stored in the player under its lock and then passed to the view if there is one.
 * Teardown goes view first, then engine, because the view's observers use the borrowed pointer.
 */
#include "sdk/dv_core_video_toolbox_player.h"

#include <mutex>

#include "engine/controller/pelto_player.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/ui/application.h"
#include "platform/ui/object.h"

namespace {

// The special effect's motion goes to the drawing surface, which reads the attitude at each draw.
class LayerMotion : public DVCoreSpecialEffectDelegate {
 public:
  // Held weakly, so this delegate does not keep the layer alive; each forwarded call locks the
  // pointer first and does nothing once the layer is gone.
  explicit LayerMotion(std::weak_ptr<DVCoreEAGLLayer> layer) : layer_(std::move(layer)) {}
  void gyroOpen(const std::shared_ptr<platform::MotionManager>& manager) override {
    if (auto l = layer_.lock()) l->gyroOpen(manager);
  }
  void gyroClose() override {
    if (auto l = layer_.lock()) l->gyroClose();
  }
  void gyroUpdate() override {
    if (auto l = layer_.lock()) l->displayPixelBufferWhenNil();
  }
  void deviceOrientationChanged() override {}

 private:
  std::weak_ptr<DVCoreEAGLLayer> layer_;
};

}  // namespace

DVCoreVideoToolboxPlayerView::DVCoreVideoToolboxPlayerView() { p_doInit(); }

DVCoreVideoToolboxPlayerView::DVCoreVideoToolboxPlayerView(platform::ui::Rect frame)
    : DVCoreSoftwarePlayerView(frame) {
  p_doInit();
}

// The observers capture a bare `this`, so they must be gone before the view is, even when deinit()
// was not called.
DVCoreVideoToolboxPlayerView::~DVCoreVideoToolboxPlayerView() { p_deregisterNotifications(); }

void DVCoreVideoToolboxPlayerView::p_doInit() {
  // This machine has no motion sensors: the effect's samples come from a scripted source.
  specialEffect_ = std::make_unique<DVCoreSpecialEffect>(std::make_shared<platform::ScriptedMotionSource>());
  layerMotion_ = std::make_shared<LayerMotion>(eaglLayer());
  specialEffect_->setDelegate(layerMotion_);
  p_registerNotifications();
}

void DVCoreVideoToolboxPlayerView::p_registerNotifications() {
  // Removing first keeps one observer per notification if this runs twice; otherwise each event
  // would be handled twice.
  p_deregisterNotifications();
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(this, platform::ui::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) { p_appEnterBackground(); });
  center.addObserver(this, platform::ui::kApplicationWillEnterForeground,
                     [this](const platform::Notification&) { p_appEnterForeground(); });
}

void DVCoreVideoToolboxPlayerView::p_deregisterNotifications() {
  auto& center = platform::NotificationCenter::defaultCenter();
  center.removeObservers(this, platform::ui::kApplicationDidEnterBackground);
  center.removeObservers(this, platform::ui::kApplicationWillEnterForeground);
}

void DVCoreVideoToolboxPlayerView::p_appEnterBackground() {
  // Loaded once, so the null test and the call use the same pointer. It is null after deinit(),
  // and the saved position then stays as it was.
  if (PeltoPlayer* engine = positionEngine_.load()) {
    int ms = 0;
    engine->getCurrentPosition(&ms);
    currentPosition_ = ms;
  }
}

void DVCoreVideoToolboxPlayerView::p_appEnterForeground() {
  // Returns to the value saved on the way out: if 12500 was stored, the engine is asked to reseek
  // to 12500.
  if (PeltoPlayer* engine = positionEngine_.load()) engine->reseekTo(currentPosition_.load());
}

void DVCoreVideoToolboxPlayerView::setSpheer(bool on) {
  DVCoreSoftwarePlayerView::setSpheer(on);
  eaglLayer()->setEnableSpheerMode(on);
}

void DVCoreVideoToolboxPlayerView::setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) {
  DVCoreSchemePlayerView::setGestureRecognizer(recognizer);
  // The layer takes a reference, so a null recognizer goes no further than the base class.
  if (recognizer && eaglLayer()) eaglLayer()->setTouchMovedGestureRecognizer(*recognizer);
}

void DVCoreVideoToolboxPlayerView::deinit() {
  // Observers run on main, where the player lets its view go: once they are removed no handler
  // can reach the engine, which is deleted after this.
  p_deregisterNotifications();
  positionEngine_ = nullptr;
  if (specialEffect_) specialEffect_->setGyroscopeActive(false);
  DVCoreSoftwarePlayerView::deinit();
}

std::shared_ptr<DVCoreVideoToolboxPlayer> DVCoreVideoToolboxPlayer::create(
    const std::shared_ptr<DVCoreSchemePlayerItem>& item, uint64_t scheme) {
  std::shared_ptr<DVCoreVideoToolboxPlayer> p(new DVCoreVideoToolboxPlayer());
  // On failure this reference is dropped, and the destructor may then run deinit() on a player
  // that has no view.
  return p->setUp(item, scheme) ? p : nullptr;
}

DVCoreVideoToolboxPlayer::~DVCoreVideoToolboxPlayer() { deinit(); }

std::optional<std::string> DVCoreVideoToolboxPlayer::p_getCachePath() {
  std::string dir = platform::app_data_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

void DVCoreVideoToolboxPlayer::prepareEngine() {
  // FFmpeg 5.1 registers its formats itself; only the stream cache needs setting up. A cache
  // already set up by the application stays as it is.
  if (const auto home = p_getCachePath()) {
    // A nonzero result is only logged, so playback set-up continues either way.
    if (PeltoPlayer::initStreamCache(home->c_str(), 500, 50) != 0)
      platform::log_info("DVCoreVideoToolboxPlayer: stream cache kept as it was");
  }
}

bool DVCoreVideoToolboxPlayer::setupDataSource(std::string text) {
  engine_->setHardwareDecode(1);
  return engine_->setDataSourceCommon(std::move(text), isLivePlaying() ? 1 : 0) == 0;
}

void DVCoreVideoToolboxPlayer::createPlayerView() {
  auto view = platform::ui::make<DVCoreVideoToolboxPlayerView>(platform::ui::Rect{});
  // Borrowed, not owned: the view has to clear it before the engine is deleted, which its deinit()
  // does.
  view->setPositionEngine(engine_.get());
  attachView(view);
}

std::shared_ptr<DVCoreVideoToolboxPlayerView> DVCoreVideoToolboxPlayer::toolboxView() const {
  // Gives null when there is no view or it is of another type; callers then skip the view.
  return std::dynamic_pointer_cast<DVCoreVideoToolboxPlayerView>(view_);
}

bool DVCoreVideoToolboxPlayer::setSpheer(bool on) {
  {
    // The guard ends before the view is called, so this function does not hold its lock during
    // that call. Without a view the value is still kept and the result is still true.
    std::lock_guard<std::recursive_mutex> guard(lock());
    spheer_ = on;
  }
  if (auto v = toolboxView()) v->setSpheer(on);
  return true;
}

bool DVCoreVideoToolboxPlayer::setGyroscope(bool on) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    gyroscope_ = on;
  }
  if (auto v = toolboxView()) v->setGyroscope(on);
  return true;
}

bool DVCoreVideoToolboxPlayer::setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Copied here because the parameter is moved into the view below; moving it here would pass
    // the view a null.
    gestureRecognizer_ = recognizer;
  }
  if (auto v = toolboxView()) v->setGestureRecognizer(std::move(recognizer));
  return true;
}

void DVCoreVideoToolboxPlayer::deinit() {
  if (auto v = toolboxView()) v->deinit();
  DVCoreSoftwarePlayer::deinit();
}
