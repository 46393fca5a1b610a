// Vertex sets the display devices draw with: the flat quad, whose texture coordinates follow the
// frame's rotation and cut the row padding away, and the panoramic set that points at the constant
// sphere mesh. GL work runs on the render thread with its context current.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/drawing/gl_drawing_constants.h"

// The constant sphere mesh, in the vertex order the panoramic program draws: positions (3 floats
// per vertex) and texture coordinates (2 floats per vertex), kSphereVertexCount vertices each.
const float* sphereMeshPositions();
const float* sphereMeshTexCoords();

// The same mesh for indexed drawing: each distinct vertex once (x, y, z, u, v interleaved, the
// quad stride) and the triangles of the drawing order that have area, as unsigned-short indices
// (the row bridges and the closing triangles at the pole have none and draw nothing).
struct SphereIndexedMesh {
  std::vector<float> vertices;
  std::vector<uint16_t> indices;
  int vertexCount() const { return static_cast<int>(vertices.size() / 5); }
};
const SphereIndexedMesh& sphereIndexedMesh();

class EglDisplayPointer {
 public:
  EglDisplayPointer();
  virtual ~EglDisplayPointer();
  EglDisplayPointer(const EglDisplayPointer&) = delete;
  EglDisplayPointer& operator=(const EglDisplayPointer&) = delete;

  // Fills the quad for a frame: rotation code and the image-to-data width and height ratios.
  // -1 (and no change) when a ratio is 0 or less.
  virtual int updateVertexAndTexturePointer(int rotation, float widthRatio, float heightRatio);
  // Uploads the arrays to the GL buffers. Interleaved: both buffers stay bound for the draw.
  void loadBuffers();

  bool interleaved() const { return interleaved_; }
  bool fixedOrientation() const { return fixedOrientation_; }
  void setFixedOrientation(bool fixed) { fixedOrientation_ = fixed; }
  int vertexCount() const { return vertexCount_; }
  int indexCount() const { return indexCount_; }
  const float* vertices() const { return vertices_; }        // interleaved x, y, z, u, v
  const uint8_t* indices() const { return indices_; }
  const float* positions() const { return positions_; }      // separate layout only
  const float* texCoords() const { return texCoords_; }      // separate layout only
  unsigned int vertexBuffer() const { return buffers_[0]; }  // positions in the separate layout
  unsigned int texCoordBuffer() const { return buffers_[1]; }
  unsigned int indexBuffer() const { return buffers_[2]; }
  // Whether loadBuffers has filled the buffers with the current arrays.
  bool buffersLoaded() const { return buffersLoaded_; }

 protected:
  bool interleaved_ = true;
  bool fixedOrientation_ = true;
  const float* positions_ = nullptr;
  const float* texCoords_ = nullptr;
  float* vertices_ = nullptr;
  int vertexCount_ = 0;
  uint8_t* indices_ = nullptr;
  int indexCount_ = 0;
  unsigned int buffers_[3] = {0, 0, 0};
  bool buffersLoaded_ = false;
};

// The sphere: separate position and texture-coordinate buffers, no indices.
class EglDisplayPointerPanoramic : public EglDisplayPointer {
 public:
  EglDisplayPointerPanoramic();
  // Points at the sphere mesh; the arguments are not used.
  int updateVertexAndTexturePointer(int rotation, float widthRatio, float heightRatio) override;
};
