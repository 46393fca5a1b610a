// Display devices: how the render thread turns one decoded NV12 frame into a picture on the view's
// surface. The plain device draws the frame flat; the normal device draws it off-screen through the
// sharpening program and then upright onto the view; the panoramic device maps it onto the inside
// of the sphere, once or once per eye (split sight).
//
// Every operation but the destructors and the panoramic view-state forwards runs on the render
// thread with the view's GL context current; the device thread check refuses other threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/drawing/gl_framebuffer_pair.h"
#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "engine/output/urender.h"
#include "engine/core/video_frame_info.h"

class EglDisplayProgramRotate;

class EglDisplayDevice {
 public:
  EglDisplayDevice();
  virtual ~EglDisplayDevice();
  EglDisplayDevice(const EglDisplayDevice&) = delete;
  EglDisplayDevice& operator=(const EglDisplayDevice&) = delete;

  // Sizes the device for a frame (the six values of a VideoFrameInfo). 0, or -1 when refused.
  virtual int updateGraphicsInfo(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int pixformate,
                                 int rotation);
  // Draws one NV12 frame, or repeats the last picture when data is null.
  virtual int drawingGraphics(const uint8_t* data);
  // Makes what drawing needs whatever the frames' size (programs, meshes) ahead of the first frame,
  // with a context current on the device's thread; the first sizing then only sizes. One step per
  // call (each a few tens of milliseconds with a software rasteriser), so that a thread told to
  // stop meanwhile ends after the step in progress: true once nothing is left to prepare.
  virtual bool prepareDrawing() { return true; }
  // Reads the device's own picture back into buffer (image size, RGBA); the plain device has none.
  virtual int readPixels(uint8_t* buffer);
  // Reads the drawn picture back: RGBA, top row first. 0, or -1 with pixels null and sizes 0.
  virtual int snapShot(SnapshotPixels* pixels, int* width, int* height);
  // The colour range of the frames to come (from their VideoFrameInfo).
  virtual void setColorRange(FrameColorRange range);

  // Makes the calling thread the device thread and sets the GL state drawing starts from.
  int init(void* reserved, int width, int height);

  int imageWidth() const { return mImageWidth; }
  int imageHeight() const { return mImageHeight; }
  int dataWidth() const { return mDataWidth; }
  int dataHeight() const { return mDataHeight; }
  bool hasProgram() const { return mDisplayProgram != nullptr; }

 protected:
  // True on the device thread; otherwise logs `message` and the caller returns -1.
  bool onDeviceThread(const char* message) const;
  bool sizesInvalid(int iw, int ih, int dw, int dh, int pixformate, int rotation) const;
  bool sizesUnchanged(int iw, int ih, int dw, int dh) const;
  void storeSizes(int iw, int ih, int dw, int dh);

  std::mutex mMutex;
  std::thread::id mThread;
  std::unique_ptr<EglDisplayProgram> mDisplayProgram;
  std::unique_ptr<EglDisplayPointer> mPointer;
  int mPixelFormat = -1;
  int mViewportWidth = 0;
  int mViewportHeight = 0;
  int mImageWidth = 0;
  int mImageHeight = 0;
  int mDataWidth = 0;
  int mDataHeight = 0;
  FrameColorRange mColorRange = FrameColorRange::Video;
};

// The normal (flat) device. With sight enhance off the frame goes straight onto the view at the
// view's size through the colour conversion alone. With it on, the frame is sharpened off-screen at
// the image size, then turned upright onto the view; a view no larger than the image, with at most
// a quarter of its pixels, gets that same picture computed straight at its own pixels instead. The
// read-back is always the image-size off-screen picture, drawn on demand when the last frame went
// straight onto the view.
class EglDisplayDeviceEnhanceAndNight : public EglDisplayDevice {
 public:
  EglDisplayDeviceEnhanceAndNight();
  ~EglDisplayDeviceEnhanceAndNight() override;
  int updateGraphicsInfo(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int pixformate,
                         int rotation) override;
  int drawingGraphics(const uint8_t* data) override;
  int readPixels(uint8_t* buffer) override;
  void setColorRange(FrameColorRange range) override;

  // Sight enhance on or off; linePos (divider as a fraction of the width) and ratio (strength) are
  // taken when 0 or more.
  void setEnhance(bool on, float linePos, float ratio);
  void setEnhanceLineColor(int color);
  bool enhanceOn() const { return (mFlags.load() & 2) != 0; }
  float linePos() const { return mLinePos.load(); }

 private:
  std::atomic<int> mFlags{0};
  std::atomic<float> mLinePos{1.1f};
  std::atomic<float> mRatio{2.0f};
  std::atomic<float> mLineColor{0.f};
  float mWidthRatio = 1.f;
  float mHeightRatio = 1.f;
  std::unique_ptr<EglDrawingFbo> mFbo;
  std::unique_ptr<EglDisplayProgramNusmEnhance> mNusmProgram;
  std::unique_ptr<EglDisplayProgramRotate> mRotateProgram;
  std::unique_ptr<EglDisplayPointer> mDirectPointer;  // upright quad for the straight draw
  bool mFboCurrent = false;  // the framebuffer pair holds the last picture drawn

  // Hands the sharpening program the enhance flag, divider, strength and line colour.
  void applyEnhance();
  // Draws the textures' picture into the framebuffer pair at the image size (upside down).
  void drawOffscreen();
};

// The panoramic device: the frame on the inside of the sphere; view-state setters are forwarded to
// its program from the caller's thread. The program is made on the render thread at the first
// drawing turn; an attitude set before then is kept and given to it as it is made.
class EglDisplayDevicePanoramic : public EglDisplayDevice {
 public:
  EglDisplayDevicePanoramic();
  ~EglDisplayDevicePanoramic() override;
  int updateGraphicsInfo(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int pixformate,
                         int rotation) override;
  int drawingGraphics(const uint8_t* data) override;
  int snapShot(SnapshotPixels* pixels, int* width, int* height) override;
  void setColorRange(FrameColorRange range) override;
  bool prepareDrawing() override;

  // Any thread (the render thread's setters, under its device lock); no GL call.
  void setGyroscope(bool on);
  void setInterfaceOrientation(int degrees);
  void setSplitSight(bool on);
  void panGesture(int state, float xOff, float yOff);
  void pinchGesture(int state, float ratio);
  void setGyroAngles(float a, float b, float c, float d);
  void setRotationMatrix(const float* matrix16);
  void resetPanoramic(int flag);
  bool gyroscope() const { return mGyroscope.load(); }
  bool splitSight() const { return mSplitSight.load(); }
  int interfaceOrientation() const { return mInterfaceOrientation.load(); }
  // The program's view state (empty state before the first sizing).
  PanoramicViewState viewState();

 private:
  // The program, published under the device mutex for the forwards from other threads.
  EglDisplayProgramPanoramic* program();
  void drawSphere(const uint8_t* data, EglDisplayProgramPanoramic* program);

  std::atomic<bool> mGyroscope{false};
  std::atomic<int> mInterfaceOrientation{1};
  std::atomic<bool> mSplitSight{false};
  EglDisplayProgramPanoramic* mPanoramic = nullptr;  // owned through mDisplayProgram
  // The attitude set last (a matrix or gyro angles; none after a reset), under mMutex: a program
  // made after it was set starts from it, so the first picture faces the way already asked for.
  std::optional<std::array<float, 16>> mAttitude;
  bool mPreparedUnsized = false;  // the mesh and program prepareDrawing made await the first sizing
  // The mesh and program of the preparation's first step, not yet warmed up nor shared.
  std::unique_ptr<EglDisplayPointerPanoramic> mPreparingPointer;
  std::unique_ptr<EglDisplayProgramPanoramic> mPreparingProgram;
};
