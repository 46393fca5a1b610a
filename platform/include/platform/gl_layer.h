// The drawing surface of the system on Linux: OpenGL ES 2 through Mesa's EGL on the surfaceless
// platform (llvmpipe), so drawing needs no display server. A layer owns one context and one
// colour-only drawable of a given size, made of two framebuffer objects: drawing goes to the back
// buffer, `present()` swaps it with the front buffer that a viewer would show.
//
// A GL context is current on at most one thread at a time. Whoever draws makes the layer current
// on its own thread first (`makeCurrent`), and releases it before another thread takes over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gl_image.h"

namespace platform {

class GlLayer {
 public:
  // Creates the context and a drawable of width x height (both at least 1), and makes the context
  // current on the calling thread. Returns nullptr (with a log line) when EGL or GL fails.
  static std::unique_ptr<GlLayer> create(int width, int height);
  // Opens the process's display (loading the GL driver) if no layer has yet, so that a thread
  // that will draw can pay for it before its first picture is due. False where EGL fails.
  static bool prepareDisplay();
  // Test hook: run at the start of every prepareDisplay() call, before the display is looked at
  // (a test holds it to stand for a driver that takes long to load). Empty: none.
  static void setDisplayPreparationHook(std::function<void()> hook);
  ~GlLayer();
  GlLayer(const GlLayer&) = delete;
  GlLayer& operator=(const GlLayer&) = delete;

  // Makes the context current on the calling thread; false when it is current on another thread.
  bool makeCurrent();
  // Releases the context from the calling thread (no effect when it is not current here).
  void releaseCurrent();
  bool isCurrent() const;

  int width() const { return width_; }
  int height() const { return height_; }
  // Re-creates the drawable at a new size (context current). Contents are lost. False on bad sizes.
  bool setDrawableSize(int width, int height);

  // Binds the back buffer as the draw target and sets the viewport to the whole drawable.
  void bindDrawable();
  // The framebuffer object of the back buffer (what a view's "own framebuffer" is).
  unsigned int drawableFramebuffer() const;

  // Finishes the drawing and makes the back buffer the presented picture. Returns 0, or -1 when the
  // context is not current on this thread.
  int present();
  uint64_t presentCount() const { return present_count_; }

  // Pixels of the back buffer (what was drawn since the last present) or of the presented picture,
  // top row first, RGBA. Empty image when the context is not current on this thread.
  GlImage readDrawable() const;
  GlImage readPresented() const;
  // The presented picture as premultiplied ARGB words (Cairo's and SDL's ARGB32), top row first,
  // into `out` (resized to width x height; storage of that size is reused as it is): what a view
  // shows, without the RGBA copy and its conversion. False (and `out` empty) when the context is
  // not current here or the read fails.
  bool readPresentedArgb(std::vector<uint32_t>& out) const;

 private:
  struct Egl;
  GlLayer();
  bool createBuffers();
  void releaseBuffers();
  GlImage readFramebuffer(unsigned int fbo) const;
  bool readsBgra() const;  // context current

  std::unique_ptr<Egl> egl_;
  int width_ = 0;
  int height_ = 0;
  unsigned int framebuffers_[2] = {0, 0};
  unsigned int renderbuffers_[2] = {0, 0};  // the drawable's pixels: renderbuffers, or
  unsigned int textures_[2] = {0, 0};       // BGRA textures where the context reads BGRA
  int back_ = 0;
  uint64_t present_count_ = 0;
  // The context reads GL_BGRA_EXT pixels and takes BGRA textures: -1 not asked yet, 0 no, 1 yes.
  mutable int read_bgra_ = -1;
  mutable std::vector<uint32_t> flip_row_;  // one row, for turning a read-back over
};

}  // namespace platform
