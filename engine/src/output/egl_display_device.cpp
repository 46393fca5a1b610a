#include "engine/output/egl_display_device.h"

#include <EGL/egl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <unistd.h>

#include <vector>

#include "engine/drawing/gl_filter_programs.h"
#include "drawing/gl_es2.h"
#include "platform/gl_errors.h"
#include "platform/log.h"

namespace {

constexpr const char* kNotSameThread = "[EGL]:Your operation is not in the same thread ! Do nothing !";
constexpr const char* kNotSameThreadUpdate =
    "[EGL]:Your operation is not in the same thread ! Do nothing in updateGrahpics Info!";

// Snapshot buffers are page-aligned, as the capture code that takes them over expects.
uint8_t* allocatePixels(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  void* p = nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, bytes) != 0) return nullptr;
  std::memset(p, 0, bytes);
  return static_cast<uint8_t*>(p);
}

bool contextCurrent() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// EglDisplayDevice (plain)

EglDisplayDevice::EglDisplayDevice() = default;

EglDisplayDevice::~EglDisplayDevice() {
  platform::log_error("[EGL]:egl display devices exit !");
  mDisplayProgram.reset();
  mPointer.reset();
}

int EglDisplayDevice::init(void*, int, int) {
  // The view sets the real viewport before every drawing; without a context yet (the view makes it
  // at the set-up code) there is no GL state to set.
  if (contextCurrent()) {
    glViewport(0, 0, mViewportWidth, mViewportHeight);
    glClearColor(1.f, 1.f, 1.f, 0.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
  }
  mThread = std::this_thread::get_id();
  platform::log_error("[EGL]:Set viewPort width=%d, height=%d, CurThreadId=%d", mViewportWidth, mViewportHeight,
                      static_cast<int>(gettid()));
  return 0;
}

bool EglDisplayDevice::onDeviceThread(const char* message) const {
  if (std::this_thread::get_id() == mThread) return true;
  platform::log_info("%s", message);
  return false;
}

bool EglDisplayDevice::sizesInvalid(int iw, int ih, int dw, int dh, int pixformate, int rotation) const {
  if (iw >= 1 && ih >= 1 && dw >= 1 && dh >= 1) return false;
  platform::log_info(
      "[EGL]:Invalid parameter ! imageW=%d, imageH=%d, dataW=%d, dataH=%d, pixformate=%d, rotation=%d", iw, ih,
      dw, dh, pixformate, rotation);
  return true;
}

bool EglDisplayDevice::sizesUnchanged(int iw, int ih, int dw, int dh) const {
  return iw == mImageWidth && ih == mImageHeight && dw == mDataWidth && dh == mDataHeight;
}

void EglDisplayDevice::storeSizes(int iw, int ih, int dw, int dh) {
  mImageWidth = iw;
  mImageHeight = ih;
  mDataWidth = dw;
  mDataHeight = dh;
}

void EglDisplayDevice::setColorRange(FrameColorRange range) {
  mColorRange = range;
  if (auto* yuv = dynamic_cast<EglDisplayYUV420Program*>(mDisplayProgram.get())) yuv->setColorRange(range);
}

int EglDisplayDevice::updateGraphicsInfo(int iw, int ih, int dw, int dh, int pixformate, int rotation) {
  if (!onDeviceThread(kNotSameThread)) return -1;
  if (sizesInvalid(iw, ih, dw, dh, pixformate, rotation)) return -1;
  // Decoded frames are NV12 whatever the source's pixel format was (full range, 10 bit, ...), so
  // the source format never decides whether a frame can be drawn.
  mPixelFormat = pixformate;
  bool created = false;
  if (!mDisplayProgram) {
    platform::log_error("[EGL]:Create yuv420 program!");
    auto yuv = std::make_unique<EglDisplayYUV420Program>();
    yuv->setColorRange(mColorRange);
    mDisplayProgram = std::move(yuv);
    created = true;
  }
  if (sizesUnchanged(iw, ih, dw, dh) && !created) return 0;
  if (!mPointer) {
    mPointer = std::make_unique<EglDisplayPointer>();
    mPointer->setFixedOrientation(false);
  }
  mPointer->updateVertexAndTexturePointer(rotation, static_cast<float>(static_cast<double>(iw) / dw),
                                          static_cast<float>(static_cast<double>(ih) / dh));
  mPointer->loadBuffers();
  mDisplayProgram->setupTextures(iw, ih, dw, dh, rotation);
  storeSizes(iw, ih, dw, dh);
  return 0;
}

int EglDisplayDevice::drawingGraphics(const uint8_t* data) {
  platform::log_error("[EGL]:In EglDisplayDevices drawingGraphics func !");
  if (!mDisplayProgram || !mPointer) return 0;
  glBindBuffer(GL_ARRAY_BUFFER, mPointer->vertexBuffer());
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mPointer->indexBuffer());
  if (data) {
    const uint8_t* planes[] = {data};
    mDisplayProgram->updateData(planes);
  } else {
    platform::log_error("[EGL]:Repeate former picture !");
  }
  mDisplayProgram->draw(0, mPointer->indexCount(), 0, 0);
  return 0;
}

int EglDisplayDevice::readPixels(uint8_t*) { return 0; }

int EglDisplayDevice::snapShot(SnapshotPixels* pixels, int* width, int* height) {
  if (!pixels || !width || !height) return -1;
  pixels->reset();
  *width = *height = 0;
  if (!mDisplayProgram) {
    platform::log_error("[EGL]:EglDisplayDevice::snapShot mDisplayProgram == NULL");
    return -1;
  }
  platform::log_info("[EGL]:EglDisplayDevice::snapShot mImageWidth %d, mImageHeight %d", mImageWidth, mImageHeight);
  SnapshotPixels buffer(allocatePixels(mImageWidth, mImageHeight));
  if (!buffer) {
    platform::log_error("[EGL]:screenShot malloc failed");
    return -1;
  }
  readPixels(buffer.get());
  *pixels = std::move(buffer);
  *width = mImageWidth;
  *height = mImageHeight;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EglDisplayDeviceEnhanceAndNight (normal)

EglDisplayDeviceEnhanceAndNight::EglDisplayDeviceEnhanceAndNight() = default;

EglDisplayDeviceEnhanceAndNight::~EglDisplayDeviceEnhanceAndNight() {
  mNusmProgram.reset();
  mRotateProgram.reset();
  mFbo.reset();
  mPointer.reset();
}

void EglDisplayDeviceEnhanceAndNight::setColorRange(FrameColorRange range) {
  EglDisplayDevice::setColorRange(range);
  if (mNusmProgram) mNusmProgram->setColorRange(range);
}

void EglDisplayDeviceEnhanceAndNight::setEnhance(bool on, float linePos, float ratio) {
  if (on)
    mFlags.fetch_or(2);
  else
    mFlags.fetch_and(~2);
  if (linePos >= 0) mLinePos = linePos;
  if (ratio >= 0) mRatio = ratio;
}

void EglDisplayDeviceEnhanceAndNight::setEnhanceLineColor(int color) { mLineColor = static_cast<float>(color); }

int EglDisplayDeviceEnhanceAndNight::updateGraphicsInfo(int iw, int ih, int dw, int dh, int pixformate,
                                                        int rotation) {
  if (!onDeviceThread(kNotSameThread)) return -1;
  if (sizesInvalid(iw, ih, dw, dh, pixformate, rotation)) return -1;
  mPixelFormat = pixformate;  // frames are NV12 whatever the source's format
  bool created = false;
  if (!mDisplayProgram) {
    platform::log_error("[EGL]:Create yuv420 program!");
    auto yuv = std::make_unique<EglDisplayYUV420Program>();
    yuv->setColorRange(mColorRange);
    mDisplayProgram = std::move(yuv);
    created = true;
  }
  // A new program is sized at once, so it can draw even when the sizes did not change.
  if (sizesUnchanged(iw, ih, dw, dh) && !created) return 0;
  if (mFbo) {
    platform::log_info("[EGL]:Change fbo size width=%d,height=%d", iw, ih);
    mFbo->resize(iw, ih);
  } else {
    platform::log_info("[EGL]:Create new fbo width=%d,height=%d", iw, ih);
    mFbo = std::make_unique<EglDrawingFbo>(iw, ih);
  }
  if (!mPointer) mPointer = std::make_unique<EglDisplayPointer>();
  if (!mNusmProgram) {
    mNusmProgram = std::make_unique<EglDisplayProgramNusmEnhance>();
    mNusmProgram->setColorRange(mColorRange);
  }
  if (!mRotateProgram) mRotateProgram = std::make_unique<EglDisplayProgramRotate>();
  if (!mDirectPointer) {
    mDirectPointer = std::make_unique<EglDisplayPointer>();
    mDirectPointer->setFixedOrientation(false);
  }
  mFboCurrent = false;
  mWidthRatio = static_cast<float>(static_cast<double>(iw) / dw);
  mHeightRatio = static_cast<float>(static_cast<double>(ih) / dh);
  platform::log_error("[EGL]:Create all need program !");
  mDisplayProgram->setupTextures(dw, dh, dw, dh, rotation);
  mNusmProgram->setupTextures(iw, ih, dw, dh, rotation);
  mRotateProgram->setupTextures(iw, ih, iw, ih, rotation);
  storeSizes(iw, ih, dw, dh);
  return 0;
}

void EglDisplayDeviceEnhanceAndNight::applyEnhance() {
  if (mFlags.load() & 2) {
    mNusmProgram->setEnhanceWidthRatio(mLinePos.load());
    mNusmProgram->setEnhanceRatio(mRatio.load());
    mNusmProgram->setLineColor(static_cast<int>(mLineColor.load()));
  } else {
    mNusmProgram->setEnhanceWidthRatio(0.f);
  }
}

void EglDisplayDeviceEnhanceAndNight::drawOffscreen() {
  mFbo->pushTarget();
  mFbo->bindNext();
  // The ratios cut the row padding of the frame buffer away.
  mPointer->updateVertexAndTexturePointer(0, mWidthRatio, mHeightRatio);
  mPointer->loadBuffers();
  applyEnhance();
  mNusmProgram->draw(0, mPointer->indexCount(), 0, 0);
  mPointer->updateVertexAndTexturePointer(0, 1.f, 1.f);
  mPointer->loadBuffers();
  mFbo->popTarget();
  mFboCurrent = true;
}

int EglDisplayDeviceEnhanceAndNight::drawingGraphics(const uint8_t* data) {
  if (!onDeviceThread(kNotSameThread)) return -1;
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mDisplayProgram || !mFbo || !mPointer || !mNusmProgram || !mRotateProgram || !mDirectPointer) return 0;
  if (data) {
    const uint8_t* planes[] = {data};
    mNusmProgram->updateData(planes);
  }
  const bool sharpen = (mFlags.load() & 2) != 0;
  GLint view[4] = {0, 0, 0, 0};
  if (sharpen) glGetIntegerv(GL_VIEWPORT, view);
  // The view-size sharpening works out four image pixels for each view pixel: it is the cheaper
  // way when the view is no larger than the image and has at most a quarter of its pixels.
  const bool sharpenAtView = sharpen && view[2] <= mImageWidth && view[3] <= mImageHeight &&
                             4LL * view[2] * view[3] <= static_cast<long long>(mImageWidth) * mImageHeight;
  if (!sharpen || sharpenAtView) {
    // Straight onto the view, upright, at the view's size: without a filter the colour conversion
    // alone; with sharpening, the image-size pass's picture as it would be scaled onto the view.
    // The pointer is sized here, as the ratios may have changed.
    mDirectPointer->updateVertexAndTexturePointer(0, mWidthRatio, mHeightRatio);
    mDirectPointer->loadBuffers();
    if (sharpen) {
      applyEnhance();
      mNusmProgram->drawSharpenedAtViewSize(mDirectPointer->indexCount());
    } else {
      mNusmProgram->drawConversion(mDirectPointer->indexCount());
    }
    mFboCurrent = false;
    return 0;
  }
  // Sharpening on the image's own pixels, then the picture scaled onto the view.
  drawOffscreen();
  const unsigned int input[] = {mFbo->currentTexture()};
  mRotateProgram->setInputTextures(input);
  mRotateProgram->setAngles(180.f, 0.f, 0.f);  // the off-screen picture is upside down
  mRotateProgram->draw(0, mPointer->indexCount(), 1, 0);
  return 0;
}

int EglDisplayDeviceEnhanceAndNight::readPixels(uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mFbo || !buffer) return 0;
  // The straight draw left the pair behind: the textures still hold the picture, so the pair is
  // drawn now, as the sharpening pass would have drawn it.
  if (!mFboCurrent && mNusmProgram && mPointer && std::this_thread::get_id() == mThread) drawOffscreen();
  mFbo->pushTarget();
  glBindFramebuffer(GL_FRAMEBUFFER, mFbo->currentFramebuffer());
  // The off-screen picture is upside down, so GL's bottom-up rows come out top row first.
  glReadPixels(0, 0, mImageWidth, mImageHeight, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
  if (unsigned int error = platform::gl_take_error())
    platform::log_error("EglDisplayDevice::snapShot glReadPixels error %d", static_cast<int>(error));
  mFbo->popTarget();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EglDisplayDevicePanoramic

EglDisplayDevicePanoramic::EglDisplayDevicePanoramic() = default;

EglDisplayDevicePanoramic::~EglDisplayDevicePanoramic() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mPanoramic = nullptr;
  }
  mDisplayProgram.reset();
  mPointer.reset();
}

EglDisplayProgramPanoramic* EglDisplayDevicePanoramic::program() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPanoramic;
}

void EglDisplayDevicePanoramic::setColorRange(FrameColorRange range) {
  mColorRange = range;
  if (mPanoramic) mPanoramic->setColorRange(range);  // render thread: the only writer of mPanoramic
}

void EglDisplayDevicePanoramic::setGyroscope(bool on) {
  mGyroscope = on;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mPanoramic) mPanoramic->setGyroscope(on);
}

void EglDisplayDevicePanoramic::setInterfaceOrientation(int degrees) {
  mInterfaceOrientation = degrees;
  std::lock_guard<std::mutex> lock(mMutex);
  if (mPanoramic) mPanoramic->setInterfaceOrientation(degrees);
}

void EglDisplayDevicePanoramic::setSplitSight(bool on) { mSplitSight = on; }

void EglDisplayDevicePanoramic::panGesture(int state, float xOff, float yOff) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mPanoramic) mPanoramic->panGesture(state, xOff, yOff);
}

void EglDisplayDevicePanoramic::pinchGesture(int state, float ratio) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mPanoramic) mPanoramic->pinchGesture(state, ratio);
}

void EglDisplayDevicePanoramic::setGyroAngles(float a, float b, float c, float d) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAttitude = EglDisplayProgramPanoramic::gyroAttitude(a, b, c, d);
  if (mPanoramic) mPanoramic->setGyroAngles(a, b, c, d);
}

void EglDisplayDevicePanoramic::setRotationMatrix(const float* matrix16) {
  if (matrix16 == nullptr) return;
  std::lock_guard<std::mutex> lock(mMutex);
  mAttitude.emplace();
  std::copy(matrix16, matrix16 + 16, mAttitude->begin());
  if (mPanoramic) mPanoramic->setRotationMatrix(matrix16);
}

void EglDisplayDevicePanoramic::resetPanoramic(int flag) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (flag != 0) mAttitude.reset();
  if (mPanoramic) mPanoramic->resetPanoramic(flag);
}

PanoramicViewState EglDisplayDevicePanoramic::viewState() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPanoramic ? mPanoramic->viewState() : PanoramicViewState{};
}

int EglDisplayDevicePanoramic::updateGraphicsInfo(int iw, int ih, int dw, int dh, int pixformate, int rotation) {
  if (!onDeviceThread(kNotSameThreadUpdate)) return -1;
  if (sizesInvalid(iw, ih, dw, dh, pixformate, rotation)) return -1;
  mPixelFormat = pixformate;
  if (sizesUnchanged(iw, ih, dw, dh)) return 0;
  // A preparation the first frame found half done is finished now rather than made again.
  if (mPreparingProgram) prepareDrawing();
  if (!std::exchange(mPreparedUnsized, false)) {
    auto pointer = std::make_unique<EglDisplayPointerPanoramic>();
    pointer->updateVertexAndTexturePointer(0, 1.f, 1.f);
    pointer->loadBuffers();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPanoramic) {
      auto created = std::make_unique<EglDisplayProgramPanoramic>(pointer.get());
      created->setGyroscope(mGyroscope.load());
      created->setInterfaceOrientation(mInterfaceOrientation.load());
      created->setColorRange(mColorRange);
      if (mAttitude) created->setRotationMatrix(mAttitude->data());
      mPanoramic = created.get();
      mDisplayProgram = std::move(created);
    }
    // The program lets go of the old mesh before the old buffers are deleted.
    mPanoramic->setMesh(pointer.get());
    mPointer = std::move(pointer);
  }
  mPanoramic->setupTextures(iw, ih, dw, dh, rotation);
  storeSizes(iw, ih, dw, dh);
  return 0;
}

bool EglDisplayDevicePanoramic::prepareDrawing() {
  // The sphere's mesh and the program's shaders do not depend on the frames' size: made while the
  // render thread waits for the first frame, not once it is there. Two steps: the mesh and the
  // program's build, then the warm-up draw (the driver compiles its code for the program there).
  if (mPanoramic || !onDeviceThread(kNotSameThreadUpdate)) return true;
  if (!mPreparingProgram) {
    auto pointer = std::make_unique<EglDisplayPointerPanoramic>();
    pointer->updateVertexAndTexturePointer(0, 1.f, 1.f);
    pointer->loadBuffers();
    mPreparingProgram = std::make_unique<EglDisplayProgramPanoramic>(pointer.get());
    mPreparingPointer = std::move(pointer);
    return false;
  }
  std::unique_ptr<EglDisplayPointerPanoramic> pointer = std::move(mPreparingPointer);
  std::unique_ptr<EglDisplayProgramPanoramic> created = std::move(mPreparingProgram);
  created->setGyroscope(mGyroscope.load());
  created->setInterfaceOrientation(mInterfaceOrientation.load());
  created->setColorRange(mColorRange);
  // Before the program is shared: the setters that wait on the device lock are not held meanwhile.
  created->warmUp();
  std::lock_guard<std::mutex> lock(mMutex);
  // Under the lock that the setters take: no attitude set meanwhile is lost.
  if (mAttitude) created->setRotationMatrix(mAttitude->data());
  mPanoramic = created.get();
  mDisplayProgram = std::move(created);
  mPanoramic->setMesh(pointer.get());
  mPointer = std::move(pointer);
  mPreparedUnsized = true;
  return true;
}

void EglDisplayDevicePanoramic::drawSphere(const uint8_t* data, EglDisplayProgramPanoramic* program) {
  const bool split = mSplitSight.load();
  GLint vp[4] = {0, 0, 0, 0};
  if (split) {
    glGetIntegerv(GL_VIEWPORT, vp);
    glViewport(0, 0, vp[2], vp[3] / 2);
  }
  if (data) {
    const uint8_t* planes[] = {data};
    program->updateData(planes);
  }
  program->draw(1, gldraw::kSphereVertexCount, 0, 1);
  if (split) {
    // The upper eye: the frame is uploaded again, as each eye's pass is a full drawing.
    glViewport(0, vp[3] / 2, vp[2], vp[3] / 2);
    if (data) {
      const uint8_t* planes[] = {data};
      program->updateData(planes);
    }
    program->draw(1, gldraw::kSphereVertexCount, 0, 1);
    // Back to the whole view, so a drawing that is not followed by a present (a snapshot, a
    // repeat) does not halve the viewport again.
    glViewport(vp[0], vp[1], vp[2], vp[3]);
  }
}

int EglDisplayDevicePanoramic::drawingGraphics(const uint8_t* data) {
  if (!onDeviceThread(kNotSameThread)) return -1;
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mPanoramic) return 0;
  drawSphere(data, mPanoramic);
  return 0;
}

int EglDisplayDevicePanoramic::snapShot(SnapshotPixels* pixels, int* width, int* height) {
  if (!pixels || !width || !height) return -1;
  pixels->reset();
  *width = *height = 0;
  if (!mDisplayProgram) {
    platform::log_error("[EGL]:EglDisplayDevice::snapShot mDisplayProgram == NULL");
    return -1;
  }
  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  const int w = vp[2], h = vp[3];
  platform::log_info("[EGL]:EglDisplayDevice::snapShot mImageWidth %d, mImageHeight %d", w, h);
  SnapshotPixels buffer(allocatePixels(w, h));
  if (!buffer) {
    platform::log_error("[EGL]:screenShot malloc failed");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Drawn exactly as for display (texture coordinates flipped as on screen) and read back in
    // GL's bottom-up rows, which are then reversed: the picture comes out upright and unmirrored
    // at any pitch, top row first like the normal device's read-back.
    drawSphere(nullptr, mPanoramic);
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    platform::log_error("EglDisplayDevice::snapShot glReadPixels ********************");
    glReadPixels(vp[0], vp[1], w, h, GL_RGBA, GL_UNSIGNED_BYTE, buffer.get());
    if (unsigned int error = platform::gl_take_error())
      platform::log_info("EglDisplayDevice::snapShot glReadPixels error %d", static_cast<int>(error));
  }
  const size_t row = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> tmp(row);
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* a = buffer.get() + static_cast<size_t>(y) * row;
    uint8_t* b = buffer.get() + static_cast<size_t>(h - 1 - y) * row;
    std::memcpy(tmp.data(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, tmp.data(), row);
  }
  *pixels = std::move(buffer);
  *width = w;
  *height = h;
  return 0;
}
