// Shared pieces of the drawing tests: a GL layer made current for the test, NV12 frames built from
// per-pixel functions, and the drawing steps a display device does around the programs.
#pragma once

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "platform/gl_image.h"
#include "platform/gl_layer.h"

namespace gltest {

struct Yuv {
  uint8_t y, u, v;
};

// An NV12 buffer of dataWidth x dataHeight; `pixel` gives the YUV of picture pixel (x, y) for
// x < imageWidth, `padding` the YUV of the padding columns. Chroma comes from the top-left pixel
// of each 2 x 2 block.
inline std::vector<uint8_t> makeNv12(int imageWidth, int imageHeight, int dataWidth, int dataHeight,
                                     const std::function<Yuv(int, int)>& pixel, Yuv padding = {0, 128, 128}) {
  std::vector<uint8_t> frame(static_cast<size_t>(dataWidth) * dataHeight * 3 / 2);
  auto at = [&](int x, int y) { return (x < imageWidth && y < imageHeight) ? pixel(x, y) : padding; };
  for (int y = 0; y < dataHeight; ++y)
    for (int x = 0; x < dataWidth; ++x) frame[static_cast<size_t>(y) * dataWidth + x] = at(x, y).y;
  uint8_t* chroma = frame.data() + static_cast<size_t>(dataWidth) * dataHeight;
  for (int y = 0; y < dataHeight / 2; ++y)
    for (int x = 0; x < dataWidth / 2; ++x) {
      Yuv p = at(2 * x, 2 * y);
      chroma[(static_cast<size_t>(y) * (dataWidth / 2) + x) * 2] = p.u;
      chroma[(static_cast<size_t>(y) * (dataWidth / 2) + x) * 2 + 1] = p.v;
    }
  return frame;
}

class GlTest : public ::testing::Test {
 protected:
  void makeLayer(int width, int height) {
    layer_.reset();
    layer_ = platform::GlLayer::create(width, height);
    ASSERT_NE(layer_, nullptr) << "no EGL surfaceless context";
    layer_->bindDrawable();
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  void SetUp() override { makeLayer(64, 64); }
  void TearDown() override { layer_.reset(); }

  std::unique_ptr<platform::GlLayer> layer_;
};

// Draws one NV12 frame flat with `program` over `pointer` into the whole drawable, as the plain
// device does (quad upright: rotation 0 without fixed orientation).
inline void drawFlat(EglDisplayProgram& program, EglDisplayPointer& pointer, const std::vector<uint8_t>& frame,
                     int imageWidth, int imageHeight, int dataWidth, int dataHeight) {
  pointer.setFixedOrientation(false);
  pointer.updateVertexAndTexturePointer(0, static_cast<float>(static_cast<double>(imageWidth) / dataWidth),
                                        static_cast<float>(static_cast<double>(imageHeight) / dataHeight));
  pointer.loadBuffers();
  ASSERT_EQ(program.setupTextures(imageWidth, imageHeight, dataWidth, dataHeight, 0), 0);
  const uint8_t* planes[] = {frame.data()};
  ASSERT_EQ(program.updateData(planes), 0);
  program.draw(0, pointer.indexCount(), 0, 0);
}

inline int channelDistance(platform::GlRgba a, platform::GlRgba b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace gltest
