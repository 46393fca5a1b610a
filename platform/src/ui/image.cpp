#include "platform/ui/image.h"

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/argb.h"
#include "platform/log.h"

namespace platform::ui {
namespace {

uint32_t premultiply(int r, int g, int b, int a) {
  return premultiplied_argb(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b),
                            static_cast<uint32_t>(a));
}

bool sizeAllowed(uint64_t w, uint64_t h, const char* what) {
  if (w == 0 || h == 0) {
    log_error("image: %s has no pixels (%llu x %llu); no image", what, (unsigned long long)w, (unsigned long long)h);
    return false;
  }
  if (w * h > Image::kMaxDecodedPixels) {
    log_error("image: %s of %llu x %llu pixels is over the cap of %llu; no image", what, (unsigned long long)w,
              (unsigned long long)h, (unsigned long long)Image::kMaxDecodedPixels);
    return false;
  }
  return true;
}

std::mutex g_asset_mutex;
std::string g_asset_dir;

struct PngReader {
  const std::vector<uint8_t>* bytes;
  size_t pos = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->bytes->size() - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->bytes->data() + r->pos, n);
  r->pos += n;
}

void pngError(png_structp png, png_const_charp msg) {
  log_error("image: PNG: %s; no image", msg);
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool truncated = false;
};

void jpegExit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  log_error("image: JPEG: %s; no image", text);
  longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
// libjpeg finishes a truncated file with grey rows and only warns; that picture is not the file's.
void jpegMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && err->mgr.msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

}  // namespace

Image::Image(int width, int height, double scale, std::vector<uint32_t> pixels)
    : width_(width), height_(height), scale_(scale > 0 && std::isfinite(scale) ? scale : 1), pixels_(std::move(pixels)) {}

std::shared_ptr<const Image> Image::fromPixels(int width, int height, double scale, std::vector<uint32_t> pixels) {
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return nullptr;
  return std::make_shared<const Image>(width, height, scale, std::move(pixels));
}

std::vector<uint32_t> ImagePool::take(size_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->size() != count) continue;
      std::vector<uint32_t> pixels = std::move(*it);
      spares_.erase(it);
      return pixels;
    }
    ++fresh_;
  }
  return std::vector<uint32_t>(count);
}

std::shared_ptr<const Image> ImagePool::make(int width, int height, double scale, std::vector<uint32_t> pixels) {
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return nullptr;
  std::weak_ptr<ImagePool> pool = weak_from_this();
  return std::shared_ptr<const Image>(new Image(width, height, scale, std::move(pixels)), [pool](Image* image) {
    if (auto p = pool.lock()) p->giveBack(std::move(image->pixels_));
    delete image;
  });
}

void ImagePool::giveBack(std::vector<uint32_t> pixels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The newest size is the one asked for next: spares of an older size go first.
  if (!spares_.empty() && spares_.back().size() != pixels.size()) spares_.clear();
  if (spares_.size() < max_spares_) spares_.push_back(std::move(pixels));
}

size_t ImagePool::spares() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spares_.size();
}

uint64_t ImagePool::fresh() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fresh_;
}

std::shared_ptr<const Image> Image::solid(int width, int height, Color c, double scale) {
  if (!sizeAllowed(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)), "solid picture")) return nullptr;
  const uint32_t px = premultiply(static_cast<int>(c.r * 255 + 0.5), static_cast<int>(c.g * 255 + 0.5),
                                  static_cast<int>(c.b * 255 + 0.5), static_cast<int>(c.a * 255 + 0.5));
  return fromPixels(width, height, scale, std::vector<uint32_t>(static_cast<size_t>(width) * height, px));
}

std::shared_ptr<const Image> Image::fromRgba(int width, int height, const uint8_t* rgba, double scale) {
  if (!rgba || width <= 0 || height <= 0) return nullptr;
  std::vector<uint32_t> px(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < px.size(); ++i) {
    const uint8_t* p = rgba + i * 4;
    px[i] = premultiply(p[0], p[1], p[2], p[3]);
  }
  return fromPixels(width, height, scale, std::move(px));
}

Image::Rgba Image::rgbaAt(int x, int y) const {
  const uint32_t p = pixel(x, y);
  const int a = static_cast<int>(p >> 24);
  if (a == 0) return {};
  auto un = [a](uint32_t c) { return static_cast<int>((c * 255 + a / 2) / a); };
  return {un((p >> 16) & 0xff), un((p >> 8) & 0xff), un(p & 0xff), a};
}

std::shared_ptr<const Image> Image::decodePng(const std::vector<uint8_t>& bytes, double scale) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    log_error("image: not a PNG file (%zu bytes); no image", bytes.size());
    return nullptr;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return nullptr;
  png_infop info = png_create_info_struct(png);
  PngReader reader{&bytes};
  // Everything libpng may jump over lives outside this frame or is plain data.
  std::vector<uint8_t> rgba;
  std::vector<png_bytep> rows;
  png_uint_32 w = 0, h = 0;
  bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, pngRead);
    png_set_user_limits(png, 1u << 20, 1u << 20);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    if (sizeAllowed(w, h, "PNG")) {
      // Every colour type and depth becomes 8-bit RGBA: palette, grey, 16-bit, low depths.
      png_set_expand(png);
      png_set_strip_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
      if (png_get_rowbytes(png, info) == static_cast<size_t>(w) * 4) {
        rgba.resize(static_cast<size_t>(w) * h * 4);
        rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgba.data() + static_cast<size_t>(y) * w * 4;
        png_read_image(png, rows.data());
        ok = true;
      } else {
        log_error("image: PNG row layout not understood; no image");
      }
    }
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) return nullptr;
  return fromRgba(static_cast<int>(w), static_cast<int>(h), rgba.data(), scale);
}

std::shared_ptr<const Image> Image::decodeJpeg(const std::vector<uint8_t>& bytes, double scale) {
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
    log_error("image: not a JPEG file (%zu bytes); no image", bytes.size());
    return nullptr;
  }
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegMessage;
  std::vector<uint8_t> rgb;
  int w = 0, h = 0, comps = 0;
  bool cmyk = false;
  volatile bool ok = false;
  jpeg_create_decompress(&cinfo);
  if (setjmp(err.jump) == 0) {
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (sizeAllowed(cinfo.image_width, cinfo.image_height, "JPEG")) {
      jpeg_start_decompress(&cinfo);
      w = static_cast<int>(cinfo.output_width);
      h = static_cast<int>(cinfo.output_height);
      comps = cinfo.output_components;
      rgb.resize(static_cast<size_t>(w) * h * comps);
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * w * comps;
        jpeg_read_scanlines(&cinfo, &row, 1);
      }
      jpeg_finish_decompress(&cinfo);
      ok = true;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  if (ok && err.truncated) {
    log_error("image: JPEG: the file ends before its picture does; no image");
    ok = false;
  }
  if (!ok) return nullptr;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < px.size(); ++i) {
    const uint8_t* p = rgb.data() + i * comps;
    if (comps == 4) {
      // Adobe's CMYK JPEGs store the inks inverted; libjpeg hands them over as stored.
      const int k = p[3];
      px[i] = premultiply(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255, 255);
    } else if (comps == 3) {
      px[i] = premultiply(p[0], p[1], p[2], 255);
    } else {
      px[i] = premultiply(p[0], p[0], p[0], 255);
    }
  }
  return fromPixels(w, h, scale, std::move(px));
}

std::shared_ptr<const Image> Image::decode(const std::vector<uint8_t>& bytes, double scale) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return decodeJpeg(bytes, scale);
  return decodePng(bytes, scale);
}

std::shared_ptr<const Image> Image::fromFile(const std::string& path, double scale) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode(bytes, scale);
}

void Image::setAssetDirectory(std::string dir) {
  std::lock_guard<std::mutex> lock(g_asset_mutex);
  g_asset_dir = std::move(dir);
}

std::shared_ptr<const Image> Image::named(const std::string& name, double screenScale) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_asset_mutex);
    dir = g_asset_dir;
  }
  if (name.empty() || name.find("..") != std::string::npos) return nullptr;
  // Callers may name the file ("ic_more.png"); the scale variants are found from the bare name.
  std::string bare = name;
  if (bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".png") == 0) bare.resize(bare.size() - 4);
  const std::string base = dir.empty() ? bare : dir + "/" + bare;
  for (int s = std::clamp(static_cast<int>(std::lround(screenScale)), 1, 3); s >= 1; --s) {
    const std::string path = s == 1 ? base + ".png" : base + "@" + std::to_string(s) + "x.png";
    std::ifstream probe(path);
    if (probe) return fromFile(path, s);
  }
  return nullptr;
}

std::vector<uint8_t> Image::encodePng() const {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rgba(static_cast<size_t>(width_) * height_ * 4);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const Rgba c = rgbaAt(x, y);
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width_ + x) * 4];
      p[0] = static_cast<uint8_t>(c.r);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.b);
      p[3] = static_cast<uint8_t>(c.a);
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height_));
  for (int y = 0; y < height_; ++y) rows[y] = rgba.data() + static_cast<size_t>(y) * width_ * 4;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
          auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
          v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, width_, height_, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  } else {
    out.clear();
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  return out;
}

bool Image::writePng(const std::string& path) const {
  const std::vector<uint8_t> bytes = encodePng();
  if (bytes.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    log_error("image: cannot write %s", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace platform::ui
