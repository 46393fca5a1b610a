/*
 * Resizes, converts and encodes pictures held as 32-bit pixels. The resizing functions cut the
 * wanted sides down to whole pixel counts and share one bilinear stretch, which builds a new
 * picture and leaves the source as it was. The byte and encoder functions read a picture and hand
 * back a fresh buffer. Nothing is kept between calls; a size or picture that can't be used comes
 * back as null or as an empty buffer, so callers test the result.
 */
#include "app/utils/image_ops.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

using apputils::ImageRef;
using platform::ui::Image;

namespace {

// Bilinear stretch of premultiplied pixels: averaging premultiplied values keeps edges clean.
ImageRef stretch(const ImageRef& image, int w, int h) {
  if (!image || w < 1 || h < 1 || image->width() < 1 || image->height() < 1) return nullptr;
  // Multiplied in 64 bits so that two large sides can't wrap below the limit, and tested before
  // the output is allocated.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > Image::kMaxDecodedPixels) return nullptr;
  const int sw = image->width(), sh = image->height();
  std::vector<uint32_t> out(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    // Maps pixel centres, hence the halves. Stretching 2 rows to 4 gives -0.25, 0.25, 0.75 and
    // 1.25, which the clamp makes 0, 0.25, 0.75 and 1, so the edges repeat the border row.
    const double fy = std::clamp((y + 0.5) * sh / h - 0.5, 0.0, sh - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, sh - 1);
    const double ty = fy - y0;
    for (int x = 0; x < w; ++x) {
      const double fx = std::clamp((x + 0.5) * sw / w - 0.5, 0.0, sw - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, sw - 1);
      const double tx = fx - x0;
      uint32_t px = 0;
      // Alpha is blended with the same weights as the colours, which keeps the result validly
      // premultiplied.
      for (int shift = 0; shift < 32; shift += 8) {
        auto c = [&](int xx, int yy) { return static_cast<double>((image->pixel(xx, yy) >> shift) & 0xFF); };
        const double v = (c(x0, y0) * (1 - tx) + c(x1, y0) * tx) * (1 - ty) + (c(x0, y1) * (1 - tx) + c(x1, y1) * tx) * ty;
        // The clamp keeps the value within 8 bits, so one channel can't spill into the next.
        px |= static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 255.0))) << shift;
      }
      out[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = px;
    }
  }
  return Image::fromPixels(w, h, 1, std::move(out));
}

// Cuts a side down to whole pixels, with 0 meaning no usable size: 99.9 gives 99, 0.9 gives 0, and
// anything above a million gives 0 too. NaN passes the comparison with 1, so the finite test has
// to stay ahead of the cast.
int whole(double v) {
  if (!std::isfinite(v) || v < 1) return 0;
  return v > 1e6 ? 0 : static_cast<int>(v);
}

// The manager must stay the first member: libjpeg hands back a pointer to it, and the error
// handler casts that to the whole struct to find the jump buffer.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

}  // namespace

namespace Util {

ImageRef reSizeImage(const ImageRef& image, platform::ui::Size size) {
  if (image) return stretch(image, whole(size.width), whole(size.height));
  // A picture that never came (a failed download) still gives a picture of the size asked for:
  // a share hands it on as its thumbnail.
  const int w = whole(size.width), h = whole(size.height);
  // This branch doesn't go through stretch, so it repeats the same limits. The zero pixels it
  // fills in are fully transparent.
  if (w < 1 || h < 1 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > Image::kMaxDecodedPixels) return nullptr;
  return Image::fromPixels(w, h, 1, std::vector<uint32_t>(static_cast<size_t>(w) * static_cast<size_t>(h), 0));
}

ImageRef scaleImage(const ImageRef& image, float factor) {
  if (!image) return nullptr;
  return stretch(image, whole(image->size().width * factor), whole(image->size().height * factor));
}

}  // namespace Util

namespace Common {

ImageRef scaleImage(const ImageRef& image, float factor) { return Util::scaleImage(image, factor); }

ImageRef imageWithColor(platform::ui::Color color) { return Image::solid(1, 1, color, 1); }

ImageRef transformWidth(const ImageRef& image, double width, double height) {
  return stretch(image, whole(width), whole(height));
}

std::vector<uint8_t> bitmapBytes(const ImageRef& image) {
  std::vector<uint8_t> out;
  if (!image) return out;
  out.reserve(image->pixels().size() * 4);
  for (uint32_t p : image->pixels()) {
    // Little-endian 32-bit ARGB: the low byte (blue) first, alpha last.
    out.push_back(static_cast<uint8_t>(p & 0xFF));
    out.push_back(static_cast<uint8_t>((p >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>((p >> 16) & 0xFF));
    out.push_back(static_cast<uint8_t>(p >> 24));
  }
  return out;
}

}  // namespace Common

namespace apputils {

std::string pngRepresentation(const ImageRef& image) {
  if (!image) return {};
  auto bytes = image->encodePng();
  return std::string(bytes.begin(), bytes.end());
}

std::string jpegRepresentation(const ImageRef& image, double quality) {
  if (!image || image->width() < 1 || image->height() < 1) return {};
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // Replaces the stock handler, which would end the process. It must be set after jpeg_std_error,
  // which fills in the defaults.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Rows are built before the jump point: nothing with a destructor lives across longjmp.
  const int w = image->width(), h = image->height();
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // JPEG has no alpha: composite over white, as a picture shared in a message shows.
      const auto c = image->rgbaAt(x, y);
      const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
      // Alpha 255 keeps the colour, alpha 0 gives white, and black at alpha 128 gives 127.
      rgb[i] = static_cast<uint8_t>((c.r * c.a + 255 * (255 - c.a)) / 255);
      rgb[i + 1] = static_cast<uint8_t>((c.g * c.a + 255 * (255 - c.a)) / 255);
      rgb[i + 2] = static_cast<uint8_t>((c.b * c.a + 255 * (255 - c.a)) / 255);
    }
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that comes first; they also set a quality,
  // so ours comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100)), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // The library advances next_scanline itself with each row written.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(w) * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the last bytes and settles the buffer and its size, so the copy below has to
  // wait for it.
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

}  // namespace apputils
