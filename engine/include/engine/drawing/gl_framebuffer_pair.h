// A pair of off-screen framebuffers that passes draw into in turn (ping-pong), with a stack of saved
// draw targets so a pass can return to the view's framebuffer and viewport. Every operation takes
// the pair's own lock; GL calls need the render thread's context current.
#pragma once

#include <deque>
#include <mutex>

class EglDrawingFbo {
 public:
  EglDrawingFbo(int width, int height);
  virtual ~EglDrawingFbo();
  EglDrawingFbo(const EglDrawingFbo&) = delete;
  EglDrawingFbo& operator=(const EglDrawingFbo&) = delete;

  // Binds the buffer after the one bound last (A first) and sets the viewport to the pair's size.
  void bindNext();
  // The texture of the buffer bound last; 0 when invalid or none bound yet.
  unsigned int currentTexture();
  unsigned int currentFramebuffer();
  // New buffers at a new size (both non-zero and different); contents are lost.
  void resize(int width, int height);
  // Saves and restores the bound framebuffer and viewport. popTarget also makes A the next buffer.
  void pushTarget();
  void popTarget();

  bool invalid();
  int width();
  int height();

 private:
  struct Target {
    int framebuffer, x, y, width, height;
  };
  void createBuffers();
  void releaseBuffers();
  void storeTextures();

  std::mutex mutex_;
  unsigned int framebufferA_ = 0, framebufferB_ = 0, textureA_ = 0, textureB_ = 0;
  unsigned int currentTexture_ = 0;
  bool nextIsB_ = false;
  bool invalid_ = false;
  bool stored_ = false;  // the textures have storage (made at the first bindNext)
  int width_ = 0, height_ = 0;
  std::deque<Target> targets_;
};
