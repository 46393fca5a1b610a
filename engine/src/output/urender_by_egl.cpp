#include "engine/output/urender_by_egl.h"

#include <EGL/egl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "platform/gl_layer.h"
#include "platform/log.h"

namespace {

constexpr std::chrono::milliseconds kIdleSleep{10};    // a turn without a pipeline or without a frame
constexpr std::chrono::milliseconds kRepeatSleep{40};  // after a paused repeat
constexpr float kLinePosDone = 1.2f;                   // a divider past this needs no more repeats
constexpr int kInitSize = 500;                         // passed to the device's init, which ignores it

}  // namespace

URenderByEgl::URenderByEgl(const char* name, URenderOwner* owner, int renderMode)
    : URender(name, owner), mRenderMode(renderMode) {
  mRunning = true;
}

URenderByEgl::~URenderByEgl() {
  stop();
  join();
  // Normally the thread deleted its device itself, with the view's context current; this is only
  // for a thread that never ran.
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mDevice.reset();
}

void URenderByEgl::stop() {
  mRunning = false;
  wake();
}

void URenderByEgl::viewTurned() {
  mViewTurned = true;
  wake();
}

void URenderByEgl::wake() {
  std::lock_guard<std::mutex> lock(mWakeLock);
  mWakeCond.notify_all();
}

void URenderByEgl::pause(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mWakeLock);
  mWakeCond.wait_for(lock, most, [this] { return mViewTurned.load() || !mRunning.load(); });
}

int URenderByEgl::connect(Quvix* player) {
  if (player == nullptr) {
    platform::log_info("[EGL]:Invalid Parameter Quvix* !");
    return -1;
  }
  if (mPlayer.load() != nullptr) {
    platform::log_info("[EGL]:Rend thread is already connect to one Quvix !");
    return -1;
  }
  if (player->videoStreamIndex() < 0) {
    platform::log_info("[EGL]: connect no video");
    return -1;
  }
  // Without a view (no listener) nothing is drawn, and a thread that is not running has no turn to
  // come.
  const bool mayDraw = player->videoInfoListener() != nullptr && isStarted() && mRunning.load();
  std::lock_guard<std::mutex> lock(mDrawLock);
  mPlayer = player;
  mSetupSent = false;
  // The first turn may come seconds from now on a loaded machine (this thread may still be loading
  // the GL driver or making its device): the sound waits for the picture it is to draw, unless that
  // turn finds the view does not draw.
  mFirstTurnDue = mayDraw;
  if (mayDraw) player->renderConnected();
  return 0;
}

void URenderByEgl::disconnect() {
  platform::log_error("[EGL]:URenderByEgl::disconnect enter");
  {
    std::lock_guard<std::mutex> lock(mDrawLock);
    if (Quvix* player = mPlayer.load()) player->renderLetGo();
    mFirstTurnDue = false;
    mPlayer = nullptr;
  }
  platform::log_error("[EGL]:URenderByEgl::disconnect ok");
}

int URenderByEgl::requestSnapshot() {
  mSnapshotRequested = true;
  return 0;
}

void URenderByEgl::sendInfo(Quvix* player, int code) {
  QuvixVideoInfoListener* listener = player->videoInfoListener();
  if (listener == nullptr) return;
  QuvixVideoInfo info;
  info.width = static_cast<float>(player->videoWidth());
  info.height = static_cast<float>(player->videoHeight());
  info.code = code;
  listener->videoInfoNotify(&info, nullptr, nullptr);
}

void URenderByEgl::createDevice() {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  if (mRenderMode == URENDER_MODE_PANORAMIC) {
    platform::log_error("[EGL]:Create panoramic devices");
    auto device = std::make_unique<EglDisplayDevicePanoramic>();
    if (mAttitude) device->setRotationMatrix(mAttitude->data());
    device->setGyroscope(mGyroscope.load());
    device->setInterfaceOrientation(mInterfaceOrientation.load());
    device->setSplitSight(mSplitSight.load());
    mDevice = std::move(device);
  } else if (mRenderMode == URENDER_MODE_NORMAL) {
    platform::log_error("[EGL]:Create enhance devices");
    mDevice = std::make_unique<EglDisplayDeviceEnhanceAndNight>();
  } else {
    mDevice = std::make_unique<EglDisplayDevice>();
  }
  mDevice->init(nullptr, kInitSize, kInitSize);
}

void URenderByEgl::render() {
  mRenderThread = std::this_thread::get_id();
  // Loading the GL driver (a large library to relocate, most of the surface's set-up) while the
  // item still opens, not once its first picture is decoded and waits to be drawn. A thread
  // stopped meanwhile (replaced by a sphere toggle right after the player is made) ends as soon as
  // the load is done, without making a device: its owner does not wait for it.
  platform::GlLayer::prepareDisplay();
  if (!mRunning.load()) {
    platform::log_error("[EGL]:URenderByEgl::render exit");
    mEnded = true;
    return;
  }
  createDevice();
  platform::log_error("[EGL]:URenderByEgl thread !");
  // Marked before the stop flag is read (both sequentially consistent): an owner that stops this
  // thread and then reads false here knows no turn will come.
  mTurnsBegun = true;
  while (mRunning.load()) {
    mRenderFrameEntered = false;
    bool asked = false;
    {
      std::unique_lock<std::mutex> lock(mDrawLock);
      Quvix* player = mPlayer.load();
      if (player != nullptr && player->videoInfoListener() != nullptr) {
        sendInfo(player, QUVIX_VIDEO_INFO_DRAW);
        asked = true;
      }
      // The first turn since the connection tells whether the view draws: one that let it pass
      // (inactive, out of its window, no listener, no engine yet) may never draw, and the sound
      // must not wait for it. A turn that drew told the pipeline itself (renderFrame).
      if (player != nullptr && mFirstTurnDue) {
        mFirstTurnDue = false;
        if (!mRenderFrameEntered) player->renderLetGo();
      }
    }
    // While the item still opens (no pipeline yet, for a tenth of a second or more) the surface is
    // set up and the programs are made and warmed up, a step a turn, so that the first picture does
    // not wait for them. A stop between the steps ends the thread after the step in progress.
    const bool prepared = !asked && prepareAhead();
    // A view that did not draw (inactive, no engine, no listener) must not make this loop spin.
    if (!prepared && (!asked || !mRenderFrameEntered)) std::this_thread::sleep_for(kIdleSleep);
    serveSnapshot();
  }
  platform::log_error("[EGL]:URenderByEgl::render exit");
  // GL objects can only be deleted where the view's context is current: here, on this thread,
  // before it ends. The context is then released, so that the next render thread (a sphere toggle
  // makes one) can make it current on itself.
  {
    std::lock_guard<std::mutex> lock(mDeviceLock);
    mDevice.reset();
  }
  EGLContext context = eglGetCurrentContext();
  if (context != EGL_NO_CONTEXT) eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  mEnded = true;
}

bool URenderByEgl::prepareAhead() {
  if (mDrawingPrepared || mOwner == nullptr || mPlayer.load() != nullptr) return false;
  QuvixVideoInfoListener* view = mOwner->videoInfoListener();
  if (view == nullptr) return false;
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) {
    QuvixVideoInfo info;
    info.code = QUVIX_VIDEO_INFO_PREPARE;
    view->videoInfoNotify(&info, nullptr, nullptr);
    // A view that cannot set its surface up now (no frame yet, inactive, out of a window) is asked
    // again at the next turn; the connection's set-up does it otherwise.
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) return false;
    platform::log_info("[EGL]:view surface set up before the first pipeline");
  }
  const bool done = mDevice->prepareDrawing();
  if (done) platform::log_info("[EGL]:drawing prepared before the first pipeline");
  mDrawingPrepared = done;
  return true;
}

void URenderByEgl::serveSnapshot() {
  if (!mSnapshotRequested.load() || mPlayer.load() == nullptr || mLastFrame.imageHeight == 0) return;
  SnapshotPixels pixels;
  int width = 0, height = 0;
  mDevice->snapShot(&pixels, &width, &height);
  // Cleared before the hand-over, so a request made while the owner takes this one is kept.
  mSnapshotRequested = false;
  if (mOwner) mOwner->onSnapshotData(std::move(pixels), width, height);
}

void URenderByEgl::renderFrame() {
  if (std::this_thread::get_id() != mRenderThread || !mDevice) return;
  Quvix* player = mPlayer.load();
  if (player == nullptr) return;
  mRenderFrameEntered = true;
  if (!mSetupSent) {
    mSetupSent = true;
    // The view's set-up (a surface, made current here) may take a while: the sound waits for it.
    player->expectRenderThread();
    sendInfo(player, QUVIX_VIDEO_INFO_SETUP);
  }
  VideoFrameInfo info;
  ULink* frame = player->getVideoFrame(&info, false);
  if (frame != nullptr && frame->item != nullptr) {
    // The first sizing finishes whatever preparation is left.
    mDrawingPrepared = true;
    // This drawing shows every turn made so far.
    mViewTurned = false;
    mLastFrame = info;
    mFramesTaken.fetch_add(1);
    mLastFrameTimeMs = frame->time;
    if (mOwner == nullptr || mOwner->isRenderEnabled()) {
      mDevice->setColorRange(info.colorRange);
      mDevice->updateGraphicsInfo(info.imageWidth, info.imageHeight, info.dataWidth, info.dataHeight,
                                  info.pixformate, info.rotation);
      mDevice->drawingGraphics(static_cast<const uint8_t*>(frame->item));
      mPictureDrawn = true;
      mFramesDrawn.fetch_add(1);
      sendInfo(player, QUVIX_VIDEO_INFO_PRESENT);
    }
    player->putVideoFrame(frame);
    return;
  }
  if (frame != nullptr) player->putVideoFrame(frame);
  // Waiting for the first frame with the view's context current here: the programs are made now,
  // a step a turn, unless that was done before the connection.
  // A step left is made at the next turn, without the idle wait: nothing is drawn before the first
  // picture, so there is nothing to repeat or redraw meanwhile.
  if (!mDrawingPrepared && eglGetCurrentContext() != EGL_NO_CONTEXT) {
    mDrawingPrepared = mDevice->prepareDrawing();
    if (!mDrawingPrepared) return;
  }
  // Before the first picture there is nothing to turn: that picture shows the turns made by then.
  if (!mPictureDrawn) mViewTurned = false;
  if (player->getState() == QUVIX_PAUSED) {
    repeatWhilePaused(player);
  } else if (redrawTurnedView(player)) {
    return;
  }
  pause(kIdleSleep);
}

bool URenderByEgl::redrawTurnedView(Quvix* player) {
  // A turn of the sphere shows at once on the picture drawn last, not with the next frame.
  if (mRenderMode != URENDER_MODE_PANORAMIC || !mPictureDrawn || !mViewTurned.exchange(false)) return false;
  if (mOwner != nullptr && !mOwner->isRenderEnabled()) return false;
  mDevice->drawingGraphics(nullptr);
  mViewRedraws.fetch_add(1);
  sendInfo(player, QUVIX_VIDEO_INFO_PRESENT);
  return true;
}

void URenderByEgl::repeatWhilePaused(Quvix* player) {
  // A pipeline paused before its first picture (held while its buffer fills) leaves nothing to
  // repeat: the view keeps what it shows until that picture is drawn.
  if (!mPictureDrawn) return;
  if (mRenderMode == URENDER_MODE_PANORAMIC) {
    // Gestures and the gyroscope keep turning a paused sphere; a turn wakes the wait at once.
    mViewTurned = false;
    mDevice->drawingGraphics(nullptr);
    mViewRedraws.fetch_add(1);
    sendInfo(player, QUVIX_VIDEO_INFO_PRESENT);
    pause(kRepeatSleep);
    return;
  }
  const bool enhance = mEnhance.load();
  const double linePos = mLinePos.load();
  bool due = enhance && linePos >= 0.0 && linePos < static_cast<double>(kLinePosDone);
  if (!due) due = enhance != mPrevEnhance.load();
  if (!due) return;
  if (mLinePos.load() > 1.0f) mLinePos = kLinePosDone;
  // The repeat is drawn first and then presented, so the view shows the new picture.
  mDevice->drawingGraphics(nullptr);
  sendInfo(player, QUVIX_VIDEO_INFO_PRESENT);
  mPrevEnhance = enhance;
  std::this_thread::sleep_for(kRepeatSleep);
  platform::log_info("mDevice->drawingGraphics(0);");
}

PanoramicViewState URenderByEgl::panoramicViewState() {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  if (auto* p = dynamic_cast<EglDisplayDevicePanoramic*>(mDevice.get())) return p->viewState();
  return {};
}

// ---- setters ---------------------------------------------------------------------------------

namespace {
EglDisplayDevicePanoramic* panoramic(int mode, const std::unique_ptr<EglDisplayDevice>& device) {
  return mode == URENDER_MODE_PANORAMIC ? static_cast<EglDisplayDevicePanoramic*>(device.get()) : nullptr;
}
}  // namespace

void URenderByEgl::setGyroscope(bool on) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mGyroscope = on;
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->setGyroscope(on);
    viewTurned();
  }
}

void URenderByEgl::panGesture(int state, float xOff, float yOff) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->panGesture(state, xOff, yOff);
    viewTurned();
  }
}

void URenderByEgl::pinchGesture(int state, float ratio) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->pinchGesture(state, ratio);
    viewTurned();
  }
}

void URenderByEgl::setGyroAngles(float a, float b, float c, float d) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mAttitude = EglDisplayProgramPanoramic::gyroAttitude(a, b, c, d);
  if (auto* p = panoramic(mRenderMode, mDevice)) {
    p->setGyroAngles(a, b, c, d);
    viewTurned();
  }
}

int URenderByEgl::setRotationMatrix(int length, const float* matrix) {
  // The attitude is a 4 x 4 matrix: a shorter array would be read past its end.
  if (matrix == nullptr || length < 16) {
    platform::log_error("[EGL]:setRotationMatrix refused, length %d", length);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mAttitude.emplace();
  std::copy(matrix, matrix + 16, mAttitude->begin());
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->setRotationMatrix(matrix);
    viewTurned();
  }
  return 0;
}

void URenderByEgl::setInterfaceOrientation(int degrees) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mInterfaceOrientation = degrees;
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->setInterfaceOrientation(degrees);
    viewTurned();
  }
}

void URenderByEgl::resetPanoramic(int flag) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  if (flag != 0) mAttitude.reset();
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->resetPanoramic(flag);
    viewTurned();
  }
}

void URenderByEgl::setSplitSight(bool on) {
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mSplitSight = on;
  if (auto* d = panoramic(mRenderMode, mDevice)) {
    d->setSplitSight(on);
    viewTurned();
  }
}

void URenderByEgl::setEnhanceMode(int, float, float ratio) {
  if (mRenderMode != URENDER_MODE_NORMAL) return;
  std::lock_guard<std::mutex> lock(mDeviceLock);
  mPrevEnhance = mEnhance.load();
  const bool enhance = mOwner ? mOwner->isEnhance() : false;
  const float linePos = mOwner ? mOwner->linePos() : 0.f;
  const int color = mOwner ? mOwner->enhanceLineColor() : 0;
  mEnhance = enhance;
  mLinePos = linePos;
  mEnhanceLineColor = color;
  if (auto* d = static_cast<EglDisplayDeviceEnhanceAndNight*>(mDevice.get())) {
    d->setEnhance(enhance, linePos, ratio);
    d->setEnhanceLineColor(color);
  }
}
