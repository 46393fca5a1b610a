// The flat quad, the sphere mesh and the framebuffer pair, with a real GL context.
#include <GLES2/gl2.h>

#include <cmath>

#include "engine/drawing/gl_framebuffer_pair.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "gl_test_fixture.h"

namespace {
namespace gl_vertex_sets_test {

using gltest::GlTest;
// These tests check vertex data and render targets by number, without comparing drawn pictures.
// The sphere tests read the shared position and texture coordinate arrays directly and need no GL
// context. The quad and framebuffer tests run on the 64 x 64 layer that GlTest makes current
// before each test. For the quad, computing the vertices comes first and loadBuffers() then
// uploads them; for the framebuffer pair, pushTarget() comes before bindNext() and popTarget()
// ends the sequence. A closing glGetError() catches GL errors raised along the way.
constexpr double kDeg = M_PI / 180.0;

// One expected vertex. The index counts vertices, not floats, so it is multiplied by 3 for
// positions and by 2 for texture coordinates.
struct MeshVertex {
  int index;
  float x, y, z, u, v;
};

// The pairs in the case comments are (column, row) on a grid of 120 columns and 60 rows, 3 degrees
// a step, with row 0 at the south pole. Texture coordinates are column / 120 and row / 60, so
// (120, 1) gives (1, 1/60). Columns 0 and 120 are the same place with different u, the seam of the
// picture. A row takes 120 * 6 = 720 vertices and its bridge 6 more, so row 1 starts at vertex 726
// and the last bridge at 720 + 59 * 726 = 43554.
TEST(SphereMesh, VerticesFollowTheRowRuleWithBridges) {
  const float* p = sphereMeshPositions();
  const float* t = sphereMeshTexCoords();
  const float s3 = static_cast<float>(std::sin(3 * kDeg)), c3 = static_cast<float>(std::cos(3 * kDeg));
  const float s6 = static_cast<float>(std::sin(6 * kDeg)), c6 = static_cast<float>(std::cos(6 * kDeg));
  const MeshVertex cases[] = {
      {0, 0.f, -1.f, 0.f, 0.f, 0.f},                          // south pole, (0, 0)
      {1, s3, -c3, 0.f, 0.f, 1.f / 60},                       // (0, 1)
      {719, s3, -c3, 0.f, 1.f, 1.f / 60},                     // last quad of row 0 ends at (120, 1)
      {720, s3, -c3, 0.f, 0.f, 1.f / 60},                     // first bridge quad: (0, 1)
      {721, s6, -c6, 0.f, 0.f, 2.f / 60},                     // (0, 2)
      {722, s3, -c3, 0.f, 1.f, 1.f / 60},                     // (120, 1)
      {723, s3, -c3, 0.f, 0.f, 1.f / 60},                     // (0, 1)
      {724, 0.f, -1.f, 0.f, 1.f, 0.f},                        // (120, 0)
      {725, s3, -c3, 0.f, 1.f, 1.f / 60},                     // (120, 1)
      {43554, 0.f, 1.f, 0.f, 0.f, 1.f},                       // last bridge: (0, 60)
      {43555, 0.f, 0.f, 0.f, 0.f, -1.f},                      // the origin
      {43556, 0.f, 1.f, 0.f, 1.f, 1.f},                       // (120, 60)
      {43558, s3, c3, 0.f, 1.f, 59.f / 60},                   // (120, 59)
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(p[c.index * 3], c.x, 1e-6) << c.index;
    EXPECT_NEAR(p[c.index * 3 + 1], c.y, 1e-6) << c.index;
    EXPECT_NEAR(p[c.index * 3 + 2], c.z, 1e-6) << c.index;
    EXPECT_NEAR(t[c.index * 2], c.u, 1e-6) << c.index;
    EXPECT_NEAR(t[c.index * 2 + 1], c.v, 1e-6) << c.index;
  }
  // Every vertex but the origin lies on the unit sphere, and its texture coordinate gives its
  // direction: u = longitude from +x towards +z, v = angle from the south pole.
  for (int k = 0; k < gldraw::kSphereVertexCount; ++k) {
    // The origin has length 0 and v = -1, so neither the unit length nor the direction rule below
    // can hold for it.
    if (k == 43555) continue;
    const double x = p[k * 3], y = p[k * 3 + 1], z = p[k * 3 + 2];
    ASSERT_NEAR(x * x + y * y + z * z, 1.0, 1e-5) << k;
    // v runs from 0 to 1 over 180 degrees: v = 1/60 gives 3 degrees, and y = -cos(3 degrees), just
    // above the south pole.
    const double theta = t[k * 2 + 1] * M_PI;
    ASSERT_NEAR(-std::cos(theta), y, 1e-5) << k;
    const double phi = t[k * 2] * 2 * M_PI;
    ASSERT_NEAR(std::sin(theta) * std::cos(phi), x, 1e-5) << k;
    ASSERT_NEAR(std::sin(theta) * std::sin(phi), z, 1e-5) << k;
  }
}

TEST(SphereMesh, BridgeTrianglesHaveZeroArea) {
  const float* p = sphereMeshPositions();
  // Gives the length of the cross product of two edges, which is twice the triangle's area; that
  // is enough to tell zero from non-zero.
  auto area = [p](int first) {
    const float* a = p + first * 3;
    const float* b = a + 3;
    const float* c = a + 6;
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    return std::hypot(uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx);
  };
  for (int j = 1; j < 60; ++j) {
    // The first triangle of a bridge starts and ends at columns 0 and 120 of the same row, which
    // coincide in space, and so does the second. For j = 1 the bridge is at 720, where vertices
    // 720 and 722 are both (s3, -c3, 0).
    const int bridge = 720 + (j - 1) * 726;
    EXPECT_LT(area(bridge), 1e-6) << j;
    EXPECT_LT(area(bridge + 3), 1e-6) << j;
  }
  // The last bridge passes through the origin, yet it also collapses, because vertices 43554 and
  // 43556 are both the north pole.
  EXPECT_LT(area(43554), 1e-6);
  EXPECT_LT(area(43557), 1e-6);
  // In row 0 the two lower corners of a quad meet at the pole; row 1 is the first whose quads have
  // four distinct corners.
  EXPECT_GT(area(726), 1e-5);  // an ordinary quad of row 1 is not degenerate
}

class QuadTest : public GlTest {};

// Texture v = 0 is the picture's top row. Without fixed orientation, rotation 0 is upright, 2 a
// quarter turn clockwise, 3 upside down and 1 a quarter turn counterclockwise; 7 gives the same as
// 1. With fixed orientation the rotation has no effect and the top row lies at the bottom of the
// drawable.
TEST_F(QuadTest, TextureCoordinatesFollowRotationAndFixedOrientation) {
  struct Case {
    bool fixed;
    int rotation;
    float uv[4][2];
  };
  // The share of the buffer that holds picture, so padding is never sampled. The two values
  // differ, which exposes swapped axes, and both are exact in binary, which allows the exact
  // comparisons below.
  const float w = 0.75f, h = 0.5f;
  const Case cases[] = {
      {true, 0, {{w, 0}, {w, h}, {0, h}, {0, 0}}},
      {true, 3, {{w, 0}, {w, h}, {0, h}, {0, 0}}},
      {false, 0, {{w, h}, {w, 0}, {0, 0}, {0, h}}},
      {false, 2, {{w, 0}, {0, 0}, {0, h}, {w, h}}},
      {false, 3, {{0, 0}, {0, h}, {w, h}, {w, 0}}},
      {false, 1, {{0, h}, {w, h}, {w, 0}, {0, 0}}},
      {false, 7, {{0, h}, {w, h}, {w, 0}, {0, 0}}},
  };
  const float positions[4][2] = {{1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
  for (const auto& c : cases) {
    EglDisplayPointer pointer;
    EXPECT_TRUE(pointer.interleaved());
    pointer.setFixedOrientation(c.fixed);
    ASSERT_EQ(pointer.updateVertexAndTexturePointer(c.rotation, w, h), 0);
    ASSERT_EQ(pointer.vertexCount(), 4);
    ASSERT_EQ(pointer.indexCount(), 6);
    for (int k = 0; k < 4; ++k) {
      // Each vertex is five floats: x, y, z, then u, v.
      const float* v = pointer.vertices() + k * 5;
      EXPECT_EQ(v[0], positions[k][0]);
      EXPECT_EQ(v[1], positions[k][1]);
      EXPECT_EQ(v[2], 0.f);
      EXPECT_EQ(v[3], c.uv[k][0]) << "fixed " << c.fixed << " rotation " << c.rotation << " vertex " << k;
      EXPECT_EQ(v[4], c.uv[k][1]) << "fixed " << c.fixed << " rotation " << c.rotation << " vertex " << k;
    }
    // Two counterclockwise triangles sharing the diagonal from bottom right to top left.
    const uint8_t want[6] = {0, 1, 2, 2, 3, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(pointer.indices()[k], want[k]);
  }
}

TEST_F(QuadTest, NonPositiveRatioIsRefusedAndKeepsTheQuad) {
  EglDisplayPointer pointer;
  EXPECT_EQ(pointer.updateVertexAndTexturePointer(0, 0.f, 1.f), -1);
  EXPECT_EQ(pointer.vertices(), nullptr);
  ASSERT_EQ(pointer.updateVertexAndTexturePointer(0, 0.5f, 1.f), 0);
  // This is u of vertex 0, here 0.5. Had the refused call below written anything before checking
  // its height ratio, it would read 1.
  const float before = pointer.vertices()[3];
  EXPECT_EQ(pointer.updateVertexAndTexturePointer(0, 1.f, -1.f), -1);
  EXPECT_EQ(pointer.vertices()[3], before);
}

TEST_F(QuadTest, BuffersHoldWhatWasLoaded) {
  EglDisplayPointer quad;
  quad.updateVertexAndTexturePointer(0, 1.f, 1.f);
  quad.loadBuffers();
  GLint bound = 0, size = 0;
  // loadBuffers() leaves both of the quad's buffers bound, and the size queries below rely on that
  // since they ask about whatever is bound.
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), quad.vertexBuffer());
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(size, 4 * 20);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), quad.indexBuffer());
  glGetBufferParameteriv(GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(size, 6);

  EglDisplayPointerPanoramic sphere;
  EXPECT_FALSE(sphere.interleaved());
  // The quad refuses such ratios with -1.
  ASSERT_EQ(sphere.updateVertexAndTexturePointer(5, -1.f, 0.f), 0);  // arguments are not used
  EXPECT_EQ(sphere.vertexCount(), gldraw::kSphereVertexCount);
  // The same pointer, not equal contents: the sphere hands out the shared array instead of a copy.
  EXPECT_EQ(sphere.positions(), sphereMeshPositions());
  sphere.loadBuffers();
  glBindBuffer(GL_ARRAY_BUFFER, sphere.vertexBuffer());
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  // Positions and texture coordinates sit in separate buffers, 3 floats (12 bytes) and 2 floats (8
  // bytes) a vertex.
  EXPECT_EQ(size, gldraw::kSphereVertexCount * 12);
  glBindBuffer(GL_ARRAY_BUFFER, sphere.texCoordBuffer());
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  EXPECT_EQ(size, gldraw::kSphereVertexCount * 8);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

class FramebufferPairTest : public GlTest {};

TEST_F(FramebufferPairTest, BuffersAlternateAndTargetsComeBack) {
  EglDrawingFbo pair(32, 16);
  // Making the buffers uses OpenGL ES calls only (no desktop-GL capability such as GL_TEXTURE_2D).
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_FALSE(pair.invalid());
  EXPECT_EQ(pair.currentTexture(), 0u);
  EXPECT_EQ(pair.currentFramebuffer(), 0u);

  const GLuint view = layer_->drawableFramebuffer();
  // A viewport unlike both the layer's 64 x 64 and the pair's 32 x 16, so that restoring it can be
  // told from setting either of those.
  glViewport(3, 4, 50, 40);
  pair.pushTarget();
  pair.bindNext();
  const GLuint textureA = pair.currentTexture();
  const GLuint framebufferA = pair.currentFramebuffer();
  GLint bound = 0, viewport[4] = {};
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(static_cast<GLuint>(bound), framebufferA);
  EXPECT_EQ(viewport[2], 32);
  EXPECT_EQ(viewport[3], 16);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

  pair.bindNext();
  // Texture and framebuffer both change, so a pass can sample the previous result while drawing
  // into the other buffer; sampling the texture being drawn into is undefined in OpenGL ES.
  EXPECT_NE(pair.currentTexture(), textureA);
  EXPECT_NE(pair.currentFramebuffer(), framebufferA);
  pair.bindNext();
  EXPECT_EQ(pair.currentTexture(), textureA);
  pair.bindNext();  // B is current, A would be next ...

  pair.popTarget();  // ... but going back to the view makes A the next buffer again
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  glGetIntegerv(GL_VIEWPORT, viewport);
  // One pop undoes all four bindNext() calls, because only pushTarget() saved a framebuffer and
  // viewport.
  EXPECT_EQ(static_cast<GLuint>(bound), view);
  EXPECT_EQ(viewport[0], 3);
  EXPECT_EQ(viewport[1], 4);
  EXPECT_EQ(viewport[2], 50);
  EXPECT_EQ(viewport[3], 40);
  pair.bindNext();
  EXPECT_EQ(pair.currentTexture(), textureA);
  pair.popTarget();  // an empty stack changes nothing
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FramebufferPairTest, ResizeMakesBuffersOfTheNewSize) {
  EglDrawingFbo pair(8, 8);
  pair.resize(0, 20);  // ignored
  EXPECT_EQ(pair.width(), 8);
  pair.resize(20, 10);
  EXPECT_EQ(pair.width(), 20);
  EXPECT_EQ(pair.height(), 10);
  pair.bindNext();
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 20);
  EXPECT_EQ(viewport[3], 10);
  glClearColor(1.f, 0.f, 0.f, 1.f);
  glClear(GL_COLOR_BUFFER_BIT);
  uint8_t pixel[4] = {};
  // The far corner of 20 x 10 lies outside the old 8 x 8 storage, so reading red here shows that
  // the storage grew and not just the viewport.
  glReadPixels(19, 9, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  EXPECT_EQ(pixel[0], 255);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A pair made with a zero side never binds anything, even after a resize to a valid size, so the
// framebuffer bound before stays bound. A zero passed to resize() on a valid pair is merely
// ignored.
TEST_F(FramebufferPairTest, ZeroSizeStaysInvalidForGood) {
  for (auto size : {std::pair{0, 16}, std::pair{16, 0}}) {
    EglDrawingFbo pair(size.first, size.second);
    EXPECT_TRUE(pair.invalid());
    GLint before = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &before);
    pair.bindNext();
    EXPECT_EQ(pair.currentTexture(), 0u);
    pair.resize(16, 16);
    EXPECT_TRUE(pair.invalid());
    pair.bindNext();
    EXPECT_EQ(pair.currentTexture(), 0u);
    GLint after = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
    EXPECT_EQ(before, after);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace gl_vertex_sets_test
}  // namespace
