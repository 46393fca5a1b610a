// An immutable picture: premultiplied ARGB32 in native byte order (one uint32_t per pixel, as Cairo
// keeps it), with a scale (pixels per point). PNG and JPEG are converted only at the edges. Any
// thread may make and read images. Decoding refuses pictures above `kMaxDecodedPixels` and every
// malformed file with a log line; it never crashes on outside input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace platform::ui {

class Image {
 public:
  static constexpr uint64_t kMaxDecodedPixels = 8192ull * 8192ull;  // pixels; 256 MiB decoded

  // `pixels` holds width x height premultiplied ARGB values, top row first.
  static std::shared_ptr<const Image> fromPixels(int width, int height, double scale, std::vector<uint32_t> pixels);
  static std::shared_ptr<const Image> solid(int width, int height, Color color, double scale = 1);
  // From straight RGBA bytes, top row first.
  static std::shared_ptr<const Image> fromRgba(int width, int height, const uint8_t* rgba, double scale = 1);

  static std::shared_ptr<const Image> decodePng(const std::vector<uint8_t>& bytes, double scale = 1);
  static std::shared_ptr<const Image> decodeJpeg(const std::vector<uint8_t>& bytes, double scale = 1);
  // By content (PNG or JPEG signature), whatever the file's name says.
  static std::shared_ptr<const Image> decode(const std::vector<uint8_t>& bytes, double scale = 1);
  static std::shared_ptr<const Image> fromFile(const std::string& path, double scale = 1);

  // Asset lookup: "name" in the asset directory as name@<s>x.png for the screen scale s, then lower
  // scales, then name.png; the image's scale is the one found. A name ending in ".png" is taken
  // without that ending.
  static void setAssetDirectory(std::string dir);
  static std::shared_ptr<const Image> named(const std::string& name, double screenScale);

  int width() const { return width_; }    // pixels
  int height() const { return height_; }  // pixels
  double scale() const { return scale_; }
  Size size() const { return {width_ / scale_, height_ / scale_}; }  // points
  const std::vector<uint32_t>& pixels() const { return pixels_; }
  uint32_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)]; }
  // Straight (un-premultiplied) colour of one pixel, each channel 0..255.
  struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
  };
  Rgba rgbaAt(int x, int y) const;

  std::vector<uint8_t> encodePng() const;  // empty on failure
  bool writePng(const std::string& path) const;

  Image(int width, int height, double scale, std::vector<uint32_t> pixels);

 private:
  int width_;
  int height_;
  double scale_;
  std::vector<uint32_t> pixels_;
};

}  // namespace platform::ui
