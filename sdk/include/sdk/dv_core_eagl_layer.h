// The drawing surface of the software player's view, as a layer of the view tree. The GL context
// and the drawable are made on the render thread at the first frame (surfaceless EGL); the drawable
// is the layer's size times its contents scale and follows the layer when it is re-fitted. Each
// present can be read back (off unless a test or the demo turns it on), and the read-back frame is
// what the snapshot renderer draws for this layer.
//
// The layer also carries a renderer of its own for bi-planar YCbCr pictures (NV12) with flat and
// sphere views, its own projection, pinch and pan, the device attitude and the sharpening sweep.
//
// Locks: the layer's lock guards the GL objects, the renderer's view state and the sweep; it is
// taken by every render-thread operation and by the gesture handlers on main. The frame mutex (a
// leaf) guards the read-back frame. Order: view lock, layer lock, layer geometry, frame mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/gl_image.h"
#include "platform/gl_layer.h"
#include "platform/motion_manager.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image.h"
#include "platform/ui/layer.h"

namespace platform {
class GlTexture;
class GlTextureCache;
}  // namespace platform

class DVCoreEAGLLayer : public platform::ui::Layer {
 public:
  DVCoreEAGLLayer();
  ~DVCoreEAGLLayer() override;

  // ---- surface (render thread) ----
  // Makes the context and the drawable on the calling thread at the first call; later calls make the
  // existing context current here (a sphere toggle moves drawing to a new render thread) and bind
  // the drawable. False when no context could be made (nothing is drawn then).
  bool setupRenderProperties();
  // Presents what was drawn, re-sizes the drawable when the layer's pixel size changed, and binds the
  // drawable with the whole-drawable viewport for the next drawing.
  void render();
  // Clears to opaque black and presents.
  void cleanUpScreen();
  // The drawable's size in pixels (0 x 0 before set-up).
  platform::ui::Size renderLayerSize() const;
  void setPresentationRect(platform::ui::Size s);
  platform::ui::Size presentationRect() const;
  bool hasContext() const;
  // Releases the context from the calling thread (a render thread that ends).
  void releaseContext();

  // Read-back of each present (tests, the demo, the snapshot renderer).
  void setReadBack(bool on) override { readBack_.store(on); }
  uint64_t presentedFrames() const override;
  platform::GlImage lastPresentedFrame() const;
  // Run on the presenting thread after each present, with the layer's lock held (tests: every
  // picture of a start in order, the first one included). It may read `presentedFrames` and
  // `lastPresentedFrame`, nothing else of the layer. Empty: none.
  void setPresentObserver(std::function<void()> observer);
  std::shared_ptr<const platform::ui::Image> contentsImage() const override;
  // The read-back's storage (how often it had to be made new).
  const platform::ui::ImagePool& framePool() const { return *framePool_; }
  const char* placeholderText() const override { return "GL"; }
  bool live() const override { return true; }

  // Sweep settings shared with the view.
  void setNeedSightEnhance(int on);
  void setNeedSightEnhanceStatus(int on);

  // ---- pixel-buffer renderer (the calling thread owns the context) ----
  // Takes and holds `buffer`, draws it (flat or on the sphere) and presents. A layer with no pixel
  // size, a buffer whose geometry does not hold a picture, or a view state that is not finite draws
  // nothing (with a log line).
  void displayPixelBuffer(std::shared_ptr<platform::Nv12PixelBuffer> buffer);
  // Redraws the held buffer when something moves (the attitude on the sphere, the sweep when flat).
  void displayPixelBufferWhenNil();
  bool setupShaders();
  void setEnableSpheerMode(bool on);
  void setCurrentIsPlayingVideo(bool on);
  // Pinch recognizers zoom, pan recognizers turn the sphere; others are ignored. Main thread.
  void setTouchMovedGestureRecognizer(platform::ui::GestureRecognizer& recognizer);
  void gyroOpen(std::shared_ptr<platform::MotionManager> manager);
  void gyroClose();
  void setSpheerInitialParameters();
  void turnPlanetMode();
  void touchMoveToX(double x, double y);
  void disableExtraMovement();

  // The view state (tests set and read it). Non-finite or non-positive zoom or angle, and a near
  // plane at or beyond the far one, are refused with a log line.
  bool setViewParameters(double zoom, double angle, double near);
  double zoom() const;
  double angle() const;
  double near() const;
  int planetMode() const;
  void setZooming(bool on);
  void setGyroActive(bool on);
  // Computes the model-view-projection matrix from the view state (easing the near plane once),
  // as each sphere draw does; false (matrix unchanged) when the result is not finite.
  bool modelProjectionMatrix(double angle, float aspect);
  void modelViewProjection(float out[16]) const;
  void pitchMatrix(float out[16]) const;
  void yawMatrix(float out[16]) const;
  int enhanceDistance() const;
  int displayedFrames() const { return displayed_.load(); }
  // out = a x b for column-major 4 x 4 matrices; out may alias a or b.
  static void matrixMul4(const float* a, const float* b, float* out);
  // The two conversions, column-major 3 x 3, rgb = M x (y - 16/255, cb - 0.5, cr - 0.5).
  static const float* conversionBT709();
  static const float* conversionBT601();
  const float* preferredConversion() const;

 private:
  struct Renderer;
  void setupBuffersLocked();
  void presentLocked();
  double normalizedAngleLocked();
  double normalizedNearLocked();
  void updateZoomValueLocked();
  bool modelProjectionMatrixLocked(double angle, float aspect);
  void touchMovedLocked(float a, float b);
  void enhanceStepLocked(int backingWidth);
  void drawHeldLocked();
  void pinchForZoom(platform::ui::PinchGestureRecognizer& r);
  void panGesture(platform::ui::PanGestureRecognizer& r);

  mutable std::recursive_mutex lock_;
  std::shared_ptr<platform::GlLayer> gl_;  // under lock_
  std::unique_ptr<Renderer> renderer_;     // under lock_
  std::atomic<bool> readBack_{false};
  std::atomic<int> displayed_{0};
  mutable std::mutex frameMutex_;
  std::shared_ptr<const platform::ui::Image> frameImage_;
  // The frames' storage, reused frame after frame (under lock_, as the read-back).
  std::shared_ptr<platform::ui::ImagePool> framePool_ = platform::ui::ImagePool::create();
  uint64_t frames_ = 0;
  std::function<void()> presentObserver_;  // under frameMutex_
};
