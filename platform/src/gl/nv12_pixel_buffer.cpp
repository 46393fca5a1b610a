/*
 * Allocates and fills the memory of an NV12 picture: a luma plane and a half-resolution plane of
 * interleaved Cb and Cr bytes. Sizes are checked before anything is allocated, and a refused
 * request gives null.
 */
#include "platform/nv12_pixel_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"

namespace platform {

namespace {
// Limit for each plane on its own: 256 << 20 is 268,435,456 bytes.
constexpr int64_t kMaxPlaneBytes = int64_t{256} << 20;
}

std::shared_ptr<Nv12PixelBuffer> Nv12PixelBuffer::create(int width, int height, int lumaStride, int chromaStride) {
  if (width < 0 || height < 0 || lumaStride < 0 || chromaStride < 0) {
    log_error("pixel buffer refused: size %dx%d, strides %d/%d", width, height, lumaStride, chromaStride);
    return nullptr;
  }
  std::shared_ptr<Nv12PixelBuffer> b(new Nv12PixelBuffer());
  b->width_ = width;
  b->height_ = height;
  b->luma_stride_ = lumaStride > 0 ? lumaStride : width;
  // Zero asks for unpadded rows; a chroma row has two bytes for each Cb/Cr pair.
  b->chroma_stride_ = chromaStride > 0 ? chromaStride : b->widthOfPlane(1) * 2;
  const int64_t lumaBytes = int64_t{b->luma_stride_} * b->heightOfPlane(0);
  const int64_t chromaBytes = int64_t{b->chroma_stride_} * b->heightOfPlane(1);
  if (lumaBytes > kMaxPlaneBytes || chromaBytes > kMaxPlaneBytes) {
    log_error("pixel buffer refused: size %dx%d, strides %d/%d", width, height, lumaStride, chromaStride);
    return nullptr;
  }
  b->luma_.assign(static_cast<size_t>(lumaBytes), 0);
  // 128 is the zero point of Cb and Cr, so a new picture has no colour.
  b->chroma_.assign(static_cast<size_t>(chromaBytes), 128);
  return b;
}

void Nv12PixelBuffer::fill(uint8_t y, uint8_t cb, uint8_t cr) {
  std::fill(luma_.begin(), luma_.end(), y);
  // Written as i + 1 < size because size() - 1 would wrap around on an empty plane.
  for (size_t i = 0; i + 1 < chroma_.size(); i += 2) {
    chroma_[i] = cb;
    chroma_[i + 1] = cr;
  }
}

}  // namespace platform
