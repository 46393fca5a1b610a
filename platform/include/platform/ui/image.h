// An immutable picture: premultiplied ARGB32 in native byte order (one uint32_t per pixel, as Cairo
// keeps it), with a scale (pixels per point). PNG and JPEG are converted only at the edges. Any
// thread may make and read images. Decoding refuses pictures above `kMaxDecodedPixels`, every
// malformed file and every file that asks more work or memory than `DecodeLimits` allow, each with
// a log line; it never crashes on outside input.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace platform::ui {

// What one decode may cost, and the largest picture it hands back. A picture larger than the
// bounds is reduced while it is read (JPEG's own reduced-size decoding, then an area average), so
// the full-size pixels are never held at once; the reduced picture keeps the size in points of
// the file's picture (its scale grows as its pixels shrink).
struct DecodeLimits {
  // The picture is made just large enough to cover maxWidth x maxHeight pixels (either 0: no
  // bound on that side), and never above maxPixels pixels (0: none); never enlarged.
  int maxWidth = 0;
  int maxHeight = 0;
  uint64_t maxPixels = 0;
  int maxScans = 100;                       // scans of a progressive JPEG
  uint64_t maxScanPixels = 2'000'000'000;   // scans times pixels of a progressive JPEG
  int maxWarnings = 8;                      // libjpeg warnings (corrupt data, bogus progression)
  size_t jpegWorkingBytes = 128u << 20;     // libjpeg's memory (a progressive picture keeps all its coefficients)
  size_t interlacedPngBytes = 64u << 20;    // an interlaced PNG is read whole before it is reduced
  double seconds = 5;                       // CPU time of one decode; 0: none
};

class Image {
 public:
  static constexpr uint64_t kMaxDecodedPixels = 8192ull * 8192ull;  // pixels; 256 MiB decoded

  // `pixels` holds width x height premultiplied ARGB values, top row first.
  static std::shared_ptr<const Image> fromPixels(int width, int height, double scale, std::vector<uint32_t> pixels);
  static std::shared_ptr<const Image> solid(int width, int height, Color color, double scale = 1);
  // From straight RGBA bytes, top row first.
  static std::shared_ptr<const Image> fromRgba(int width, int height, const uint8_t* rgba, double scale = 1);

  // `overBound` (when given) is set true when one of `limits`' bounds, or the pixel cap, refused
  // the picture (the same bytes within the same bounds are refused again), false otherwise.
  static std::shared_ptr<const Image> decodePng(const std::vector<uint8_t>& bytes, double scale = 1,
                                                const DecodeLimits& limits = {}, std::string* error = nullptr,
                                                bool* overBound = nullptr);
  static std::shared_ptr<const Image> decodeJpeg(const std::vector<uint8_t>& bytes, double scale = 1,
                                                 const DecodeLimits& limits = {}, std::string* error = nullptr,
                                                 bool* overBound = nullptr);
  // By content (PNG or JPEG signature), whatever the file's name says.
  static std::shared_ptr<const Image> decode(const std::vector<uint8_t>& bytes, double scale = 1);
  // As above within `limits`; `error` (when given) gets the reason of a refusal, `overBound` as above.
  static std::shared_ptr<const Image> decode(const std::vector<uint8_t>& bytes, double scale, const DecodeLimits& limits,
                                             std::string* error = nullptr, bool* overBound = nullptr);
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
  friend class ImagePool;
  int width_;
  int height_;
  double scale_;
  std::vector<uint32_t> pixels_;
};

// Pixel storage for pictures made again and again at one size (a video layer's frames): a picture
// made here hands its storage back when its last holder lets it go, so the next picture takes
// memory already mapped instead of fresh pages, each zeroed by the kernel on first touch (for a
// 750 x 1334 frame that costs more than reading the frame from GL). Any thread may take, make and
// let go; the pool may go before its pictures.
class ImagePool : public std::enable_shared_from_this<ImagePool> {
 public:
  static std::shared_ptr<ImagePool> create(size_t spares = 2) {
    return std::shared_ptr<ImagePool>(new ImagePool(spares));
  }
  // `count` words: a spare's (contents left over from an earlier picture) or new ones.
  std::vector<uint32_t> take(size_t count);
  // As `Image::fromPixels`, the storage coming back here afterwards.
  std::shared_ptr<const Image> make(int width, int height, double scale, std::vector<uint32_t> pixels);
  size_t spares() const;
  uint64_t fresh() const;  // storages `take` made new, not a spare

 private:
  explicit ImagePool(size_t spares) : max_spares_(spares) {}
  void giveBack(std::vector<uint32_t> pixels);

  const size_t max_spares_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint32_t>> spares_;
  uint64_t fresh_ = 0;
};

}  // namespace platform::ui
