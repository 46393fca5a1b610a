/*
 * Draws two-plane video buffers with OpenGL ES 2, either flat over the whole drawable or onto a
 * sphere mesh that pans, pinches and device motion turn. A buffer given to displayPixelBuffer is
 * held and goes through drawHeldLocked, which sets up context, program, matrix and textures as
 * needed, draws, and hands over to presentLocked. The recursive lock_ guards the renderer state
 * and the context, so locked methods can call one another. The count of frames, the read-back
 * picture and the observer sit under frameMutex_, taken after lock_ where both are held, so
 * reading them does not wait for a draw.
 */
#include "sdk/dv_core_eagl_layer.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/drawing/gl_drawing_constants.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "platform/device.h"
#include "platform/gl_texture_cache.h"
#include "platform/log.h"
#include "platform/ui/image.h"

namespace {

// Matrices here are column-major, as GL takes them: elements 12 to 14 hold the translation.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The sphere's far plane sits 2.4 beyond the eye; the projection is built around it.
constexpr double kFarPlane = 2.4;
// Besides the starting value, this is the upper limit of a pinch and the zoom at which the sphere
// is not shifted along z.
constexpr double kInitialZoom = 1.7;
constexpr double kInitialAngle = 90.0;
constexpr double kInitialNear = 0.1;
constexpr double kPanRadiansPerPoint = 0.005;
// cos 90 degrees as single precision gives it, so that the turned axes match the float tables.
constexpr float kCos90 = -4.371139e-8f;

// Column-major: the first three values are what luma adds to red, green and blue, the next three
// belong to the first chroma channel, the last three to the second. The shader subtracts 16/255
// from luma first, so video white at 235/255 becomes 219/255 * 1.164, about 1.0.
const float kBT709[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f, 2.112f, 1.793f, -0.533f, 0.0f};
const float kBT601[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.392f, 2.017f, 1.596f, -0.813f, 0.0f};

const char* kFlatVertexShader = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform float preferredRotation;
uniform int surWidth;
uniform int surHeight;
varying vec2 texCoordVarying;
varying vec2 left_top;
varying vec2 right_bottom;
void main() {
  mat4 rotationMatrix = mat4(cos(preferredRotation), -sin(preferredRotation), 0.0, 0.0,
                             sin(preferredRotation), cos(preferredRotation), 0.0, 0.0,
                             0.0, 0.0, 1.0, 0.0,
                             0.0, 0.0, 0.0, 1.0);
  gl_Position = position * rotationMatrix;
  texCoordVarying = texCoord;
  vec2 texel = vec2(1.0 / float(surWidth), 1.0 / float(surHeight));
  left_top = texCoord - texel;
  right_bottom = texCoord + texel;
}
)";

// The matrix uniform comes from modelProjectionMatrixLocked. The texture's v is turned over here
// because the mesh coordinates run the other way from the picture rows.
const char* kSphereVertexShader = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform mat4 modelViewProjectionMatrix;
uniform int surWidth;
uniform int surHeight;
varying vec2 texCoordVarying;
varying vec2 left_top;
varying vec2 right_bottom;
void main() {
  gl_Position = modelViewProjectionMatrix * position;
  texCoordVarying = vec2(texCoord.x, 1.0 - texCoord.y);
  vec2 texel = vec2(1.0 / float(surWidth), 1.0 / float(surHeight));
  left_top = texCoord - texel;
  right_bottom = texCoord + texel;
}
)";

// Sharpening adds twice the difference between a pixel and its 3x3 blur, where the centre weighs
// 8/16 and each neighbour 1/16. With y = 0.5 and neighbours at 0.4 the blur is 0.45 and y becomes
// 0.6. It applies left of the column given by width; that one column is tinted to mark the edge,
// and pixels further right stay as they were. A needEnhance other than 1 leaves the picture
// unchanged.
const char* kFragmentShader = R"(
precision mediump float;
varying lowp vec2 texCoordVarying;
varying vec2 left_top;
varying vec2 right_bottom;
uniform sampler2D SamplerY;
uniform sampler2D SamplerUV;
uniform mat3 colorConversionMatrix;
uniform int width;
uniform int needEnhance;
void main() {
  float y = texture2D(SamplerY, texCoordVarying).r;
  float w = float(width);
  if (needEnhance == 1 && gl_FragCoord.x < w) {
    float sum = texture2D(SamplerY, left_top).r + texture2D(SamplerY, right_bottom).r +
                texture2D(SamplerY, vec2(left_top.x, right_bottom.y)).r +
                texture2D(SamplerY, vec2(right_bottom.x, left_top.y)).r +
                texture2D(SamplerY, vec2(left_top.x, texCoordVarying.y)).r +
                texture2D(SamplerY, vec2(right_bottom.x, texCoordVarying.y)).r +
                texture2D(SamplerY, vec2(texCoordVarying.x, left_top.y)).r +
                texture2D(SamplerY, vec2(texCoordVarying.x, right_bottom.y)).r;
    float blur = (sum + 8.0 * y) / 16.0;
    y = y + 2.0 * (y - blur);
  }
  vec3 yuv = vec3(y - 16.0 / 255.0, texture2D(SamplerUV, texCoordVarying).rg - vec2(0.5, 0.5));
  vec3 rgb = colorConversionMatrix * yuv;
  if (needEnhance == 1 && gl_FragCoord.x >= w && gl_FragCoord.x < w + 1.0) {
    rgb = mix(rgb, vec3(0.0, 0.8275, 0.9255), 0.5);
  }
  gl_FragColor = vec4(rgb, 1.0);
}
)";

// The order must match kUniformNames, because setupShaders fills the locations by index.
enum Uniform { kSamplerY, kSamplerUV, kMvp, kConversion, kSurHeight, kSurWidth, kWidth, kNeedEnhance, kUniformCount };
const char* const kUniformNames[kUniformCount] = {"SamplerY", "SamplerUV", "modelViewProjectionMatrix",
                                                  "colorConversionMatrix", "surHeight", "surWidth",
                                                  "width", "needEnhance"};

// Column-major rotation by theta radians; a positive angle turns y towards z.
void rotationX(double theta, float out[16]) {
  const float c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
  const float m[16] = {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

void rotationY(double theta, float out[16]) {
  const float c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
  const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
  std::memcpy(out, m, sizeof m);
}

// Catches both NaN and infinity, so that a bad projection is refused before it replaces the last
// good one.
bool finite16(const float* m) {
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(m[i])) return false;
  return true;
}

// Returns 0 after logging when compilation fails, with the shader object already deleted.
// Otherwise the caller owns the shader and must delete it.
GLuint compileShader(GLenum type, const char* src) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &src, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    platform::log_error("Shader compile log:\n%s", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

// Everything the renderer keeps; one per layer (the sphere matrices and the uniform locations too:
// two layers of different modes must not read each other's).
struct DVCoreEAGLLayer::Renderer {
  platform::ui::Size presentation;
  // Set to 1, this makes the sharpened part grow from the left edge draw by draw;
  // needSightEnhanceStatus set to 1 covers the full width at once. enhanceStepLocked clears the
  // one when the other takes effect.
  int needSightEnhance = 0;
  int needSightEnhanceStatus = 0;
  // In drawable pixels from the left edge. It runs past the drawable's width, which pushes the
  // tinted column out of view.
  int enhanceDistance = 0;
  bool setUp = false;
  // Kept after the draw so that displayPixelBufferWhenNil can draw the same picture again.
  std::shared_ptr<platform::Nv12PixelBuffer> held;
  GLuint program = 0;
  // Tells which vertex shader the program was linked with; setupShaders compares it with
  // sphereMode to decide on a rebuild.
  bool programSphere = false;
  GLint uniforms[kUniformCount] = {};
  std::unique_ptr<platform::GlTexture> luma, chroma;
  std::shared_ptr<platform::GlTextureCache> cache;
  const float* conversion = kBT709;
  bool playingVideo = false;
  bool sphereMode = false;
  bool gyroActive = false;
  bool zooming = false;
  double nearPlane = kInitialNear;
  double angle = kInitialAngle;
  double zoom = kInitialZoom;
  // Either 0 or 1. It selects the resting values that angle and nearPlane move towards, and the
  // lower zoom limits.
  int planetMode = 0;
  platform::ui::Point releaseVelocity;
  platform::ui::Point previousTouch;
  std::shared_ptr<platform::MotionManager> motion;
  GLuint positionBuffer = 0, texCoordBuffer = 0;
  float mvp[16];
  // Pitch and yaw are kept as two accumulated matrices because the projection puts them at
  // different places in its product, with the motion attitude between them.
  float pitch[16];
  float yaw[16];
  Renderer() {
    std::memcpy(mvp, kIdentity, sizeof mvp);
    std::memcpy(pitch, kIdentity, sizeof pitch);
    std::memcpy(yaw, kIdentity, sizeof yaw);
  }
};

DVCoreEAGLLayer::DVCoreEAGLLayer() : renderer_(std::make_unique<Renderer>()) { setOpaque(true); }

DVCoreEAGLLayer::~DVCoreEAGLLayer() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->held.reset();
  // Without a context no texture, buffer or program was ever made, so there is nothing more to
  // give back.
  if (!gl_) return;
  // GL names can only be deleted where the context can be current; when another thread still holds
  // it (a render thread that did not end), the names go with the context.
  if (gl_->makeCurrent()) {
    // The textures are released before the cache they came from, and the cache is flushed while
    // the context is still current.
    renderer_->luma.reset();
    renderer_->chroma.reset();
    if (renderer_->cache) renderer_->cache->flush();
    renderer_->cache.reset();
    if (renderer_->program) glDeleteProgram(renderer_->program);
    if (renderer_->positionBuffer) glDeleteBuffers(1, &renderer_->positionBuffer);
    if (renderer_->texCoordBuffer) glDeleteBuffers(1, &renderer_->texCoordBuffer);
    gl_->releaseCurrent();
  } else {
    // The textures go back to the cache, and the cache forgets them: deleted here they would be
    // deleted on whatever context this thread has current, another layer's textures of those names.
    renderer_->luma.reset();
    renderer_->chroma.reset();
    if (renderer_->cache) renderer_->cache->abandon();
    renderer_->cache.reset();
  }
  gl_.reset();
}

// ---- surface -----------------------------------------------------------------------------------

namespace {
// The layer's size in pixels; a scale the screen did not give counts as 1.
bool pixelSize(const platform::ui::LayerGeometry& g, int* w, int* h) {
  const double scale = g.contentsScale > 0 && std::isfinite(g.contentsScale) ? g.contentsScale : 1.0;
  // Sizes as given: a negative size is refused, not taken as its magnitude.
  const double pw = std::round(g.bounds.size.width * scale), ph = std::round(g.bounds.size.height * scale);
  // Written as a negated test so that NaN is refused too. The upper limit also keeps the casts to
  // int in range. A 375 x 667 layer at scale 2 gives 750 x 1334; a width of 0.4 at scale 1 rounds
  // to 0 and is refused. On refusal the outputs are left untouched.
  if (!(pw >= 1 && ph >= 1 && pw <= 16384 && ph <= 16384)) return false;
  *w = static_cast<int>(pw);
  *h = static_cast<int>(ph);
  return true;
}
}  // namespace

// Can be called repeatedly: the first success creates the context, later calls make it current and
// bind the drawable again. A failed resize is logged but still returns true, as the old drawable
// remains usable for drawing.
bool DVCoreEAGLLayer::setupRenderProperties() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (gl_) {
    if (!gl_->makeCurrent()) {
      platform::log_error("[EGL]:layer set-up could not make the context current");
      return false;
    }
    // A surface set up ahead of the first picture follows the layer as a first set-up would.
    int w = 0, h = 0;
    // Once a frame has been presented, following the layer's size is left to render.
    if (presentedFrames() == 0 && pixelSize(geometry(), &w, &h) && (w != gl_->width() || h != gl_->height()) &&
        !gl_->setDrawableSize(w, h))
      platform::log_error("[EGL]:drawable resize to %dx%d failed", w, h);
    gl_->bindDrawable();
    return true;
  }
  int w = 0, h = 0;
  if (!pixelSize(geometry(), &w, &h)) {
    platform::log_error("[EGL]:layer set-up with no pixel size");
    return false;
  }
  std::unique_ptr<platform::GlLayer> made = platform::GlLayer::create(w, h);
  if (!made) {
    platform::log_error("[EGL]:layer set-up made no context");
    return false;
  }
  // Stored only after creation succeeded, so a failure leaves gl_ null and the next draw tries
  // again.
  gl_ = std::move(made);
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  // Covers sphere mode chosen before set-up; when it is switched on later, drawHeldLocked makes
  // the mesh buffers.
  if (renderer_->sphereMode) setupBuffersLocked();
  gl_->bindDrawable();
  return true;
}

bool DVCoreEAGLLayer::hasContext() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return gl_ != nullptr;
}

// A context can be current on one thread at a time, so a thread that is done must let go before
// another can draw.
void DVCoreEAGLLayer::releaseContext() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (gl_) gl_->releaseCurrent();
}

// The caller holds lock_ and has the context current. A failed present is neither counted nor
// reported to the observer.
void DVCoreEAGLLayer::presentLocked() {
  if (!gl_ || gl_->present() != 0) return;
  std::shared_ptr<const platform::ui::Image> picture;
  // Loaded once so that the reading and the storing below agree, even if the flag changes in
  // between. If the read fails, the null picture replaces the previous one, so a stale frame is
  // not shown as the current one.
  const bool readBack = readBack_.load();
  if (readBack) {
    // Read once, straight into the words a view's picture is made of: a window showing the video
    // takes them as they are, with no RGBA copy beside them (`lastPresentedFrame` makes one when
    // asked).
    std::vector<uint32_t> pixels =
        framePool_->take(static_cast<size_t>(gl_->width()) * static_cast<size_t>(gl_->height()));
    if (gl_->readPresentedArgb(pixels))
      picture = framePool_->make(gl_->width(), gl_->height(), contentsScale(), std::move(pixels));
  }
  std::function<void()> observer;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    ++frames_;
    if (readBack) frameImage_ = std::move(picture);
    // Copied out and called after frameMutex_ is released, since that mutex is not recursive and
    // an observer asking for the frame or the count would deadlock. The observer still runs with
    // lock_ held, so other threads wait for it.
    observer = presentObserver_;
  }
  if (observer) observer();
}

// A call already under way on another thread works on its own copy, so the old observer can still
// be running when this returns.
void DVCoreEAGLLayer::setPresentObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  presentObserver_ = std::move(observer);
}

void DVCoreEAGLLayer::render() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!gl_ || !gl_->makeCurrent()) return;
  // What has been drawn is presented before any resize; the new size takes effect with the next
  // drawing.
  presentLocked();
  // The drawable follows the layer: a re-fit while playing must not leave the picture at the
  // size of the first frame.
  int w = 0, h = 0;
  if (pixelSize(geometry(), &w, &h) && (w != gl_->width() || h != gl_->height())) {
    if (!gl_->setDrawableSize(w, h)) platform::log_error("[EGL]:drawable resize to %dx%d failed", w, h);
  }
  gl_->bindDrawable();
  glFlush();
}

// The black picture is presented like any other frame, so it counts and notifies the observer. The
// held buffer stays, and a later redraw can bring its picture back.
void DVCoreEAGLLayer::cleanUpScreen() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!gl_ || !gl_->makeCurrent()) return;
  gl_->bindDrawable();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  presentLocked();
  gl_->bindDrawable();
}

platform::ui::Size DVCoreEAGLLayer::renderLayerSize() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!gl_) return {};
  return {static_cast<double>(gl_->width()), static_cast<double>(gl_->height())};
}

void DVCoreEAGLLayer::setPresentationRect(platform::ui::Size s) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->presentation = s;
}

platform::ui::Size DVCoreEAGLLayer::presentationRect() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->presentation;
}

uint64_t DVCoreEAGLLayer::presentedFrames() const {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return frames_;
}

// Only the pointer is taken under frameMutex_; the pixel-by-pixel conversion runs outside it, so a
// present is not held up. Without a read-back picture the result is an empty image.
platform::GlImage DVCoreEAGLLayer::lastPresentedFrame() const {
  std::shared_ptr<const platform::ui::Image> picture;
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    picture = frameImage_;
  }
  platform::GlImage image;
  if (!picture) return image;
  // Straight RGBA again: exact where the frame is opaque (a video's frames are).
  image.width = picture->width();
  image.height = picture->height();
  image.rgba.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
  uint8_t* out = image.rgba.data();
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto c = picture->rgbaAt(x, y);
      *out++ = static_cast<uint8_t>(c.r);
      *out++ = static_cast<uint8_t>(c.g);
      *out++ = static_cast<uint8_t>(c.b);
      *out++ = static_cast<uint8_t>(c.a);
    }
  return image;
}

std::shared_ptr<const platform::ui::Image> DVCoreEAGLLayer::contentsImage() const {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return frameImage_;
}

// Resets the distance, so switching on starts the sweep at the left edge again, and also cancels
// the full-width state.
void DVCoreEAGLLayer::setNeedSightEnhance(int on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->needSightEnhanceStatus = 0;
  renderer_->enhanceDistance = 0;
  renderer_->needSightEnhance = on;
}

void DVCoreEAGLLayer::setNeedSightEnhanceStatus(int on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->needSightEnhanceStatus = on;
}

// ---- renderer ----------------------------------------------------------------------------------

const float* DVCoreEAGLLayer::conversionBT709() { return kBT709; }
const float* DVCoreEAGLLayer::conversionBT601() { return kBT601; }

// Points to one of the two static nine-float tables, so it stays valid after the lock is released.
// It is BT.709 until a buffer marked as BT.601 is drawn.
const float* DVCoreEAGLLayer::preferredConversion() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->conversion;
}

// Computes a * b in column-major order, so b acts on a vertex first. The product is built in a
// local array because callers pass the same matrix as input and output.
void DVCoreEAGLLayer::matrixMul4(const float* a, const float* b, float* out) {
  float r[16];
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[col * 4 + k];
      r[col * 4 + row] = s;
    }
  std::memcpy(out, r, sizeof r);
}

// Needs a current context. The mesh is uploaded once, but pitch and yaw are reset on each call, so
// calling this again turns the view back to its starting direction.
void DVCoreEAGLLayer::setupBuffersLocked() {
  Renderer& r = *renderer_;
  if (r.positionBuffer == 0) {
    glGenBuffers(1, &r.positionBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, r.positionBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(gldraw::kSphereVertexCount * 3 * sizeof(float)),
                 sphereMeshPositions(), GL_STATIC_DRAW);
    glGenBuffers(1, &r.texCoordBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, r.texCoordBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(gldraw::kSphereVertexCount * 2 * sizeof(float)),
                 sphereMeshTexCoords(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  std::memcpy(r.pitch, kIdentity, sizeof r.pitch);
  std::memcpy(r.yaw, kIdentity, sizeof r.yaw);
}

bool DVCoreEAGLLayer::setupShaders() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Renderer& r = *renderer_;
  if (!gl_ || !gl_->makeCurrent()) return false;
  // A program is kept as long as the mode matches. After a mode change the old one is deleted
  // first, so if the new one fails r.program stays 0 and the next draw builds again.
  if (r.program != 0 && r.programSphere == r.sphereMode) return true;
  if (r.program != 0) {
    glDeleteProgram(r.program);
    r.program = 0;
  }
  GLuint program = glCreateProgram();
  GLuint vs = compileShader(GL_VERTEX_SHADER, r.sphereMode ? kSphereVertexShader : kFlatVertexShader);
  GLuint fs = compileShader(GL_FRAGMENT_SHADER, kFragmentShader);
  if (vs == 0 || fs == 0) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    glDeleteProgram(program);
    return false;
  }
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // Locations must be bound before linking. Both vertex shaders then use 0 for positions and 1 for
  // texture coordinates, which the draw code relies on.
  glBindAttribLocation(program, 0, "position");
  glBindAttribLocation(program, 1, "texCoord");
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    platform::log_error("Failed to link program: %d", static_cast<int>(program));
    glDeleteShader(vs);
    glDeleteShader(fs);
    glDeleteProgram(program);
    return false;
  }
  // A uniform the linked program does not have gets -1, as the matrix does in flat mode; GL
  // ignores uniform calls to that location.
  for (int i = 0; i < kUniformCount; ++i) r.uniforms[i] = glGetUniformLocation(program, kUniformNames[i]);
  glDetachShader(program, vs);
  glDetachShader(program, fs);
  glDeleteShader(vs);
  glDeleteShader(fs);
  r.program = program;
  r.programSphere = r.sphereMode;
  return true;
}

// Only sets the flag. The next draw replaces the program and, if needed, makes the mesh buffers.
void DVCoreEAGLLayer::setEnableSpheerMode(bool on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->sphereMode = on;
}

void DVCoreEAGLLayer::setCurrentIsPlayingVideo(bool on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->playingVideo = on;
}

// Storing the manager does not start using it; samples are read only while gyroActive is set too.
// gyroClose clears that flag and keeps the manager, so setGyroActive can resume.
void DVCoreEAGLLayer::gyroOpen(std::shared_ptr<platform::MotionManager> manager) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->motion = std::move(manager);
}

void DVCoreEAGLLayer::gyroClose() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->gyroActive = false;
}

void DVCoreEAGLLayer::setGyroActive(bool on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->gyroActive = on;
}

void DVCoreEAGLLayer::setZooming(bool on) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->zooming = on;
}

void DVCoreEAGLLayer::setSpheerInitialParameters() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->zoom = kInitialZoom;
  renderer_->planetMode = 0;
  renderer_->angle = kInitialAngle;
  renderer_->nearPlane = kInitialNear;
}

// Nothing jumps here: the angle and near plane move one step per sphere draw towards the values of
// the new mode.
void DVCoreEAGLLayer::turnPlanetMode() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->planetMode = 1 - renderer_->planetMode;
}

// Accepts the three values together or changes none. The projection uses the tangent of angle /
// zoom / 2, which must stay below 90 degrees: zoom 0.5 with angle 90 gives exactly 90 and is
// refused. Keeping near between 0 and the far plane keeps the depth denominator away from zero.
bool DVCoreEAGLLayer::setViewParameters(double zoom, double angle, double near) {
  if (!(std::isfinite(zoom) && zoom > 0 && std::isfinite(angle) && angle > 0 && angle < 180 * zoom &&
        std::isfinite(near) && near > 0 && near < kFarPlane)) {
    platform::log_error("sphere view refused: zoom %f, angle %f, near %f", zoom, angle, near);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->zoom = zoom;
  renderer_->angle = angle;
  renderer_->nearPlane = near;
  return true;
}

double DVCoreEAGLLayer::zoom() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->zoom;
}
double DVCoreEAGLLayer::angle() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->angle;
}
double DVCoreEAGLLayer::near() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->nearPlane;
}
int DVCoreEAGLLayer::planetMode() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->planetMode;
}
int DVCoreEAGLLayer::enhanceDistance() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return renderer_->enhanceDistance;
}
void DVCoreEAGLLayer::modelViewProjection(float out[16]) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::memcpy(out, renderer_->mvp, sizeof renderer_->mvp);
}
void DVCoreEAGLLayer::pitchMatrix(float out[16]) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::memcpy(out, renderer_->pitch, sizeof renderer_->pitch);
}
void DVCoreEAGLLayer::yawMatrix(float out[16]) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::memcpy(out, renderer_->yaw, sizeof renderer_->yaw);
}

// Each call changes the state by up to one degree, so it must be called once per draw. Going from
// 90 to 115 takes 25 draws. In mode 0 an angle already at or below 90 is left alone.
double DVCoreEAGLLayer::normalizedAngleLocked() {
  Renderer& r = *renderer_;
  if (r.planetMode == 0) {
    if (r.angle > 90) r.angle -= 1;
  } else if (r.angle < 115) {
    r.angle += 1;
  }
  return r.angle;
}

// Also steps once per call. The starting 0.1 is slightly less than 0.1f widened to double, so the
// first step in mode 0 takes it to 0.105, where it rests. In the other mode it goes down until it
// is no longer above 0.01f, ending near 0.005 and so staying positive.
double DVCoreEAGLLayer::normalizedNearLocked() {
  Renderer& r = *renderer_;
  if (r.planetMode == 0) {
    if (r.nearPlane < static_cast<double>(0.1f)) r.nearPlane += 0.005;
  } else if (r.nearPlane > static_cast<double>(0.01f)) {
    r.nearPlane -= 0.005;
  }
  return r.nearPlane;
}

// Eases the zoom by one percent per call back into its resting band and leaves values inside the
// band alone. From 1.7 it takes seven calls to pass below 1.6, reaching about 1.585.
void DVCoreEAGLLayer::updateZoomValueLocked() {
  Renderer& r = *renderer_;
  if (r.zoom > static_cast<double>(1.6f)) {
    r.zoom *= 0.99;
  } else if (r.zoom < (r.planetMode == 0 ? static_cast<double>(1.086f) : static_cast<double>(0.7375f))) {
    r.zoom *= 1.01;
  }
}

bool DVCoreEAGLLayer::modelProjectionMatrix(double angle, float aspect) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return modelProjectionMatrixLocked(angle, aspect);
}

// Builds projection * shift * pitch * yaw, with the device attitude between pitch and yaw when a
// sample is available. Yaw therefore acts on the mesh first and pitch on the already turned
// sphere. The result replaces mvp only if it is finite; on failure the old matrix stays, though
// the near plane has already moved a step.
bool DVCoreEAGLLayer::modelProjectionMatrixLocked(double angle, float aspect) {
  Renderer& r = *renderer_;
  const double n = normalizedNearLocked();
  float t[16];
  std::memcpy(t, kIdentity, sizeof t);
  // Zoom also moves the sphere along z: 1.7 gives no shift and 1.0 gives +0.7.
  t[14] = static_cast<float>(-(r.zoom - kInitialZoom));
  float p[16] = {};
  // A larger zoom narrows the vertical field of view: 90 degrees at zoom 1.7 becomes about 52.9,
  // so f is about 2.01. The width follows from dividing by the aspect.
  const float f = 1.0f / std::tan(static_cast<float>((angle * M_PI / 180.0 / r.zoom) * 0.5));
  p[0] = f / std::fabs(aspect);
  p[5] = f;
  p[11] = -1;
  const float denominator = static_cast<float>(n - kFarPlane);
  p[10] = static_cast<float>((n + kFarPlane) / denominator);
  p[14] = static_cast<float>(2 * kFarPlane * n / denominator);
  float m[16];
  matrixMul4(p, t, m);
  // With the gyro off, no manager or no sample yet, the view falls back to pitch and yaw alone.
  std::shared_ptr<platform::MotionManager> motion = r.gyroActive ? r.motion : nullptr;
  std::optional<platform::DeviceMotion> sample = motion ? motion->deviceMotion() : std::nullopt;
  if (sample) {
    const platform::Quaternion& a = sample->attitude.quaternion;
    // Moves the attitude into the sphere's axes: the sensor's y, z and x become x, y and z, each
    // negated.
    float x = static_cast<float>(-a.y), y = static_cast<float>(-a.z), z = static_cast<float>(-a.x),
          w = static_cast<float>(a.w);
    // The matrix below is a pure rotation only for a unit quaternion. An all-zero one is left as
    // it is and yields the identity.
    const float len = std::sqrt(x * x + y * y + z * z + w * w);
    if (len > 0 && std::isfinite(len)) {
      x /= len;
      y /= len;
      z /= len;
      w /= len;
    }
    if (platform::device_facts().orientation == 1) {
      const float rz[16] = {kCos90, 1, 0, 0, -1, kCos90, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      matrixMul4(m, rz, m);
    }
    const float rx[16] = {1, 0, 0, 0, 0, kCos90, 1, 0, 0, -1, kCos90, 0, 0, 0, 0, 1};
    const float q[16] = {1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * z * w, 2 * x * z - 2 * y * w, 0,
                         2 * x * y - 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * x * w, 0,
                         2 * x * z + 2 * y * w, 2 * y * z - 2 * x * w, 1 - 2 * x * x - 2 * y * y, 0,
                         0, 0, 0, 1};
    matrixMul4(m, r.pitch, m);
    matrixMul4(m, rx, m);
    matrixMul4(m, q, m);
  } else {
    matrixMul4(m, r.pitch, m);
  }
  matrixMul4(m, r.yaw, m);
  if (!finite16(m)) {
    platform::log_error("sphere projection not finite: zoom %f, angle %f, near %f, aspect %f", r.zoom, angle, n,
                        static_cast<double>(aspect));
    return false;
  }
  std::memcpy(r.mvp, m, sizeof m);
  return true;
}

void DVCoreEAGLLayer::touchMoveToX(double x, double y) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  touchMovedLocked(static_cast<float>(x), static_cast<float>(y));
}

void DVCoreEAGLLayer::touchMovedLocked(float a, float b) {
  Renderer& r = *renderer_;
  // Pans are multiplied into the stored matrices, so a single NaN would spoil the view for later
  // draws as well.
  if (!std::isfinite(a) || !std::isfinite(b)) {
    platform::log_error("sphere pan refused: %f, %f", static_cast<double>(a), static_cast<double>(b));
    return;
  }
  float m[16];
  // Dividing by the zoom slows the pan as the picture grows: 100 points turn the view by 0.5
  // radians at zoom 1 and by about 0.29 at 1.7. Horizontal movement goes to yaw, vertical movement
  // to pitch.
  rotationY(-(a * kPanRadiansPerPoint) / r.zoom, m);
  matrixMul4(r.yaw, m, r.yaw);
  rotationX(-(b * kPanRadiansPerPoint) / r.zoom, m);
  matrixMul4(r.pitch, m, r.pitch);
}

void DVCoreEAGLLayer::disableExtraMovement() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->releaseVelocity = {};
}

// Dispatches on the recognizer's actual type and ignores other kinds. The lock is left to the two
// handlers.
void DVCoreEAGLLayer::setTouchMovedGestureRecognizer(platform::ui::GestureRecognizer& recognizer) {
  if (auto* pinch = dynamic_cast<platform::ui::PinchGestureRecognizer*>(&recognizer)) {
    pinchForZoom(*pinch);
  } else if (auto* pan = dynamic_cast<platform::ui::PanGestureRecognizer*>(&recognizer)) {
    panGesture(*pan);
  }
}

void DVCoreEAGLLayer::pinchForZoom(platform::ui::PinchGestureRecognizer& pinch) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Renderer& r = *renderer_;
  switch (pinch.state()) {
    case platform::ui::GestureState::Began:
      // Each pinch starts again from zoom 1.0, whatever the zoom was, so that the recognizer's
      // scale can be used directly as the zoom.
      r.zoom = 1.0;
      pinch.setScale(1.0);
      break;
    case platform::ui::GestureState::Changed: {
      const double lower = r.planetMode == 0 ? 0.975 : 0.7195;
      const double s = pinch.scale();
      // Clamped so the field of view stays usable: a scale of 3 gives 1.7, and 0.5 gives 0.975 in
      // mode 0. A scale that is not finite leaves the zoom alone.
      if (std::isfinite(s)) r.zoom = std::fmin(std::fmax(s, lower), kInitialZoom);
      break;
    }
    default:
      // The end of a pinch keeps the zoom it reached: a zoom of 0 would divide the field of view
      // by zero and draw nothing.
      break;
  }
}

void DVCoreEAGLLayer::panGesture(platform::ui::PanGestureRecognizer& pan) {
  const platform::ui::Point at = pan.locationInView(pan.view().get());
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Renderer& r = *renderer_;
  switch (pan.state()) {
    case platform::ui::GestureState::Began:
      r.previousTouch = at;
      r.releaseVelocity = {};
      break;
    case platform::ui::GestureState::Changed:
      // Passes on the movement since the last event, not since the start: from (100, 100) to (110,
      // 95) gives 10 and -5. previousTouch must then be updated, or the same distance would be
      // applied again.
      touchMovedLocked(static_cast<float>(at.x - r.previousTouch.x), static_cast<float>(at.y - r.previousTouch.y));
      r.previousTouch = at;
      break;
    case platform::ui::GestureState::Ended:
      r.releaseVelocity = pan.velocityInView(pan.view().get());
      break;
    default:
      break;
  }
}

// Moves the sharpening edge once per draw, and only while a video plays. At a width of 1080 the
// sweep adds 36 pixels a draw and stops after 33 draws at 1188, past the limit of 1180. The
// full-width state jumps straight to that limit.
void DVCoreEAGLLayer::enhanceStepLocked(int backingWidth) {
  Renderer& r = *renderer_;
  if (r.needSightEnhanceStatus == 1 && r.playingVideo) {
    r.enhanceDistance = backingWidth + 100;
    r.needSightEnhance = 0;
  } else if (r.needSightEnhance == 1 && r.playingVideo) {
    r.needSightEnhanceStatus = 0;
    if (r.enhanceDistance < backingWidth + 100) r.enhanceDistance += backingWidth / 30;
  }
}

// Takes over the buffer and replaces the held one even if the draw then fails. A null buffer
// clears the held picture and presents a black frame.
void DVCoreEAGLLayer::displayPixelBuffer(std::shared_ptr<platform::Nv12PixelBuffer> buffer) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  renderer_->held = std::move(buffer);
  drawHeldLocked();
}

void DVCoreEAGLLayer::displayPixelBufferWhenNil() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Renderer& r = *renderer_;
  if (!r.held) return;
  const int w = gl_ ? gl_->width() : 0;
  // Redraws only where the same buffer can look different: on a sphere while device motion is
  // followed, in flat mode while the sharpening edge is short of its limit and the gyro is off.
  const bool moves = r.sphereMode ? r.gyroActive : (r.enhanceDistance < w + 100 && !r.gyroActive);
  if (moves) drawHeldLocked();
}

// The caller holds lock_. Each early return leaves the last presented picture in place and
// displayed_ unchanged, while the buffer stays held for a later try.
void DVCoreEAGLLayer::drawHeldLocked() {
  Renderer& r = *renderer_;
  const platform::ui::Rect b = bounds();
  if (!(b.size.width > 0 && b.size.height > 0)) {
    platform::log_error("pixel buffer held, not drawn: the layer is %gx%g", b.size.width, b.size.height);
    return;
  }
  if (!gl_ && !setupRenderProperties()) return;
  if (!gl_->makeCurrent()) {
    platform::log_error("[EGL]:pixel buffer: context is current on another thread");
    return;
  }
  if (!r.setUp) {
    r.setUp = true;
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    // Runs on the first draw even if set-up already made the mesh, and thereby puts pitch and yaw
    // back to the identity.
    if (r.sphereMode) setupBuffersLocked();
  }
  if (r.sphereMode && r.positionBuffer == 0) setupBuffersLocked();
  if (!setupShaders()) return;
  const int backingW = gl_->width(), backingH = gl_->height();
  int w = 0, h = 0;
  const platform::Nv12PixelBuffer* pb = r.held.get();
  if (pb != nullptr) {
    w = pb->width();
    h = pb->height();
    // Odd sizes have a chroma plane that the half-size textures would not cover.
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) {
      platform::log_error("pixel buffer %dx%d not drawn: sizes must be even and positive", w, h);
      return;
    }
    // The zoom is eased before the matrix is built, so this frame already shows it.
    if (r.zooming) updateZoomValueLocked();
    if (r.sphereMode && !modelProjectionMatrixLocked(normalizedAngleLocked(), static_cast<float>(backingW) / backingH))
      return;
    if (!r.cache) r.cache = platform::GlTextureCache::create();
    // The previous frame's textures are given back before the flush, so the cache can let go of
    // them before new ones are made.
    r.luma.reset();
    r.chroma.reset();
    r.cache->flush();
    // A buffer with any other matrix mark is treated as BT.709.
    r.conversion = pb->matrixAttachment() == platform::YCbCrMatrix::ITU_R_601_4 ? kBT601 : kBT709;
    // Nothing later binds a texture, so each one has to be created with its own unit active; the
    // samplers are set to units 0 and 1 below.
    glActiveTexture(GL_TEXTURE0);
    r.luma = r.cache->createTextureFromImage(*pb, 0, GL_RED_EXT, w, h);
    glActiveTexture(GL_TEXTURE1);
    // Chroma has two channels at half the size each way: a 1920 x 1080 buffer needs 960 x 540.
    r.chroma = r.cache->createTextureFromImage(*pb, 1, GL_RG_EXT, w / 2, h / 2);
    if (!r.luma || !r.chroma) {
      r.luma.reset();
      r.chroma.reset();
      return;
    }
  } else if (r.sphereMode &&
             !modelProjectionMatrixLocked(normalizedAngleLocked(), static_cast<float>(backingW) / backingH)) {
    return;
  }
  gl_->bindDrawable();
  glViewport(0, 0, backingW, backingH);
  glUseProgram(r.program);
  glClearColor(0, 0, 0, 1);
  // Must come before the width uniform is set, so that the frame shows the edge's new position.
  enhanceStepLocked(backingW);
  glUniformMatrix3fv(r.uniforms[kConversion], 1, GL_FALSE, r.conversion);
  glUniform1i(r.uniforms[kSamplerY], 0);
  glUniform1i(r.uniforms[kSamplerUV], 1);
  glUniform1i(r.uniforms[kWidth], r.enhanceDistance);
  // Without a buffer the size is 0; 1 stands in because the vertex shader divides by it.
  glUniform1i(r.uniforms[kSurWidth], w > 0 ? w : 1);
  glUniform1i(r.uniforms[kSurHeight], h > 0 ? h : 1);
  if (r.sphereMode) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBlendFunc(GL_ONE, GL_ZERO);
    glUniformMatrix4fv(r.uniforms[kMvp], 1, GL_FALSE, r.mvp);
    // Sharpening is for the flat picture only.
    glUniform1i(r.uniforms[kNeedEnhance], 0);
    glBindBuffer(GL_ARRAY_BUFFER, r.positionBuffer);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    glEnableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, r.texCoordBuffer);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    glEnableVertexAttribArray(1);
    if (pb != nullptr) glDrawArrays(GL_TRIANGLES, 0, gldraw::kSphereVertexCount);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  } else {
    static const GLfloat quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    // The lower corners get v = 1 and the upper ones v = 0, since the first row of the buffer is
    // the top of the picture.
    static const GLfloat coords[8] = {0, 1, 1, 1, 0, 0, 1, 0};
    // As a strip these six indices give the triangles 0-2-3, 2-3-0, 3-0-1 and 0-1-2. The first
    // covers the upper left half and the third the lower right, so the whole drawable is filled.
    static const GLubyte indices[6] = {0, 2, 3, 0, 1, 2};
    glClear(GL_COLOR_BUFFER_BIT);
    if (r.uniforms[kMvp] >= 0) glUniformMatrix4fv(r.uniforms[kMvp], 1, GL_FALSE, r.mvp);
    // With a buffer still bound, GL would take the array addresses below as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coords);
    glEnableVertexAttribArray(1);
    int needEnhance = 0;
    // The full-width state wins over the sweep, and neither applies unless a video is playing.
    if (r.needSightEnhanceStatus != 0 && r.playingVideo) {
      needEnhance = r.needSightEnhanceStatus;
    } else if (r.needSightEnhance != 0 && r.playingVideo) {
      needEnhance = r.needSightEnhance;
    }
    glUniform1i(r.uniforms[kNeedEnhance], needEnhance);
    if (pb != nullptr) glDrawElements(GL_TRIANGLE_STRIP, 6, GL_UNSIGNED_BYTE, indices);
  }
  presentLocked();
  gl_->bindDrawable();
  // Counts draws that got this far, even if presenting failed; presentedFrames counts only
  // successful presents.
  displayed_.fetch_add(1);
}
