/*
 * Turns bottom-up pixel rows into a top-down RGBA image and moves such images to and from PNG
 * files. Pixels are four bytes each with no padding between rows, so row y starts at y * width * 4
 * in all three functions. Both PNG functions hand libpng a table of row pointers into the image's
 * own buffer, so no second pixel copy is made.
 */
#include "platform/gl_image.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/log.h"

namespace platform {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

GlImage gl_image_from_bottom_up(int width, int height, const uint8_t* rgba) {
  GlImage image;
  // Bad dimensions or a null source give back the default image. Otherwise the source must hold
  // width * height * 4 bytes.
  if (width <= 0 || height <= 0 || rgba == nullptr) return image;
  image.width = width;
  image.height = height;
  const size_t row = static_cast<size_t>(width) * 4;
  image.rgba.resize(row * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Row order is reversed while bytes within a row keep theirs: with height 3, target row 0
    // comes from source row 2 and row 1 from itself.
    std::memcpy(&image.rgba[static_cast<size_t>(y) * row], rgba + static_cast<size_t>(height - 1 - y) * row, row);
  }
  return image;
}

// libpng reports errors by longjmp; every object that needs cleaning up is created before setjmp
// and owned outside it, so nothing with a destructor lives between setjmp and a longjmp.
bool write_png(const std::string& path, const GlImage& image) {
  // The size test ensures that each row pointer built below has a full row of pixels behind it.
  if (image.empty() || image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) {
    log_error("[EGL]:write_png: empty image for %s", path.c_str());
    return false;
  }
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    log_error("[EGL]:write_png: cannot open %s", path.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(&image.rgba[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 4]);
  }
  // Volatile because it changes after setjmp: without it, its value after a longjmp would be
  // indeterminate.
  volatile bool ok = false;
  if (png != nullptr && info != nullptr) {
    // The direct call returns 0 and enters the block; a libpng error returns here again with a
    // nonzero value, skipping the block with ok still false.
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file.get());
      png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                   PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      png_write_image(png, rows.data());
      png_write_end(png, nullptr);
      ok = true;
    }
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) log_error("[EGL]:write_png: libpng failed on %s", path.c_str());
  // Small writes may still sit in the stdio buffer, so a full disk can first show here; FileCloser
  // discards the result of fclose.
  if (std::fflush(file.get()) != 0) ok = false;
  return ok;
}

std::optional<GlImage> read_png(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  GlImage image;
  std::vector<png_bytep> rows;
  volatile bool ok = false;
  if (png != nullptr && info != nullptr) {
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file.get());
      png_read_info(png, info);
      png_uint_32 width = png_get_image_width(png, info);
      png_uint_32 height = png_get_image_height(png, info);
      int type = png_get_color_type(png, info);
      int depth = png_get_bit_depth(png, info);
      // Palette, grey and 16-bit files end as nullopt. The side limit caps the pixel buffer at
      // 16384 * 16384 * 4 bytes, which is 1 GiB.
      if (depth == 8 && (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGBA) && width > 0 &&
          height > 0 && width <= 16384 && height <= 16384) {
        // Adds an opaque alpha byte after each RGB triple so that both types fill four bytes per
        // pixel. It must be requested before png_read_update_info, which applies the
        // transformations to the row layout.
        if (type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
        png_read_update_info(png, info);
        image.width = static_cast<int>(width);
        image.height = static_cast<int>(height);
        image.rgba.resize(static_cast<size_t>(width) * height * 4);
        rows.resize(height);
        // Pointers are taken only after the resize, which may move the buffer.
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = &image.rgba[static_cast<size_t>(y) * width * 4];
        png_read_image(png, rows.data());
        // Reads the chunks after the pixels too, so an error there also makes the result nullopt.
        png_read_end(png, nullptr);
        ok = true;
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return image;
}

}  // namespace platform
