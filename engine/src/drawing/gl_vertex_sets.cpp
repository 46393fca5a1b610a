/*
 * Builds the vertex data for two shapes, a textured quad and a textured sphere, and uploads it to
 * GL buffers. An update call chooses the CPU-side data, and loadBuffers then copies it, so a
 * change reaches GL only after both, in that order. The quad is interleaved and indexed, while the
 * sphere uses separate position and texture arrays from one mesh shared by the whole process. A
 * compact indexed form of the sphere is derived from that same mesh.
 */
#include "engine/drawing/gl_vertex_sets.h"

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "drawing/gl_es2.h"
#include "platform/log.h"

using namespace gldraw;

namespace {

// Parallel arrays: vertex k has three floats at positions[3k] and two at texCoords[2k].
struct SphereMesh {
  std::vector<float> positions;
  std::vector<float> texCoords;
};

// The mesh is walked as quads of 6 vertices. Bridge quads join the end of one row to the start of
// the next with triangles of zero area, so the whole sphere is one non-indexed triangle list.
SphereMesh buildSphereMesh() {
  SphereMesh mesh;
  mesh.positions.reserve(kSphereVertexCount * 3);
  mesh.texCoords.reserve(kSphereVertexCount * 2);
  // Three degrees per step closes the sphere only with 120 longitude and 60 latitude steps, so the
  // constants must agree with it.
  const double step = 3.0 * M_PI / 180.0;
  // With those counts, i = 30 and j = 30 give both angles as 90 degrees: position (0, 0, 1) up to
  // rounding, texture (0.25, 0.5).
  auto add = [&mesh, step](int i, int j) {
    const double theta = step * j;  // from the -y axis (south pole)
    const double phi = step * i;    // from +x towards +z
    mesh.positions.push_back(static_cast<float>(std::sin(theta) * std::cos(phi)));
    mesh.positions.push_back(static_cast<float>(-std::cos(theta)));
    mesh.positions.push_back(static_cast<float>(std::sin(theta) * std::sin(phi)));
    mesh.texCoords.push_back(static_cast<float>(static_cast<double>(i) / kSphereLongitudeSteps));
    mesh.texCoords.push_back(static_cast<float>(static_cast<double>(j) / kSphereLatitudeSteps));
  };
  for (int j = 0; j < kSphereLatitudeSteps; ++j) {
    if (j >= 1) {
      add(0, j), add(0, j + 1), add(kSphereLongitudeSteps, j);
      add(0, j), add(kSphereLongitudeSteps, j - 1), add(kSphereLongitudeSteps, j);
    }
    // The two triangles of a quad wind in opposite directions, so face culling would remove half
    // the sphere.
    for (int i = 0; i < kSphereLongitudeSteps; ++i) {
      add(i, j), add(i, j + 1), add(i + 1, j + 1);
      add(i, j), add(i + 1, j), add(i + 1, j + 1);
    }
  }
  // The bridge pattern once more for the top row, with the sphere's centre standing in for the row
  // above it. Together with 120 x 60 quads and 59 bridges this makes 43560 vertices, which
  // kSphereVertexCount must equal because readers run to that count.
  const int top = kSphereLatitudeSteps;
  add(0, top);
  mesh.positions.insert(mesh.positions.end(), {0.f, 0.f, 0.f});
  mesh.texCoords.insert(mesh.texCoords.end(), {0.f, -1.f});
  add(kSphereLongitudeSteps, top), add(0, top), add(kSphereLongitudeSteps, top - 1), add(kSphereLongitudeSteps, top);
  return mesh;
}

const SphereMesh& sphereMesh() {
  static const SphereMesh mesh = buildSphereMesh();
  return mesh;
}

// Built from the drawing order itself, so that every triangle keeps its exact corner values.
SphereIndexedMesh buildSphereIndexedMesh() {
  const SphereMesh& mesh = sphereMesh();
  SphereIndexedMesh out;
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  // Keys compare float bits, so only exact repeats merge. The texture values are part of the key,
  // which keeps the seam's u = 0 and u = 1 vertices apart.
  std::map<Key, uint16_t> seen;
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  std::vector<uint16_t> order(kSphereVertexCount);
  for (int k = 0; k < kSphereVertexCount; ++k) {
    const float* p = mesh.positions.data() + k * 3;
    const float* t = mesh.texCoords.data() + k * 2;
    const Key key{bits(p[0]), bits(p[1]), bits(p[2]), bits(t[0]), bits(t[1])};
    // The candidate index is the next free vertex, five floats each; emplace ignores it when the
    // key is known. 16 bits suffice: a 121 x 61 grid plus the centre gives at most 7382 vertices.
    auto [at, added] = seen.emplace(key, static_cast<uint16_t>(out.vertices.size() / 5));
    if (added) out.vertices.insert(out.vertices.end(), {p[0], p[1], p[2], t[0], t[1]});
    order[static_cast<size_t>(k)] = at->second;
  }
  // A triangle with two corners at one position covers no pixel in any view.
  auto samePosition = [&mesh](int a, int b) {
    return std::memcmp(mesh.positions.data() + a * 3, mesh.positions.data() + b * 3, 3 * sizeof(float)) == 0;
  };
  // For example, the first quad's second triangle has two corners at (0, -1, 0) and is dropped.
  // The rest keep their drawing order.
  for (int k = 0; k + 2 < kSphereVertexCount; k += 3) {
    if (samePosition(k, k + 1) || samePosition(k + 1, k + 2) || samePosition(k, k + 2)) continue;
    out.indices.insert(out.indices.end(), {order[static_cast<size_t>(k)], order[static_cast<size_t>(k) + 1],
                                           order[static_cast<size_t>(k) + 2]});
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the process ends, so callers may hold the reference.
const SphereIndexedMesh& sphereIndexedMesh() {
  static const SphereIndexedMesh mesh = buildSphereIndexedMesh();
  return mesh;
}

const float* sphereMeshPositions() { return sphereMesh().positions.data(); }
const float* sphereMeshTexCoords() { return sphereMesh().texCoords.data(); }

EglDisplayPointer::EglDisplayPointer() {
  glGenBuffers(3, buffers_);
  platform::log_info("[EGL]:Create new normal pointer !");
}

// Needs the GL context current for the deletes. The sphere arrays are not freed here, as they
// belong to the shared mesh.
EglDisplayPointer::~EglDisplayPointer() {
  for (unsigned int& name : buffers_) {
    if (name != 0) glDeleteBuffers(1, &name);
    name = 0;
  }
  delete[] vertices_;
  delete[] indices_;
}

// w and h are the picture's share of the texture: 1920 columns in rows of 2048 give w = 0.9375,
// which cuts the padding off. A rejected call leaves the previous vertices in place.
int EglDisplayPointer::updateVertexAndTexturePointer(int rotation, float w, float h) {
  if (w <= 0.f || h <= 0.f) {
    platform::log_info("Invalid parameter in updateVertexAndTexturePointer ! wRaito=%f,hRatio=%f,rotation=%d",
                       static_cast<double>(w), static_cast<double>(h), rotation);
    return -1;
  }
  if (vertices_ == nullptr) vertices_ = new float[kQuadVertexCount * 5];
  if (indices_ == nullptr) indices_ = new uint8_t[kQuadIndexCount];
  static const float kPositions[4][2] = {{1.f, -1.f}, {1.f, 1.f}, {-1.f, 1.f}, {-1.f, -1.f}};
  float uv[4][2];
  auto set = [&uv](float u0, float v0, float u1, float v1, float u2, float v2, float u3, float v3) {
    uv[0][0] = u0, uv[0][1] = v0, uv[1][0] = u1, uv[1][1] = v1;
    uv[2][0] = u2, uv[2][1] = v2, uv[3][0] = u3, uv[3][1] = v3;
  };
  // Corners run bottom right, top right, top left, bottom left. The fixed orientation puts v = 0
  // at the bottom; rotation 0 puts it at the top. Relative to rotation 0, 2 is a quarter turn
  // clockwise, 3 a half turn, and any other value a quarter turn anticlockwise.
  if (fixedOrientation_) {
    set(w, 0, w, h, 0, h, 0, 0);
  } else if (rotation == 0) {
    platform::log_info("[EGL]:rotation is 0, rationW=%f,rationH=%f", static_cast<double>(w), static_cast<double>(h));
    set(w, h, w, 0, 0, 0, 0, h);
  } else if (rotation == 2) {
    set(w, 0, 0, 0, 0, h, w, h);
  } else if (rotation == 3) {
    set(0, 0, 0, h, w, h, w, 0);
  } else {
    set(0, h, w, h, w, 0, 0, 0);
  }
  for (int k = 0; k < kQuadVertexCount; ++k) {
    float* v = vertices_ + k * 5;
    v[0] = kPositions[k][0], v[1] = kPositions[k][1], v[2] = 0.f;
    v[3] = uv[k][0], v[4] = uv[k][1];
  }
  static const uint8_t kIndices[kQuadIndexCount] = {0, 1, 2, 2, 3, 0};
  for (int k = 0; k < kQuadIndexCount; ++k) indices_[k] = kIndices[k];
  vertexCount_ = kQuadVertexCount;
  indexCount_ = kQuadIndexCount;
  return 0;
}

void EglDisplayPointer::loadBuffers() {
  if (interleaved_) {
    if (vertices_ != nullptr) {
      glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount_) * kQuadStrideBytes, vertices_, GL_STATIC_DRAW);
    }
    if (indices_ != nullptr) {
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[2]);
      // Indices are single bytes, so the count is also the size in bytes.
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, indexCount_, indices_, GL_STATIC_DRAW);
    }
    buffersLoaded_ = vertices_ != nullptr;
    return;
  }
  platform::log_info("load vertex and texture coord");
  if (positions_ == nullptr || texCoords_ == nullptr) return;
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
  // 12 bytes are three position floats, and the 8 below are two texture floats.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount_) * 12, positions_, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[1]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount_) * 8, texCoords_, GL_STATIC_DRAW);
  buffersLoaded_ = true;
}

// Selects the separate-array path in loadBuffers; the interleaved one would find no quad vertices
// to upload.
EglDisplayPointerPanoramic::EglDisplayPointerPanoramic() { interleaved_ = false; }

// The arguments are ignored, as the sphere has one fixed shape. The pointers are borrowed from the
// shared mesh, and no index data is set: the sphere is drawn by vertex count.
int EglDisplayPointerPanoramic::updateVertexAndTexturePointer(int, float, float) {
  platform::log_info("[EGL]:Panoramic pointer init!");
  positions_ = sphereMeshPositions();
  texCoords_ = sphereMeshTexCoords();
  vertexCount_ = kSphereVertexCount;
  return 0;
}
