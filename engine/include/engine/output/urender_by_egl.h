// The render thread ("render"): each turn it asks the connected pipeline's view whether it may draw
// (code 5); inside that call the view runs renderFrame, which takes the frame that audio/video
// synchronisation says is due, draws it through the display device and asks the view to present
// (code 4). The view owns the GL context and makes it current on this thread at the set-up code (3),
// sent once per connection.
//
// A connection to a pipeline with a view makes the pipeline's sound wait for the first picture
// drawn, from the connection on (the thread's first turn may come seconds later); the first turn
// lets go if the view lets it pass without drawing, and so does a disconnection.
//
// Render modes: 1 normal (flat, optional sight enhance), 2 panoramic (sphere with gyroscope,
// gestures and split sight); any other value draws flat without passes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/output/egl_display_device.h"
#include "engine/output/quvix_video_info.h"
#include "engine/output/urender.h"
#include "engine/core/video_frame_info.h"

inline constexpr int URENDER_MODE_NORMAL = 1;
inline constexpr int URENDER_MODE_PANORAMIC = 2;

class URenderByEgl : public URender {
 public:
  URenderByEgl(const char* name, URenderOwner* owner, int renderMode);
  // Stops and joins the thread; the device goes with it.
  ~URenderByEgl() override;

  void stop() override;
  int connect(Quvix* player) override;
  void disconnect() override;
  int requestSnapshot() override;
  // One drawing step: only on the render thread, inside the view's answer to code 5.
  void renderFrame() override;
  void render() override;

  int renderMode() const { return mRenderMode; }

  // Setters from the controller's callers; stored in every mode, forwarded to the panoramic device.
  // The attitude (a matrix or gyro angles) set before the device exists is given to it when made.
  void setGyroscope(bool on);
  void panGesture(int state, float xOff, float yOff);
  void pinchGesture(int state, float ratio);
  void setGyroAngles(float a, float b, float c, float d);
  // -1 (and nothing changes) when matrix is null or shorter than 16 floats.
  int setRotationMatrix(int length, const float* matrix);
  void setInterfaceOrientation(int degrees);
  void resetPanoramic(int flag);
  void setSplitSight(bool on);
  // Normal mode only: takes the owner's isEnhance, linePos and line colour; the arguments other than
  // ratio are not read (the controller stored them in the owner first).
  void setEnhanceMode(int isEnhance, float linePos, float ratio);

  // For tests and the demo: state the render thread keeps.
  bool gyroscope() const { return mGyroscope.load(); }
  bool splitSight() const { return mSplitSight.load(); }
  int interfaceOrientation() const { return mInterfaceOrientation.load(); }
  float storedLinePos() const { return mLinePos.load(); }
  bool snapshotPending() const { return mSnapshotRequested.load(); }
  // The thread's body has returned (its join does not wait).
  bool ended() const { return mEnded.load(); }
  // The thread has begun its drawing turns, in which it makes the view's context current: after
  // stop() answers false, it never will.
  bool turnsBegun() const { return mTurnsBegun.load(); }
  // The device has made (and warmed up) what drawing needs whatever the frames' size.
  bool drawingPrepared() const { return mDrawingPrepared.load(); }
  // Frames drawn (device called) and frames taken from the pipeline since construction.
  int64_t framesDrawn() const { return mFramesDrawn.load(); }
  int64_t framesTaken() const { return mFramesTaken.load(); }
  // Redraws of the picture drawn last (a turned or paused sphere) since construction.
  int64_t viewRedraws() const { return mViewRedraws.load(); }
  // Media time (ms) of the last frame taken, -1 before the first.
  double lastFrameTimeMs() const { return mLastFrameTimeMs.load(); }
  // The panoramic view state of the device (empty before the first frame or in other modes).
  PanoramicViewState panoramicViewState();

 private:
  void sendInfo(Quvix* player, int code);
  void createDevice();
  // No pipeline connected, the drawing not yet prepared: asks the owner's view for its surface
  // (code 6) and, with its context current, makes one step of the device's preparation. True when
  // a step was made.
  bool prepareAhead();
  void serveSnapshot();
  void repeatWhilePaused(Quvix* player);
  // Playing with no frame due: redraws the last picture when the sphere turned since it was drawn.
  bool redrawTurnedView(Quvix* player);
  // A setter changed what the sphere shows: the render thread redraws it at its next turn, woken
  // if it waits.
  void viewTurned();
  void wake();
  // Waits up to `most` on the render thread; a turn of the view or stop ends the wait.
  void pause(std::chrono::milliseconds most);

  std::atomic<bool> mRunning{false};
  std::atomic<bool> mEnded{false};
  std::atomic<bool> mTurnsBegun{false};
  const int mRenderMode;
  std::mutex mDrawLock;  // the connected pipeline and the set-up flag; held across each code 5
  bool mSetupSent = false;
  bool mFirstTurnDue = false;  // under mDrawLock: connected, and no turn has asked the view yet
  std::atomic<bool> mDrawingPrepared{false};  // written on the render thread: the device's preparation is done
  std::unique_ptr<EglDisplayDevice> mDevice;
  std::mutex mDeviceLock;  // mDevice and the stored settings against the setters
  std::atomic<bool> mPrevEnhance{false};
  std::atomic<bool> mEnhance{false};
  std::atomic<float> mLinePos{0.f};
  std::atomic<bool> mSnapshotRequested{false};
  std::atomic<int> mInterfaceOrientation{0};
  // The attitude set last (a matrix or gyro angles; none after a reset), under mDeviceLock: the
  // device, made on this thread once the GL driver is loaded, starts from it.
  std::optional<std::array<float, 16>> mAttitude;
  std::atomic<int> mEnhanceLineColor{0};
  std::atomic<bool> mGyroscope{false};
  std::atomic<bool> mSplitSight{false};
  VideoFrameInfo mLastFrame;  // render thread only
  std::thread::id mRenderThread;
  bool mRenderFrameEntered = false;  // render thread only: the view drew during this turn
  // Render thread only: this thread's device has drawn a picture, so a paused turn has one to
  // repeat. Before it, the drawable holds nothing, and presenting it would show black.
  bool mPictureDrawn = false;
  std::atomic<int64_t> mFramesDrawn{0};
  std::atomic<int64_t> mFramesTaken{0};
  std::atomic<int64_t> mViewRedraws{0};
  std::atomic<bool> mViewTurned{false};  // the sphere turned since its last drawing
  std::mutex mWakeLock;                  // with mWakeCond: the render thread's waits
  std::condition_variable mWakeCond;
  std::atomic<double> mLastFrameTimeMs{-1};
};
