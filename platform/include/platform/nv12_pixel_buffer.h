// A bi-planar 4:2:0 picture in memory (NV12): a luma plane and an interleaved Cb/Cr plane, each with
// its own row stride, plus the attachment that names the YCbCr matrix the picture was coded with.
// The buffer stores whatever geometry it is given (a decoder or a camera may hand odd sizes); the
// texture cache checks the geometry before anything is read from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// The YCbCr matrix attachment of a picture (none when the producer did not say).
enum class YCbCrMatrix { Unset, ITU_R_709_2, ITU_R_601_4, SMPTE_240M_1995 };

class Nv12PixelBuffer {
 public:
  // Strides of 0 mean "tight" (the luma width, the chroma pair row). Null (with a log line) for a
  // negative size or stride, or a plane of more than 256 MiB.
  static std::shared_ptr<Nv12PixelBuffer> create(int width, int height, int lumaStride = 0, int chromaStride = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  static constexpr int planeCount() { return 2; }
  // Plane 1 holds (width + 1) / 2 Cb/Cr pairs per row and (height + 1) / 2 rows.
  int widthOfPlane(int plane) const { return plane == 0 ? width_ : (width_ + 1) / 2; }
  int heightOfPlane(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
  int bytesPerRowOfPlane(int plane) const { return plane == 0 ? luma_stride_ : chroma_stride_; }
  uint8_t* baseAddressOfPlane(int plane) { return plane == 0 ? luma_.data() : chroma_.data(); }
  const uint8_t* baseAddressOfPlane(int plane) const { return plane == 0 ? luma_.data() : chroma_.data(); }
  size_t planeBytes(int plane) const { return plane == 0 ? luma_.size() : chroma_.size(); }

  YCbCrMatrix matrixAttachment() const { return matrix_; }
  void setMatrixAttachment(YCbCrMatrix m) { matrix_ = m; }

  // Every pixel to one colour (video range values as stored: y in 16..235, cb/cr around 128).
  void fill(uint8_t y, uint8_t cb, uint8_t cr);

 private:
  Nv12PixelBuffer() = default;
  int width_ = 0, height_ = 0, luma_stride_ = 0, chroma_stride_ = 0;
  std::vector<uint8_t> luma_, chroma_;
  YCbCrMatrix matrix_ = YCbCrMatrix::Unset;
};

}  // namespace platform
