/*
 * Draws decoded NV12 video frames, and plain RGBA images, with OpenGL ES 2: flat on a quad, flat
 * with optional sharpening up to a divider column, or on the inside of a sphere that the user can
 * pan, pinch and turn with device motion. A program object picks its shader texts and builds them,
 * setupTextures() records the sizes and makes texture names, updateData() uploads a frame, and
 * draw() sets uniforms and issues the draw call. That order matters, because uploads need the
 * recorded sizes and draws need a linked program. Shader variants for colour range and row padding
 * are compiled with their constants baked in, some of them only when first needed. In the
 * panoramic class a mutex guards the view state shared between gestures and drawing.
 */
#include "engine/drawing/gl_shader_programs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drawing/gl_es2.h"
#include "drawing/gl_shader_texts.h"
#include "platform/gl_errors.h"
#include "platform/log.h"

using namespace gldraw;

namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Both formats take four ints in the order image width, image height, data width, data height. The
// image size is the visible picture, and the data size is the buffer that holds it, padding
// included.
const char* const kBaseInvalidSize =
    "[EGL]:Invalid parameter! imageWidth=%d, imageHeight=%d,dataWidth=%d,dataHeight=%d";
const char* const kQuadInvalidSize = "Invalid parameter! imageWidth=%d, imageHeight=%d,dataWidth=%d,dataHeight=%d";
const char* const kBaseNoData = "[EGL]:Program not created! Or do not have data!";
const char* const kQuadNoData = "Program not created! Or do not have data!";

// YUV -> RGB as offsets and a matrix applied as rgb = (yuv - offset) * matrix (row vector times
// column-major matrix). ITU-R BT.601 for both ranges; chroma is centred on 128, as the encoders
// write it.
struct ColorMatrix {
  float offset[3];
  float matrix[9];  // column-major: column k gives output channel k
};
// Video range stretches luma 16..235 to 0..1. White has Y = 235 and neutral chroma 128, so (235 -
// 16) / 255 * 1.1643 gives about 1.0 in each channel, while the chroma terms vanish.
constexpr ColorMatrix kVideoRange = {
    {16.f / 255.f, 128.f / 255.f, 128.f / 255.f},
    {1.1643f, 0.f, 1.5958f, 1.1643f, -0.39173f, -0.81290f, 1.1643f, 2.017f, 0.f}};
// Full range leaves luma unscaled and shifts only the chroma, so Y = 255 with neutral chroma gives
// exactly 1 in each channel.
constexpr ColorMatrix kFullRange = {
    {0.f, 128.f / 255.f, 128.f / 255.f},
    {1.f, 0.f, 1.402f, 1.f, -0.344136f, -0.714136f, 1.f, 1.772f, 0.f}};

// The conversion fragment text with the range's offsets and matrix as constants. Nine significant
// digits give back the very floats the uniforms would carry.
std::string conversionFragmentText(const ColorMatrix& m, bool clampToPicture) {
  char head[512];
  // Twelve numbers of at most about 16 characters each, plus the fixed text, stay well under 512
  // bytes; snprintf would cut a longer text instead of overrunning. A whole value such as 1.f
  // prints as "1", which the GLSL constructors accept as an integer.
  std::snprintf(head, sizeof head,
                "%s"
                "#define YUV_OFFSET vec3(%.9g, %.9g, %.9g)\n"
                "#define YUV2RGB mat3(%.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g, %.9g)\n",
                clampToPicture ? "#define CLAMP_TO_PICTURE 1\n" : "", static_cast<double>(m.offset[0]), static_cast<double>(m.offset[1]), static_cast<double>(m.offset[2]),
                static_cast<double>(m.matrix[0]), static_cast<double>(m.matrix[1]), static_cast<double>(m.matrix[2]),
                static_cast<double>(m.matrix[3]), static_cast<double>(m.matrix[4]), static_cast<double>(m.matrix[5]),
                static_cast<double>(m.matrix[6]), static_cast<double>(m.matrix[7]), static_cast<double>(m.matrix[8]));
  // The defines must precede the shader body that uses them. The body therefore cannot carry a
  // #version directive, which GLSL wants ahead of everything else.
  return std::string(head) + gltext::kNv12ConstantsFragment;
}

// Frame sizes come from the media; a texture GL cannot hold is refused before any upload.
bool fitsTextureLimit(int width, int height) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // The limit itself is still allowed. The sizes tested are the data sizes, since the textures
  // hold the padding as well.
  if (width <= limit && height <= limit) return true;
  platform::log_error("[EGL]:frame %dx%d exceeds the texture size limit %d", width, height, limit);
  return false;
}

// GL info logs end in a line feed; the log line adds its own.
void trimLog(std::vector<char>& log) {
  // The text must be terminated by a NUL, which the callers ensure by writing one into the last
  // element first. A log of nothing but blanks becomes an empty string.
  size_t n = std::strlen(log.data());
  while (n > 0 && (log[n - 1] == '\n' || log[n - 1] == '\r' || log[n - 1] == ' ')) log[--n] = '\0';
}

// Acts on the texture bound to the active unit. OpenGL ES 2 samples a texture whose sides are not
// powers of two only with edge clamping and a filter without mipmaps; with the default parameters
// it would count as incomplete and read as black.
void setTextureParameters(GLint filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Column-major, so each group of four values is a column. For a quarter turn (c = 0, s = 1) the
// third column becomes (1, 0, 0), which takes +z to +x.
void rotationY(float theta, float out[16]) {
  const float c = std::cos(theta), s = std::sin(theta);
  const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

// Column-major like rotationY(). A quarter turn takes +y to +z.
void rotationX(float theta, float out[16]) {
  const float c = std::cos(theta), s = std::sin(theta);
  const float m[16] = {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

// A compiled shader of one text, its compiler's log written out on failure; 0 on any failure.
GLuint compileShaderText(GLenum type, const char* text) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint compiled = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The reported length counts the terminating NUL, so a length of 1 means an empty log.
  if (length > 1) {
    std::vector<char> log(static_cast<size_t>(length));
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    log.back() = '\0';
    trimLog(log);
    platform::log_error("[EGL]:Error compiling shader: %s", log.data());
  }
  glDeleteShader(shader);
  return 0;
}

// A program of two texts, its shaders let go once linked; 0 on any failure.
GLuint linkProgram(const char* vertexText, const char* fragmentText) {
  // Both texts are compiled even when the first one fails, so that the errors of both reach the
  // log. The loop at the end then deletes whichever shader was made.
  const GLuint shaders[2] = {compileShaderText(GL_VERTEX_SHADER, vertexText),
                             compileShaderText(GL_FRAGMENT_SHADER, fragmentText)};
  GLuint program = shaders[0] != 0 && shaders[1] != 0 ? glCreateProgram() : 0;
  if (program != 0) {
    glAttachShader(program, shaders[0]);
    glAttachShader(program, shaders[1]);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // A shader still attached to a program is only marked by glDeleteShader. Detaching first lets
    // the deletion below take effect at once, whether or not the link succeeded.
    glDetachShader(program, shaders[0]);
    glDetachShader(program, shaders[1]);
    if (!linked) {
      glDeleteProgram(program);
      program = 0;
    }
  }
  for (GLuint shader : shaders)
    if (shader != 0) glDeleteShader(shader);
  return program;
}

// Points the position (x, y, z) and texture coordinate (s, t) attributes at the bound array buffer,
// interleaved as the quad and the sphere's vertex buffer hold them. -1 leaves an attribute alone.
void pointInterleavedAttributes(GLint position, GLint texCoord) {
  if (position >= 0) {
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, kQuadStrideBytes, nullptr);
  }
  if (texCoord >= 0) {
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    // The offset of 12 bytes skips the three position floats of 4 bytes each.
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, kQuadStrideBytes,
                          reinterpret_cast<const void*>(12));
  }
}

// Points a_position and a_tex_coord_in of `program` at the bound quad buffer.
void pointQuadAttributesOf(GLuint program) {
  pointInterleavedAttributes(glGetAttribLocation(program, "a_position"), glGetAttribLocation(program, "a_tex_coord_in"));
}

}  // namespace

// Computes out = a * b for column-major matrices, so a vector meets b first and a second. The
// product is built in a local array because callers pass the same matrix as input and output, as
// updateProjection() and rotateView() do; writing straight into out would spoil elements still to
// be read.
void multiplyMatrix(const float* a, const float* b, float* out) {
  float result[16];
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      result[col * 4 + row] = sum;
    }
  }
  std::memcpy(out, result, sizeof result);
}

// ---------------------------------------------------------------------------------------------
// Nv12Textures

// The planes' storage is made by the first upload, from the frame itself: llvmpipe clears storage
// made without pixels, a page-faulting pass over every byte that a program sized but never
// given a frame (the normal device's YUV program) would pay for nothing.
void Nv12Textures::create(int dataWidth, int dataHeight) {
  // Old textures go first, so calling this again for a new size leaks nothing. Only names and
  // parameters are made here, and stored_ = false tells upload() to allocate.
  release();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glActiveTexture(GL_TEXTURE0);
  glGenTextures(1, &y_);
  glBindTexture(GL_TEXTURE_2D, y_);
  setTextureParameters(GL_LINEAR);
  glGenTextures(1, &chroma_);
  glBindTexture(GL_TEXTURE_2D, chroma_);
  setTextureParameters(GL_NEAREST);
  dataWidth_ = dataWidth;
  dataHeight_ = dataHeight;
  // The interleaved chroma plane starts right after the luma plane: a 1920x1088 buffer has it at
  // byte 2088960. Widening before the multiplication keeps large sizes from overflowing int.
  chromaOffset_ = static_cast<size_t>(dataWidth) * static_cast<size_t>(dataHeight);
  stored_ = false;
}

void Nv12Textures::release() {
  if (y_ != 0) glDeleteTextures(1, &y_);
  if (chroma_ != 0) glDeleteTextures(1, &chroma_);
  y_ = chroma_ = 0;
  stored_ = false;
}

// The frame must hold both planes back to back without gaps, with rows exactly dataWidth_ bytes
// long. A null frame is not tested for here; updateNv12Data() refuses it earlier. Before create()
// the call does nothing.
void Nv12Textures::upload(const uint8_t* frame) {
  if (y_ == 0 || chroma_ == 0) return;
  // Rows are packed. With GL's default alignment of 4, a row of 6 bytes would be read as if it
  // took 8, shearing the picture.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, y_);
  // Once storage exists at this size, its pixels are replaced in place, which spares a new
  // allocation for each frame.
  if (stored_) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, dataWidth_, dataHeight_, GL_LUMINANCE, GL_UNSIGNED_BYTE, frame);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, dataWidth_, dataHeight_, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, frame);
  }
  glBindTexture(GL_TEXTURE_2D, chroma_);
  if (stored_) {
    // Chroma has half the luma size in both directions and two bytes per texel: 960x544 texels, or
    // 1044480 bytes, for a 1920x1088 frame.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, dataWidth_ >> 1, dataHeight_ >> 1, GL_RG_EXT, GL_UNSIGNED_BYTE,
                    frame + chromaOffset_);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG_EXT, dataWidth_ >> 1, dataHeight_ >> 1, 0, GL_RG_EXT, GL_UNSIGNED_BYTE,
                 frame + chromaOffset_);
  }
  stored_ = true;
}

// Luma goes to unit 0 and chroma to unit 1, the units that setUniforms() gives the samplers. Unit
// 0 is made active again because the upload and setup code works on that unit.
void Nv12Textures::bind() const {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, y_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, chroma_);
  glActiveTexture(GL_TEXTURE0);
}

// The program must already be in use, since glUniform calls act on the current program. GL ignores
// a location of -1, so a program that lacks some of these uniforms can share this method.
void Nv12Textures::setUniforms(unsigned int program) const {
  glUniform1i(glGetUniformLocation(program, "u_texture_y"), 0);
  glUniform1i(glGetUniformLocation(program, "u_texture_u"), 1);
  glUniform1i(glGetUniformLocation(program, "u_texture_v"), 2);
  const ColorMatrix& m = range_ == FrameColorRange::Full ? kFullRange : kVideoRange;
  glUniform3fv(glGetUniformLocation(program, "yuv_offset"), 1, m.offset);
  glUniformMatrix3fv(glGetUniformLocation(program, "yuv2rgb"), 1, GL_FALSE, m.matrix);
}

// ---------------------------------------------------------------------------------------------
// Nv12ConversionPrograms

unsigned int Nv12ConversionPrograms::program(const char* vertexText, FrameColorRange range, bool padded) {
  // Bit 0 selects full range and bit 1 the clamp for padded frames, so video range without padding
  // is 0 and full range with padding is 3. The vertex text is not part of this key: one object
  // must get the same vertex text on each call, as drawConversion() gives it.
  const int v = (range == FrameColorRange::Full ? 1 : 0) + (padded ? 2 : 0);
  // A variant that failed once is not tried again. Otherwise each frame would repeat the
  // compilation and its log lines.
  if (programs_[v] != 0 || failed_[v]) return programs_[v];
  const std::string fragmentText =
      conversionFragmentText(range == FrameColorRange::Full ? kFullRange : kVideoRange, padded);
  const GLuint program = linkProgram(vertexText, fragmentText.c_str());
  if (program == 0) {
    platform::log_error("[EGL]:conversion program %d not created", v);
    failed_[v] = true;
  }
  programs_[v] = program;
  return program;
}

void Nv12ConversionPrograms::release() {
  GLint current = 0;
  bool any = false;
  for (unsigned int p : programs_) any = any || p != 0;
  // With nothing built there is no need for any GL call, not even the query below.
  if (!any) return;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  for (unsigned int& p : programs_) {
    if (p == 0) continue;
    // GL keeps a program that is in use alive after its deletion, so it is taken out of use first.
    // The failure flags stay set, so a variant that failed is not retried after a release either.
    if (static_cast<GLuint>(current) == p) glUseProgram(0);
    glDeleteProgram(p);
    p = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// EglDisplayProgram

EglDisplayProgram::EglDisplayProgram()
    : vertexText_(gltext::kPassThroughVertex), fragmentText_(gltext::kCopyFragment) {}

// Runs after the destructors of the derived classes, which have by then released their own
// textures and extra programs. As with any GL deletion, the context must be current.
EglDisplayProgram::~EglDisplayProgram() {
  deleteProgramObjects();
  if (ownTexture_ != 0) glDeleteTextures(1, &ownTexture_);
  ownTexture_ = 0;
}

void EglDisplayProgram::deleteProgramObjects() {
  if (program_ != 0) {
    // A program in use is only flagged by glDeleteProgram and lives on with its shaders.
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    if (static_cast<GLuint>(current) == program_) glUseProgram(0);
    if (vertexShader_ != 0) glDetachShader(program_, vertexShader_);
    if (fragmentShader_ != 0) glDetachShader(program_, fragmentShader_);
  }
  // Shaders are deleted apart from the program because a failed build can leave a shader without a
  // program. Zeroing the names at the end makes a second call harmless.
  if (vertexShader_ != 0) glDeleteShader(vertexShader_);
  if (fragmentShader_ != 0) glDeleteShader(fragmentShader_);
  if (program_ != 0) glDeleteProgram(program_);
  vertexShader_ = fragmentShader_ = program_ = 0;
}

// Derived constructors call this after choosing their texts; the base constructor does not. After
// a failed build program_ is 0, which the update and draw methods test for.
void EglDisplayProgram::build() { program_ = createProgram(vertexText_, fragmentText_); }

unsigned int EglDisplayProgram::compileShader(unsigned int type, const char* text) {
  return compileShaderText(type, text);
}

unsigned int EglDisplayProgram::createProgram(const char* vertexText, const char* fragmentText) {
  // A rebuild replaces the objects of the previous build instead of leaking them.
  deleteProgramObjects();
  // Shaders go into members, the linked program only into the return value, which build() stores.
  // After a failure the shaders made so far stay in the members until the next build or the
  // destructor deletes them.
  vertexShader_ = compileShader(GL_VERTEX_SHADER, vertexText);
  if (vertexShader_ == 0) {
    platform::log_error("[EGL]:vertex shader initialize wrong. ");
    return 0;
  }
  fragmentShader_ = compileShader(GL_FRAGMENT_SHADER, fragmentText);
  if (fragmentShader_ == 0) {
    platform::log_error("[EGL]:fragment shader initialize wrong. ");
    return 0;
  }
  GLuint program = glCreateProgram();
  if (program == 0) return 0;
  glAttachShader(program, vertexShader_);
  glAttachShader(program, fragmentShader_);
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked) return program;
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  platform::log_error("[EGL]:Error linking length: %d", length);
  if (length > 1) {
    std::vector<char> log(static_cast<size_t>(length));
    glGetProgramInfoLog(program, length, nullptr, log.data());
    log.back() = '\0';
    trimLog(log);
    // GL has no text for error codes; the number is what can be shown.
    platform::log_error("[EGL]:Error linking program: %s, %s", log.data(),
                        platform::gl_error_number(glGetError()).c_str());
  }
  glDeleteProgram(program);
  return 0;
}

// Returns 0 when textures of this size are ready and -1 when the size is refused. Unchanged sizes
// keep the existing texture, so this can be called for each frame at little cost.
int EglDisplayProgram::setupTextures(int iw, int ih, int dw, int dh, int rotation) {
  if (iw < 1 || ih < 1 || dw < 1 || dh < 1) {
    platform::log_info(kBaseInvalidSize, iw, ih, dw, dh);
    return -1;
  }
  if (iw == imageWidth_ && ih == imageHeight_ && dw == dataWidth_ && dh == dataHeight_) return 0;
  // Tested before anything is deleted, so a refused size leaves the previous texture and sizes
  // usable.
  if (!fitsTextureLimit(dw, dh)) return -1;
  if (ownTexture_ != 0) glDeleteTextures(1, &ownTexture_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glActiveTexture(GL_TEXTURE0);
  glGenTextures(1, &ownTexture_);
  glBindTexture(GL_TEXTURE_2D, ownTexture_);
  setTextureParameters(GL_LINEAR);
  // Its storage comes with the first updateData (the passes that draw from other textures never
  // give it one), as for the frame planes.
  ownStored_ = false;
  imageWidth_ = iw, imageHeight_ = ih, dataWidth_ = dw, dataHeight_ = dh, rotation_ = rotation;
  return 0;
}

// Takes one plane of tightly packed RGBA, dataWidth_ * dataHeight_ * 4 bytes. Further planes in
// the span are ignored.
int EglDisplayProgram::updateData(std::span<const uint8_t* const> planes) {
  if (program_ == 0 || planes.empty() || planes[0] == nullptr || ownTexture_ == 0) {
    platform::log_info("%s", kBaseNoData);
    return -1;
  }
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, ownTexture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (ownStored_) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, dataWidth_, dataHeight_, GL_RGBA, GL_UNSIGNED_BYTE, planes[0]);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, dataWidth_, dataHeight_, 0, GL_RGBA, GL_UNSIGNED_BYTE, planes[0]);
    ownStored_ = true;
  }
  return 0;
}

void EglDisplayProgram::setInputTextures(std::span<const unsigned int> names) {
  // The name is only remembered, and the texture still belongs to the caller: the destructor
  // deletes ownTexture_ alone.
  if (program_ != 0 && !names.empty()) inputTexture_ = names[0];
}

void EglDisplayProgram::pointQuadAttributes() { pointQuadAttributesOf(program_); }

int EglDisplayProgram::setupNv12Textures(Nv12Textures& textures, int iw, int ih, int dw, int dh, int rotation,
                                         const char* invalidFormat) {
  // The caller's format must accept four ints in this order. Sizes below 1 are refused before they
  // can reach GL or serve as divisors in texture coordinates.
  if (iw < 1 || ih < 1 || dw < 1 || dh < 1) {
    platform::log_info(invalidFormat, iw, ih, dw, dh);
    return -1;
  }
  platform::log_info("[EGL]:imagewidth=%d, imageHeight=%d, dataWidth=%d, dataHeight=%d, rotation=%d", iw, ih, dw,
                     dh, rotation);
  if (iw == imageWidth_ && ih == imageHeight_ && dw == dataWidth_ && dh == dataHeight_) return 0;
  if (!fitsTextureLimit(dw, dh)) return -1;
  // Reached only when a size changed. New textures have no storage, so the next upload allocates
  // them at the new size.
  textures.create(dw, dh);
  imageWidth_ = iw, imageHeight_ = ih, dataWidth_ = dw, dataHeight_ = dh, rotation_ = rotation;
  return 0;
}

int EglDisplayProgram::updateNv12Data(Nv12Textures& textures, std::span<const uint8_t* const> planes,
                                      const char* failureText) {
  // planes[0] is the start of the whole NV12 frame, with the chroma found at an offset inside it,
  // so one pointer is enough. setupNv12Textures() must have succeeded first, because upload()
  // skips textures that were never created.
  if (program_ == 0 || planes.empty() || planes[0] == nullptr) {
    platform::log_info("%s", failureText);
    return -1;
  }
  textures.upload(planes[0]);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EglDisplayYUV420Program

EglDisplayYUV420Program::EglDisplayYUV420Program() {
  vertexText_ = gltext::kPassThroughVertex;
  fragmentText_ = gltext::kNv12Fragment;
  // The texts must be set before build(), which compiles whatever these two members point to.
  build();
}

EglDisplayYUV420Program::~EglDisplayYUV420Program() { textures_.release(); }

int EglDisplayYUV420Program::setupTextures(int iw, int ih, int dw, int dh, int rotation) {
  return setupNv12Textures(textures_, iw, ih, dw, dh, rotation, kQuadInvalidSize);
}

int EglDisplayYUV420Program::updateData(std::span<const uint8_t* const> planes) {
  return updateNv12Data(textures_, planes, kQuadNoData);
}

// The quad's vertex and index buffers must be bound by the caller; indices are bytes read from the
// start of the bound element buffer. A source of 0 binds this object's frame, and other values
// sample what is already bound to units 0 and 1. The result is 0 even when nothing is drawn.
int EglDisplayYUV420Program::draw(int reserved, int indexCount, int source, int reserved2) {
  if (program_ == 0 || indexCount == 0 || reserved != 0 || reserved2 != 0) return 0;
  glUseProgram(program_);
  pointQuadAttributes();
  if (source == 0) textures_.bind();
  textures_.setUniforms(program_);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EglDisplayProgramNusmEnhance

EglDisplayProgramNusmEnhance::EglDisplayProgramNusmEnhance() {
  vertexText_ = gltext::kNeighbourVertex;
  fragmentText_ = gltext::kNusmEnhanceFragment;
  build();
}

EglDisplayProgramNusmEnhance::~EglDisplayProgramNusmEnhance() {
  conversion_.release();
  if (atView_ != 0) {
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // Taken out of use first so that the deletion happens at once and is not put off until another
    // program is chosen.
    if (static_cast<GLuint>(current) == atView_) glUseProgram(0);
    glDeleteProgram(atView_);
  }
  textures_.release();
}

int EglDisplayProgramNusmEnhance::setupTextures(int iw, int ih, int dw, int dh, int rotation) {
  return setupNv12Textures(textures_, iw, ih, dw, dh, rotation, kQuadInvalidSize);
}

int EglDisplayProgramNusmEnhance::updateData(std::span<const uint8_t* const> planes) {
  return updateNv12Data(textures_, planes, kQuadNoData);
}

void EglDisplayProgramNusmEnhance::setEnhanceWidthRatio(float ratio) {
  if (ratio < 0.f) return;
  // A negative ratio is ignored, and 1 or more is replaced by the off value. What remains is a
  // fraction of the data width, so 0.5 puts the divider in the middle.
  enhanceWidthRatio_ = ratio >= 1.0f ? kEnhanceWidthRatioOff : ratio;
}

void EglDisplayProgramNusmEnhance::setEnhanceRatio(float ratio) {
  if (ratio >= 0.f) enhanceRatio_ = ratio;
}

int EglDisplayProgramNusmEnhance::dividerColumn() const {
  // With a width of 1920 a ratio of 0.5 gives column 960. Without a positive ratio the result is
  // 2112, a tenth beyond the last column, so no column of the frame reaches the divider.
  if (enhanceWidthRatio_ > 0.f) return static_cast<int>(static_cast<float>(dataWidth_) * enhanceWidthRatio_);
  return static_cast<int>(static_cast<double>(dataWidth_) * 1.1);
}

// The last image texel's centre in texture coordinates: sampling is kept inside the image, away
// from the row padding of the frame buffer.
void EglDisplayProgramNusmEnhance::setTexMax(unsigned int program) const {
  // With 1080 picture rows in a 1088-row buffer the vertical limit is 1079.5 / 1088, about 0.9922.
  // Stopping at the texel's centre keeps linear filtering from blending in the first padding row.
  glUniform2f(glGetUniformLocation(program, "tex_max"), static_cast<float>((imageWidth_ - 0.5) / dataWidth_),
              static_cast<float>((imageHeight_ - 0.5) / dataHeight_));
}

// The buffers, the reserved arguments and source work as in EglDisplayYUV420Program::draw().
// Uniform values belong to the program, so it is put in use before any of them is set.
int EglDisplayProgramNusmEnhance::draw(int reserved, int indexCount, int source, int reserved2) {
  if (program_ == 0 || indexCount == 0 || reserved != 0 || reserved2 != 0) return 0;
  glUseProgram(program_);
  pointQuadAttributes();
  if (source == 0) textures_.bind();
  textures_.setUniforms(program_);
  glUniform1i(glGetUniformLocation(program_, "tex_width"), dataWidth_);
  glUniform1i(glGetUniformLocation(program_, "tex_height"), dataHeight_);
  // Despite its name, this uniform carries the divider column; the texture's own width goes into
  // tex_width.
  glUniform1i(glGetUniformLocation(program_, "width"), dividerColumn());
  glUniform1i(glGetUniformLocation(program_, "needEnhance"), sharpening() ? 1 : 0);
  glUniform1f(glGetUniformLocation(program_, "enhanceRatio"), enhanceRatio_);
  glUniform1i(glGetUniformLocation(program_, "lineColor"), lineColor_);
  setTexMax(program_);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
  return 0;
}

int EglDisplayProgramNusmEnhance::drawConversion(int indexCount) {
  if (program_ == 0 || indexCount == 0) return 0;
  // Any difference between picture and buffer size means there is padding to stay clear of, which
  // calls for the clamping variant.
  const bool padded = imageWidth_ != dataWidth_ || imageHeight_ != dataHeight_;
  const GLuint program = conversion_.program(gltext::kPassThroughVertex, textures_.colorRange(), padded);
  if (program == 0) return 0;
  glUseProgram(program);
  // The base method would look up attributes in program_, but this pass draws with another program
  // whose locations may differ.
  pointQuadAttributesOf(program);
  textures_.bind();
  // Only the samplers need setting: this variant has its offsets and matrix compiled in, so
  // setUniforms() is not used.
  glUniform1i(glGetUniformLocation(program, "u_texture_y"), 0);
  glUniform1i(glGetUniformLocation(program, "u_texture_u"), 1);
  // Only the padded variant is compiled with CLAMP_TO_PICTURE, so only that one is given the
  // limit.
  if (padded) setTexMax(program);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
  return 0;
}

int EglDisplayProgramNusmEnhance::drawSharpenedAtViewSize(int indexCount) {
  if (program_ == 0 || indexCount == 0) return 0;
  // Linked on first use, so a viewer that never takes this path does not pay for it. The failure
  // flag keeps later frames from compiling and logging again.
  if (atView_ == 0 && !atViewFailed_) {
    atView_ = linkProgram(gltext::kPassThroughVertex, gltext::kSharpenedAtViewFragment);
    atViewFailed_ = atView_ == 0;
    if (atViewFailed_) platform::log_error("[EGL]:view-size sharpening program not created");
  }
  if (atView_ == 0) return 0;
  glUseProgram(atView_);
  pointQuadAttributesOf(atView_);
  textures_.bind();
  textures_.setUniforms(atView_);
  // This shader gets sizes and the last picture column and row in whole texels, unlike the other
  // programs, which get tex_max in texture coordinates.
  glUniform2f(glGetUniformLocation(atView_, "data_size"), static_cast<float>(dataWidth_),
              static_cast<float>(dataHeight_));
  glUniform2f(glGetUniformLocation(atView_, "image_last"), static_cast<float>(imageWidth_ - 1),
              static_cast<float>(imageHeight_ - 1));
  // Without sharpening no column is at or left of the divider, and none is the divider.
  glUniform1f(glGetUniformLocation(atView_, "mid"), sharpening() ? static_cast<float>(dividerColumn()) : -1.f);
  glUniform1f(glGetUniformLocation(atView_, "enhanceRatio"), enhanceRatio_);
  glUniform1i(glGetUniformLocation(atView_, "lineColor"), lineColor_);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EglDisplayProgramPanoramic

EglDisplayProgramPanoramic::EglDisplayProgramPanoramic(EglDisplayPointerPanoramic* mesh) : mesh_(mesh) {
  // The view starts unturned. These matrices are later multiplied in place, so they need a defined
  // starting value.
  std::memcpy(projection_, kIdentity, sizeof kIdentity);
  std::memcpy(pitch_, kIdentity, sizeof kIdentity);
  std::memcpy(yaw_, kIdentity, sizeof kIdentity);
  std::memcpy(attitude_, kIdentity, sizeof kIdentity);
  vertexText_ = gltext::kPanoramicVertex;
  // Bit 0 selects full range and bit 1 means no padding, the reverse of the padding bit in
  // Nv12ConversionPrograms. Variant 0 is thus video range with clamping. All four texts are made
  // here, but build() compiles only variant 0.
  for (int v = 0; v < 4; ++v) {
    variantTexts_[v] = conversionFragmentText((v & 1) != 0 ? kFullRange : kVideoRange, (v & 2) == 0);
  }
  // This pointer refers to the string's own storage, so variantTexts_[0] must stay unchanged as
  // long as fragmentText_ may be compiled.
  fragmentText_ = variantTexts_[0].c_str();
  platform::log_info("[EGL]:Create new panoramic program !");
  build();
}

EglDisplayProgramPanoramic::~EglDisplayProgramPanoramic() {
  textures_.release();
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  // Starts at 1 because variant 0 is program_, which the base destructor deletes. The mesh is not
  // deleted here, as this object does not own it.
  for (int v = 1; v < 4; ++v) {
    if (variants_[v] == 0) continue;
    if (static_cast<GLuint>(current) == variants_[v]) glUseProgram(0);
    glDeleteProgram(variants_[v]);
  }
  for (unsigned int& name : sphereBuffers_) {
    if (name != 0) glDeleteBuffers(1, &name);
    name = 0;
  }
}

int EglDisplayProgramPanoramic::setupTextures(int iw, int ih, int dw, int dh, int rotation) {
  int result = setupNv12Textures(textures_, iw, ih, dw, dh, rotation, kBaseInvalidSize);
  if (result == 0) {
    // Texture coordinates reach only the picture, never the padding at the end of each row.
    texScale_[0] = static_cast<float>(static_cast<double>(iw) / dw);
    texScale_[1] = static_cast<float>(static_cast<double>(ih) / dh);
    // For 1080 rows in a 1088-row buffer the scale is about 0.9926 and the limit about 0.9922,
    // half a texel less.
    texMax_[0] = static_cast<float>((iw - 0.5) / dw);
    texMax_[1] = static_cast<float>((ih - 0.5) / dh);
  }
  return result;
}

int EglDisplayProgramPanoramic::updateData(std::span<const uint8_t* const> planes) {
  return updateNv12Data(textures_, planes, kBaseNoData);
}

// draw() applies this once per frame while a pinch is held, so a zoom outside the comfortable band
// creeps back towards it step by step. Inside the band the zoom is left alone.
float EglDisplayProgramPanoramic::easeZoom(float zoom) {
  if (zoom > kEaseDownAbove) return static_cast<float>(zoom * kEaseDownFactor);
  if (zoom < kEaseUpBelow) return static_cast<float>(zoom * kEaseUpFactor);
  return zoom;
}

float EglDisplayProgramPanoramic::pinchZoom(float zoom, float ratio) {
  // A positive ratio lowers the zoom and a negative one raises it. The result is held within
  // kMinZoom and kMaxZoom.
  float z = zoom - ratio;
  if (z >= kMaxZoom) return kMaxZoom;
  if (z <= kMinZoom) return kMinZoom;
  return z;
}

float EglDisplayProgramPanoramic::panAngle(float points, float zoom) {
  // Dividing by the zoom keeps a drag in step with the magnified picture: at zoom 2 the same drag
  // turns the view half as far. The zoom must not be 0.
  return static_cast<float>((points * kPanRadiansPerPoint) / zoom);
}

void EglDisplayProgramPanoramic::perspectiveMatrix(float zoom, float aspect, float out[16]) {
  // Zoom narrows the vertical field of view, so zoom 2 halves the angle. The long factor is pi /
  // 180, and the tangent needs half the angle.
  const float half = static_cast<float>((kBaseFieldOfViewDegrees * 0.017453292519943295 / zoom) * 0.5);
  const float f = 1.0f / std::tan(half);
  const float n = kNearPlane, far = kFarPlane;
  std::memset(out, 0, sizeof(float) * 16);
  out[0] = f / std::fabs(aspect);
  out[5] = f;
  out[10] = (n + far) / (n - far);
  // Puts -z into w, so the viewer looks along -z. Together with the two depth terms this maps the
  // near plane to -1 and the far plane to 1.
  out[11] = -1.f;
  out[14] = 2.f * far * n / (n - far);
}

void EglDisplayProgramPanoramic::updateProjection(float aspect) {
  float translation[16];
  std::memcpy(translation, kIdentity, sizeof kIdentity);
  // Element 14 is the z translation of a column-major matrix.
  translation[14] = kEyeOffset;
  float perspective[16];
  perspectiveMatrix(zoom_, aspect, perspective);
  // The final matrix is perspective * translation * pitch * attitude * yaw, so a vertex is turned
  // by yaw first. Changing the order would make a pan tilt the horizon once the view is pitched.
  // The caller must hold mutex_.
  multiplyMatrix(perspective, translation, projection_);
  multiplyMatrix(projection_, pitch_, projection_);
  if (attitudeEnabled_) multiplyMatrix(projection_, attitude_, projection_);
  multiplyMatrix(projection_, yaw_, projection_);
}

void EglDisplayProgramPanoramic::rotateView(float a, float b) {
  // The first offset turns about the y axis and goes into yaw_, the second about the x axis and
  // goes into pitch_. Keeping the two apart lets each matrix gather turns about a single axis. The
  // caller must hold mutex_, which is not recursive, so it must not be locked here.
  const float thetaA = static_cast<float>((-a * kPanRadiansPerPoint) / zoom_);
  const float thetaB = static_cast<float>((-b * kPanRadiansPerPoint) / zoom_);
  float r[16];
  rotationY(thetaA, r);
  multiplyMatrix(yaw_, r, yaw_);
  rotationX(thetaB, r);
  multiplyMatrix(pitch_, r, pitch_);
}

int EglDisplayProgramPanoramic::draw(int, int, int source, int) {
  // Held for the whole draw, so gestures cannot change the view halfway, and a mesh cannot be
  // swapped out while its buffers are in use.
  std::lock_guard<std::mutex> lock(mutex_);
  if (program_ == 0) return 0;
  if (releaseX_ != 0.f && releaseY_ != 0.f) {
    // One step of movement after a release: a short vertical drift against the pan direction.
    platform::log_error("[EGL]:Set addtional movement !!");
    releaseX_ = 0.f;
    releaseY_ = static_cast<float>(releaseY_ * kReleaseDecay);
    const float step = static_cast<float>(kReleaseScale * releaseY_);
    if (std::fabs(step) < kReleaseStop) releaseX_ = releaseY_ = 0.f;
    rotateView(0.f, step);
  }
  if (pinching_) zoom_ = easeZoom(zoom_);
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The shape comes from the current viewport, so the caller sets that first: 1920x1080 gives
  // about 1.78. A height of 0 falls back to 1 to avoid the division.
  const float aspect = viewport[3] != 0 ? static_cast<float>(static_cast<double>(viewport[2]) / viewport[3]) : 1.f;
  updateProjection(aspect);
  // The projection has been updated by now, so viewState() reports it even while there is no mesh
  // to draw.
  if (mesh_ == nullptr) return 0;
  const GLuint program = variantProgram();
  if (program == 0) return 0;
  glUseProgram(program);
  if (source == 0) textures_.bind();
  textures_.setUniforms(program);
  glUniform1i(glGetUniformLocation(program, "snap_mode"), snapshot_ ? 1 : 0);
  glUniform2f(glGetUniformLocation(program, "tex_scale"), texScale_[0], texScale_[1]);
  glUniform2f(glGetUniformLocation(program, "tex_max"), texMax_[0], texMax_[1]);
  GLint position = glGetAttribLocation(program, "a_position");
  GLint texCoord = glGetAttribLocation(program, "a_tex_coord_in");
  glUniformMatrix4fv(glGetUniformLocation(program, "m_projection"), 1, GL_FALSE, projection_);
  // Without the shared sphere mesh the call returns false, and the plain, unindexed stream below
  // is drawn instead.
  if (drawVisibleTriangles(position, texCoord)) return 0;
  glBindBuffer(GL_ARRAY_BUFFER, mesh_->vertexBuffer());
  if (position >= 0) {
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    // The mesh keeps positions and texture coordinates in two separate, tightly packed buffers,
    // hence strides of 12 and 8 bytes.
    glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  }
  glBindBuffer(GL_ARRAY_BUFFER, mesh_->texCoordBuffer());
  if (texCoord >= 0) {
    glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 8, nullptr);
  }
  glDrawArrays(GL_TRIANGLES, 0, mesh_->vertexCount());
  return 0;
}

// Draws a tiny black-box frame so that the driver does its deferred shader work before the first
// real one. It replaces and then drops the frame textures, so it belongs before setupTextures(): a
// later call there with unchanged sizes would not make them again. draw() locks mutex_, so the
// caller must not hold it.
void EglDisplayProgramPanoramic::warmUp() {
  if (program_ == 0 || mesh_ == nullptr) return;
  // Sides that are not powers of two, like most videos': the driver compiles for that too.
  constexpr int kSide = 6;
  // An NV12 frame of 6x6 takes 36 luma bytes and 18 chroma bytes, 54 in all.
  static const uint8_t kFrame[kSide * kSide * 3 / 2] = {};
  const GLboolean scissored = glIsEnabled(GL_SCISSOR_TEST);
  GLint scissor[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_SCISSOR_BOX, scissor);
  // Limits the trial draw to a single pixel, so it costs little and hardly touches the target. The
  // caller's scissor box and switch are put back at the end.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 1, 1);
  textures_.create(kSide, kSide);
  textures_.upload(kFrame);
  draw(0, 0, 0, 0);
  // Waits until the work is really done; otherwise it could still be pending when the first frame
  // arrives.
  glFinish();
  // The first frame makes its own textures at its size.
  textures_.release();
  glScissor(scissor[0], scissor[1], scissor[2], scissor[3]);
  if (!scissored) glDisable(GL_SCISSOR_TEST);
}

unsigned int EglDisplayProgramPanoramic::variantProgram() {
  const bool padded = imageWidth_ != dataWidth_ || imageHeight_ != dataHeight_;
  // Uses the numbering of the constructor: a padded video-range frame gives 0, which is the
  // program already built, and an unpadded full-range frame gives 3.
  const int v = (textures_.colorRange() == FrameColorRange::Full ? 1 : 0) + (padded ? 0 : 2);
  if (v == 0) return program_;
  if (variants_[v] != 0 || variantFailed_[v]) return variants_[v];
  // Built beside program(), whose objects createProgram would replace.
  const GLuint program = linkProgram(vertexText_, variantTexts_[v].c_str());
  if (program == 0) {
    platform::log_error("[EGL]:panoramic program variant %d not created", v);
    variantFailed_[v] = true;
  }
  variants_[v] = program;
  return program;
}

// Most of the sphere lies outside the view volume, and llvmpipe shades every vertex of the plain
// stream (six per quad) and sets up every triangle on the drawing thread before any pixel work
// starts. A triangle whose three corners lie outside one clip plane covers no pixel, so leaving it
// out changes nothing drawn; the tolerance keeps corners that GL's own arithmetic could see on the
// inside.
bool EglDisplayProgramPanoramic::drawVisibleTriangles(int position, int texCoord) {
  // The indexed copy describes only the shared sphere, so any other mesh, or one without loaded
  // buffers, has to go through the plain stream.
  if (!mesh_->buffersLoaded() || mesh_->positions() != sphereMeshPositions() ||
      mesh_->texCoords() != sphereMeshTexCoords() || mesh_->vertexCount() != kSphereVertexCount) {
    return false;
  }
  const SphereIndexedMesh& sphere = sphereIndexedMesh();
  const int vertexCount = sphere.vertexCount();
  outcodes_.resize(static_cast<size_t>(vertexCount));
  const float* m = projection_;
  for (int k = 0; k < vertexCount; ++k) {
    const float* v = sphere.vertices.data() + static_cast<size_t>(k) * 5;
    float c[4];
    // Multiplies the column-major projection by (x, y, z, 1). Each vertex takes five floats, the
    // position first and then the texture coordinates.
    for (int row = 0; row < 4; ++row) c[row] = m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] * v[2] + m[12 + row];
    const float w = c[3];
    // The tolerance grows with w. At w = 1 it is 0.0002, so x must lie below -1.0002 before the
    // corner counts as outside on the left.
    const float tolerance = 1e-4f * (std::fabs(w) + 1.f);
    uint8_t code = 0;
    for (int axis = 0; axis < 3; ++axis) {
      // Each clip plane has its own bit: 1 and 2 for the low and high side of x, 4 and 8 for y, 16
      // and 32 for z.
      if (c[axis] < -w - tolerance) code |= static_cast<uint8_t>(1u << (axis * 2));
      if (c[axis] > w + tolerance) code |= static_cast<uint8_t>(2u << (axis * 2));
    }
    outcodes_[static_cast<size_t>(k)] = code;
  }
  visible_.clear();
  const uint16_t* indices = sphere.indices.data();
  for (size_t t = 0; t + 2 < sphere.indices.size(); t += 3) {
    // A shared bit means all three corners lie beyond the same plane. Codes 1, 5 and 9 share bit 1
    // and are dropped; codes 1, 2 and 0 share none and are kept, since such a triangle may cross
    // the view.
    if ((outcodes_[indices[t]] & outcodes_[indices[t + 1]] & outcodes_[indices[t + 2]]) != 0) continue;
    visible_.insert(visible_.end(), {indices[t], indices[t + 1], indices[t + 2]});
  }

  // The caller's buffer bindings stay as they were (the quad programs draw from the bound ones).
  GLint arrayBinding = 0, elementBinding = 0;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBinding);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBinding);
  // The vertices never change, so they are uploaded once. Only the index list depends on the view
  // and is sent again for each draw.
  if (sphereBuffers_[0] == 0) {
    glGenBuffers(2, sphereBuffers_);
    glBindBuffer(GL_ARRAY_BUFFER, sphereBuffers_[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sphere.vertices.size() * sizeof(float)),
                 sphere.vertices.data(), GL_STATIC_DRAW);
  }
  glBindBuffer(GL_ARRAY_BUFFER, sphereBuffers_[0]);
  pointInterleavedAttributes(position, texCoord);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereBuffers_[1]);
  // When no triangle is left nothing is drawn, yet the result is still true; false would make
  // draw() send the whole sphere.
  if (!visible_.empty()) {
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(visible_.size() * sizeof(uint16_t)),
                 visible_.data(), GL_STREAM_DRAW);
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(visible_.size()), GL_UNSIGNED_SHORT, nullptr);
  }
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBinding));
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementBinding));
  return true;
}

void EglDisplayProgramPanoramic::panGesture(int state, float xOff, float yOff) {
  platform::log_error("[EGL]:state is %d, xOff is %f, yOff is %f", state, static_cast<double>(xOff),
                      static_cast<double>(yOff));
  // State 1 stops any pending drift, 2 turns the view, and 3 keeps the offsets for the next draw.
  // In state 2 each call adds to the turn, so the offsets count as movement since the previous
  // call. No GL call is made, so no context is needed here.
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state) {
    case 1:
      releaseX_ = releaseY_ = 0.f;
      break;
    case 2:
      releaseX_ = releaseY_ = 0.f;
      rotateView(-xOff, -yOff);
      break;
    case 3:
      releaseX_ = xOff;
      releaseY_ = yOff;
      break;
    default:
      break;
  }
}

void EglDisplayProgramPanoramic::pinchGesture(int state, float ratio) {
  platform::log_info("[EGL]:state is %d, ratio is %f", state, static_cast<double>(ratio));
  // States 1 and 2 turn on the easing in draw(), and 3 ends it, leaving the zoom where it is. Each
  // ratio is taken off the current zoom, so successive calls add up.
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state) {
    case 1:
      pinching_ = true;
      break;
    case 2:
      pinching_ = true;
      zoom_ = pinchZoom(zoom_, ratio);
      break;
    case 3:
      pinching_ = false;
      break;
    default:
      break;
  }
}

std::array<float, 16> EglDisplayProgramPanoramic::gyroAttitude(float x, float y, float z, float w) {
  // Turns the quaternion (x, y, z, w) into a column-major rotation matrix. It must have unit
  // length, as nothing is normalised here. (0, 0, 0, 1) gives the identity; z = w = 0.7071 gives a
  // first column of (0, 1, 0), a quarter turn taking +x to +y.
  return {1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w, 0,
          2 * x * y - 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * x * w, 0,
          2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, 1 - 2 * x * x - 2 * y * y, 0,
          0, 0, 0, 1};
}

void EglDisplayProgramPanoramic::setGyroAngles(float x, float y, float z, float w) {
  const std::array<float, 16> m = gyroAttitude(x, y, z, w);
  std::lock_guard<std::mutex> lock(mutex_);
  // Shares attitude_ with setRotationMatrix(), so the latest call of either wins. It affects the
  // view only while attitudeEnabled_ is set.
  std::memcpy(attitude_, m.data(), sizeof attitude_);
}

void EglDisplayProgramPanoramic::setRotationMatrix(const float* matrix16) {
  if (matrix16 == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies 16 floats, which must be column-major because updateProjection() multiplies them as
  // they are.
  std::memcpy(attitude_, matrix16, sizeof attitude_);
}

void EglDisplayProgramPanoramic::setInterfaceOrientation(int degrees) {
  std::lock_guard<std::mutex> lock(mutex_);
  interfaceOrientation_ = degrees;
}

void EglDisplayProgramPanoramic::resetPanoramic(int flag) {
  if (flag == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The mesh, the snapshot mode and the gyroscope flag survive a reset. The projection stays the
  // identity until the next draw computes it again.
  zoom_ = kInitialZoom;
  // Back to what the device's gyroscope flag says, not to "attitude on": a reset must not turn
  // the view by a motion matrix the user switched off.
  attitudeEnabled_ = gyroscope_;
  pinching_ = false;
  releaseX_ = releaseY_ = 0.f;
  std::memcpy(projection_, kIdentity, sizeof kIdentity);
  std::memcpy(pitch_, kIdentity, sizeof kIdentity);
  std::memcpy(yaw_, kIdentity, sizeof kIdentity);
  std::memcpy(attitude_, kIdentity, sizeof kIdentity);
}

void EglDisplayProgramPanoramic::setGyroscope(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  gyroscope_ = on;
  // Switching off keeps the last attitude matrix, so switching on again applies it at once, until
  // a new one arrives.
  attitudeEnabled_ = on;
}

void EglDisplayProgramPanoramic::setSnapshotMode(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_ = on;
}

void EglDisplayProgramPanoramic::setMesh(EglDisplayPointerPanoramic* mesh) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mesh stays the caller's and must outlive its use here; null stops drawing. As draw() holds
  // the same lock, no draw is still using the old mesh once this returns.
  mesh_ = mesh;
}

PanoramicViewState EglDisplayProgramPanoramic::viewState() {
  // Copying under the lock gives values that belong together. The projection dates from the last
  // draw or reset, so it may lag behind a pan that has already changed pitch and yaw.
  std::lock_guard<std::mutex> lock(mutex_);
  PanoramicViewState s;
  s.zoom = zoom_;
  std::memcpy(s.projection, projection_, sizeof projection_);
  std::memcpy(s.pitch, pitch_, sizeof pitch_);
  std::memcpy(s.yaw, yaw_, sizeof yaw_);
  std::memcpy(s.attitude, attitude_, sizeof attitude_);
  s.attitudeEnabled = attitudeEnabled_;
  s.gyroscope = gyroscope_;
  s.pinching = pinching_;
  s.snapshot = snapshot_;
  s.releaseX = releaseX_;
  s.releaseY = releaseY_;
  s.interfaceOrientation = interfaceOrientation_;
  return s;
}
