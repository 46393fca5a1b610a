// RGBA pictures read back from GL, and their PNG files (libpng), so that people can look at what was
// drawn and tests can compare pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct GlRgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// 8-bit RGBA, top row first, rows of width x 4 bytes without padding.
struct GlImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  bool empty() const { return width <= 0 || height <= 0; }
  GlRgba at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Builds an image from rows as glReadPixels returns them (bottom row first).
GlImage gl_image_from_bottom_up(int width, int height, const uint8_t* rgba);

// Writes the image as an 8-bit RGBA PNG. False (with a log line) on any failure.
bool write_png(const std::string& path, const GlImage& image);
// Reads an 8-bit RGB or RGBA PNG into RGBA; nullopt on any failure or on other formats.
std::optional<GlImage> read_png(const std::string& path);

}  // namespace platform
