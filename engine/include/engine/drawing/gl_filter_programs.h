// Programs that work on RGBA textures in off-screen passes through the framebuffer pair: copy,
// rotate (the quad turned by Euler angles), night (colours pulled toward a scaled luma), a 3 x 3
// neighbourhood blur, a separable Gaussian blur generated for a sigma, and the unsharp-mask enhance
// pass built on the Gaussian. In draw, source 1 samples the input texture, any other value the
// program's own texture. Render thread only, context current.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/drawing/gl_framebuffer_pair.h"
#include "engine/drawing/gl_shader_programs.h"

class EglDisplayProgramCopy : public EglDisplayProgram {
 public:
  EglDisplayProgramCopy();
  int draw(int reserved, int indexCount, int source, int reserved2) override;
};

class EglDisplayProgramRotate : public EglDisplayProgram {
 public:
  EglDisplayProgramRotate();
  // Degrees about x, y and z; kept by the program until set again.
  void setAngles(float xAngle, float yAngle, float zAngle);
  int draw(int reserved, int indexCount, int source, int reserved2) override;
};

class EglDisplayProgramNight : public EglDisplayProgram {
 public:
  EglDisplayProgramNight();
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  // Written by the caller before a pass; both 1.0 leave the picture unchanged.
  float lumRatio = 1.0f;
  float colorRatio = 1.0f;
};

class EglDisplayProgramNeighborhoolBlur : public EglDisplayProgram {
 public:
  EglDisplayProgramNeighborhoolBlur();
  int draw(int reserved, int indexCount, int source, int reserved2) override;
};

// The numbers a Gaussian blur of a given sigma is generated from.
struct GaussianKernel {
  int radius = 0;
  int trueCount = 0;             // offset pairs of the whole kernel
  int varyingPairs = 0;          // pairs passed in varyings (at most 7)
  std::vector<float> weights;    // w[0..radius], normalised
  std::vector<float> offsets;    // merged bilinear offsets of every pair
  static GaussianKernel forSigma(float sigma);
};

class EglDisplayProgramGaussian : public EglDisplayProgram {
 public:
  explicit EglDisplayProgramGaussian(EglDrawingFbo* framebuffers);
  ~EglDisplayProgramGaussian() override;
  void setBlurParameters(float sigma, float texelWidthOffset, float texelHeightOffset);
  // Two blur passes with a quarter turn between them; the result stays in the pair's buffer bound
  // last. The caller has bound one buffer of the pair as the target.
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  void setFramebuffers(EglDrawingFbo* framebuffers) { framebuffers_ = framebuffers; }

  int radius() const { return radius_; }
  float sigma() const { return sigma_; }
  const std::string& vertexText() const { return generatedVertex_; }
  const std::string& fragmentText() const { return generatedFragment_; }

 private:
  void buildShaderSources(int radius, float sigma);
  void drawBlurPass(unsigned int texture);

  int radius_ = 0;
  float sigma_ = 0.f;
  EglDrawingFbo* framebuffers_ = nullptr;
  std::unique_ptr<EglDisplayProgramRotate> rotation_;
  std::string generatedVertex_;
  std::string generatedFragment_;
};

class EglDisplayProgramEnhance : public EglDisplayProgram {
 public:
  EglDisplayProgramEnhance();
  ~EglDisplayProgramEnhance() override;
  int setupTextures(int imageWidth, int imageHeight, int dataWidth, int dataHeight, int rotation) override;
  int draw(int reserved, int indexCount, int source, int reserved2) override;
  void setEnhanceWidthRatio(float ratio);
  void setLineColor(int color) { lineColor_ = color; }
  float enhanceWidthRatio() const { return enhanceWidthRatio_; }
  EglDisplayProgramGaussian* gaussian() const { return gaussian_.get(); }
  EglDrawingFbo* framebuffers() const { return framebuffers_.get(); }

 private:
  std::unique_ptr<EglDrawingFbo> framebuffers_;
  std::unique_ptr<EglDisplayProgramNeighborhoolBlur> neighbourhoodBlur_;
  std::unique_ptr<EglDisplayProgramGaussian> gaussian_;
  float enhanceWidthRatio_ = 1.1f;
  int lineColor_ = 0;
};
