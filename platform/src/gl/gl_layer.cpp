#include "platform/gl_layer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/argb.h"

#include "platform/gl_errors.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Rendering is meant to be the same on every machine: Mesa's software rasteriser, never a GPU
// driver that happens to be present. A value the user set is kept. Set while the process starts,
// before any thread runs: setenv may move the environment, and a thread reading it then (libpulse,
// FFmpeg and Mesa all call getenv from their own threads) reads freed memory.
[[maybe_unused]] const bool kSoftwareRendering = [] { return setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0) == 0; }();

// Runs `start` under the thread name "gl-display" and gives the thread its own name back. The
// driver starts threads of its own while the display and the first context are made (llvmpipe's
// compute pool, one per core) that live as long as the display, i.e. the process, and leaves them
// unnamed: they would carry the name of whichever thread made the first layer (a player's
// "render", long ended) and pass for threads a play left behind.
template <typename Start>
auto asDisplayThread(Start start) {
  const std::string own = current_thread_name();
  set_current_thread_name("gl-display");
  auto result = start();
  set_current_thread_name(own);
  return result;
}

// One display for the process, initialised at the first layer and kept: EGL displays are not
// reference counted (eglTerminate would end every other layer's display too), and terminating
// unloads Mesa's driver, which costs a reload per layer and leaves the driver's own allocations
// unattributable to leak checkers.
EGLDisplay shared_display() {
  static std::mutex mutex;
  static EGLDisplay display = EGL_NO_DISPLAY;
  std::lock_guard<std::mutex> lock(mutex);
  if (display != EGL_NO_DISPLAY) return display;
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    log_error("[EGL]:eglGetPlatformDisplayEXT is not available");
    return EGL_NO_DISPLAY;
  }
  EGLDisplay candidate = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  const bool initialised =
      candidate != EGL_NO_DISPLAY && asDisplayThread([&] { return eglInitialize(candidate, &major, &minor); });
  if (!initialised) {
    log_error("[EGL]:surfaceless display unavailable, egl error 0x%x", eglGetError());
    return EGL_NO_DISPLAY;
  }
  display = candidate;
  return display;
}

std::mutex& preparation_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& preparation_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

struct GlLayer::Egl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
};

GlLayer::GlLayer() : egl_(std::make_unique<Egl>()) {}

void GlLayer::setDisplayPreparationHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(preparation_hook_mutex());
  preparation_hook() = std::move(hook);
}

bool GlLayer::prepareDisplay() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(preparation_hook_mutex());
    hook = preparation_hook();
  }
  if (hook) hook();
  return shared_display() != EGL_NO_DISPLAY;
}

std::unique_ptr<GlLayer> GlLayer::create(int width, int height) {
  if (width < 1 || height < 1) {
    log_error("[EGL]:invalid drawable size %dx%d", width, height);
    return nullptr;
  }
  std::unique_ptr<GlLayer> layer(new GlLayer());
  layer->egl_->display = shared_display();
  if (layer->egl_->display == EGL_NO_DISPLAY) return nullptr;
  EGLDisplay display = layer->egl_->display;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    log_error("[EGL]:eglBindAPI failed, egl error 0x%x", eglGetError());
    return nullptr;
  }
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8,
                                   EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display, config_attribs, &config, 1, &count) || count < 1) config = nullptr;
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  layer->egl_->context =
      asDisplayThread([&] { return eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs); });
  if (layer->egl_->context == EGL_NO_CONTEXT) {
    log_error("[EGL]:eglCreateContext failed, egl error 0x%x", eglGetError());
    return nullptr;
  }
  if (!layer->makeCurrent()) return nullptr;
  layer->width_ = width;
  layer->height_ = height;
  if (!layer->createBuffers()) return nullptr;
  layer->bindDrawable();
  return layer;
}

GlLayer::~GlLayer() {
  if (egl_->display == EGL_NO_DISPLAY) return;
  if (egl_->context != EGL_NO_CONTEXT) {
    // The buffers can only be deleted where the context can be made current; otherwise they go
    // with the context, which EGL destroys once no thread has it current.
    // Another layer current on this thread stays current afterwards.
    EGLContext previous = eglGetCurrentContext();
    if (makeCurrent()) {
      releaseBuffers();
      releaseCurrent();
    }
    if (previous != EGL_NO_CONTEXT && previous != egl_->context) {
      eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, previous);
    }
    eglDestroyContext(egl_->display, egl_->context);
  }
}

bool GlLayer::makeCurrent() {
  if (isCurrent()) return true;
  if (!eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_->context)) {
    log_error("[EGL]:eglMakeCurrent failed, egl error 0x%x", eglGetError());
    return false;
  }
  return true;
}

void GlLayer::releaseCurrent() {
  if (isCurrent()) eglMakeCurrent(egl_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GlLayer::isCurrent() const {
  return egl_->context != EGL_NO_CONTEXT && eglGetCurrentContext() == egl_->context;
}

bool GlLayer::readsBgra() const {
  if (read_bgra_ < 0) {
    const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    read_bgra_ = std::endian::native == std::endian::little && extensions &&
                         std::strstr(extensions, "GL_EXT_read_format_bgra") != nullptr &&
                         std::strstr(extensions, "GL_EXT_texture_format_BGRA8888") != nullptr
                     ? 1
                     : 0;
  }
  return read_bgra_ == 1;
}

bool GlLayer::createBuffers() {
  glGenFramebuffers(2, framebuffers_);
  // Where the context reads BGRA, the drawable is a BGRA texture: the read-back of each frame as
  // ARGB words is then a copy of its rows rather than a conversion of every pixel (a third of the
  // time with llvmpipe).
  const bool bgra = readsBgra();
  // A re-size comes between a renderer's draws: the texture it has bound stays bound.
  GLint boundTexture = 0;
  if (bgra) {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
    glGenTextures(2, textures_);
  } else {
    glGenRenderbuffers(2, renderbuffers_);
  }
  for (int i = 0; i < 2; ++i) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[i]);
    if (bgra) {
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, width_, height_, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[i], 0);
    } else {
      glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[i]);
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width_, height_);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[i]);
    }
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      log_error("[EGL]:drawable framebuffer incomplete, status 0x%x", status);
      if (bgra) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));
      releaseBuffers();
      return false;
    }
    glViewport(0, 0, width_, height_);
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (bgra) glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));
  else glBindRenderbuffer(GL_RENDERBUFFER, 0);
  back_ = 0;
  return true;
}

void GlLayer::releaseBuffers() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(2, framebuffers_);
  if (renderbuffers_[0] != 0) glDeleteRenderbuffers(2, renderbuffers_);
  if (textures_[0] != 0) glDeleteTextures(2, textures_);
  framebuffers_[0] = framebuffers_[1] = 0;
  renderbuffers_[0] = renderbuffers_[1] = 0;
  textures_[0] = textures_[1] = 0;
}

bool GlLayer::setDrawableSize(int width, int height) {
  if (width < 1 || height < 1 || !isCurrent()) return false;
  if (width == width_ && height == height_) return true;
  releaseBuffers();
  width_ = width;
  height_ = height;
  if (!createBuffers()) return false;
  bindDrawable();
  return true;
}

void GlLayer::bindDrawable() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[back_]);
  glViewport(0, 0, width_, height_);
}

unsigned int GlLayer::drawableFramebuffer() const { return framebuffers_[back_]; }

int GlLayer::present() {
  if (!isCurrent()) return -1;
  glFinish();
  back_ = 1 - back_;
  ++present_count_;
  // Whoever had the old back buffer bound keeps drawing into the new back buffer.
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  if (static_cast<unsigned int>(bound) == framebuffers_[1 - back_]) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[back_]);
  }
  return 0;
}

GlImage GlLayer::readFramebuffer(unsigned int fbo) const {
  if (!isCurrent()) return {};
  gl_take_error();  // only errors of the read-back itself count here
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  GLint pack = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<uint8_t> rows(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  unsigned int error = gl_take_error();
  glPixelStorei(GL_PACK_ALIGNMENT, pack);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  if (error != 0) {
    log_error("[EGL]:glReadPixels error %s (%s)", gl_error_number(error).c_str(), gl_error_name(error));
    return {};
  }
  return gl_image_from_bottom_up(width_, height_, rows.data());
}

namespace {

// True when every word of `row` has its alpha at 255: the words and-ed eight at a time into eight
// lanes (a loop the compiler turns into vector instructions, where a single running "and" stays a
// word at a time), the rest one by one.
bool rowOpaque(const uint32_t* row, int width) {
  uint32_t lanes[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  int x = 0;
  for (; x + 8 <= width; x += 8)
    for (int k = 0; k < 8; ++k) lanes[k] &= row[x + k];
  uint32_t all = ~0u;
  for (uint32_t lane : lanes) all &= lane;
  for (; x < width; ++x) all &= row[x];
  return (all >> 24) == 255;
}

// One row read as BGRA bytes, i.e. straight ARGB words on a little-endian machine: premultiplied
// where a pixel is not opaque. A video's frames almost never have such a pixel, so the row is
// looked over first and left as it is.
void premultiplyArgbRow(uint32_t* row, int width) {
  if (rowOpaque(row, width)) return;
  for (int x = 0; x < width; ++x) {
    const uint32_t p = row[x];
    if ((p >> 24) != 255) row[x] = premultiplied_argb((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff, p >> 24);
  }
}

// One row read as RGBA bytes, into premultiplied ARGB words.
void rgbaRowToArgb(uint32_t* row, int width) {
  auto* bytes = reinterpret_cast<const uint8_t*>(row);
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = bytes + static_cast<size_t>(x) * 4;
    row[x] = premultiplied_argb(p[0], p[1], p[2], p[3]);
  }
}

}  // namespace

bool GlLayer::readPresentedArgb(std::vector<uint32_t>& out) const {
  if (!isCurrent() || width_ < 1 || height_ < 1) {
    out.clear();
    return false;
  }
  const bool bgra = readsBgra();
  gl_take_error();  // only errors of the read-back itself count here
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  GLint pack = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[1 - back_]);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  out.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));  // kept when it fits: every word is read
  glReadPixels(0, 0, width_, height_, bgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  const unsigned int error = gl_take_error();
  glPixelStorei(GL_PACK_ALIGNMENT, pack);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  if (error != 0) {
    log_error("[EGL]:glReadPixels error %s (%s)", gl_error_number(error).c_str(), gl_error_name(error));
    out.clear();
    return false;
  }
  // GL's rows run bottom up: turned over in place (whole rows through a scratch row, copies the
  // library does at full width), each row converted while it is at hand.
  auto convert = bgra ? premultiplyArgbRow : rgbaRowToArgb;
  const size_t w = static_cast<size_t>(width_);
  flip_row_.resize(w);
  for (int top = 0, bottom = height_ - 1; top <= bottom; ++top, --bottom) {
    uint32_t* a = out.data() + static_cast<size_t>(top) * w;
    uint32_t* b = out.data() + static_cast<size_t>(bottom) * w;
    if (a != b) {
      std::memcpy(flip_row_.data(), a, w * sizeof(uint32_t));
      std::memcpy(a, b, w * sizeof(uint32_t));
      std::memcpy(b, flip_row_.data(), w * sizeof(uint32_t));
      convert(b, width_);
    }
    convert(a, width_);
  }
  return true;
}

GlImage GlLayer::readDrawable() const { return readFramebuffer(framebuffers_[back_]); }
GlImage GlLayer::readPresented() const { return readFramebuffer(framebuffers_[1 - back_]); }

}  // namespace platform
