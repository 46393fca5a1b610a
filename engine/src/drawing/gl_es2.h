// OpenGL ES 2 headers for the drawing files (the only engine files that make GL calls).
#pragma once

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
