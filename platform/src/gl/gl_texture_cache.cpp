/*
 * Uploads planes of an NV12 picture into GL textures and recycles texture names, so that a stream
 * of equal-sized pictures need not allocate texture storage each time. A texture hands its name
 * back to the cache when destroyed, and the next request of the same size and format takes it
 * over. Kept names stay until such a request, flush or abandon. Uploading and flushing call GL, so
 * they need the context that owns the names to be current.
 */
#include "platform/gl_texture_cache.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstring>

#include "platform/log.h"

namespace platform {

GlTexture::GlTexture(std::weak_ptr<GlTextureCache> cache, unsigned int name, int width, int height,
                     unsigned int format)
    : cache_(std::move(cache)), name_(name), width_(width), height_(height), format_(format) {}

GlTexture::~GlTexture() {
  if (name_ == 0) return;
  // The weak reference lets a texture outlive its cache; with the cache gone, the name is deleted
  // here.
  if (auto cache = cache_.lock()) {
    cache->giveBack(name_, width_, height_, format_);
  } else {
    glDeleteTextures(1, &name_);
  }
}

unsigned int GlTexture::target() const { return GL_TEXTURE_2D; }

std::shared_ptr<GlTextureCache> GlTextureCache::create() { return std::shared_ptr<GlTextureCache>(new GlTextureCache()); }

GlTextureCache::~GlTextureCache() { flush(); }

size_t GlTextureCache::keptNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

void GlTextureCache::giveBack(unsigned int name, int width, int height, unsigned int format) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.push_back({name, width, height, format});
}

void GlTextureCache::flush() {
  // The list is swapped out under the lock and deleted after it, so the mutex is not held during
  // GL calls.
  std::vector<Kept> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(kept_);
  }
  for (const Kept& k : gone) glDeleteTextures(1, &k.name);
}

// Forgets the names without calling GL, unlike flush, so no current context is needed.
void GlTextureCache::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
}

std::unique_ptr<GlTexture> GlTextureCache::createTextureFromImage(const Nv12PixelBuffer& buffer, int plane,
                                                                  unsigned int format, int width, int height) {
  const int channels = format == GL_RG_EXT ? 2 : 1;
  if ((plane != 0 && plane != 1) || (format != GL_RED_EXT && format != GL_RG_EXT)) {
    log_error("texture cache: plane %d with format 0x%x refused", plane, format);
    return nullptr;
  }
  // Computed in 64 bits so that the size checks below cannot overflow int.
  const int64_t rowBytes = int64_t{width} * channels;
  const int rows = buffer.heightOfPlane(plane);
  const int64_t stride = buffer.bytesPerRowOfPlane(plane);
  // The picture comes from outside: a plane smaller than asked, or rows that overlap, would have
  // GL read past the end of the memory.
  if (width <= 0 || height <= 0 || height > rows || width > buffer.widthOfPlane(plane) || stride < rowBytes ||
      stride * height > static_cast<int64_t>(buffer.planeBytes(plane))) {
    log_error("texture cache: plane %d of %dx%d (stride %lld) cannot give %dx%d texels", plane, buffer.width(),
              buffer.height(), static_cast<long long>(stride), width, height);
    return nullptr;
  }
  const uint8_t* src = buffer.baseAddressOfPlane(plane);
  const uint8_t* pixels = src;
  // A 100-texel GL_RED_EXT row with stride 128 is packed to 100 bytes; unpadded planes upload
  // straight from the buffer.
  if (stride != rowBytes) {
    // GLES 2 has no row length for uploads: padded rows are packed first.
    scratch_.resize(static_cast<size_t>(rowBytes * height));
    for (int y = 0; y < height; ++y)
      std::memcpy(&scratch_[static_cast<size_t>(rowBytes * y)], src + stride * y, static_cast<size_t>(rowBytes));
    pixels = scratch_.data();
  }
  unsigned int name = 0;
  bool reuse = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].width == width && kept_[i].height == height && kept_[i].format == format) {
        name = kept_[i].name;
        // Taken off the list under the lock, so no other request can get the same name.
        kept_.erase(kept_.begin() + static_cast<long>(i));
        reuse = true;
        break;
      }
    }
  }
  if (name == 0) glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // Rows are tight here: with GL's default alignment of 4, a 6-byte row would be read as 8.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // A recycled name already has storage of this size and format, so only its texels are replaced.
  if (reuse) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
  }
  // GLES 2 samples a texture whose sides are not powers of two only with clamped edges and a
  // filter without mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return std::unique_ptr<GlTexture>(new GlTexture(weak_from_this(), name, width, height, format));
}

}  // namespace platform
