// A view without a screen for the render thread: it answers the drawing-gate codes the way the
// software player's view does, on a GL layer of the platform (surfaceless EGL). Tests, the demo and
// the benchmarks run the render thread against it.
//   code 5: under the view's lock, draws now (calls the draw function) when it has one, is active,
//           not de-initialised and in a window; otherwise sleeps 10 ms when inactive or out of a
//           window, or returns at once;
//   code 3: stores the video size, waits (10 ms steps) until the view has a frame or is
//           de-initialised, creates the GL layer on the calling thread or makes the existing one
//           current there, and binds its drawable;
//   code 4: presents and binds the next drawable, then runs the present hook;
//   code 6: when it has a frame, is active, not de-initialised and in a window, does what code 3
//           does without storing a size or waiting; otherwise nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/output/quvix_video_info.h"
#include "platform/gl_layer.h"

class URenderHeadlessView : public QuvixVideoInfoListener {
 public:
  URenderHeadlessView(int width, int height);
  ~URenderHeadlessView() override;

  void videoInfoNotify(const QuvixVideoInfo* info, int* state, int** state2) override;

  // What the controller's renderFrame does: draw one step on the calling render thread.
  void setDrawFunction(std::function<void()> draw);
  // Runs on the render thread after each present, with the context current.
  void setPresentHook(std::function<void(platform::GlLayer&)> hook);
  // Gate inputs.
  void setActive(bool on);
  void setInWindow(bool on);
  void setHasFrame(bool on);
  // Stops the gate from drawing and releases a render thread waiting at code 3.
  void deinit();

  struct Received {
    int code;
    int64_t atUs;  // monotonic clock
  };
  std::vector<Received> received();
  int count(int code);
  // True once `code` arrived at least `n` times within `timeoutMs`.
  bool waitForCount(int code, int n, int timeoutMs);
  float videoWidth();
  float videoHeight();
  // The layer, made by the first set-up; null before.
  platform::GlLayer* layer();
  // Set-ups whose make-current failed.
  int failedSetups();

 private:
  void setUp(const QuvixVideoInfo& info);
  void prepare();
  void present();

  const int mWidth;
  const int mHeight;
  std::mutex mGateLock;  // the view's lock: held across a draw
  std::function<void()> mDraw;
  std::function<void(platform::GlLayer&)> mPresentHook;
  std::atomic<bool> mActive{true};
  std::atomic<bool> mInWindow{true};
  std::atomic<bool> mHasFrame{true};
  std::atomic<bool> mDeinited{false};

  std::mutex mRecordLock;
  std::condition_variable mRecordCond;
  std::vector<Received> mReceived;
  int mCounts[8] = {};
  float mVideoWidth = 0;
  float mVideoHeight = 0;
  int mFailedSetups = 0;
  std::unique_ptr<platform::GlLayer> mLayer;  // created and used on render threads
  std::atomic<platform::GlLayer*> mLayerPtr{nullptr};
};
