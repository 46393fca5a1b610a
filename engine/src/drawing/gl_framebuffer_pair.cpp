/*
 * Keeps two equally sized textures, each with its own framebuffer, so that a chain of passes can
 * read one while drawing into the other. bindNext swaps the target and makes its texture current;
 * a pass reads currentTexture first, then calls bindNext, then draws. pushTarget and popTarget
 * bracket such a chain and give the caller its framebuffer and viewport back. The public methods
 * take the mutex and the private helpers do not, so a helper must never call a public method. All
 * GL work needs the context current on the calling thread.
 */
#include "engine/drawing/gl_framebuffer_pair.h"

#include "drawing/gl_es2.h"
#include "platform/log.h"

// A zero size creates nothing and marks the object invalid: bindNext then does nothing and
// currentTexture returns 0.
EglDrawingFbo::EglDrawingFbo(int width, int height) : width_(width), height_(height) {
  if (width != 0 && height != 0) {
    createBuffers();
  } else {
    invalid_ = true;
  }
  platform::log_info("[EGL]:Create new fbo width=%d, height=%d!", width, height);
}

EglDrawingFbo::~EglDrawingFbo() {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.clear();
  releaseBuffers();
}

// GL_TEXTURE_2D is always on in OpenGL ES 2 (glEnable does not take it), so nothing enables it.
void EglDrawingFbo::createBuffers() {
  if (width_ == 0 || height_ == 0) return;
  // Creating the framebuffers binds them, so the caller's binding is saved here and put back at
  // the end.
  GLint saved = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glActiveTexture(GL_TEXTURE0);
  auto make = [](GLuint& texture, GLuint& framebuffer) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Linear filtering is what lets the Gaussian fetch two texels at once. Together with edge
    // clamping it also keeps textures whose sides are not powers of two usable in OpenGL ES 2.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  };
  make(textureA_, framebufferA_);
  make(textureB_, framebufferB_);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved));
  // The new textures have no storage yet, so the framebuffers stay incomplete until storeTextures
  // runs.
  stored_ = false;
}

// The textures' storage is made when a pass first draws into the pair: llvmpipe clears storage it
// makes, a pass over every byte (two image-size pictures) that a device whose passes never run
// (the flat view without filters) would pay for at every sizing.
void EglDrawingFbo::storeTextures() {
  if (stored_) return;
  // A caller may bind its source texture before bindNext, as the Gaussian's second blur does, so
  // the binding has to survive the allocation.
  GLint texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (GLuint t : {textureA_, textureB_}) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
  stored_ = true;
}

// Clearing the names makes a second call harmless, and a zero currentTexture_ stops a deleted
// texture from being handed out.
void EglDrawingFbo::releaseBuffers() {
  for (GLuint* t : {&textureA_, &textureB_}) {
    if (*t != 0) glDeleteTextures(1, t);
    *t = 0;
  }
  for (GLuint* f : {&framebufferA_, &framebufferB_}) {
    if (*f != 0) glDeleteFramebuffers(1, f);
    *f = 0;
  }
  currentTexture_ = 0;
  stored_ = false;
}

// Successive calls alternate A, B, A, B; the viewport is set each time because the pair's size may
// differ from the caller's target.
void EglDrawingFbo::bindNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (invalid_) return;
  storeTextures();
  glViewport(0, 0, width_, height_);
  if (nextIsB_) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebufferB_);
    currentTexture_ = textureB_;
    nextIsB_ = false;
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, framebufferA_);
    currentTexture_ = textureA_;
    nextIsB_ = true;
  }
}

unsigned int EglDrawingFbo::currentTexture() {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalid_ ? 0 : currentTexture_;
}

// Found by matching the current texture, so it is 0 until the first bindNext and again after a
// resize.
unsigned int EglDrawingFbo::currentFramebuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (currentTexture_ != 0 && currentTexture_ == textureA_) return framebufferA_;
  if (currentTexture_ != 0 && currentTexture_ == textureB_) return framebufferB_;
  return 0;
}

// A zero or unchanged size is ignored. Otherwise the old pictures are lost, and names fetched
// earlier are no longer valid.
void EglDrawingFbo::resize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (width == 0 || height == 0 || (width == width_ && height == height_)) return;
  width_ = width;
  height_ = height;
  releaseBuffers();
  createBuffers();
}

// Targets form a stack, so brackets may nest as long as each push has its pop.
void EglDrawingFbo::pushTarget() {
  std::lock_guard<std::mutex> lock(mutex_);
  GLint framebuffer = 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
  glGetIntegerv(GL_VIEWPORT, viewport);
  targets_.push_back({framebuffer, viewport[0], viewport[1], viewport[2], viewport[3]});
}

void EglDrawingFbo::popTarget() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (targets_.empty()) return;
  Target t = targets_.back();
  targets_.pop_back();
  if (t.framebuffer < 0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(t.framebuffer));
  // The next chain starts at A again, however many passes this one made; currentTexture_ is kept
  // so that the result can still be read.
  nextIsB_ = false;
  if (t.x >= 0 && t.y >= 0 && t.width > 0 && t.height > 0) glViewport(t.x, t.y, t.width, t.height);
}

bool EglDrawingFbo::invalid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return invalid_;
}
// The lock covers this one value; a caller that needs width and height to match must not let a
// resize fall between the two calls.
int EglDrawingFbo::width() {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}
int EglDrawingFbo::height() {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}
