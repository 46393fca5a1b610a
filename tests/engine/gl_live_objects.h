// GL objects alive in the current context, found by name: what a test reads after the threads that
// drew have ended, to see that they deleted everything they made.
#pragma once

#include <GLES2/gl2.h>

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

// What a layer keeps of its own: the drawable's two framebuffers and their two renderbuffers.
inline constexpr LiveObjects kLayerOwnObjects{0, 0, 2, 2, 0, 0};

inline std::ostream& operator<<(std::ostream& os, const LiveObjects& n) {
  return os << "textures " << n.textures << ", buffers " << n.buffers << ", framebuffers " << n.framebuffers
            << ", renderbuffers " << n.renderbuffers << ", programs " << n.programs << ", shaders " << n.shaders;
}

}  // namespace gltest
