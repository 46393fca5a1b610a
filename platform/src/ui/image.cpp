/*
 * Turns PNG and JPEG bytes, raw RGBA or a plain colour into immutable premultiplied ARGB pictures,
 * and writes such pictures back out as PNG. A decode checks the file's size against the caps,
 * picks a target size, then feeds rows one by one through an area-averaging shrinker whose result
 * becomes the image. libpng and libjpeg report errors by `longjmp`, so each codec call sits behind
 * a `setjmp`, and the callbacks leave their reason in state that outlives the jump. Pools recycle
 * pixel buffers through the image's deleter, and a mutex guards the asset directory used for
 * lookups by name.
 */
#include "platform/clock.h"
#include "platform/ui/image.h"

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// Logs its own refusal, naming the source by `what`. Callers pass sides of at most 32 bits, so the
// 64-bit product cannot overflow.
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

// Guards `g_asset_dir`; readers copy the string out and release the lock before touching files.
std::mutex g_asset_mutex;
std::string g_asset_dir;

// The size a decode hands back for a file picture of w x h pixels: just covering the bounds, below
// the pixel cap, never larger than the file's.
struct Target {
  int width;
  int height;
};
// A 4000 x 3000 file with bounds of 1000 x 1000 has ratios 0.25 and 0.333; the larger one wins,
// giving 1334 x 1000, which covers both sides. A bound of 0 leaves its side free, and a ratio of 1
// or more returns the file's size.
Target targetSize(int w, int h, const DecodeLimits& l) {
  double r = 1;
  if (l.maxWidth > 0 || l.maxHeight > 0) {
    const double rw = l.maxWidth > 0 ? double(l.maxWidth) / w : 0;
    const double rh = l.maxHeight > 0 ? double(l.maxHeight) / h : 0;
    r = std::min(r, std::max(rw, rh));
  }
  // Area shrinks with the square of the ratio, hence the root: 4000 x 3000 under a cap of
  // 3,000,000 gives 0.5, so 2000 x 1500. The pixel cap wins over the bounds, even if the result no
  // longer covers them.
  if (l.maxPixels > 0 && double(w) * h * r * r > double(l.maxPixels)) r = std::sqrt(double(l.maxPixels) / (double(w) * h));
  if (r >= 1) return {w, h};
  // The 1e-9 keeps floating-point noise just above a whole number from adding a pixel.
  Target t{std::clamp(static_cast<int>(std::ceil(w * r - 1e-9)), 1, w), std::clamp(static_cast<int>(std::ceil(h * r - 1e-9)), 1, h)};
  // Rounding up (and a side held at one pixel) may pass the cap: the other side gives way.
  if (l.maxPixels > 0 && uint64_t(t.width) * uint64_t(t.height) > l.maxPixels) {
    // 10 x 10 under a cap of 50 rounds up to 8 x 8; the width drops to 50 / 8 = 6 and the height
    // may stay 8, as 48 fits. The height gives way only when the width is already down to one: 1 x
    // 71 becomes 1 x 50.
    t.width = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(t.width), l.maxPixels / uint64_t(t.height))));
    t.height = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(t.height), l.maxPixels / uint64_t(t.width))));
  }
  return t;
}

// Takes the rows of a picture top to bottom, one at a time, and keeps the area average of each
// cell of a smaller grid: the full-size picture is never held.
class RowShrinker {
 public:
  // Both source and target sides must be positive. A target side larger than the source is cut to
  // it, so this never enlarges and each output column has at least one source column.
  RowShrinker(int srcWidth, int srcHeight, int width, int height)
      : sw_(srcWidth), sh_(srcHeight), dw_(std::min(width, srcWidth)), dh_(std::min(height, srcHeight)),
        row_(static_cast<size_t>(srcWidth)), out_(static_cast<size_t>(dw_) * static_cast<size_t>(dh_)) {
    if (!identity()) {
      acc_.assign(static_cast<size_t>(dw_) * 4, 0);
      column_.resize(static_cast<size_t>(sw_));
      columnCount_.assign(static_cast<size_t>(dw_), 0);
      for (int x = 0; x < sw_; ++x) {
        // Maps source columns to cells in integers: 5 columns into 2 give 0 0 0 1 1, so the counts
        // are 3 and 2. The counts differ between cells, which is why they are kept for the
        // average.
        column_[x] = static_cast<int>(int64_t(x) * dw_ / sw_);
        ++columnCount_[column_[x]];
      }
    }
  }
  // The size really produced, which can be below the one asked for; callers must use it with the
  // pixels from `take`.
  int width() const { return dw_; }
  int height() const { return dh_; }
  // The next source row, premultiplied ARGB, for the caller to fill before `push`.
  uint32_t* row() { return row_.data(); }
  // Consumes what the caller wrote into `row()`. Rows past the source height are ignored.
  void push() {
    if (y_ >= sh_) return;
    if (identity()) {
      std::memcpy(out_.data() + static_cast<size_t>(y_) * sw_, row_.data(), static_cast<size_t>(sw_) * 4);
      ++y_;
      return;
    }
    // Rows map to cells as columns do, and the result never decreases, so sums for a single output
    // row are enough.
    const int dy = static_cast<int>(int64_t(y_) * dh_ / sh_);
    // Must come before `current_` changes, since `flush` writes to the row `current_` names. On
    // the first row it is still -1 and nothing is written.
    if (dy != current_) flush();
    current_ = dy;
    ++rows_;
    for (int x = 0; x < sw_; ++x) {
      const uint32_t p = row_[x];
      uint64_t* a = &acc_[static_cast<size_t>(column_[x]) * 4];
      a[0] += p >> 24;
      a[1] += (p >> 16) & 0xff;
      a[2] += (p >> 8) & 0xff;
      a[3] += p & 0xff;
    }
    // No later row will arrive to push out the last output row, so it is written here.
    if (++y_ == sh_) flush();
  }
  // Gives the buffer away, so call it once, after the last `push`.
  std::vector<uint32_t> take() { return std::move(out_); }

 private:
  bool identity() const { return dw_ == sw_ && dh_ == sh_; }
  // Averages premultiplied values, so transparent pixels add no colour of their own to an edge.
  void flush() {
    if (current_ < 0 || rows_ == 0) return;
    uint32_t* out = out_.data() + static_cast<size_t>(current_) * dw_;
    for (int x = 0; x < dw_; ++x) {
      const uint64_t n = uint64_t(columnCount_[x]) * rows_;
      uint64_t* a = &acc_[static_cast<size_t>(x) * 4];
      // Rounds to nearest: a sum of 21 over 2 pixels gives (21 + 1) / 2 = 11. Inputs of at most
      // 255 average to at most 255, so no channel spills into its neighbour when packed.
      auto avg = [n](uint64_t v) { return static_cast<uint32_t>((v + n / 2) / n); };
      out[x] = avg(a[0]) << 24 | avg(a[1]) << 16 | avg(a[2]) << 8 | avg(a[3]);
      a[0] = a[1] = a[2] = a[3] = 0;
    }
    // With no rows pending, another `flush` does nothing and the divisor can't be zero.
    rows_ = 0;
  }

  // These stay declared ahead of the buffers: members are initialised in declaration order, and
  // `out_` is sized from `dw_` and `dh_`.
  int sw_, sh_, dw_, dh_;
  std::vector<uint32_t> row_;
  std::vector<uint32_t> out_;
  // Four running sums for each output column, in the order alpha, red, green, blue.
  std::vector<uint64_t> acc_;
  std::vector<int> column_;
  std::vector<uint32_t> columnCount_;
  int y_ = 0;
  int current_ = -1;
  uint32_t rows_ = 0;
};

// The decode's time bound, in CPU time of the decoding thread: the work done, whatever else the
// machine runs meanwhile.
class Deadline {
 public:
  // Zero or negative seconds switch the bound off. Build it on the thread that decodes, as
  // `passed` compares against that same thread's clock.
  explicit Deadline(double seconds) : on_(seconds > 0), end_(now() + seconds) {}
  bool passed() const { return on_ && now() > end_; }

 private:
  static double now() { return thread_cpu_seconds(); }
  bool on_;
  double end_;
};

// Logs before moving, because the move leaves `text` without its content. A null `error` means the
// caller wants only the log line.
void setError(std::string* error, std::string text) {
  log_error("image: %s; no image", text.c_str());
  if (error) *error = std::move(text);
}

// A cursor over bytes owned by the caller; `pos` never passes their size, which the subtraction in
// `pngRead` relies on.
struct PngReader {
  const std::vector<uint8_t>* bytes;
  size_t pos = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // Compares with what is left rather than adding to `pos`, so a huge `n` cannot wrap. `png_error`
  // does not return, so the copy below is never reached on short input.
  if (n > r->bytes->size() - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->bytes->data() + r->pos, n);
  r->pos += n;
}

// A reader's error pointer is the text that takes the reason; the writer logs it here.
void pngError(png_structp png, png_const_charp msg) {
  if (auto* reason = static_cast<std::string*>(png_get_error_ptr(png))) {
    *reason = std::string("PNG: ") + msg;
  } else {
    log_error("image: PNG: %s; no image", msg);
  }
  // libpng requires that an error handler never return; control resumes at the `setjmp` of the
  // decode or encode.
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

struct JpegError {
  // Must stay the first member: the callbacks get only `cinfo->err` and cast that pointer back to
  // the whole `JpegError`.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool truncated = false;
  bool overBound = false;  // a bound of the limits refused the picture, not its data
  int warnings = 0;
  int maxWarnings = 0;
  // A plain array, so that a `longjmp` has no destructor to skip; the extra 64 characters leave
  // room for the prefix.
  char reason[JMSG_LENGTH_MAX + 64] = {};
};

// Replaces libjpeg's default handler, which would end the process. It must not return either, so
// it stores the text and jumps to `decodeJpeg`.
void jpegExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  std::snprintf(err->reason, sizeof err->reason, "JPEG: %s", text);
  // libjpeg's memory bound: it would need more than `jpegWorkingBytes`.
  if (err->mgr.msg_code == JERR_NO_BACKING_STORE) err->overBound = true;
  longjmp(err->jump, 1);
}
// libjpeg finishes a truncated file with grey rows and only warns; that picture is not the file's.
// Other warnings (corrupt data, a scan that repeats another) are counted: a file made of them costs
// a pass each and is refused past a few.
void jpegMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  // Levels from 0 up are trace messages; warnings come as -1.
  if (level >= 0) return;
  if (err->mgr.msg_code == JWRN_JPEG_EOF) {
    err->truncated = true;
    return;
  }
  // Only the first warning is logged, so a badly damaged file cannot flood the log.
  if (++err->warnings == 1) {
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    log_plain("image: JPEG warning: %s", text);
  }
  // With `maxWarnings` at 3, the fourth warning ends the decode.
  if (err->warnings > err->maxWarnings) {
    std::snprintf(err->reason, sizeof err->reason, "JPEG: more than %d warnings (corrupt or repeated data)",
                  err->maxWarnings);
    err->overBound = true;
    longjmp(err->jump, 1);
  }
}

// Bounds the work of a progressive file: libjpeg reads every scan of it before the first row comes
// out, each scan a pass over the whole picture.
struct JpegProgress {
  // First for the same reason as in `JpegError`: `jpegProgress` casts `cinfo->progress` back to
  // this struct.
  jpeg_progress_mgr mgr;
  const DecodeLimits* limits;
  const Deadline* deadline;
  // Stays 0 until the header is read, so the scan-work check cannot trip before the size is known.
  uint64_t pixels;
};

void jpegProgress(j_common_ptr cinfo) {
  auto* p = reinterpret_cast<JpegProgress*>(cinfo->progress);
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (cinfo->is_decompressor) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int scans = d->input_scan_number;
    if (scans > p->limits->maxScans) {
      std::snprintf(err->reason, sizeof err->reason, "JPEG: more than %d scans", p->limits->maxScans);
      err->overBound = true;
      longjmp(err->jump, 1);
    }
    // Ten scans of 4000 x 3000 count as 120,000,000 pixels. The `max` keeps a negative scan number
    // from turning into a huge unsigned one.
    if (uint64_t(std::max(scans, 0)) * p->pixels > p->limits->maxScanPixels) {
      std::snprintf(err->reason, sizeof err->reason, "JPEG: %d scans of %llu pixels are more work than allowed",
                    scans, static_cast<unsigned long long>(p->pixels));
      err->overBound = true;
      longjmp(err->jump, 1);
    }
  }
  if (p->deadline->passed()) {
    std::snprintf(err->reason, sizeof err->reason, "JPEG: decoding took more than %.1f s of CPU", p->limits->seconds);
    err->overBound = true;
    longjmp(err->jump, 1);
  }
}

}  // namespace

// A scale that is zero, negative, infinite or NaN becomes 1. The pixel count is not checked here;
// `fromPixels` and `ImagePool::make` check it first.
Image::Image(int width, int height, double scale, std::vector<uint32_t> pixels)
    : width_(width), height_(height), scale_(scale > 0 && std::isfinite(scale) ? scale : 1), pixels_(std::move(pixels)) {}

// Tests the signs before the product, as a negative side would turn huge in `size_t`. Any mismatch
// gives null without a log line.
std::shared_ptr<const Image> Image::fromPixels(int width, int height, double scale, std::vector<uint32_t> pixels) {
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return nullptr;
  return std::make_shared<const Image>(width, height, scale, std::move(pixels));
}

// Only a spare of exactly `count` pixels is reused, and it still holds its old picture: the caller
// must write every pixel. New buffers are zeroed, and are allocated after the lock is released.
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
  // Weak, so that a picture may outlive its pool; its buffer is then freed with it instead of
  // being returned.
  std::weak_ptr<ImagePool> pool = weak_from_this();
  return std::shared_ptr<const Image>(new Image(width, height, scale, std::move(pixels)), [pool](Image* image) {
    // The buffer is moved out before the image is deleted. This runs on whichever thread drops the
    // last reference, hence the lock in `giveBack`.
    if (auto p = pool.lock()) p->giveBack(std::move(image->pixels_));
    delete image;
  });
}

// Keeps all spares at one size: returning 200 pixels while spares of 100 are held drops those
// first. Beyond `max_spares_` the buffer is simply freed.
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

// Counts the calls to `take` that found no spare of the right size.
uint64_t ImagePool::fresh() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fresh_;
}

std::shared_ptr<const Image> Image::solid(int width, int height, Color c, double scale) {
  // Negative sides are raised to 0 so that they are refused as empty; cast directly, they would
  // become enormous.
  if (!sizeAllowed(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)), "solid picture")) return nullptr;
  // Takes components from 0 to 1 and rounds to the nearest step: 0.5 becomes 128.
  const uint32_t px = premultiply(static_cast<int>(c.r * 255 + 0.5), static_cast<int>(c.g * 255 + 0.5),
                                  static_cast<int>(c.b * 255 + 0.5), static_cast<int>(c.a * 255 + 0.5));
  return fromPixels(width, height, scale, std::vector<uint32_t>(static_cast<size_t>(width) * height, px));
}

// Reads width x height x 4 bytes of straight-alpha RGBA, rows packed without padding; the caller
// must supply that many.
std::shared_ptr<const Image> Image::fromRgba(int width, int height, const uint8_t* rgba, double scale) {
  if (!rgba || width <= 0 || height <= 0) return nullptr;
  std::vector<uint32_t> px(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < px.size(); ++i) {
    const uint8_t* p = rgba + i * 4;
    px[i] = premultiply(p[0], p[1], p[2], p[3]);
  }
  return fromPixels(width, height, scale, std::move(px));
}

// Undoes the premultiplying with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 =
// 128. At alpha 0 the colour is gone and the division impossible, so an empty value is returned.
Image::Rgba Image::rgbaAt(int x, int y) const {
  const uint32_t p = pixel(x, y);
  const int a = static_cast<int>(p >> 24);
  if (a == 0) return {};
  auto un = [a](uint32_t c) { return static_cast<int>((c * 255 + a / 2) / a); };
  return {un((p >> 16) & 0xff), un((p >> 8) & 0xff), un(p & 0xff), a};
}

// `overBound` tells a refusal by a limit from bad data; the image loader remembers the former and
// does not spend the same work on that address again.
std::shared_ptr<const Image> Image::decodePng(const std::vector<uint8_t>& bytes, double scale,
                                             const DecodeLimits& limits, std::string* error, bool* overBound) {
  if (overBound) *overBound = false;
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    setError(error, "not a PNG file (" + std::to_string(bytes.size()) + " bytes)");
    return nullptr;
  }
  std::string reason;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reason, pngError, pngWarning);
  if (!png) return nullptr;
  png_infop info = png_create_info_struct(png);
  PngReader reader{&bytes};
  const Deadline deadline(limits.seconds);
  // Everything libpng may jump over lives outside this frame or is plain data.
  std::vector<uint8_t> rgba;  // one row, or the whole of an interlaced picture
  std::vector<png_bytep> rows;
  std::unique_ptr<RowShrinker> shrinker;
  // Volatile because they change after `setjmp` and are read after a possible jump back, when
  // ordinary locals may have lost their new values.
  volatile png_uint_32 w = 0, h = 0;
  volatile bool ok = false;
  volatile bool bounded = false;
  // A libpng error returns here a second time with a non-zero value, skips the block and reaches
  // the cleanup with `ok` still false.
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, pngRead);
    // Set before `png_read_info`, so a side over 1,048,576 is rejected while the header is read.
    png_set_user_limits(png, 1u << 20, 1u << 20);
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (!sizeAllowed(w, h, "PNG")) {
      reason = "PNG of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is over the cap";
      bounded = w > 0 && h > 0;
    } else if (interlaced && uint64_t(w) * h * 4 > limits.interlacedPngBytes) {
      // Interlaced passes touch rows all over the picture, so it must be held whole: 4096 x 4096
      // needs 64 MB at four bytes a pixel.
      bounded = true;
      reason = "interlaced PNG of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is over the cap of " +
               std::to_string(limits.interlacedPngBytes >> 20) + " MB for interlaced pictures";
    } else {
      // Every colour type and depth becomes 8-bit RGBA: palette, grey, 16-bit, low depths.
      png_set_expand(png);
      png_set_strip_16(png);
      png_set_gray_to_rgb(png);
      // Fills in an opaque alpha for pictures that bring none.
      png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
      if (interlaced) png_set_interlace_handling(png);
      // Applies the conversions requested above; only after it does `png_get_rowbytes` report the
      // converted row length, which must be exactly four bytes a pixel for the buffers below.
      png_read_update_info(png, info);
      if (png_get_rowbytes(png, info) == static_cast<size_t>(w) * 4) {
        const Target t = targetSize(static_cast<int>(w), static_cast<int>(h), limits);
        shrinker = std::make_unique<RowShrinker>(static_cast<int>(w), static_cast<int>(h), t.width, t.height);
        // Premultiplies one RGBA row into the shrinker's row and pushes it; both branches below
        // use it.
        auto hand = [&](const uint8_t* p) {
          uint32_t* out = shrinker->row();
          for (png_uint_32 x = 0; x < w; ++x, p += 4) out[x] = premultiply(p[0], p[1], p[2], p[3]);
          shrinker->push();
        };
        if (interlaced) {
          rgba.resize(static_cast<size_t>(w) * h * 4);
          rows.resize(h);
          for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgba.data() + static_cast<size_t>(y) * w * 4;
          png_read_image(png, rows.data());
          for (png_uint_32 y = 0; y < h; ++y) hand(rows[y]);
        } else {
          rgba.resize(static_cast<size_t>(w) * 4);
          for (png_uint_32 y = 0; y < h; ++y) {
            // Looks at the clock on rows 0, 64, 128 and so on, to keep its cost off the other
            // rows. `bounded` is set first because `png_error` does not return.
            if ((y & 63) == 0 && deadline.passed()) {
              bounded = true;
              png_error(png, "decoding took more than its CPU time");
            }
            png_read_row(png, rgba.data(), nullptr);
            hand(rgba.data());
          }
        }
        ok = true;
      } else {
        reason = "PNG row layout not understood";
      }
    }
  }
  // Reached on success and after a jump alike, so libpng's memory is released once for both.
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) {
    setError(error, reason.empty() ? "PNG: not decoded" : reason);
    if (overBound) *overBound = bounded;
    return nullptr;
  }
  const int dw = shrinker->width(), dh = shrinker->height();
  // The scale shrinks with the pixels, so the size in points holds: 4000 wide at scale 2 reduced
  // to 1000 gets scale 0.5, still 2000 points.
  return fromPixels(dw, dh, scale * dw / static_cast<double>(w), shrinker->take());
}

std::shared_ptr<const Image> Image::decodeJpeg(const std::vector<uint8_t>& bytes, double scale,
                                              const DecodeLimits& limits, std::string* error, bool* overBound) {
  if (overBound) *overBound = false;
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
    setError(error, "not a JPEG file (" + std::to_string(bytes.size()) + " bytes)");
    return nullptr;
  }
  jpeg_decompress_struct cinfo;
  JpegError err;
  err.maxWarnings = limits.maxWarnings;
  // `jpeg_std_error` fills in every default handler, so the two replacements have to follow it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegMessage;
  const Deadline deadline(limits.seconds);
  JpegProgress progress{};
  progress.mgr.progress_monitor = jpegProgress;
  progress.limits = &limits;
  progress.deadline = &deadline;
  std::vector<uint8_t> line;
  std::unique_ptr<RowShrinker> shrinker;
  int w = 0;
  volatile bool ok = false;
  jpeg_create_decompress(&cinfo);
  // Creating the decompressor clears the struct apart from a few fields, so the memory bound and
  // the progress monitor are set after it.
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.jpegWorkingBytes);
  cinfo.progress = &progress.mgr;
  if (setjmp(err.jump) == 0) {
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // libjpeg does not convert CMYK or YCCK to RGB, so these are asked for as CMYK and turned into
    // RGB in the row loop.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (!sizeAllowed(cinfo.image_width, cinfo.image_height, "JPEG")) {
      std::snprintf(err.reason, sizeof err.reason, "JPEG of %u x %u pixels is over the cap", cinfo.image_width,
                    cinfo.image_height);
      err.overBound = cinfo.image_width > 0 && cinfo.image_height > 0;
    } else {
      w = static_cast<int>(cinfo.image_width);
      const int h = static_cast<int>(cinfo.image_height);
      progress.pixels = uint64_t(w) * uint64_t(h);
      const Target t = targetSize(w, h, limits);
      // libjpeg reduces by n/8 in its inverse transform: the smallest n that still covers the target.
      const double r = std::max(double(t.width) / w, double(t.height) / h);
      // For 4000 x 3000 down to 1334 x 1000 the ratio is 0.3335, times 8 is 2.67, so n is 3:
      // libjpeg gives 1500 x 1125 and the shrinker averages the rest.
      cinfo.scale_num = static_cast<unsigned>(std::clamp(static_cast<int>(std::ceil(r * 8 - 1e-9)), 1, 8));
      cinfo.scale_denom = 8;
      jpeg_start_decompress(&cinfo);
      const int ow = static_cast<int>(cinfo.output_width), oh = static_cast<int>(cinfo.output_height);
      const int comps = cinfo.output_components;
      // The source here is libjpeg's reduced output, not the file's own size.
      shrinker = std::make_unique<RowShrinker>(ow, oh, t.width, t.height);
      line.resize(static_cast<size_t>(ow) * comps);
      while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = line.data();
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
        uint32_t* out = shrinker->row();
        const uint8_t* p = line.data();
        for (int x = 0; x < ow; ++x, p += comps) {
          if (comps == 4) {
            // Adobe's CMYK JPEGs store the inks inverted; libjpeg hands them over as stored.
            const int k = p[3];
            // Stored this way, 255 means no ink, so each colour is its ink value scaled by black:
            // 128 with black 128 gives 64.
            out[x] = premultiply(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255, 255);
          } else if (comps == 3) {
            out[x] = premultiply(p[0], p[1], p[2], 255);
          } else {
            out[x] = premultiply(p[0], p[0], p[0], 255);
          }
        }
        shrinker->push();
      }
      jpeg_finish_decompress(&cinfo);
      ok = true;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  // Checked after the finish, as libjpeg completes such a file without an error. `overBound` stays
  // false: the data fell short, not a limit, so the loader may fetch it again.
  if (ok && err.truncated) {
    setError(error, "JPEG: the file ends before its picture does");
    return nullptr;
  }
  if (!ok) {
    setError(error, err.reason[0] ? err.reason : "JPEG: not decoded");
    if (overBound) *overBound = err.overBound;
    return nullptr;
  }
  const int dw = shrinker->width(), dh = shrinker->height();
  // Divides by the file's width, so both reductions, libjpeg's and the shrinker's, count in the
  // scale.
  return fromPixels(dw, dh, scale * dw / static_cast<double>(w), shrinker->take());
}

std::shared_ptr<const Image> Image::decode(const std::vector<uint8_t>& bytes, double scale) {
  return decode(bytes, scale, DecodeLimits{});
}

// Chooses by the first bytes, not by any file name. Whatever does not start like a JPEG goes to
// `decodePng`, whose signature check reports unknown formats.
std::shared_ptr<const Image> Image::decode(const std::vector<uint8_t>& bytes, double scale, const DecodeLimits& limits,
                                           std::string* error, bool* overBound) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return decodeJpeg(bytes, scale, limits, error, overBound);
  return decodePng(bytes, scale, limits, error, overBound);
}

std::shared_ptr<const Image> Image::fromFile(const std::string& path, double scale) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // The extra parentheses keep this from being parsed as a function declaration.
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
  // Keeps names from climbing out of the asset directory; any name holding two dots in a row is
  // refused.
  if (name.empty() || name.find("..") != std::string::npos) return nullptr;
  // Callers may name the file ("ic_more.png"); the scale variants are found from the bare name.
  std::string bare = name;
  if (bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".png") == 0) bare.resize(bare.size() - 4);
  const std::string base = dir.empty() ? bare : dir + "/" + bare;
  for (int s = std::clamp(static_cast<int>(std::lround(screenScale)), 1, 3); s >= 1; --s) {
    const std::string path = s == 1 ? base + ".png" : base + "@" + std::to_string(s) + "x.png";
    std::ifstream probe(path);
    // The first variant that opens decides the result: if it does not decode, smaller ones are not
    // tried. Its suffix becomes the picture's scale.
    if (probe) return fromFile(path, s);
  }
  return nullptr;
}

// PNG stores straight alpha, so each pixel goes through `rgbaAt` first. An empty result means
// failure; with no reason string passed, `pngError` logs the cause.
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
  // Points into `rgba`, which must not be resized until the write is over. Both vectors are built
  // before `setjmp`, so an error jump skips no destructor of theirs.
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
    // An error partway leaves the start of a file in `out`; clearing it keeps empty as the one
    // sign of failure.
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
  // `fclose` stands first so that the file is closed even after a short write; it can also fail
  // itself, when buffered bytes do not reach the disk.
  return std::fclose(f) == 0 && ok;
}

}  // namespace platform::ui
