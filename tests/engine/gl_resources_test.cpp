// Every GL object the drawing classes make goes away with them: repeated set-up and tear-down of
// everything a normal and a panoramic device hold leaves no texture, buffer, framebuffer, shader or
// program behind (heap leaks are the sanitizer build's part).
#include <GLES2/gl2.h>

#include <algorithm>
#include <vector>

#include "engine/drawing/gl_filter_programs.h"
#include "engine/drawing/gl_framebuffer_pair.h"
#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "gl_test_fixture.h"

namespace {

using gltest::GlTest;
using gltest::Yuv;

struct LiveObjects {
  int textures = 0, buffers = 0, framebuffers = 0, shaders = 0, programs = 0;
};

// Counts live names up to `highest` (names are small integers handed out in order).
LiveObjects countLive(GLuint highest) {
  LiveObjects live;
  for (GLuint name = 1; name <= highest; ++name) {
    live.textures += glIsTexture(name) ? 1 : 0;
    live.buffers += glIsBuffer(name) ? 1 : 0;
    live.framebuffers += glIsFramebuffer(name) ? 1 : 0;
    live.shaders += glIsShader(name) ? 1 : 0;
    live.programs += glIsProgram(name) ? 1 : 0;
  }
  return live;
}

// Makes, uses and deletes what the devices hold; returns the highest GL name seen.
GLuint oneCycle(const std::vector<uint8_t>& frame, int w, int h, int dw, LiveObjects* during) {
  GLuint highest = 0;
  {
    EglDisplayPointer quad;
    EglDisplayPointerPanoramic sphere;
    sphere.updateVertexAndTexturePointer(0, 1.f, 1.f);
    sphere.loadBuffers();
    EglDrawingFbo pair(w, h);
    EglDisplayYUV420Program yuv;
    EglDisplayProgramNusmEnhance sharpen;
    EglDisplayProgramPanoramic panoramic(&sphere);
    EglDisplayProgramEnhance enhance;
    EglDisplayProgramNight night;
    EglDisplayProgramCopy copy;
    EglDisplayProgramRotate rotate;
    const uint8_t* planes[] = {frame.data()};
    for (EglDisplayProgram* p : std::initializer_list<EglDisplayProgram*>{&yuv, &sharpen, &panoramic}) {
      p->setupTextures(w, h, dw, h, 0);
      p->updateData(planes);
    }
    for (EglDisplayProgram* p : std::initializer_list<EglDisplayProgram*>{&enhance, &night, &copy, &rotate})
      p->setupTextures(w, h, w, h, 0);

    // The normal device's frame, the unused passes once each, and a sphere frame.
    pair.pushTarget();
    pair.bindNext();
    quad.updateVertexAndTexturePointer(0, static_cast<float>(w) / dw, 1.f);
    quad.loadBuffers();
    sharpen.draw(0, quad.indexCount(), 0, 0);
    quad.updateVertexAndTexturePointer(0, 1.f, 1.f);
    quad.loadBuffers();
    pair.popTarget();
    const unsigned int texture = pair.currentTexture();
    for (EglDisplayProgram* p : std::initializer_list<EglDisplayProgram*>{&rotate, &enhance, &night, &copy}) {
      p->setInputTextures(std::span<const unsigned int>(&texture, 1));
      p->draw(0, quad.indexCount(), 1, 0);
    }
    yuv.draw(0, quad.indexCount(), 0, 0);
    panoramic.draw(1, gldraw::kSphereVertexCount, 0, 1);
    enhance.gaussian()->setBlurParameters(3.f, 0.01f, 0.01f);  // a rebuild for a new sigma

    GLuint probe[3] = {};
    glGenTextures(1, &probe[0]);
    glGenBuffers(1, &probe[1]);
    probe[2] = glCreateShader(GL_VERTEX_SHADER);
    highest = std::max({probe[0], probe[1], probe[2]}) + 16;
    glDeleteTextures(1, &probe[0]);
    glDeleteBuffers(1, &probe[1]);
    glDeleteShader(probe[2]);
    *during = countLive(highest);
  }
  return highest;
}

TEST_F(GlTest, RepeatedSetUpAndTearDownLeavesNoGlObjects) {
  const int w = 48, h = 32, dw = 64;
  const auto frame = gltest::makeNv12(w, h, dw, h, [](int x, int y) {
    return Yuv{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(100 + y), 140};
  });
  const LiveObjects before = countLive(256);
  GLuint highest = 0;
  LiveObjects during;
  for (int cycle = 0; cycle < 12; ++cycle) {
    highest = std::max(highest, oneCycle(frame, w, h, dw, &during));
    ASSERT_GT(during.textures, 8) << "the cycle made its objects";
    ASSERT_GT(during.programs, 8);
    const LiveObjects after = countLive(std::max<GLuint>(highest, 256));
    ASSERT_EQ(after.textures, before.textures) << "cycle " << cycle;
    ASSERT_EQ(after.buffers, before.buffers) << "cycle " << cycle;
    ASSERT_EQ(after.framebuffers, before.framebuffers) << "cycle " << cycle;
    ASSERT_EQ(after.shaders, before.shaders) << "cycle " << cycle;
    ASSERT_EQ(after.programs, before.programs) << "cycle " << cycle;
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
