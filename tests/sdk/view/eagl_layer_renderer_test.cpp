// The GL layer's own renderer for NV12 pictures: colours under both conversions read back from
// llvmpipe, flat and on the sphere, padded rows, the projection against numbers worked out by hand,
// pinch and pan through the view layer's recognizers, and input it must refuse without drawing.
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/gl_texture_cache.h"
#include "platform/motion_manager.h"
#include "platform/nv12_pixel_buffer.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/object.h"
#include "platform/ui/view.h"
#include "sdk/dv_core_eagl_layer.h"
#include "view_test_support.h"

namespace {

std::shared_ptr<DVCoreEAGLLayer> makeLayer(double w, double h, bool sphere = false) {
  auto layer = std::make_shared<DVCoreEAGLLayer>();
  layer->setBounds({0, 0, w, h});
  layer->setContentsScale(1);
  layer->setReadBack(true);
  layer->setEnableSpheerMode(sphere);
  return layer;
}

std::shared_ptr<platform::Nv12PixelBuffer> solid(int w, int h, uint8_t y, uint8_t cb, uint8_t cr,
                                                 platform::YCbCrMatrix m, int lumaStride = 0, int chromaStride = 0) {
  auto b = platform::Nv12PixelBuffer::create(w, h, lumaStride, chromaStride);
  if (b) {
    b->fill(y, cb, cr);
    b->setMatrixAttachment(m);
  }
  return b;
}

TEST(EaglLayerRenderer, SolidPicturesGiveTheColourOfTheirMatrix) {
  using M = platform::YCbCrMatrix;
  struct Case {
    uint8_t y, cb, cr;
    M matrix;
    bool sphere;
    int r, g, b;  // worked out from rgb = M (y - 16/255, cb - 0.5, cr - 0.5)
  };
  const Case cases[] = {
      {120, 100, 170, M::ITU_R_709_2, false, 197, 104, 63}, {120, 100, 170, M::ITU_R_601_4, false, 189, 97, 66},
      {110, 150, 90, M::Unset, false, 42, 125, 157},        {110, 150, 90, M::ITU_R_601_4, false, 50, 131, 155},
      {110, 150, 90, M::SMPTE_240M_1995, false, 42, 125, 157},
      {120, 100, 170, M::ITU_R_601_4, true, 189, 97, 66},   {110, 150, 90, M::Unset, true, 42, 125, 157},
  };
  for (const Case& c : cases) {
    auto layer = makeLayer(96, 48, c.sphere);
    // Padded rows, as a decoder hands them.
    layer->displayPixelBuffer(solid(64, 32, c.y, c.cb, c.cr, c.matrix, 80, 72));
    const platform::GlImage img = layer->lastPresentedFrame();
    ASSERT_EQ(img.width, 96);
    const auto centre = img.at(48, 24);
    EXPECT_TRUE(viewtest::near(centre, c.r, c.g, c.b, 2))
        << "y " << int(c.y) << " matrix " << int(c.matrix) << (c.sphere ? " sphere" : " flat") << ": got "
        << viewtest::describe(centre);
  }
}

TEST(EaglLayerRenderer, LayersOfBothModesKeepTheirOwnProgramsAndViewState) {
  auto flat = makeLayer(96, 48, false);
  auto sphere = makeLayer(96, 48, true);
  ASSERT_TRUE(sphere->setViewParameters(1.2, 100, 0.2));
  for (int round = 0; round < 3; ++round) {
    flat->displayPixelBuffer(solid(64, 32, 120, 100, 170, platform::YCbCrMatrix::ITU_R_709_2));
    sphere->displayPixelBuffer(solid(64, 32, 110, 150, 90, platform::YCbCrMatrix::ITU_R_601_4));
    EXPECT_TRUE(viewtest::near(flat->lastPresentedFrame().at(48, 24), 197, 104, 63, 2)) << round;
    EXPECT_TRUE(viewtest::near(sphere->lastPresentedFrame().at(48, 24), 50, 131, 155, 2)) << round;
  }
  EXPECT_EQ(flat->zoom(), 1.7);
  EXPECT_EQ(sphere->zoom(), 1.2);
}

TEST(EaglLayerRenderer, GesturesOnMainWhileAnotherThreadDraws) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto layer = makeLayer(120, 60, true);
  auto view = platform::ui::make<platform::ui::View>(platform::ui::Rect{0, 0, 375, 667});
  d.window()->addSubview(view);
  std::weak_ptr<DVCoreEAGLLayer> weak = layer;
  auto action = [weak](platform::ui::GestureRecognizer& r) {
    if (auto l = weak.lock()) l->setTouchMovedGestureRecognizer(r);
  };
  view->addGestureRecognizer(platform::ui::make<platform::ui::PinchGestureRecognizer>(action));
  view->addGestureRecognizer(platform::ui::make<platform::ui::PanGestureRecognizer>(action));
  viewtest::RenderThread render;
  std::atomic<bool> stop{false};
  auto picture = solid(64, 32, 110, 150, 90, platform::YCbCrMatrix::Unset);
  std::function<void()> draw = [&] {
    layer->displayPixelBuffer(picture);
    if (!stop.load()) render.post(draw);
  };
  render.post(draw);
  for (int i = 0; i < 4; ++i) {
    d.drag({100, 300}, {220, 260});
    ASSERT_TRUE(d.pinch(view, 100 + 40 * i, 300 - 40 * i));
  }
  ASSERT_TRUE(d.runUntil([&] { return layer->displayedFrames() >= 3; }));
  stop = true;
  render.post([&] { layer->releaseContext(); }).wait();
  // Whatever the gestures did, the last picture is the video's colour where the sphere shows it.
  EXPECT_TRUE(viewtest::near(layer->lastPresentedFrame().at(60, 30), 42, 125, 157, 2))
      << viewtest::describe(layer->lastPresentedFrame().at(60, 30));
}

// A layer let go while a render thread that did not end still holds its context cannot delete its
// texture names: they go with the context. Deleted on the context the freeing thread has current,
// they would take another layer's textures of the same names.
TEST(EaglLayerRenderer, ALayerFreedWhileItsContextIsHeldElsewhereLeavesOtherContextsTexturesAlone) {
  auto held = makeLayer(96, 48);
  viewtest::RenderThread render;
  render.post([&] {
    held->displayPixelBuffer(solid(64, 32, 120, 100, 170, platform::YCbCrMatrix::ITU_R_709_2));
    // A picture of another size: the first picture's textures are kept for reuse.
    held->displayPixelBuffer(solid(32, 16, 120, 100, 170, platform::YCbCrMatrix::ITU_R_709_2));
  }).wait();
  ASSERT_EQ(held->displayedFrames(), 2);

  // This thread's own context, with textures of every low name.
  auto own = makeLayer(96, 48);
  own->displayPixelBuffer(solid(64, 32, 110, 150, 90, platform::YCbCrMatrix::Unset));
  std::vector<GLuint> made(32);
  glGenTextures(static_cast<GLsizei>(made.size()), made.data());
  const uint8_t texel[4] = {1, 2, 3, 4};
  for (GLuint name : made) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  }
  std::vector<GLuint> before;
  for (GLuint name = 1; name <= 64; ++name)
    if (glIsTexture(name)) before.push_back(name);
  ASSERT_GE(before.size(), made.size());

  held.reset();
  for (GLuint name : before) EXPECT_TRUE(glIsTexture(name)) << "texture " << name << " of this thread's context";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_TRUE(viewtest::near(own->lastPresentedFrame().at(48, 24), 42, 125, 157, 2));
  own->displayPixelBuffer(solid(64, 32, 110, 150, 90, platform::YCbCrMatrix::Unset));
  EXPECT_TRUE(viewtest::near(own->lastPresentedFrame().at(48, 24), 42, 125, 157, 2))
      << viewtest::describe(own->lastPresentedFrame().at(48, 24));
  glDeleteTextures(static_cast<GLsizei>(made.size()), made.data());
  own->releaseContext();
  render.post([] { eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }).wait();
}

TEST(EaglLayerRenderer, RefusedInputDrawsNothing) {
  using M = platform::YCbCrMatrix;
  EXPECT_EQ(platform::Nv12PixelBuffer::create(-2, 4), nullptr);
  EXPECT_EQ(platform::Nv12PixelBuffer::create(4, 4, -1, 0), nullptr);
  EXPECT_EQ(platform::Nv12PixelBuffer::create(1 << 20, 1 << 20), nullptr);
  struct Case {
    const char* what;
    std::shared_ptr<platform::Nv12PixelBuffer> buffer;
    double layerW, layerH;
  };
  const Case cases[] = {
      {"odd width", solid(63, 32, 120, 100, 170, M::Unset), 64, 32},
      {"odd height", solid(64, 31, 120, 100, 170, M::Unset), 64, 32},
      {"zero size", solid(0, 0, 120, 100, 170, M::Unset), 64, 32},
      {"short luma stride", solid(64, 32, 120, 100, 170, M::Unset, 32, 0), 64, 32},
      {"short chroma stride", solid(64, 32, 120, 100, 170, M::Unset, 0, 40), 64, 32},
      {"zero-size layer", solid(64, 32, 120, 100, 170, M::Unset), 0, 0},
      {"negative layer", solid(64, 32, 120, 100, 170, M::Unset), -64, 32},
  };
  for (const Case& c : cases) {
    for (bool sphere : {false, true}) {
      auto layer = makeLayer(c.layerW, c.layerH, sphere);
      layer->displayPixelBuffer(c.buffer);
      EXPECT_EQ(layer->displayedFrames(), 0) << c.what << (sphere ? " sphere" : " flat");
      EXPECT_EQ(layer->presentedFrames(), 0u) << c.what;
    }
  }
  // A view state that is not finite is refused, and the sphere draws nothing with it.
  auto layer = makeLayer(64, 32, true);
  EXPECT_FALSE(layer->setViewParameters(1.7, std::nan(""), 0.1));
  EXPECT_FALSE(layer->setViewParameters(0, 90, 0.1));
  EXPECT_FALSE(layer->setViewParameters(1.7, 90, 3));
  EXPECT_FALSE(layer->modelProjectionMatrix(std::nan(""), 2.f));
  EXPECT_FALSE(layer->modelProjectionMatrix(90, 0.f));
  layer->touchMoveToX(std::nan(""), 1);
  float pitch[16];
  layer->pitchMatrix(pitch);
  EXPECT_EQ(pitch[5], 1.f);
}

TEST(EaglLayerRenderer, ProjectionMatchesTheHandWorkedTable) {
  struct Case {
    double zoom, angle, near;
    float aspect;
    // P[0], P[5], P[10], P[14] and the model-view-projection's [14] and [15] (the eye moved by the zoom).
    float p0, p5, p10, p14, m14, m15;
  };
  // The near plane eases by 0.005 towards 0.1 when below it (compared with 0.1 in single precision,
  // so 0.1 itself counts as below).
  const Case cases[] = {
      {1.7, 90, 0.2, 2.0f, 1.004135f, 2.008271f, -1.181818f, -0.4363636f, -0.4363636f, 0.f},
      {1.0, 90, 0.1, 0.5625f, 1.777778f, 1.f, -1.091503f, -0.2196078f, -0.9836601f, -0.7f},
      {0.975, 115, 0.05, 1.0f, 0.6014699f, 0.6014699f, -1.046908f, -0.11258f, -0.8715885f, -0.725f},
      {1.3, 100, 0.3, -1.5f, 0.8392706f, 1.258906f, -1.285714f, -0.6857143f, -1.2f, -0.4f},
  };
  for (const Case& c : cases) {
    auto layer = makeLayer(64, 32, true);
    ASSERT_TRUE(layer->setViewParameters(c.zoom, c.angle, c.near));
    ASSERT_TRUE(layer->modelProjectionMatrix(c.angle, c.aspect));
    float m[16];
    layer->modelViewProjection(m);
    const std::string row = "zoom " + std::to_string(c.zoom) + " angle " + std::to_string(c.angle);
    EXPECT_NEAR(m[0], c.p0, 2e-6) << row;
    EXPECT_NEAR(m[5], c.p5, 2e-6) << row;
    EXPECT_NEAR(m[10], c.p10, 2e-6) << row;
    EXPECT_NEAR(m[11], -1.f, 0) << row;
    EXPECT_NEAR(m[14], c.m14, 2e-6) << row;
    EXPECT_NEAR(m[15], c.m15, 2e-6) << row;
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13}) EXPECT_EQ(m[i], 0.f) << row << " element " << i;
  }
}

TEST(EaglLayerRenderer, TheViewStateStartsUsableAndPinchClampsAndKeepsItsZoom) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  auto layer = makeLayer(200, 100, true);
  // Usable before anyone sets the initial parameters.
  EXPECT_EQ(layer->zoom(), 1.7);
  EXPECT_EQ(layer->angle(), 90.0);
  EXPECT_EQ(layer->near(), 0.1);
  auto view = platform::ui::make<platform::ui::View>(platform::ui::Rect{0, 0, 375, 667});
  d.window()->addSubview(view);
  auto pinch = platform::ui::make<platform::ui::PinchGestureRecognizer>(
      [layer](platform::ui::GestureRecognizer& r) { layer->setTouchMovedGestureRecognizer(r); });
  auto pan = platform::ui::make<platform::ui::PanGestureRecognizer>(
      [layer](platform::ui::GestureRecognizer& r) { layer->setTouchMovedGestureRecognizer(r); });
  view->addGestureRecognizer(pinch);
  view->addGestureRecognizer(pan);
  struct Case {
    int planet;
    double span0, span1, want;
  };
  const Case cases[] = {{0, 100, 300, 1.7}, {0, 300, 60, 0.975}, {1, 300, 60, 0.7195}, {1, 100, 300, 1.7}};
  for (const Case& c : cases) {
    if (layer->planetMode() != c.planet) layer->turnPlanetMode();
    ASSERT_TRUE(d.pinch(view, c.span0, c.span1));
    d.settle();
    // The pinch has ended: the zoom stays where the pinch left it (never 0).
    EXPECT_DOUBLE_EQ(layer->zoom(), c.want) << "planet " << c.planet << " " << c.span0 << " -> " << c.span1;
  }
  // A horizontal drag turns the sphere about its vertical axis only.
  layer->setSpheerInitialParameters();
  d.drag({100, 300}, {200, 300});
  float yaw[16], pitch[16];
  layer->yawMatrix(yaw);
  layer->pitchMatrix(pitch);
  EXPECT_LT(yaw[0], 1.f);
  EXPECT_LT(yaw[8], 0.f);  // sin of a negative angle: a drag to the right turns left
  EXPECT_NEAR(yaw[0] * yaw[0] + yaw[8] * yaw[8], 1.f, 1e-5);
  EXPECT_EQ(pitch[5], 1.f);
  EXPECT_EQ(pitch[10], 1.f);
}

TEST(EaglLayerRenderer, TheSweepMovesTheDividerAThirtiethOfTheWidthPerFrame) {
  auto layer = makeLayer(300, 150);
  layer->setCurrentIsPlayingVideo(true);
  layer->setNeedSightEnhance(1);
  auto picture = solid(64, 32, 120, 100, 170, platform::YCbCrMatrix::Unset);
  std::vector<int> seen;
  layer->displayPixelBuffer(picture);
  seen.push_back(layer->enhanceDistance());
  // The divider column is tinted; on a solid picture the sharpening left of it changes nothing.
  const platform::GlImage first = layer->lastPresentedFrame();
  EXPECT_TRUE(viewtest::near(first.at(10, 75), 98, 157, 149, 3)) << viewtest::describe(first.at(10, 75));
  EXPECT_TRUE(viewtest::near(first.at(5, 75), 197, 104, 63, 2)) << viewtest::describe(first.at(5, 75));
  EXPECT_TRUE(viewtest::near(first.at(30, 75), 197, 104, 63, 2)) << viewtest::describe(first.at(30, 75));
  while (layer->enhanceDistance() < 400 && seen.size() < 50) {
    layer->displayPixelBufferWhenNil();
    seen.push_back(layer->enhanceDistance());
  }
  ASSERT_EQ(seen.size(), 40u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 10 * static_cast<int>(i + 1));
  // Past the width and 100 the flat picture is not redrawn any more.
  const int drawn = layer->displayedFrames();
  layer->displayPixelBufferWhenNil();
  EXPECT_EQ(layer->displayedFrames(), drawn);
}

}  // namespace
