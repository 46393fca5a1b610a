// The software player's view: hosts the GL drawing surface (DVCoreEAGLLayer) as a sublayer and
// answers the engine's render thread through the drawing gate:
//   code 5: under the view's lock, lets the engine draw one frame now when it has an engine, is
//           active, not de-initialised and in a window; sleeps 10 ms when inactive or out of a
//           window; otherwise returns at once;
//   code 3: stores the video size, waits (bounded) until the view has a frame or is de-initialised,
//           sets the surface up on the render thread and fits the layer;
//   code 4: presents, shows the layer through the main queue after the first present, and runs the
//           sight-enhance sweep.
// The layer is fitted to the video by the gravity setting (0 fill, 1 the video's own size centred,
// 2 fit keeping the aspect, 3 fill keeping the aspect).
//
// Threads: main for everything but the gate codes, which come on the render thread. The view's lock
// (recursive: the engine calls back into the view while drawing) guards the engine pointer and the
// gate flags; the fields the render thread reads are atomics or under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/output/quvix_video_info.h"
#include "platform/ui/geometry.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_scheme_player.h"

class PeltoPlayer;

class DVCoreSoftwarePlayerView : public DVCoreSchemePlayerView {
 public:
  DVCoreSoftwarePlayerView();
  explicit DVCoreSoftwarePlayerView(platform::ui::Rect frame);
  ~DVCoreSoftwarePlayerView() override;

  const std::shared_ptr<DVCoreEAGLLayer>& eaglLayer() const { return layer_; }

  // Called by the scheme player before it lets the view go: stops the gate from drawing and
  // releases a render thread waiting at the set-up.
  void deinit();
  void setPeltoPlayer(PeltoPlayer* engine, uint64_t decodingScheme);
  uint64_t decodingScheme() const { return decodingScheme_.load(); }

  void setFrame(platform::ui::Rect frame) override;
  void resizeEAGLLayer();
  void setEAGLLayerFrame(platform::ui::Rect r);
  platform::ui::Rect getResizeRect() const;
  platform::ui::Point getViewPortOrigin(double width, double height) const;
  platform::ui::Rect getRectInGravityResizeMode() const;
  platform::ui::Rect getRectInGravityAspectMode() const;
  platform::ui::Rect getRectInGravityResizeAspectMode() const;
  platform::ui::Rect getRectInGravityResizeAspectFullMode() const;

  uint64_t gravity() const override { return gravityAtomic_.load(); }
  void setGravity(uint64_t g) override;
  bool spheer() const override { return spheerAtomic_.load(); }
  void setSpheer(bool on) override;
  void setGyroscope(bool on) override { gyroscope_ = on; }

  void disableRender() override;
  void enableRender() override;
  void appResignActive();
  void appBecomeActive();
  void disableCoreVideoRender();
  void enableCoreVideoRender();

  bool needSightEnhance() const override { return sweep_.needSightEnhance.load(); }
  void setNeedSightEnhance(bool on) override;
  bool needSightEnhanceStatus() const override { return sweep_.needSightEnhanceStatus.load(); }
  void setNeedSightEnhanceStatus(bool on) override;
  bool yellowLine() const override { return sweep_.yellowLine.load(); }
  void setYellowLine(bool on) override { sweep_.yellowLine = on; }
  bool isLivePlaying() const { return live_.load(); }
  void setIsLivePlaying(bool on) { live_ = on; }
  platform::ui::Size videoSize() const;
  void setVideoSize(platform::ui::Size s);
  bool isDinited() const { return deinited_.load(); }
  void setIsDinited(bool on) { deinited_ = on; }
  bool renderActive() const override { return active_.load(); }
  platform::ui::Rect eaglFrameRect() const override;
  bool renderStarted() const { return renderStarted_.load(); }

  // The render thread's entry (through DVCoreVideoInfoNotify); the two pointers are not read.
  void videoInfoNotify(const QuvixVideoInfo* info, int* state, int** state2);
  void doInitAfterPlayerPrepared();

  // How long the set-up waits for a frame before it goes on without one (the set-up then happens
  // at the first drawing turn that finds a frame).
  void setSetupWaitLimitMs(int ms) { setupWaitLimitMs_ = ms; }
  // Runs on main right after the first frame with a width woke a waiting set-up (tests use it to
  // hold main there while the set-up runs). Set before the view gets that frame.
  void setFrameWakeHook(std::function<void()> hook) { frameWakeHook_ = std::move(hook); }

  // What the gate did, for tests and the demo.
  struct GateCounts {
    int64_t draws = 0, sleeps = 0, returns = 0, setups = 0, presents = 0, setupTimeouts = 0;
    int64_t setupsAhead = 0;  // surfaces set up before any pipeline was connected (code 6)
  };
  GateCounts gateCounts() const;
  // Called with each call the sweep makes to the engine (isEnhance, linePos, ratio), on the
  // calling thread, after the call.
  void setEnhanceObserver(std::function<void(int, float, float)> observer);

  const char* kindName() const override { return "DVCoreSoftwarePlayerView"; }

 private:
  // The fit for the view as it is now, kept as the layer's current frame (empty: none, nothing kept).
  platform::ui::Rect takeFit();
  void p_init();
  void installNotificationObservers();
  void removeNotificationObservers();
  // Code 6: the surface set up (its context current on the calling thread) when that can be done
  // at once, before any pipeline is connected.
  void setUpSurfaceAhead();
  void setUp(const QuvixVideoInfo& info);
  bool setUpSurfaceLocked();
  void p_render();
  void p_enhance();
  void setEnhanceMode(PeltoPlayer* engine, int isEnhance, float linePos, float ratio);

  std::shared_ptr<DVCoreEAGLLayer> layer_;
  mutable std::recursive_mutex lock_;  // the view's lock
  PeltoPlayer* engine_ = nullptr;      // under lock_
  std::atomic<uint64_t> decodingScheme_{0};
  std::atomic<uint64_t> gravityAtomic_{2};
  std::atomic<bool> spheerAtomic_{false};
  std::atomic<bool> active_{true};
  std::atomic<bool> frameSet_{false};
  std::atomic<bool> renderStarted_{false};
  std::atomic<bool> deinited_{false};
  std::atomic<bool> live_{false};
  std::atomic<bool> setupPending_{false};
  std::atomic<int> setupWaitLimitMs_{5000};
  std::function<void()> frameWakeHook_;
  platform::ui::Rect lastFrame_;  // main
  mutable std::mutex sizeMutex_;  // video size and current frame (read and written on both threads)
  platform::ui::Size videoSize_;
  platform::ui::Rect currentFrame_;
  std::mutex frameWaitMutex_;
  std::condition_variable frameWait_;
  struct Sweep {
    std::atomic<bool> needSightEnhance{false};
    std::atomic<bool> needSightEnhanceStatus{false};
    std::atomic<bool> yellowLine{false};
    // Render thread (and main through setNeedSightEnhance, under the view's lock).
    bool alreadyEnhancedOnVideo = false;
    bool notEnhancedOnAd = false;
    int enhanceDistance = 0;
    float weight = 0;
    float linePosition = 0;
  } sweep_;
  mutable std::mutex countsMutex_;
  GateCounts counts_;
  std::function<void(int, float, float)> enhanceObserver_;  // under countsMutex_
};

// The render thread's listener: forwards each record to the view while the view lives.
class DVCoreVideoInfoNotify : public QuvixVideoInfoListener {
 public:
  explicit DVCoreVideoInfoNotify(std::weak_ptr<DVCoreSoftwarePlayerView> view) : view_(std::move(view)) {}
  void videoInfoNotify(const QuvixVideoInfo* info, int* state, int** state2) override {
    if (auto v = view_.lock()) v->videoInfoNotify(info, state, state2);
  }

 private:
  std::weak_ptr<DVCoreSoftwarePlayerView> view_;
};
