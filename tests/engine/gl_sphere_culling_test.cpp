// The sphere goes to GL as indexed triangles, only those the view volume can reach. Checked against
// the plain vertex stream: the same triangles in the same order, and the same pixels in every view.
#include <GLES2/gl2.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "gl_test_fixture.h"

namespace {
namespace gl_sphere_culling_test {

using gltest::GlTest;

// Compares bits, without a tolerance: corners that are merely close count as different, and so do
// 0.0 and -0.0.
bool samePosition(const float* a, const float* b) { return std::memcmp(a, b, 3 * sizeof(float)) == 0; }

TEST(SphereIndexedMesh, KeepsEveryTriangleThatHasAreaInStreamOrder) {
  const float* positions = sphereMeshPositions();
  const float* texCoords = sphereMeshTexCoords();
  const SphereIndexedMesh& mesh = sphereIndexedMesh();
  ASSERT_GT(mesh.vertexCount(), 0);
  ASSERT_LE(mesh.vertexCount(), 65536);  // unsigned-short indices
  ASSERT_EQ(mesh.indices.size() % 3, 0u);
  // Position in the index list. It moves on only for triangles that are kept, so comparing in step
  // with the stream checks both the order and that none is missing.
  size_t next = 0;
  int dropped = 0;
  for (int k = 0; k < gldraw::kSphereVertexCount; k += 3) {
    const float* p = positions + k * 3;
    // Two equal corners make a triangle without area, which covers no pixel and may be left out of
    // the indexed mesh.
    if (samePosition(p, p + 3) || samePosition(p + 3, p + 6) || samePosition(p, p + 6)) {
      ++dropped;
      continue;
    }
    // Makes sure three more indices exist before they are read, so a list that is too short fails
    // here instead of being read past its end.
    ASSERT_LT(next + 2, mesh.indices.size()) << "stream triangle " << k / 3;
    for (int corner = 0; corner < 3; ++corner) {
      const int index = mesh.indices[next + static_cast<size_t>(corner)];
      ASSERT_LT(index, mesh.vertexCount());
      // Five floats per vertex, position first and texture coordinates after it: index 4 starts at
      // float 20 and its texture coordinates at float 23.
      const float* v = mesh.vertices.data() + static_cast<size_t>(index) * 5;
      EXPECT_EQ(std::memcmp(v, positions + (k + corner) * 3, 3 * sizeof(float)), 0) << "triangle " << k / 3;
      EXPECT_EQ(std::memcmp(v + 3, texCoords + (k + corner) * 2, 2 * sizeof(float)), 0) << "triangle " << k / 3;
    }
    next += 3;
  }
  // Nothing may be left over, so the indexed mesh has no triangles beyond those of the stream.
  EXPECT_EQ(next, mesh.indices.size());
  EXPECT_GT(dropped, 0);  // the south-pole row at least
}

// The sphere's vertex stream from arrays of its own: the program draws such a mesh as the plain
// stream, every triangle, with glDrawArrays.
class StreamCopyPointer : public EglDisplayPointerPanoramic {
 public:
  // Ignores its arguments and fills the copies before taking their addresses, because assign may
  // move a vector's storage. The base class then points into these members, so they must stay
  // unchanged while the mesh is in use.
  int updateVertexAndTexturePointer(int, float, float) override {
    positionsCopy_.assign(sphereMeshPositions(), sphereMeshPositions() + gldraw::kSphereVertexCount * 3);
    texCoordsCopy_.assign(sphereMeshTexCoords(), sphereMeshTexCoords() + gldraw::kSphereVertexCount * 2);
    positions_ = positionsCopy_.data();
    texCoords_ = texCoordsCopy_.data();
    vertexCount_ = gldraw::kSphereVertexCount;
    return 0;
  }

 private:
  std::vector<float> positionsCopy_;
  std::vector<float> texCoordsCopy_;
};

struct View {
  const char* name;
  int viewportWidth, viewportHeight;  // a wide one is a split-view eye
  float yawDegrees, pitchDegrees;     // rotation matrix, gyroscope flag on
  float pinch;                        // 0: none
  float panX, panY;
  bool snapshot;
  bool padded;  // rows carry padding
};

class SphereCullingTest : public GlTest {};

TEST_F(SphereCullingTest, DrawingOnlyReachableTrianglesChangesNoPixel) {
  // The split-view case halves the height to 60 rows, so the upper 61 rows of the layer keep the
  // clear colour in both pictures.
  constexpr int kWidth = 161, kHeight = 121;
  makeLayer(kWidth, kHeight);
  const View views[] = {
      {"start view", kWidth, kHeight, 0, 0, 0, 0, 0, false, false},
      {"turned and raised", kWidth, kHeight, 130, 35, 0, 0, 0, false, false},
      {"towards the south pole", kWidth, kHeight, 200, -80, 0, 0, 0, false, true},
      {"towards the north pole", kWidth, kHeight, 10, 85, 0, 0, 0, true, false},
      {"seam, pinched", kWidth, kHeight, 270, 5, 0.6f, 0, 0, false, true},
      {"panned", kWidth, kHeight, 45, -20, 0, 140, -60, false, false},
      {"split-view eye", kWidth, kHeight / 2, 300, 10, 0, 0, 0, false, false},
  };
  for (const View& c : views) {
    // Padded views have 32 extra bytes per row, so the texture scaling for padding is compared
    // between the two meshes as well.
    const int imageWidth = 512, imageHeight = 256, dataWidth = c.padded ? 544 : 512, dataHeight = 256;
    const auto frame = gltest::makeNv12(imageWidth, imageHeight, dataWidth, dataHeight, [](int x, int y) {
      // Luma and chroma change from pixel to pixel and wrap at 256, so a missing or displaced
      // triangle would alter the picture instead of vanishing in a flat area.
      return gltest::Yuv{static_cast<uint8_t>((x * 7 + y * 13 + ((x / 5) ^ (y / 3)) * 29) & 255),
                         static_cast<uint8_t>((x * 3 + y * 5) & 255), static_cast<uint8_t>((x * 11 ^ y * 2) & 255)};
    });
    EglDisplayPointerPanoramic sphere;
    sphere.updateVertexAndTexturePointer(0, 1.f, 1.f);
    sphere.loadBuffers();
    StreamCopyPointer stream;
    stream.updateVertexAndTexturePointer(0, 1.f, 1.f);
    stream.loadBuffers();
    EglDisplayProgramPanoramic program(&sphere);
    ASSERT_EQ(program.setupTextures(imageWidth, imageHeight, dataWidth, dataHeight, 0), 0);
    const double yaw = c.yawDegrees * M_PI / 180.0, pitch = c.pitchDegrees * M_PI / 180.0;
    float turn[16] = {static_cast<float>(std::cos(yaw)), 0, static_cast<float>(-std::sin(yaw)), 0, 0, 1, 0, 0,
                      static_cast<float>(std::sin(yaw)), 0, static_cast<float>(std::cos(yaw)), 0, 0, 0, 0, 1};
    const float raise[16] = {1, 0, 0, 0, 0, static_cast<float>(std::cos(pitch)), static_cast<float>(std::sin(pitch)),
                             0, 0, static_cast<float>(-std::sin(pitch)), static_cast<float>(std::cos(pitch)), 0,
                             0, 0, 0, 1};
    // The result goes back into the left operand. With column-major matrices the raise acts first
    // and the turn second.
    multiplyMatrix(turn, raise, turn);
    program.setGyroscope(true);
    program.setRotationMatrix(turn);
    // The begin, change and end of one pinch. 1.7 - 0.6 = 1.1 lies in the band where easing does
    // not move the zoom, so both draws see the same value.
    if (c.pinch != 0.f) {
      program.pinchGesture(1, 0.f);
      program.pinchGesture(2, c.pinch);
      program.pinchGesture(3, 0.f);
    }
    if (c.panX != 0.f || c.panY != 0.f) program.panGesture(2, c.panX, c.panY);
    program.setSnapshotMode(c.snapshot);

    // Draws with the same program and view state and swaps only the mesh, so a difference between
    // the two pictures can come only from how the triangles are sent to GL.
    auto drawWith = [&](EglDisplayPointerPanoramic* mesh) {
      program.setMesh(mesh);
      layer_->bindDrawable();
      glClearColor(1.f, 0.f, 1.f, 0.f);  // the sphere writes alpha 1
      // glClear is not limited by the viewport, so the area outside a split-view eye is also equal
      // in both pictures. Alpha 0 marks pixels that the sphere did not write.
      glClear(GL_COLOR_BUFFER_BIT);
      glViewport(0, 0, c.viewportWidth, c.viewportHeight);
      const uint8_t* planes[] = {frame.data()};
      EXPECT_EQ(program.updateData(planes), 0);
      program.draw(1, gldraw::kSphereVertexCount, 0, 1);
      std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      return pixels;
    };
    const auto culled = drawWith(&sphere);
    const auto plain = drawWith(&stream);
    size_t differing = 0;
    // Compares bytes with no tolerance: the shader and the vertex values are the same, so
    // triangles dropped outside the view must leave the result identical.
    for (size_t k = 0; k < culled.size(); ++k) differing += culled[k] != plain[k] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << c.name;
    // The view was drawn at all: every pixel of the eye was written.
    size_t cleared = 0;
    // glReadPixels starts at the bottom row, as the viewport does, so the first viewportHeight
    // rows are those of the eye. Without this check two empty pictures would also count as equal.
    for (int row = 0; row < c.viewportHeight; ++row) {
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = culled.data() + (static_cast<size_t>(row) * kWidth + x) * 4;
        cleared += p[3] != 255 ? 1 : 0;
      }
    }
    EXPECT_EQ(cleared, 0u) << c.name;
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << c.name;
  }
}

}  // namespace gl_sphere_culling_test
}  // namespace
