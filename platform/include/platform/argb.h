// Premultiplied ARGB32 words (one uint32_t per pixel, alpha in the top byte): the form of a view's
// picture, and of the frames a GL layer hands to one.
#pragma once

#include <cstdint>

namespace platform {

// Straight channels 0..255 to one premultiplied ARGB word, rounded to nearest.
inline uint32_t premultiplied_argb(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  if (a == 255) return 0xff000000u | (r << 16) | (g << 8) | b;
  auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (mul(r) << 16) | (mul(g) << 8) | mul(b);
}

}  // namespace platform
