/*
 * Takes the codes of a render loop and acts on them with an own GL layer of fixed size, keeping a
 * record that other threads can query or wait on. Set-up or prepare creates the layer or makes its
 * context current, draw runs the supplied function, and present shows the result. That GL work
 * runs on the notifying thread. The gate lock keeps drawing apart from deactivation and deinit,
 * while the record lock guards codes, counts and sizes.
 */
#include "engine/output/urender_headless_view.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

namespace {
constexpr std::chrono::milliseconds kGateSleep{10};
constexpr size_t kMaxRecorded = 200000;  // codes kept for inspection (code 5 comes every turn)
}  // namespace

URenderHeadlessView::URenderHeadlessView(int width, int height) : mWidth(width), mHeight(height) {}

URenderHeadlessView::~URenderHeadlessView() {
  // The render thread has ended (and released the context) before its view goes.
  mLayer.reset();
}

void URenderHeadlessView::setDrawFunction(std::function<void()> draw) {
  // Waits for a drawing in progress, so the old function is not running once this returns.
  std::lock_guard<std::mutex> lock(mGateLock);
  mDraw = std::move(draw);
}

void URenderHeadlessView::setPresentHook(std::function<void(platform::GlLayer&)> hook) {
  std::lock_guard<std::mutex> lock(mGateLock);
  mPresentHook = std::move(hook);
}

void URenderHeadlessView::setActive(bool on) {
  if (on) {
    mActive = true;
    return;
  }
  // Like resigning active: returns only after a drawing in progress ended.
  std::lock_guard<std::mutex> lock(mGateLock);
  mActive = false;
}

void URenderHeadlessView::setInWindow(bool on) { mInWindow = on; }
void URenderHeadlessView::setHasFrame(bool on) { mHasFrame = on; }

void URenderHeadlessView::deinit() {
  mHasFrame = true;
  mDeinited = true;
  // The flags above end a set-up still waiting for a frame; this lock then waits out a running
  // drawing before its function is dropped.
  std::lock_guard<std::mutex> lock(mGateLock);
  mDraw = nullptr;
}

void URenderHeadlessView::videoInfoNotify(const QuvixVideoInfo* info, int*, int**) {
  if (info == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mRecordLock);
    if (mReceived.size() < kMaxRecorded) mReceived.push_back({info->code, platform::now_us()});
    // Counting goes on after the record is full. Code 8 or -1 is recorded but not counted.
    if (info->code >= 0 && info->code < 8) ++mCounts[info->code];
  }
  // Waiters wake before the code is acted on, so a satisfied wait for a draw code does not mean
  // that the drawing has finished.
  mRecordCond.notify_all();
  switch (info->code) {
    case QUVIX_VIDEO_INFO_DRAW: {
      std::lock_guard<std::mutex> lock(mGateLock);
      if (mDraw && mActive.load() && !mDeinited.load() && mInWindow.load()) {
        // Runs with the gate lock held, which is not recursive: the function must not call
        // setDrawFunction, setActive(false) or deinit.
        mDraw();
      } else if (!mActive.load() || !mInWindow.load()) {
        // Slows the caller's loop while nothing can be shown.
        std::this_thread::sleep_for(kGateSleep);
      }
      break;
    }
    case QUVIX_VIDEO_INFO_SETUP:
      setUp(*info);
      break;
    case QUVIX_VIDEO_INFO_PRESENT:
      present();
      break;
    case QUVIX_VIDEO_INFO_PREPARE:
      prepare();
      break;
    default:
      break;
  }
}

void URenderHeadlessView::setUp(const QuvixVideoInfo& info) {
  {
    // Stored before the wait below, so the size can be read while set-up is still held up.
    std::lock_guard<std::mutex> lock(mRecordLock);
    mVideoWidth = info.width;
    mVideoHeight = info.height;
  }
  while (!mHasFrame.load() && !mDeinited.load()) std::this_thread::sleep_for(kGateSleep);
  if (mDeinited.load()) return;
  // Every set-up makes the context current on the calling thread: after a reconnection the render
  // thread may be a new one (a sphere toggle makes one), and it can draw only with the context.
  if (!mLayer) {
    mLayer = platform::GlLayer::create(mWidth, mHeight);
    // Atomic copy for layer(), which takes no lock. If creation failed it is null, and the next
    // set-up or prepare tries again.
    mLayerPtr = mLayer.get();
  } else if (!mLayer->makeCurrent()) {
    platform::log_error("[EGL]:view set-up could not make the context current");
    std::lock_guard<std::mutex> lock(mRecordLock);
    ++mFailedSetups;
    return;
  }
  if (mLayer) mLayer->bindDrawable();
}

void URenderHeadlessView::prepare() {
  // Unlike set-up, this gives up at once instead of waiting for a frame.
  if (mDeinited.load() || !mHasFrame.load() || !mActive.load() || !mInWindow.load()) return;
  if (!mLayer) {
    mLayer = platform::GlLayer::create(mWidth, mHeight);
    mLayerPtr = mLayer.get();
  } else if (!mLayer->makeCurrent()) {
    return;
  }
  if (mLayer) mLayer->bindDrawable();
}

void URenderHeadlessView::present() {
  if (mDeinited.load() || !mActive.load() || !mLayer || !mLayer->isCurrent()) return;
  mLayer->present();
  // The hook sees the layer after presenting, with its context still current.
  if (mPresentHook) mPresentHook(*mLayer);
  // The next drawing starts from the whole drawable, as the layer's render sets the viewport.
  mLayer->bindDrawable();
}

std::vector<URenderHeadlessView::Received> URenderHeadlessView::received() {
  std::lock_guard<std::mutex> lock(mRecordLock);
  return mReceived;
}

int URenderHeadlessView::count(int code) {
  std::lock_guard<std::mutex> lock(mRecordLock);
  return code >= 0 && code < 8 ? mCounts[code] : 0;
}

bool URenderHeadlessView::waitForCount(int code, int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mRecordLock);
  // Compares the running total, not new arrivals: with three already counted, n = 3 returns at
  // once. A code outside 0 to 7 waits out the timeout and gives false.
  return mRecordCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return code >= 0 && code < 8 && mCounts[code] >= n; });
}

float URenderHeadlessView::videoWidth() {
  std::lock_guard<std::mutex> lock(mRecordLock);
  return mVideoWidth;
}

float URenderHeadlessView::videoHeight() {
  std::lock_guard<std::mutex> lock(mRecordLock);
  return mVideoHeight;
}

platform::GlLayer* URenderHeadlessView::layer() { return mLayerPtr.load(); }

int URenderHeadlessView::failedSetups() {
  std::lock_guard<std::mutex> lock(mRecordLock);
  return mFailedSetups;
}
