// GL error codes as text. OpenGL ES has no call that names an error (glGetString does not accept
// error codes), so lines show the number and, for the codes ES 2 defines, the name.
#pragma once

#include <string>

namespace platform {

// "GL_INVALID_ENUM" etc., or "unknown GL error" for codes ES 2 does not define.
const char* gl_error_name(unsigned int error);
// The code as a decimal number ("1280"), the form the engine's log lines print.
std::string gl_error_number(unsigned int error);
// Reads and clears every pending GL error; returns the first one (0 when none).
unsigned int gl_take_error();

}  // namespace platform
