/*
 * Runs a playback screen for video shown on a sphere that device motion and drags turn.
 * viewDidLoad sets up motion, then the player, then reports the play; viewWillAppear adds the
 * overlay with its controls. Attitude updates arrive on a one-at-a-time queue, are combined with
 * the drag angles and go to the player as a matrix, while player callbacks are posted to the main
 * loop before they touch the interface. The network status decides whether playback starts at
 * once, after a prompt, or not at all. Angles and counters shared by both threads are atomics, and
 * matrixMutex_ guards the last matrix and the queue's player pointer.
 */
#include "app/playback/video_play_view_controller.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "app/playback/share.h"
#include "app/playback/video_info.h"
#include "app/services/analytics.h"
#include "app/services/reachability.h"
#include "app/services/vr_http_api.h"
#include "app/utils/hud_actions.h"
#include "app/utils/image_ops.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/layout.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/transition_queue.h"
#include "platform/ui/window.h"

using apputils::Json;
using platform::ui::Button;
using platform::ui::Point;
namespace layout = platform::ui::layout;

namespace appplayback {

namespace {

using Mat4 = std::array<double, 16>;

// Both matrices are row-major. With row vectors, v * multiply(a, b) applies `a` first and `b`
// second, which decides the order of the calls in playerRotationMatrix.
Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  return out;
}

// The row-vector rotation of `a` radians about the unit axis (x, y, z).
Mat4 rotation(double a, double x, double y, double z) {
  const double c = std::cos(a), s = std::sin(a), t = 1 - c;
  // Check of the signs: a quarter turn about x (a = pi/2, axis 1, 0, 0) has c = 0 and s = 1, so
  // the second row is (0, 0, 1, 0) and the row vector (0, 1, 0) becomes (0, 0, 1).
  return {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0,
          t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0,
          t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0,
          0,                 0,                 0,                 1};
}

}  // namespace

// Builds the matrix by multiplying on the left, so the last factor acts first on a row vector:
// angleY about z, angleX about -y, a quarter turn about -y, a quarter turn about x, and finally
// the transposed attitude. Swapping any two calls changes the view. Angles are in radians. A null
// attitude leaves the 3x3 part zero, and the products keep it zero, so callers that want a visible
// picture must pass one.
std::array<float, 16> playerRotationMatrix(const platform::RotationMatrix* attitude, double angleX, double angleY) {
  Mat4 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // The attitude is rounded to float before the products, which are then done in double and
      // rounded to float once more at the end. Dropping this cast changes the low digits of the
      // result.
      const double r = attitude ? static_cast<double>(static_cast<float>(attitude->m[i][j])) : 0.0;
      m[j * 4 + i] = r;  // transposed
    }
  m[15] = 1;
  m = multiply(rotation(M_PI / 2, 1, 0, 0), m);
  m = multiply(rotation(M_PI / 2, 0, -1, 0), m);
  m = multiply(rotation(angleX, 0, -1, 0), m);
  m = multiply(rotation(angleY, 0, 0, 1), m);
  std::array<float, 16> out{};
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = static_cast<float>(m[static_cast<size_t>(i)]);
  return out;
}

// Turns the drag by the device's yaw before adding it, with 360 points of movement making one
// radian. At yaw 0 a step of dx = 36 adds 0.1 to angleX and leaves angleY alone; at yaw pi/2 the
// same step takes 0.1 from angleY instead. The angles accumulate without wrapping or limits.
void addDragStep(double dx, double dy, double yaw, double& angleX, double& angleY) {
  angleX += (dx * std::cos(yaw) - dy * std::sin(-yaw)) / 360;
  angleY += (dy * std::cos(yaw) + dx * std::sin(-yaw)) / 360;
}

// Formats minutes and seconds digit by digit, dropping fractions. There is no hour field, so
// minutes run past 59: 3725.8 gives s = 3725, then 6, 2, 0 and 5, which reads "62:05". From 6000
// seconds on the first number has two digits or more and the text grows.
std::string playTimeText(double seconds) {
  long s = 0;
  // NaN, infinities and negative times show as "00:00". The checks come before the cast because
  // converting a double that does not fit the integer type is undefined; huge values are capped
  // for the same reason.
  if (std::isfinite(seconds) && seconds > 0) s = seconds >= 1e15 ? 999999999999999L : static_cast<long>(seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%ld%ld:%ld%ld", s / 600, (s / 60) % 10, (s % 60) / 10, s % 10);
  return text;
}

}  // namespace appplayback

namespace {

const char* const kFavoriteAdded = "已加入收藏";
const char* const kFavoriteRemoved = "已取消收藏";
constexpr int kSharePicturePriority = 1;

// A function-local static is built on first use and its construction is thread-safe, so a factory
// can be set even during start-up of other static objects.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
VideoPlayViewController::MotionSourceFactory& motionFactory() {
  static VideoPlayViewController::MotionSourceFactory f;
  return f;
}

// The previous point of a drag, shared by every playback screen of the process (main thread).
Point& dragPrevious() {
  static Point p;
  return p;
}

// Strict on purpose of the type checks: an answer that is not an object, lacks "msg", or carries a
// "msg" that is not a string counts as refused.
bool accepted(const Json& answer) {
  return answer.is_object() && answer.contains("msg") && answer["msg"].is_string() && answer["msg"] == "success";
}

std::shared_ptr<platform::ui::View> keyWindowView() {
  auto app = platform::ui::Application::shared();
  return app ? app->keyWindow() : nullptr;
}

}  // namespace

std::shared_ptr<VideoPlayViewController> VideoPlayViewController::create(std::optional<Json> videoInfo,
                                                                         std::string videoID,
                                                                         std::weak_ptr<PlaybackScreenHost> host) {
  return platform::ui::make<VideoPlayViewController>(std::move(videoInfo), std::move(videoID), std::move(host));
}

VideoPlayViewController::VideoPlayViewController(std::optional<Json> videoInfo, std::string videoID,
                                                 std::weak_ptr<PlaybackScreenHost> host)
    : videoInfo_(std::move(videoInfo)), videoID_(std::move(videoID)), host_(std::move(host)) {
  // Reads the members, not the parameters, which have already been moved from.
  preparedItem_ = appplayback::takePreparedItem(videoInfo_, videoID_);
}

// Also renews the prepared item, so that item and info stay a pair. An item that initPlayer has
// already taken into mPlayerItem_ is not replaced, so a call after viewDidLoad does not change
// what is played.
void VideoPlayViewController::setVideoInfo(std::optional<Json> videoInfo) {
  appplayback::releaseOnWorker(std::make_shared<std::optional<Json>>(std::move(videoInfo_)));
  videoInfo_ = std::move(videoInfo);
  preparedItem_ = appplayback::takePreparedItem(videoInfo_, videoID_);
}

void VideoPlayViewController::objectDidMake() { ViewController::objectDidMake(); }

VideoPlayViewController::~VideoPlayViewController() {
  // Motion stops first so that no new updates are requested for a player that is about to be torn
  // down.
  stopMotion();
  if (mPlayer_) {
    mPlayer_->stop();
    if (auto v = mPlayer_->view()) v->removeFromSuperview();
  }
  {
    // The motion queue reads motionPlayer_ under the same mutex.
    std::lock_guard<std::mutex> lock(matrixMutex_);
    motionPlayer_.reset();
  }
  mPlayer_.reset();
  motionManager_.reset();
  quene_.reset();
  mPlayerItem_.reset();
  preparedItem_.reset();
  // A long answer's tree takes long to free.
  appplayback::releaseOnWorker(std::make_shared<std::optional<Json>>(std::move(videoInfo_)));
}

// Affects screens whose startMotion runs later; a running screen keeps its source. An empty
// factory brings back the built-in source.
void VideoPlayViewController::setMotionSourceFactory(MotionSourceFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  motionFactory() = std::move(factory);
}

// ---- life-cycle ---------------------------------------------------------------------------------

void VideoPlayViewController::viewDidLoad() {
  view()->setBackgroundColor(platform::ui::Color::black());
  // Must come before initPlayer: on Wi-Fi that call starts playback at once, and
  // resendRotationMatrix does nothing until startMotion has made the queue.
  startMotion();
  initPlayer();
  logPlayedVideo();
}

void VideoPlayViewController::startMotion() {
  // A second call keeps the existing manager and queue.
  if (motionManager_) return;
  std::shared_ptr<platform::MotionSource> source;
  {
    // The factory is called with the mutex held, so it must not call setMotionSourceFactory
    // itself: the mutex is not recursive and the thread would block on itself.
    std::lock_guard<std::mutex> lock(factoryMutex());
    if (motionFactory()) source = motionFactory()();
  }
  if (!source) source = std::make_shared<platform::ScriptedMotionSource>(false);
  motionManager_ = std::make_shared<platform::MotionManager>(source);
  // One update at a time: two handlers side by side could send an older matrix after a newer one.
  quene_ = std::make_shared<platform::OperationQueue>(1);
  quene_->setName("play-motion");
  if (!motionManager_->isDeviceMotionAvailable()) return;
  motionManager_->setDeviceMotionUpdateInterval(kDeviceMotionUpdateInterval);
  // The handler holds the screen weakly. A strong pointer would let the motion manager, which the
  // screen owns, keep its owner alive.
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  motionManager_->startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XArbitraryZVertical, quene_,
                                           [weak](const platform::DeviceMotion& motion) {
                                             if (auto s = weak.lock()) s->onDeviceMotion(motion);
                                           });
}

void VideoPlayViewController::stopMotion() {
  if (motionManager_ && motionManager_->isDeviceMotionActive()) motionManager_->stopDeviceMotionUpdates();
}

// Runs on the motion queue. The drag angles are read here, so a drag becomes visible with the next
// update that has an attitude; touchesMoved sends nothing itself.
void VideoPlayViewController::onDeviceMotion(const platform::DeviceMotion& motion) {
  if (!motion.hasAttitude) {
    // A matrix of zeros would fold the sphere to a point: keep the last view instead. One line per
    // run of such updates, not one per update.
    if (!attitudeMissing_.exchange(true))
      platform::log_plain("VideoPlayViewController: motion update without attitude, view kept");
    return;
  }
  attitudeMissing_.store(false);
  const platform::Attitude& a = motion.attitude;
  roll_.store(a.roll);
  pitch_.store(a.pitch);
  yaw_.store(a.yaw);
  const std::array<float, 16> m = appplayback::playerRotationMatrix(&a.rotationMatrix, angleX_.load(), angleY_.load());
  std::shared_ptr<DVCorePlayer> player;
  {
    // The lock covers only the copy and the pointer. The shared_ptr taken here keeps the player
    // alive for the call below, which runs without the lock so that lastRotationMatrix and the
    // main thread need not wait for it.
    std::lock_guard<std::mutex> lock(matrixMutex_);
    lastMatrix_ = m;
    player = motionPlayer_.lock();
  }
  if (player) player->setRotationMatrix(m.data(), 16);
  lastMatrixSentAtUs_.store(platform::now_us());
  lastMatrixSequence_.store(motion.sequence);
  // Counted even if no player was there to take the matrix. A nonzero count tells
  // resendRotationMatrix that lastMatrix_ holds a computed view.
  matricesSent_.fetch_add(1);
}

std::array<float, 16> VideoPlayViewController::lastRotationMatrix() const {
  std::lock_guard<std::mutex> lock(matrixMutex_);
  return lastMatrix_;
}

void VideoPlayViewController::initPlayer() {
  mPlayer_ = DVCorePlayer::create();
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  mPlayer_->setDelegate(std::weak_ptr<DVCorePlayerDelegate>(weak.lock()));
  {
    // Motion updates are already running at this point, so the pointer is published under the
    // lock. Updates handled earlier found no player but left their matrix in lastMatrix_.
    std::lock_guard<std::mutex> lock(matrixMutex_);
    motionPlayer_ = mPlayer_;
  }
  // The item prepared from videoInfo_ is used up here; without one, it is built now on the calling
  // thread.
  mPlayerItem_ = preparedItem_ ? std::move(preparedItem_) : std::make_shared<VRPlayItem>(videoInfo_);
  if (auto pv = mPlayer_->view()) {
    pv->setFrame(view()->bounds());
    view()->addSubview(pv);
    layout::makeConstraints(pv, [](layout::Maker& m) {
      m.top().equalToSuperview();
      m.bottom().equalToSuperview();
      m.width().equalToSuperview();
      m.height().equalToSuperview();
    });
  }
  mPlayer_->setSpheer(true);
  mPlayer_->setGyroscope(true);
  mPlayer_->setGestureRecognizer(nullptr);
  // Comes last because on Wi-Fi it hands the item to the player immediately, so delegate, view and
  // sphere settings have to be in place.
  runStartRule();
}

// Wi-Fi starts playback, mobile data asks first through playVideo, and any other status leaves the
// player idle with a log line.
void VideoPlayViewController::runStartRule() {
  switch (appservices::currentNetworkStatus()) {
    case appservices::NetworkStatus::ReachableViaWWAN:
      canWWANPlay_ = false;
      playVideo();
      break;
    case appservices::NetworkStatus::ReachableViaWiFi:
      setCanWWANPlay(true);
      break;
    default:
      platform::log_plain("VideoPlayViewController: no network, playback not started");
      break;
  }
}

// Reports a play at most once per screen. The mark is set only after a host is found, so a call
// without a host does not use up the one report.
void VideoPlayViewController::logPlayedVideo() {
  if (playLogged_) return;
  auto host = host_.lock();
  if (!host) return;
  playLogged_ = true;
  apputils::Object vid;
  if (videoInfo_ && videoInfo_->is_object() && videoInfo_->contains("videoid")) {
    const Json& v = (*videoInfo_)["videoid"];
    // A non-empty string or an integer is taken as the id. Anything else falls back to videoID_: a
    // "videoid" of "" or 3.5 with videoID_ "42" reports "42". If both are missing, the id is sent
    // as absent.
    if ((v.is_string() && !v.get<std::string>().empty()) || v.is_number_integer()) vid = v;
  }
  if (!vid && !videoID_.empty()) vid = Json(videoID_);
  const apputils::Object user = host->userId() ? apputils::Object(Json(*host->userId())) : std::nullopt;
  VRHttpAPI::playlog_playVideo(
      user, vid,
      [](const Json& answer, const appservices::HttpResponse&) { platform::log_plain("%s", answer.dump().c_str()); },
      [](const appservices::HttpError& error, const std::optional<appservices::HttpResponse>&) {
        platform::log_plain("%s", error.message.c_str());
      });
}

void VideoPlayViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
  // Has to run before the overlay is looked up: on the first appearance it creates the overlay
  // that the title and the tap recognizer need.
  configInterface();
  auto overlay = videoPlayView_.lock();
  if (overlay && videoInfo_ && videoInfo_->is_object() && videoInfo_->contains("title") &&
      (*videoInfo_)["title"].is_string())
    overlay->setTitle((*videoInfo_)["title"].get<std::string>());
  // The screen can appear several times; the check keeps a second recognizer from handling every
  // tap twice.
  if (overlay && !tapGestureRecognizer_) {
    std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
    tapGestureRecognizer_ = platform::ui::make<platform::ui::TapGestureRecognizer>(
        [weak](platform::ui::GestureRecognizer& g) {
          if (auto s = weak.lock()) s->tapEventGestureRecognizer(g);
        });
    overlay->addGestureRecognizer(tapGestureRecognizer_);
  }
  // Keeps the device from dimming during playback; viewWillDisappear switches this back.
  if (auto app = platform::ui::Application::shared()) app->setIdleTimerDisabled(true);
}

// Leaves the player running. Playback is stopped by backButon and by the destructor.
void VideoPlayViewController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  if (auto app = platform::ui::Application::shared()) app->setIdleTimerDisabled(false);
  if (auto side = sideController_.lock()) side->setIsShowPlayer(false);
}

void VideoPlayViewController::configInterface() {
  // A live overlay means the controls are already wired, so later appearances return here and do
  // not attach the actions again.
  if (!videoPlayView_.expired()) return;
  auto overlay = platform::ui::make<VideoPlayView>();
  view()->addSubview(overlay);
  layout::makeConstraints(overlay, [](layout::Maker& m) { m.edges().equalToSuperview(); });
  videoPlayView_ = overlay;
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  // Connects a button to a member function through a weak pointer, so a tap that outlives the
  // screen does nothing. A button that does not exist is skipped.
  auto attach = [&](const std::weak_ptr<Button>& button, void (VideoPlayViewController::*action)()) {
    if (auto b = button.lock())
      Event::addUIControlEventTouchUpInsideBlock(*b, [weak, action](Button&) {
        if (auto s = weak.lock()) ((*s).*action)();
      });
  };
  attach(overlay->backButon, &VideoPlayViewController::backButon);
  attach(overlay->vrButton, &VideoPlayViewController::vrButtonTapped);
  attach(overlay->playButton, &VideoPlayViewController::playButtonTapped);
  if (auto b = overlay->favoriteBtn.lock()) {
    // An unknown video, or a model without a favourite flag, starts unselected.
    auto model = VideosManager::shareManager().videoModelForVid(videoID_);
    b->setSelected(model && model->isFavorite().value_or(0) != 0);
  }
  attach(overlay->favoriteBtn, &VideoPlayViewController::favoriteTapped);
  if (auto slider = overlay->videoSlider.lock())
    slider->addSeekToVideoWithProgress([weak](double fraction) {
      // The seek is posted to the main loop, so it runs after the slider's own callback has
      // returned, and the screen is looked up again at that time.
      platform::main_post([weak, fraction] {
        if (auto s = weak.lock()) s->seekToFraction(fraction);
      });
    });
  attach(overlay->shareBtn, &VideoPlayViewController::shareTapped);
}

// ---- commands -----------------------------------------------------------------------------------

void VideoPlayViewController::setState(int64_t state) {
  auto overlay = videoPlayView_.lock();
  auto button = overlay ? overlay->playButton.lock() : nullptr;
  switch (state) {
    case PlayScreenStateLoading:
      if (overlay) overlay->beginLoad();
      break;
    case PlayScreenStatePlaying:
      // Without a confirmed start only the prompt can start playback (and only on mobile data);
      // a press never hands the item to the player by itself.
      if (!canWWANPlay_) playVideo();
      if (button) button->setSelected(false);
      if (mPlayer_) mPlayer_->play();
      if (overlay) overlay->play();
      break;
    case PlayScreenStatePaused:
      if (button) button->setSelected(true);
      if (mPlayer_) mPlayer_->pause();
      if (overlay) overlay->pasue();
      break;
    default:
      break;
  }
}

// More than a plain setter: passing true hands the item to the player. runStartRule therefore
// writes the field directly when it only wants to withdraw permission.
void VideoPlayViewController::setCanWWANPlay(bool canPlay) {
  canWWANPlay_ = canPlay;
  if (canPlay) startPlayback();
}

void VideoPlayViewController::startPlayback() {
  // Without a player or an item nothing starts and playStarted_ keeps its value.
  if (!mPlayer_ || !mPlayerItem_) return;
  playStarted_ = true;
  mPlayer_->playWithItem(mPlayerItem_, kPlayScheme, kPlayQuality, false, false, false, [](bool) {}, [](uint64_t) {});
  // Must follow playWithItem, since a matrix sent before the playback exists is dropped.
  resendRotationMatrix();
}

void VideoPlayViewController::resendRotationMatrix() {
  // The player drops a matrix while it has no playback, and a device at rest may send no other for
  // a while: the playback just made is given the view's direction now, so that its first picture
  // faces it. On the motion queue, after the updates queued before it and before the later ones:
  // an older matrix never lands after a newer one.
  if (!quene_) return;
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  quene_->addOperation([weak] {
    auto s = weak.lock();
    // A count of zero means no attitude has been turned into a matrix yet, so there is no
    // direction to send.
    if (!s || s->matricesSent_.load() == 0) return;
    std::array<float, 16> m;
    std::shared_ptr<DVCorePlayer> player;
    {
      std::lock_guard<std::mutex> lock(s->matrixMutex_);
      m = s->lastMatrix_;
      player = s->motionPlayer_.lock();
    }
    if (player) player->setRotationMatrix(m.data(), 16);
  });
}

// Asks for permission and does not play by itself; off mobile data it returns at once. Cancelling
// sets the paused state, which selects the play button, so the next press goes through setState
// and asks again. Continuing calls setCanWWANPlay(true), which starts playback.
void VideoPlayViewController::playVideo() {
  if (appservices::currentNetworkStatus() != appservices::NetworkStatus::ReachableViaWWAN) return;
  auto alert = platform::ui::make<platform::ui::AlertController>("", kWWANPromptMessage,
                                                                  platform::ui::AlertControllerStyle::Alert);
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  alert->addAction({"取消", platform::ui::AlertActionStyle::Default, [weak](const platform::ui::AlertAction&) {
                      if (auto s = weak.lock()) s->setState(PlayScreenStatePaused);
                    }});
  alert->addAction({"继续播放", platform::ui::AlertActionStyle::Default, [weak](const platform::ui::AlertAction&) {
                      if (auto s = weak.lock()) s->setCanWWANPlay(true);
                    }});
  presentViewController(alert, true);
}

void VideoPlayViewController::tapEventGestureRecognizer(platform::ui::GestureRecognizer& recognizer) {
  // The point is given in the overlay's own coordinates, as the overlay is what interprets it.
  if (auto overlay = videoPlayView_.lock()) overlay->tapInterface(recognizer.locationInView(overlay.get()));
}

void VideoPlayViewController::backButon() {
  const double now = mPlayer_ ? mPlayer_->currentTime() : 0;
  // Reports whole seconds, so 83.7 becomes 83. NaN, negative and oversized times become 0; the
  // limit 9.2e18 lies just under the largest int64_t, beyond which the cast is undefined.
  const int64_t whole = std::isfinite(now) && now > 0 && now < 9.2e18 ? static_cast<int64_t>(now) : 0;
  Analytics::shared().event("VideoPlayTime", Json{{"play", "time_elapse"}}, whole);
  if (mPlayer_) mPlayer_->stop();
  if (auto nav = navigationController()) nav->popViewController(true);
}

// The result says whether the key was used up, not whether the screen closed: during a slide it is
// true although nothing is done.
bool VideoPlayViewController::performEscape() {
  // A slide in progress (this screen's own close among them) takes the key and nothing happens:
  // a second Escape must not close the screen under this one.
  auto app = platform::ui::Application::shared();
  if (app && (app->transitions().running() || app->transitions().queued() > 0)) return true;
  // What is shown over the screen (the mobile-data prompt) answers for itself.
  auto nav = navigationController();
  if (!nav || nav->topViewController().get() != this || presentedViewController() || nav->presentedViewController())
    return false;
  backButon();
  return true;
}

void VideoPlayViewController::vrButtonTapped() {
  auto overlay = videoPlayView_.lock();
  auto b = overlay ? overlay->vrButton.lock() : nullptr;
  if (!b) return;
  // The button's selected state is the record of split view, so it is flipped first and then
  // passed on to the player.
  b->setSelected(!b->selected());
  Analytics::shared().event("PlayerCardboardSwitch");
  if (mPlayer_) mPlayer_->setSpheerSplitSight(b->selected());
}

void VideoPlayViewController::playButtonTapped() {
  auto overlay = videoPlayView_.lock();
  auto b = overlay ? overlay->playButton.lock() : nullptr;
  if (!b) return;
  setState(b->selected() ? PlayScreenStatePlaying : PlayScreenStatePaused);
}

// Expects a share of the whole length: 0.25 of a 200-second video seeks to 50, and 1.3 is limited
// to 200. The finite check is needed because std::clamp lets NaN through. While the duration is
// unknown the request is dropped.
void VideoPlayViewController::seekToFraction(double fraction) {
  if (!mPlayer_ || !std::isfinite(fraction)) return;
  const double duration = mPlayer_->duration();
  if (!std::isfinite(duration) || duration <= 0) return;
  mPlayer_->seekToTime(duration * std::clamp(fraction, 0.0, 1.0));
}

// Visitors are sent to the login page before anything is logged or requested. For other users the
// button's state picks the request, and button and model change only once the server has accepted
// it.
void VideoPlayViewController::favoriteTapped() {
  auto host = host_.lock();
  if (!host || host->isVisitor()) {
    if (host) host->backToLoginPage();
    return;
  }
  auto overlay = videoPlayView_.lock();
  auto button = overlay ? overlay->favoriteBtn.lock() : nullptr;
  if (!button) return;
  // Fixed at the time of the tap and captured by the answer handler, so the result is applied to
  // the request that was sent, whatever the button shows by then.
  const bool unlike = button->selected();
  Analytics::shared().event("PlayerLike", Json{{"type", unlike ? "unlike" : "like"}});
  auto model = VideosManager::shareManager().videoModelForVid(videoID_);
  const apputils::Object user = host->userId() ? apputils::Object(Json(*host->userId())) : std::nullopt;
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  auto success = [weak, model, unlike](const Json& answer, const appservices::HttpResponse&) {
    platform::main_post([weak, model, unlike, answer] {
      auto s = weak.lock();
      // If the screen has gone, the answer is dropped and the shared model stays as it was too.
      if (!s) return;
      ++s->favoriteAnswers_;
      // Only an accepted answer changes anything held.
      if (!accepted(answer)) {
        platform::log_plain("VideoPlayViewController: favourite not changed: %s", answer.dump().c_str());
        Addition::showTextHudAddTo(s->view(), kNetworkFailedText, true);
        return;
      }
      if (auto w = keyWindowView()) Addition::showTextHudAddTo(w, unlike ? kFavoriteRemoved : kFavoriteAdded, true);
      if (model) {
        // A missing count is taken as 0, so a first like gives 1; with a count of 7, a like gives
        // 8 and an unlike 6.
        model->setFavorCount(model->favorCount().value_or(0) + (unlike ? -1 : 1));
        model->setIsFavorite(unlike ? 0 : 1);
      }
      auto o = s->videoPlayView_.lock();
      if (auto b = o ? o->favoriteBtn.lock() : nullptr) b->setSelected(!unlike);
    });
  };
  auto failure = [weak](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
    auto s = weak.lock();
    if (!s) return;
    ++s->favoriteAnswers_;
    Addition::showTextHudAddTo(s->view(), kNetworkFailedText, true);
  };
  if (unlike) {
    VRHttpAPI::favorite_discardVideo(user, Json(videoID_), success, failure);
  } else {
    VRHttpAPI::favorite_collectVideo(user, Json(videoID_), success, failure);
  }
}

void VideoPlayViewController::shareTapped() {
  auto host = host_.lock();
  if (!host || host->isVisitor()) {
    if (host) host->backToLoginPage();
    return;
  }
  auto model = VideosManager::shareManager().videoModelForVid(videoID_);
  const std::string url = model ? model->shareUrl.value_or("") : "";
  const std::string title = model ? model->videoTitle.value_or("") : "";
  const std::string desc = model ? model->intro.value_or("") : "";
  // Holds copies of the texts and no pointer to the screen, so the share goes ahead even if the
  // screen closes while the picture loads. The image may be null.
  auto hand = [url, title, desc](std::shared_ptr<const platform::ui::Image> image) {
    auto thumb = Util::reSizeImage(image, {120, 120});
    ShareTool::shareManager().shareVideoWithURLString(url, title, desc, thumb, nullptr, ShareEntryPlayer);
  };
  if (!model || !model->sharePic || model->sharePic->empty()) {
    // Posted, not called directly, so both paths reach the share tool from the main loop after
    // this method has returned.
    platform::main_post([hand] { hand(nullptr); });
    return;
  }
  platform::ui::ImageLoader::shared().load(
      *model->sharePic, kSharePicturePriority,
      [hand](std::shared_ptr<const platform::ui::Image> image, const std::string& error) {
        if (!image) platform::log_plain("VideoPlayViewController: share picture not loaded (%s)", error.c_str());
        // A failed load still shares, with a null picture.
        platform::main_post([hand, image] { hand(image); });
      });
}

// ---- drags --------------------------------------------------------------------------------------

void VideoPlayViewController::touchesBegan(const platform::ui::Touches& touches, const platform::ui::TouchEvent&) {
  if (touches.empty() || !touches.front()) return;
  auto overlay = videoPlayView_.lock();
  // The overlay is constrained to the edges of the view, so a point taken in its coordinates fits
  // the view coordinates that touchesMoved uses.
  dragPrevious() = touches.front()->locationInView(overlay ? overlay.get() : view().get());
}

void VideoPlayViewController::touchesMoved(const platform::ui::Touches& touches, const platform::ui::TouchEvent&) {
  if (touches.empty() || !touches.front()) return;
  const Point current = touches.front()->locationInView(view().get());
  // The stored point moves along with every event, so each one adds only its own step. Keeping the
  // starting point instead would add the earlier part of the drag again each time.
  const Point previous = dragPrevious();
  double x = angleX_.load(), y = angleY_.load();
  appplayback::addDragStep(current.x - previous.x, current.y - previous.y, yaw_.load(), x, y);
  angleX_.store(x);
  angleY_.store(y);
  dragPrevious() = current;
}

// The angles stay where the drag left them; the next touchesBegan sets a new previous point.
void VideoPlayViewController::touchesEnded(const platform::ui::Touches&, const platform::ui::TouchEvent&) {}

// ---- player callbacks ---------------------------------------------------------------------------

void VideoPlayViewController::onMain(std::function<void(VideoPlayViewController&)> work) {
  std::weak_ptr<VideoPlayViewController> weak = weakSelf<VideoPlayViewController>();
  platform::main_post(
      [weak, work = std::move(work)] {
        if (auto s = weak.lock()) {
          s->callbacksHandled_.fetch_add(1);
          work(*s);
        }
      },
      "playback screen");
}

// At 75 of 300 seconds the label reads "01:15/05:00" and the slider stands at 0.25. An unknown
// duration still updates the label, with "00:00" on the right, but leaves the slider alone.
void VideoPlayViewController::updateTime(double position) {
  auto overlay = videoPlayView_.lock();
  if (!overlay || !mPlayer_) return;
  const double duration = mPlayer_->duration();
  if (auto label = overlay->progressLabel.lock())
    label->setText(appplayback::playTimeText(position) + "/" + appplayback::playTimeText(duration));
  // Before the duration is known there is no fraction to show.
  if (!std::isfinite(duration) || duration <= 0 || !std::isfinite(position)) return;
  if (auto slider = overlay->videoSlider.lock()) slider->playedProgress(std::clamp(position / duration, 0.0, 1.0));
}

void VideoPlayViewController::corePlayerPrepareDone(DVCorePlayer&) {
  // The prepared player is started from here, as the playing state calls play() and updates the
  // controls together.
  onMain([](VideoPlayViewController& s) { s.setState(PlayScreenStatePlaying); });
}

void VideoPlayViewController::corePlayerUpdateVideoLoadedTime(DVCorePlayer& player, double seconds) {
  // Read during the callback, while the player reference is certainly valid, and carried over as a
  // number.
  const double duration = player.duration();
  onMain([duration, seconds](VideoPlayViewController& s) {
    if (!std::isfinite(duration) || duration <= 0 || !std::isfinite(seconds)) return;
    auto overlay = s.videoPlayView_.lock();
    if (auto slider = overlay ? overlay->videoSlider.lock() : nullptr)
      slider->bufferProgress(std::clamp(std::ceil(seconds) / duration, 0.0, 1.0));
  });
}

void VideoPlayViewController::corePlayerUpdateVideoCurrentTime(DVCorePlayer&, double seconds) {
  onMain([seconds](VideoPlayViewController& s) { s.updateTime(seconds); });
}

void VideoPlayViewController::corePlayerBeginLoading(DVCorePlayer&, uint64_t) {
  onMain([](VideoPlayViewController& s) {
    if (auto overlay = s.videoPlayView_.lock()) overlay->beginLoad();
  });
}

void VideoPlayViewController::corePlayerEndLoading(DVCorePlayer&) {
  onMain([](VideoPlayViewController& s) {
    if (auto overlay = s.videoPlayView_.lock()) overlay->endLoad();
  });
}

void VideoPlayViewController::corePlayerStopWithErrorCode(DVCorePlayer&, uint64_t code, const DVCoreExtraInfo&) {
  // The screen stays open: the user closes it, told when the video cannot be played.
  platform::log_plain("VideoPlayViewController: playback stopped with code %" PRIu64, code);
  onMain([code](VideoPlayViewController& s) {
    s.lastStopCode_ = code;
    // A stop whose code does not count as an error is recorded without a message.
    if (DVCorePlayerErrorCodeIsError(code)) Addition::showTextHudAddTo(s.view(), kCannotPlayText, true);
  });
}

// The remaining delegate events change nothing on this screen; after a seek, label and slider
// follow from corePlayerUpdateVideoCurrentTime. A handler added here that touches the interface
// should go through onMain like those above.
void VideoPlayViewController::corePlayerStopAdWithType(DVCorePlayer&, uint64_t, int64_t, uint64_t,
                                                       const DVCoreExtraInfo&) {}
void VideoPlayViewController::corePlayerUpdateNetworkSpeed(DVCorePlayer&, int64_t) {}
void VideoPlayViewController::corePlayerUpdateAdCutdownTime(DVCorePlayer&, double) {}
void VideoPlayViewController::corePlayerSeekDone(DVCorePlayer&) {}
void VideoPlayViewController::corePlayerPassiveSeekBegin(DVCorePlayer&, bool) {}
void VideoPlayViewController::corePlayerSeekEnd(DVCorePlayer&) {}
void VideoPlayViewController::corePlayerWillSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) {}
void VideoPlayViewController::corePlayerDidSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) {}
void VideoPlayViewController::corePlayerFailSwitchToQuality(DVCorePlayer&, uint64_t, uint64_t) {}
void VideoPlayViewController::corePlayerWillSwitchToScheme(DVCorePlayer&, uint64_t) {}
void VideoPlayViewController::corePlayerDidSwitchToScheme(DVCorePlayer&, uint64_t) {}
void VideoPlayViewController::corePlayerStartPlayVideoWithType(DVCorePlayer&, uint64_t, int64_t) {}
void VideoPlayViewController::corePlayerFinishPlayVideoWithType(DVCorePlayer&, uint64_t, int64_t) {}
void VideoPlayViewController::corePlayerStartVideoClip(DVCorePlayer&, const std::string&, const std::string&) {}
void VideoPlayViewController::corePlayerAdConnectDelay(DVCorePlayer&, int64_t) {}
void VideoPlayViewController::corePlayerVideoConnectDelay(DVCorePlayer&, int64_t) {}
void VideoPlayViewController::corePlayerAdHttp302Delay(DVCorePlayer&, int64_t) {}
void VideoPlayViewController::corePlayerVideoHttp302Delay(DVCorePlayer&, int64_t) {}
