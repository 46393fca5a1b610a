#include "platform/gl_errors.h"

#include <GLES2/gl2.h>

namespace platform {

const char* gl_error_name(unsigned int error) {
  switch (error) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return "unknown GL error";
  }
}

std::string gl_error_number(unsigned int error) { return std::to_string(error); }

unsigned int gl_take_error() {
  unsigned int first = GL_NO_ERROR;
  // A context keeps one flag per error kind; a bounded loop also ends when no context is current,
  // where glGetError may keep answering the same code.
  for (int i = 0; i < 16; ++i) {
    GLenum e = glGetError();
    if (e == GL_NO_ERROR) break;
    if (first == GL_NO_ERROR) first = e;
  }
  return first;
}

}  // namespace platform
