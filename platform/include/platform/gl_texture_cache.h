// Textures made from the planes of a picture in memory, the way a video texture cache hands a
// decoded picture to GL: plane 0 as a one-channel texture, plane 1 as a two-channel one. Every call
// runs on the thread where the GL context is current. Textures are released by dropping them; the
// cache keeps their names for the next picture of the same size and deletes the rest at `flush`.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/nv12_pixel_buffer.h"

namespace platform {

class GlTextureCache;

class GlTexture {
 public:
  ~GlTexture();
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;
  unsigned int target() const;  // GL_TEXTURE_2D
  unsigned int name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  friend class GlTextureCache;
  GlTexture(std::weak_ptr<GlTextureCache> cache, unsigned int name, int width, int height, unsigned int format);
  std::weak_ptr<GlTextureCache> cache_;
  unsigned int name_ = 0;
  int width_ = 0, height_ = 0;
  unsigned int format_ = 0;
};

class GlTextureCache : public std::enable_shared_from_this<GlTextureCache> {
 public:
  static std::shared_ptr<GlTextureCache> create();
  ~GlTextureCache();

  // A texture of `width` x `height` texels of plane `plane`, format GL_RED_EXT (plane 0) or
  // GL_RG_EXT (plane 1), unsigned bytes, linear filtering, clamped to the edge, bound to
  // GL_TEXTURE_2D of the active unit. Null (with a log line) when the size is not positive, is
  // larger than the plane, or the plane's stride is shorter than a row of it.
  std::unique_ptr<GlTexture> createTextureFromImage(const Nv12PixelBuffer& buffer, int plane, unsigned int format,
                                                    int width, int height);
  // Deletes the kept names that no texture uses (on the context current here: the cache's own).
  void flush();
  // Forgets the kept names without deleting them, for a context that cannot be made current here:
  // they go when the context goes. Textures given back later are kept again.
  void abandon();
  size_t keptNames() const;

 private:
  friend class GlTexture;
  GlTextureCache() = default;
  void giveBack(unsigned int name, int width, int height, unsigned int format);
  struct Kept {
    unsigned int name;
    int width, height;
    unsigned int format;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
  std::vector<uint8_t> scratch_;
};

}  // namespace platform
