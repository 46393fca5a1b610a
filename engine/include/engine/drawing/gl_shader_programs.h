// Shader programs that draw decoded frames: the base `EglDisplayProgram`, the flat NV12 programs
// (`EglDisplayYUV420Program`, and `EglDisplayProgramNusmEnhance` with luma sharpening left of a
// divider) and the sphere program `EglDisplayProgramPanoramic` with its view state (attitude, pan,
// pinch, field of view).
//
// Everything that makes a GL call runs on the render thread with its context current. Only the
// panoramic program's view-state operations come from other threads; they take its lock and make no
// GL call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/drawing/gl_vertex_sets.h"
#include "engine/core/video_frame_info.h"

// out = a x b for column-major 4 x 4 matrices; out may be the storage of a or b.
void multiplyMatrix(const float* a, const float* b, float* out);

// The Y and chroma textures of an NV12 frame and the colour range its samples use.
class Nv12Textures {
 public:
  ~Nv12Textures() { release(); }
  void create(int dataWidth, int dataHeight);
  void release();
  void upload(const uint8_t* frame);
  void bind() const;
  // Sampler units and the YUV -> RGB matrix of the colour range, for the program in use.
  void setUniforms(unsigned int program) const;
  void setColorRange(FrameColorRange range) { range_ = range; }
  FrameColorRange colorRange() const { return range_; }
  unsigned int yTexture() const { return y_; }
  unsigned int chromaTexture() const { return chroma_; }

 private:
  unsigned int y_ = 0;
  unsigned int chroma_ = 0;
  size_t chromaOffset_ = 0;
  int dataWidth_ = 0;
  int dataHeight_ = 0;
  FrameColorRange range_ = FrameColorRange::Video;
  bool stored_ = false;  // the planes' storage exists (made by the first upload)
};

// The NV12 colour conversion alone (no sharpening, no divider) as small programs with the colour
// range's constants built in: one per range, with and without the clamp to the picture for frames
// whose rows carry padding. Each is built at its first use.
class Nv12ConversionPrograms {
 public:
  Nv12ConversionPrograms() = default;
  ~Nv12ConversionPrograms() { release(); }
  Nv12ConversionPrograms(const Nv12ConversionPrograms&) = delete;
  Nv12ConversionPrograms& operator=(const Nv12ConversionPrograms&) = delete;
  // 0 when the program could not be built (logged once).
  unsigned int program(const char* vertexText, FrameColorRange range, bool padded);
  void release();

 private:
  unsigned int programs_[4] = {0, 0, 0, 0};  // index: 1 for full range, + 2 for the padding clamp
  bool failed_[4] = {false, false, false, false};
};

class EglDisplayProgram {
 public:
  EglDisplayProgram();
  virtual ~EglDisplayProgram();
  EglDisplayProgram(const EglDisplayProgram&) = delete;
  EglDisplayProgram& operator=(const EglDisplayProgram&) = delete;

  // Sizes the program: the picture it produces and the frame buffer it reads. 0, or -1 when a size
  // is below 1. Textures are re-created only when one of the four sizes changes.
  virtual int setupTextures(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int rotation);
  // Replaces texture contents from the planes of one frame; -1 without a program or planes.
  virtual int updateData(std::span<const uint8_t* const> planes);
  // Hands over textures to sample (not owned); the first becomes the input texture.
  virtual void setInputTextures(std::span<const unsigned int> names);
  // Draws with the bound vertex set. Always 0; draws nothing when its conditions fail.
  virtual int draw(int reserved, int indexCount, int source, int reserved2) = 0;

  // Builds a program from two source texts: the program name, or 0 (with a log line).
  unsigned int createProgram(const char* vertexText, const char* fragmentText);
  unsigned int compileShader(unsigned int type, const char* text);

  unsigned int program() const { return program_; }
  int imageWidth() const { return imageWidth_; }
  int imageHeight() const { return imageHeight_; }
  int dataWidth() const { return dataWidth_; }
  int dataHeight() const { return dataHeight_; }
  unsigned int inputTexture() const { return inputTexture_; }
  unsigned int ownTexture() const { return ownTexture_; }

 protected:
  // Builds from the texts the concrete constructor chose and stores the program name.
  void build();
  // Points "a_position" and "a_tex_coord_in" at the bound interleaved quad buffer.
  void pointQuadAttributes();
  // The one-texture passes: when the draw's conditions hold, binds the texture they sample (the
  // input texture for source 1, else the pass's own) and uses the program; false otherwise.
  bool beginTexturePass(int reserved, int indexCount, int source, int reserved2);
  // Points the quad's attributes and draws it.
  void drawQuad(int indexCount);
  void deleteProgramObjects();
  // Sizing and upload shared by the NV12 programs; the texts differ per class.
  int setupNv12Textures(Nv12Textures& textures, int imageWidth, int imageHeight, int dataWidth, int dataHeight,
                        int rotation, const char* invalidFormat);
  int updateNv12Data(Nv12Textures& textures, std::span<const uint8_t* const> planes, const char* failureText);

  unsigned int vertexShader_ = 0;
  unsigned int fragmentShader_ = 0;
  unsigned int program_ = 0;
  const char* vertexText_ = nullptr;
  const char* fragmentText_ = nullptr;
  int imageWidth_ = 0;
  int imageHeight_ = 0;
  int dataWidth_ = 0;
  int dataHeight_ = 0;
  int rotation_ = 0;
  unsigned int inputTexture_ = 0;
  unsigned int ownTexture_ = 0;
  bool ownStored_ = false;  // ownTexture_ has storage (made by the first updateData)
};

// Flat NV12 picture on the quad.
class EglDisplayYUV420Program : public EglDisplayProgram {
 public:
  EglDisplayYUV420Program();
  ~EglDisplayYUV420Program() override;
  int setupTextures(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int rotation) override;
  int updateData(std::span<const uint8_t* const> planes) override;
  void setInputTextures(std::span<const unsigned int>) override {}
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  // The range of the frames to come (from their VideoFrameInfo).
  void setColorRange(FrameColorRange range) { textures_.setColorRange(range); }
  const Nv12Textures& textures() const { return textures_; }

 private:
  Nv12Textures textures_;
};

// Flat NV12 picture with luma sharpening left of a divider column.
class EglDisplayProgramNusmEnhance : public EglDisplayProgram {
 public:
  EglDisplayProgramNusmEnhance();
  ~EglDisplayProgramNusmEnhance() override;
  int setupTextures(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int rotation) override;
  int updateData(std::span<const uint8_t* const> planes) override;
  void setInputTextures(std::span<const unsigned int>) override {}
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  void setColorRange(FrameColorRange range) { textures_.setColorRange(range); }
  const Nv12Textures& textures() const { return textures_; }
  void setEnhanceWidthRatio(float ratio);
  void setEnhanceRatio(float ratio);
  void setLineColor(int color) { lineColor_ = color; }
  float enhanceWidthRatio() const { return enhanceWidthRatio_; }
  float enhanceRatio() const { return enhanceRatio_; }
  // The divider column and whether sharpening is on, as the next draw sets them.
  int dividerColumn() const;
  bool sharpening() const { return enhanceWidthRatio_ > 0.f; }
  // The frame with the colour conversion alone, from the same textures: what draw() gives with
  // sharpening off, at a fraction of its cost per pixel (no neighbour reads, no uniforms per
  // pixel). For a picture without filters drawn straight onto the view.
  int drawConversion(int indexCount);
  // The picture that draw() gives in a target of the image's size (sharpened or not), scaled
  // onto the bound viewport (bilinear, as a texture of it would be), computed straight at the
  // viewport's pixels, which must be no more than the image's in either direction. Four sharpened
  // image pixels per view pixel from 16 luma reads, so it costs less than the image-size pass
  // where the view has a quarter of the image's pixels or fewer.
  int drawSharpenedAtViewSize(int indexCount);

 private:
  void setTexMax(unsigned int program) const;
  Nv12Textures textures_;
  Nv12ConversionPrograms conversion_;
  float enhanceWidthRatio_ = 1.1f;
  float enhanceRatio_ = 2.0f;
  int lineColor_ = 0;
  unsigned int atView_ = 0;  // the view-size sharpening program, built at its first use
  bool atViewFailed_ = false;
};

// A copy of the panoramic view state, for callers that show or check it.
struct PanoramicViewState {
  float zoom = 0.f;
  float projection[16] = {};
  float pitch[16] = {};
  float yaw[16] = {};
  float attitude[16] = {};
  bool attitudeEnabled = false;
  bool gyroscope = false;
  bool pinching = false;
  bool snapshot = false;
  float releaseX = 0.f;
  float releaseY = 0.f;
  int interfaceOrientation = 0;
};

// The sphere program: the frame on the inside of the sphere mesh, seen from 0.7 off its centre,
// turned by the attitude matrix, finger pans and pinches.
class EglDisplayProgramPanoramic : public EglDisplayProgram {
 public:
  explicit EglDisplayProgramPanoramic(EglDisplayPointerPanoramic* mesh);
  ~EglDisplayProgramPanoramic() override;
  int setupTextures(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int rotation) override;
  int updateData(std::span<const uint8_t* const> planes) override;
  void setInputTextures(std::span<const unsigned int>) override {}
  // Draws the whole mesh into the current viewport; source non-zero: frame textures already bound.
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  void setColorRange(FrameColorRange range) { textures_.setColorRange(range); }
  // Draws once with small frame textures into one pixel of the bound framebuffer (the drawing of
  // the first frame covers it again), so that the driver makes the program's variant for unpadded
  // frames and compiles it for the textures' and the framebuffer's formats now, while the render
  // thread waits for that frame, not between the frame's arrival and its picture.
  void warmUp();

  // View-state operations; any thread, no GL call.
  void panGesture(int state, float xOff, float yOff);
  void pinchGesture(int state, float ratio);
  void setGyroAngles(float x, float y, float z, float w);
  void setRotationMatrix(const float* matrix16);
  void setInterfaceOrientation(int degrees);
  void resetPanoramic(int flag);
  // The attitude matrix `setGyroAngles` makes of a unit quaternion (x, y, z, w).
  static std::array<float, 16> gyroAttitude(float x, float y, float z, float w);
  // The device's gyroscope flag: the attitude matrix takes part in the view while it is set, and a
  // reset returns to it.
  void setGyroscope(bool on);
  // A read-back draw samples with unflipped texture coordinates.
  void setSnapshotMode(bool on);
  // The device replaces the mesh when it rebuilds it.
  void setMesh(EglDisplayPointerPanoramic* mesh);
  PanoramicViewState viewState();

  // The pure arithmetic of the view, as the draws and gestures use it.
  static void perspectiveMatrix(float zoom, float aspect, float out[16]);
  static float easeZoom(float zoom);
  static float pinchZoom(float zoom, float ratio);
  static float panAngle(float points, float zoom);  // radians the view turns for a change of points

 private:
  void rotateView(float a, float b);
  void updateProjection(float aspect);
  // The sphere as indexed triangles, only those the view volume can reach; false when the mesh is
  // not the sphere this program knows (the plain vertex stream is drawn then).
  bool drawVisibleTriangles(int position, int texCoord);
  // The program for the colour range of the frames and for whether rows carry padding; the
  // video-range one with the padding clamp is program(), the others are built at their first use.
  unsigned int variantProgram();

  std::mutex mutex_;
  bool snapshot_ = false;
  EglDisplayPointerPanoramic* mesh_ = nullptr;
  float zoom_ = 1.7f;
  float projection_[16];
  float pitch_[16];
  float yaw_[16];
  float attitude_[16];
  Nv12Textures textures_;
  float texScale_[2] = {1.f, 1.f};
  float texMax_[2] = {1.f, 1.f};
  bool attitudeEnabled_ = true;
  bool gyroscope_ = true;
  bool pinching_ = false;
  float releaseX_ = 0.f;
  float releaseY_ = 0.f;
  int interfaceOrientation_ = 0;
  std::string variantTexts_[4];  // index: 1 for full range, + 2 without the padding clamp
  unsigned int variants_[4] = {0, 0, 0, 0};
  bool variantFailed_[4] = {false, false, false, false};
  unsigned int sphereBuffers_[2] = {0, 0};  // distinct vertices, indices of the visible triangles
  std::vector<uint8_t> outcodes_;
  std::vector<uint16_t> visible_;
};
