// GL objects alive in the current context, found by name: what a test reads after the threads that
// drew have ended, to see that they deleted everything they made.
#pragma once

#include <GLES2/gl2.h>

#include <bit>
#include <cstring>
#include <ostream>

namespace gltest {

struct LiveObjects {
  int textures = 0, buffers = 0, framebuffers = 0, renderbuffers = 0, programs = 0, shaders = 0;
  bool operator==(const LiveObjects&) const = default;
};

// GL names are handed out from 1 upwards; a name that is still an object is alive.
inline LiveObjects countLive() {
  LiveObjects n;
  for (GLuint name = 1; name < 4096; ++name) {
    n.textures += glIsTexture(name);
    n.buffers += glIsBuffer(name);
    n.framebuffers += glIsFramebuffer(name);
    n.renderbuffers += glIsRenderbuffer(name);
    n.programs += glIsProgram(name);
    n.shaders += glIsShader(name);
  }
  return n;
}

// What a layer keeps of its own (its context current): the drawable's two framebuffers, and their
// two BGRA textures where the context reads BGRA, else two renderbuffers.
inline LiveObjects layerOwnObjects() {
  const auto* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  const bool bgra = std::endian::native == std::endian::little && extensions &&
                    std::strstr(extensions, "GL_EXT_read_format_bgra") != nullptr &&
                    std::strstr(extensions, "GL_EXT_texture_format_BGRA8888") != nullptr;
  return bgra ? LiveObjects{2, 0, 2, 0, 0, 0} : LiveObjects{0, 0, 2, 2, 0, 0};
}

inline std::ostream& operator<<(std::ostream& os, const LiveObjects& n) {
  return os << "textures " << n.textures << ", buffers " << n.buffers << ", framebuffers " << n.framebuffers
            << ", renderbuffers " << n.renderbuffers << ", programs " << n.programs << ", shaders " << n.shaders;
}

}  // namespace gltest
