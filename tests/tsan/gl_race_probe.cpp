// A race of two of our threads over pixels that Mesa copies, made on purpose: one thread writes a
// picture, the other, with nothing ordering the two and a GL context current, uploads it with
// glTexImage2D ("upload"), or one thread reads back into a buffer with glReadPixels while the other
// reads that buffer ("readback"). ThreadSanitizer must report it under every suppressions file of
// tests/tsan/: what llvmpipe reads from and writes into our memory stays visible.
// The relaxed flag only makes the first access come first in time; it orders nothing for the tool.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kSide = 64;

bool make_current(EGLDisplay* display_out, EGLContext* context_out) {
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return false;
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return false;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return false;
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8,
                                   EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display, config_attribs, &config, 1, &count) || count < 1) config = nullptr;
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
  if (context == EGL_NO_CONTEXT) return false;
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return false;
  *display_out = display;
  *context_out = context;
  return true;
}

// A texture attached to a framebuffer, cleared to a colour, so that glReadPixels has pixels to copy.
bool make_target() {
  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glFinish();
  return glGetError() == GL_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  const bool readback = argc > 1 && std::strcmp(argv[1], "readback") == 0;
  std::vector<unsigned char> pixels(kSide * kSide * 4, 0);
  std::atomic<bool> first{false};
  bool ok = true;
  // The GL thread: the context is made and used only here.
  std::thread gl([&] {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    if (!make_current(&display, &context) || !make_target()) {
      ok = false;
      first.store(true, std::memory_order_relaxed);
      return;
    }
    if (readback) {
      glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      first.store(true, std::memory_order_relaxed);
    } else {
      while (!first.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }
    glFinish();
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
  });
  // Our other thread: writes the picture before the upload, or reads the read-back pixels.
  std::thread other([&] {
    if (readback) {
      while (!first.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
      unsigned sum = 0;
      for (unsigned char byte : pixels) sum += byte;
      std::printf("gl_race_probe: sum %u\n", sum);
    } else {
      std::memset(pixels.data(), 0x80, pixels.size());
      first.store(true, std::memory_order_relaxed);
    }
  });
  gl.join();
  other.join();
  if (!ok) {
    std::fprintf(stderr, "gl_race_probe: no GL context\n");
    return 2;
  }
  std::puts("gl_race_probe: done");
  return 0;
}
