/*
 * Runs image filter passes with OpenGL ES 2, each drawing an indexed quad with its own shader
 * program. The simple filters choose fixed shader texts, build once in the constructor, and in
 * draw bind a texture, send uniforms and issue the quad. The Gaussian filter generates its shaders
 * from a kernel whenever sigma changes, and bounces between the two textures of a framebuffer pair
 * with a rotation after each blur pass. Enhance owns that pair, runs the Gaussian into it, then
 * gives the blurred and the input texture to its own shader on the caller's target. Draw returns 0
 * whether or not anything was drawn.
 */
#include "engine/drawing/gl_filter_programs.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "drawing/gl_es2.h"
#include "drawing/gl_shader_texts.h"
#include "platform/log.h"

using namespace gldraw;

namespace {

// Appends one formatted line; each line is formatted into a fixed buffer of 2,048 bytes.
void appendLine(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Output past 2,047 characters is cut; vsnprintf still terminates the buffer, so the append stays
// inside it.
void appendLine(std::string& text, const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  text += line;
  text += '\n';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Copy, rotate, night, neighbourhood blur

bool EglDisplayProgram::beginTexturePass(int reserved, int indexCount, int source, int reserved2) {
  // False means that nothing was bound and the caller must not draw: the program failed to build,
  // there are no indices, or a reserved argument is not zero.
  if (program_ == 0 || indexCount == 0 || reserved != 0 || reserved2 != 0) return false;
  glActiveTexture(GL_TEXTURE0);
  // Only the value 1 selects the input texture; any other source falls back to the program's own
  // texture.
  glBindTexture(GL_TEXTURE_2D, source == 1 ? inputTexture_ : ownTexture_);
  glUseProgram(program_);
  return true;
}

// Indices are single bytes, and the null pointer means offset 0 in the bound element array buffer,
// so such a buffer has to be bound by the time of the draw call.
void EglDisplayProgram::drawQuad(int indexCount) {
  pointQuadAttributes();
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
}

EglDisplayProgramCopy::EglDisplayProgramCopy() {
  // Both texts must be in place before build(), which is given no arguments; a program_ of 0
  // afterwards makes each later draw a no-op.
  vertexText_ = gltext::kPassThroughVertex;
  fragmentText_ = gltext::kCopyFragment;
  platform::log_error("[EGL]:Create new copy program !");
  build();
}

int EglDisplayProgramCopy::draw(int reserved, int indexCount, int source, int reserved2) {
  if (!beginTexturePass(reserved, indexCount, source, reserved2)) return 0;
  glUniform1i(glGetUniformLocation(program_, "SamplerYUV444"), 0);
  drawQuad(indexCount);
  return 0;
}

EglDisplayProgramRotate::EglDisplayProgramRotate() {
  vertexText_ = gltext::kRotateVertex;
  fragmentText_ = gltext::kCopyFragment;
  platform::log_error("[EGL]:Create new rotate program !");
  build();
}

// Uniform values are kept by the program object, so angles set here stay in force for each
// following draw until they are set again. glUseProgram comes first because glUniform writes to
// the program in use.
void EglDisplayProgramRotate::setAngles(float xAngle, float yAngle, float zAngle) {
  if (program_ == 0) return;
  glUseProgram(program_);
  glUniform1f(glGetUniformLocation(program_, "xAngle"), xAngle);
  glUniform1f(glGetUniformLocation(program_, "yAngle"), yAngle);
  glUniform1f(glGetUniformLocation(program_, "zAngle"), zAngle);
}

int EglDisplayProgramRotate::draw(int reserved, int indexCount, int source, int reserved2) {
  if (!beginTexturePass(reserved, indexCount, source, reserved2)) return 0;
  glUniform1i(glGetUniformLocation(program_, "SamplerYUV444"), 0);
  drawQuad(indexCount);
  return 0;
}

EglDisplayProgramNight::EglDisplayProgramNight() {
  vertexText_ = gltext::kNightVertex;
  fragmentText_ = gltext::kNightFragment;
  platform::log_error("[EGL]:Create new night program !");
  build();
}

int EglDisplayProgramNight::draw(int reserved, int indexCount, int source, int reserved2) {
  if (!beginTexturePass(reserved, indexCount, source, reserved2)) return 0;
  glUniform1i(glGetUniformLocation(program_, "u_texture"), 0);
  // Both ratios are sent on each draw, so a changed value shows from the next frame without a
  // rebuild.
  glUniform1f(glGetUniformLocation(program_, "lum_ratio"), lumRatio);
  glUniform1f(glGetUniformLocation(program_, "color_ratio"), colorRatio);
  drawQuad(indexCount);
  return 0;
}

EglDisplayProgramNeighborhoolBlur::EglDisplayProgramNeighborhoolBlur() {
  vertexText_ = gltext::kNeighbourVertex;
  fragmentText_ = gltext::kNeighbourhoodBlurFragment;
  platform::log_error("[EGL]:Create new neighborhool blur program !");
  build();
}

int EglDisplayProgramNeighborhoolBlur::draw(int reserved, int indexCount, int source, int reserved2) {
  if (!beginTexturePass(reserved, indexCount, source, reserved2)) return 0;
  glUniform1i(glGetUniformLocation(program_, "u_texture"), 0);
  glUniform1i(glGetUniformLocation(program_, "tex_width"), dataWidth_);
  glUniform1i(glGetUniformLocation(program_, "tex_height"), dataHeight_);
  glUniform1i(glGetUniformLocation(program_, "width"), dataWidth_);
  drawQuad(indexCount);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Gaussian

GaussianKernel GaussianKernel::forSigma(float sigma) {
  GaussianKernel k;
  const double s = sigma;
  const double twoPi = 6.283185307179586;
  // Solves the Gaussian for the distance where its weight drops to 1/256 (0.00390625); taps
  // farther out are left off. For sigma 2: sqrt(2 pi 4) is 5.013, divided by 256 is 0.0196, its
  // logarithm is -3.93, and sqrt(8 * 3.93) is 5.6, so the radius is 5.
  int radius = static_cast<int>(std::floor(std::sqrt(-2.0 * s * s * std::log(std::sqrt(twoPi * s * s) * 0.00390625))));
  // An even radius lets the taps beside the centre be grouped in twos with none left over: 5
  // becomes 6, giving pairs (1,2), (3,4) and (5,6).
  if (radius % 2 == 1) radius += 1;
  k.radius = radius;
  k.weights.resize(static_cast<size_t>(radius) + 1);
  for (int i = 0; i <= radius; ++i) {
    k.weights[static_cast<size_t>(i)] =
        static_cast<float>((1.0 / std::sqrt(twoPi * s * s)) * std::exp(-(i * i) / (2.0 * s * s)));
  }
  // Only one side of the symmetric kernel is stored, so each weight but the centre counts twice.
  // Dividing by this sum makes the full kernel add up to 1; without it the cut-off tail would
  // darken the picture.
  float sum = k.weights[0];
  for (int i = 1; i <= radius; ++i) sum = static_cast<float>(sum + 2.0 * k.weights[static_cast<size_t>(i)]);
  for (float& w : k.weights) w = w / sum;
  k.trueCount = radius / 2 + radius % 2;
  // Each pair costs two varyings, which are scarce in OpenGL ES 2, so only the first pairs get
  // them and the fragment shader works out the coordinates of the rest.
  k.varyingPairs = std::min(k.trueCount, kMaxVaryingOffsetPairs);
  for (int p = 0; p < k.trueCount; ++p) {
    const float a = k.weights[static_cast<size_t>(2 * p + 1)];
    const float b = k.weights[static_cast<size_t>(2 * p + 2)];
    // A linearly filtered fetch between two texels returns their weighted mix, so one fetch at the
    // right point replaces two. For sigma 2 the unnormalised weights 0.8825 and 0.6065 at 1 and 2
    // put it at 2.0955 / 1.489, about 1.41.
    k.offsets.push_back(((2 * p + 1) * a + (2 * p + 2) * b) / (a + b));
  }
  return k;
}

// The framebuffer pair is borrowed and may be null, in which case draw does nothing; whoever
// passes it must clear or replace it before destroying it.
EglDisplayProgramGaussian::EglDisplayProgramGaussian(EglDrawingFbo* framebuffers)
    : framebuffers_(framebuffers), rotation_(std::make_unique<EglDisplayProgramRotate>()) {}

EglDisplayProgramGaussian::~EglDisplayProgramGaussian() = default;

void EglDisplayProgramGaussian::buildShaderSources(int radius, float sigma) {
  GaussianKernel k = GaussianKernel::forSigma(sigma);
  (void)radius;
  const int n = k.varyingPairs;
  // The centre takes one coordinate and each pair two, one per side: three pairs need 7. Both
  // shaders must declare the same array size or the program will not link.
  const int coordinates = 2 * n + 1;
  std::string& v = generatedVertex_;
  v.clear();
  appendLine(v, "precision highp float;");
  appendLine(v, "attribute vec4 a_position;");
  appendLine(v, "attribute vec2 a_tex_coord_in;");
  appendLine(v, "uniform float texelWidthOffset;");
  appendLine(v, "uniform float texelHeightOffset;");
  appendLine(v, "varying vec2 blurCoordinates[%d];", coordinates);
  appendLine(v, "varying vec2 textureCoord;");
  appendLine(v, "void main() {");
  appendLine(v, "  gl_Position = a_position;");
  appendLine(v, "  textureCoord = a_tex_coord_in;");
  appendLine(v, "  vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);");
  appendLine(v, "  blurCoordinates[0] = a_tex_coord_in.xy;");
  for (int p = 0; p < n; ++p) {
    const double o = k.offsets[static_cast<size_t>(p)];
    // Pair p owns slots 2p+1 and 2p+2, on opposite sides of the centre; the fragment shader reads
    // them by the same numbering.
    appendLine(v, "  blurCoordinates[%d] = a_tex_coord_in.xy + singleStepOffset * %f;", 2 * p + 1, o);
    appendLine(v, "  blurCoordinates[%d] = a_tex_coord_in.xy - singleStepOffset * %f;", 2 * p + 2, o);
  }
  appendLine(v, "}");

  std::string& f = generatedFragment_;
  f.clear();
  appendLine(f, "precision highp float;");
  appendLine(f, "uniform sampler2D SamplerYUV444;");
  appendLine(f, "uniform highp float texelWidthOffset;");
  appendLine(f, "uniform highp float texelHeightOffset;");
  appendLine(f, "varying highp vec2 blurCoordinates[%d];", coordinates);
  appendLine(f, "varying highp vec2 textureCoord;");
  appendLine(f, "void main() {");
  appendLine(f, "  vec4 sum = vec4(0.0);");
  appendLine(f, "  sum += texture2D(SamplerYUV444, blurCoordinates[0]) * %f;", static_cast<double>(k.weights[0]));
  for (int p = 0; p < n; ++p) {
    // The combined fetch carries the weight of both texels it stands for, and the same weight
    // serves both sides.
    const double weight = static_cast<double>(k.weights[static_cast<size_t>(2 * p + 1)]) +
                          static_cast<double>(k.weights[static_cast<size_t>(2 * p + 2)]);
    appendLine(f, "  sum += texture2D(SamplerYUV444, blurCoordinates[%d]) * %f;", 2 * p + 1, weight);
    appendLine(f, "  sum += texture2D(SamplerYUV444, blurCoordinates[%d]) * %f;", 2 * p + 2, weight);
  }
  if (k.trueCount > kMaxVaryingOffsetPairs) {
    appendLine(f, "  highp vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);");
    // Starts at pair 7, taps 15 and 16, so the varyings must cover exactly pairs 0 to 6, or pairs
    // would be skipped or counted twice. With 9 pairs j runs over 0 and 1, adding taps 15-16 and
    // 17-18.
    for (int j = 0; j <= k.trueCount - 8; ++j) {
      const int a = 15 + 2 * j, b = 16 + 2 * j;
      const float wa = k.weights[static_cast<size_t>(a)], wb = k.weights[static_cast<size_t>(b)];
      const float weight = wa + wb;
      const float offset = (a * wa + b * wb) / weight;
      appendLine(f, "  sum += texture2D(SamplerYUV444, blurCoordinates[0] + singleStepOffset * %f) * %f;",
                 static_cast<double>(offset), static_cast<double>(weight));
      appendLine(f, "  sum += texture2D(SamplerYUV444, blurCoordinates[0] - singleStepOffset * %f) * %f;",
                 static_cast<double>(offset), static_cast<double>(weight));
    }
  }
  appendLine(f, "  gl_FragColor = sum;");
  appendLine(f, "}");
}

void EglDisplayProgramGaussian::setBlurParameters(float sigma, float texelWidthOffset, float texelHeightOffset) {
  // Sigma is baked into the shader text as weights and offsets, so a new value needs a new
  // program, while the texel offsets are plain uniforms and cheap to change.
  if (sigma != sigma_) {
    // Recorded before the build, so a sigma whose shaders failed is not compiled again on each
    // frame; later calls with it return early until another sigma arrives.
    sigma_ = sigma;
    generatedVertex_.clear();
    generatedFragment_.clear();
    radius_ = GaussianKernel::forSigma(sigma).radius;
    buildShaderSources(radius_, sigma);
    program_ = createProgram(generatedVertex_.c_str(), generatedFragment_.c_str());
    if (program_ == 0) {
      platform::log_info("Create Gauss Blur Error !");
      return;
    }
  } else if (program_ == 0) {
    return;
  }
  glUseProgram(program_);
  glUniform1f(glGetUniformLocation(program_, "texelWidthOffset"), texelWidthOffset);
  glUniform1f(glGetUniformLocation(program_, "texelHeightOffset"), texelHeightOffset);
}

// Only prepares the pass: program, sampler, attributes and source texture. The caller issues the
// draw call, which leaves it room to switch the target in between.
void EglDisplayProgramGaussian::drawBlurPass(unsigned int texture) {
  glUseProgram(program_);
  glUniform1i(glGetUniformLocation(program_, "SamplerYUV444"), 0);
  pointQuadAttributes();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
}

// Expects setBlurParameters and setInputTextures to have run and the pair's first target to be
// bound already. If that is A, the passes go: blur input into A, rotate A into B, blur B into A,
// rotate A into B. The result is then currentTexture().
int EglDisplayProgramGaussian::draw(int, int indexCount, int, int) {
  if (program_ == 0 || framebuffers_ == nullptr || indexCount == 0) return 0;
  drawBlurPass(inputTexture_);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);

  // Taken before bindNext, which moves currentTexture() on to the new target; reading it later
  // would make the pass sample the texture it draws into.
  const unsigned int first = framebuffers_->currentTexture();
  rotation_->setInputTextures(std::span<const unsigned int>(&first, 1));
  rotation_->setAngles(0.f, 0.f, 90.f);
  framebuffers_->bindNext();
  rotation_->draw(0, indexCount, 1, 0);

  // The rotate pass left its own program in use, so the blur state is set up again. The argument
  // is evaluated before bindNext, so the source is the rotated picture.
  drawBlurPass(framebuffers_->currentTexture());
  framebuffers_->bindNext();
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);

  // The second rotation completes the first: 90 and 270 add up to 360.
  const unsigned int second = framebuffers_->currentTexture();
  rotation_->setInputTextures(std::span<const unsigned int>(&second, 1));
  rotation_->setAngles(0.f, 0.f, 270.f);
  framebuffers_->bindNext();
  rotation_->draw(0, indexCount, 1, 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Enhance

EglDisplayProgramEnhance::EglDisplayProgramEnhance() {
  vertexText_ = gltext::kNeighbourVertex;
  fragmentText_ = gltext::kEnhanceFragment;
  platform::log_error("[EGL]:Create new enhance program !");
  build();
  // The helpers exist only if this program was built, which is why draw and setupTextures test the
  // pointers.
  if (program_ != 0) {
    neighbourhoodBlur_ = std::make_unique<EglDisplayProgramNeighborhoolBlur>();
    gaussian_ = std::make_unique<EglDisplayProgramGaussian>(nullptr);
  }
}

EglDisplayProgramEnhance::~EglDisplayProgramEnhance() = default;

int EglDisplayProgramEnhance::setupTextures(int iw, int ih, int dw, int dh, int rotation) {
  if (iw < 1 || ih < 1 || dw < 1 || dh < 1) {
    platform::log_info("[EGL]:Invalid parameter! imageWidth=%d, imageHeight=%d,dataWidth=%d,dataHeight=%d", iw, ih,
                       dw, dh);
    return -1;
  }
  if (iw == imageWidth_ && ih == imageHeight_ && dw == dataWidth_ && dh == dataHeight_) return 0;
  if (neighbourhoodBlur_) neighbourhoodBlur_->setupTextures(iw, ih, dw, dh, rotation);
  if (gaussian_) gaussian_->setupTextures(iw, ih, dw, dh, rotation);
  int result = EglDisplayProgram::setupTextures(iw, ih, dw, dh, rotation);
  // The Gaussian lets go of the pair before it is destroyed, so it never holds a dangling pointer.
  // The next draw makes a new pair at the new size.
  if (gaussian_) gaussian_->setFramebuffers(nullptr);
  framebuffers_.reset();
  return result;
}

// Negative ratios are ignored and keep the previous value; 1 and above are all stored as the one
// off value.
void EglDisplayProgramEnhance::setEnhanceWidthRatio(float ratio) {
  if (ratio < 0.f) return;
  enhanceWidthRatio_ = ratio >= 1.0f ? kEnhanceWidthRatioOff : ratio;
}

int EglDisplayProgramEnhance::draw(int reserved, int indexCount, int, int reserved2) {
  if (program_ == 0 || indexCount == 0 || reserved != 0 || reserved2 != 0 || !gaussian_) return 0;
  // Created on the first draw after a size change, so an enhance program that never draws
  // allocates no pair.
  if (!framebuffers_) {
    framebuffers_ = std::make_unique<EglDrawingFbo>(imageWidth_, imageHeight_);
    gaussian_->setFramebuffers(framebuffers_.get());
  }
  // Saves the caller's framebuffer and viewport, because each bindNext replaces both; popTarget
  // brings them back for the final pass.
  framebuffers_->pushTarget();
  framebuffers_->bindNext();
  // Both offsets are non-zero, so one blur step moves a texel across and a texel down at once.
  // They follow the data size, while the pair has the image size.
  gaussian_->setBlurParameters(static_cast<float>(kEnhanceBlurSigma), static_cast<float>(1.0 / dataWidth_),
                               static_cast<float>(1.0 / dataHeight_));
  gaussian_->setInputTextures(std::span<const unsigned int>(&inputTexture_, 1));
  gaussian_->draw(reserved, indexCount, 1, 0);
  framebuffers_->popTarget();
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0.f, 0.f, 0.f, 1.f);

  glActiveTexture(GL_TEXTURE0);
  // popTarget leaves currentTexture() alone, so this is still the Gaussian's last output. It goes
  // to unit 0 and the unblurred input to unit 1, matching the sampler uniforms below.
  glBindTexture(GL_TEXTURE_2D, framebuffers_->currentTexture());
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, inputTexture_);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(program_);
  glUniform1i(glGetUniformLocation(program_, "u_texture"), 0);
  glUniform1i(glGetUniformLocation(program_, "src_texture"), 1);
  glUniform1i(glGetUniformLocation(program_, "tex_width"), dataWidth_);
  glUniform1i(glGetUniformLocation(program_, "tex_height"), dataHeight_);
  // A ratio of 0.5 on data 1,280 wide sends 640; the fraction is dropped.
  glUniform1i(glGetUniformLocation(program_, "width"),
              static_cast<int>(static_cast<float>(dataWidth_) * enhanceWidthRatio_));
  pointQuadAttributes();
  glUniform1i(glGetUniformLocation(program_, "enhance_enable"), 1);
  glUniform1i(glGetUniformLocation(program_, "lineColor"), lineColor_);
  glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_BYTE, nullptr);
  return 0;
}
