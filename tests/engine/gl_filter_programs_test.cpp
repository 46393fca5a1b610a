// The RGBA passes drawn on llvmpipe and read back: copy, rotate, night, neighbourhood blur, the
// generated Gaussian and the enhance pass with its divider.
#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "engine/drawing/gl_filter_programs.h"
#include "engine/drawing/gl_framebuffer_pair.h"
#include "gl_test_fixture.h"

namespace {

using gltest::GlTest;
using platform::GlRgba;

using RgbaFn = std::function<GlRgba(int, int)>;

std::vector<uint8_t> rgbaPixels(int w, int h, const RgbaFn& fn) {
  std::vector<uint8_t> data(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const GlRgba p = fn(x, y);
      uint8_t* d = &data[(static_cast<size_t>(y) * w + x) * 4];
      d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
    }
  return data;
}

// A texture the test owns, as the framebuffer pair's textures are owned by the pair.
class Texture {
 public:
  Texture(int w, int h, const RgbaFn& fn) {
    const auto data = rgbaPixels(w, h, fn);
    glGenTextures(1, &name_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, data.data());
  }
  ~Texture() { glDeleteTextures(1, &name_); }
  unsigned int name() const { return name_; }

 private:
  GLuint name_ = 0;
};

// Pixels of a framebuffer in GL row order (row 0 = first texture row with the fixed-orientation quad).
std::vector<GlRgba> readFramebuffer(unsigned int fbo, int w, int h) {
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<GlRgba> out(static_cast<size_t>(w) * h);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  return out;
}

class FilterTest : public GlTest {
 protected:
  void setUpSize(int w, int h) {
    quad_.reset();
    makeLayer(w, h);
    w_ = w, h_ = h;
    quad_ = std::make_unique<EglDisplayPointer>();  // fixed orientation, as the normal device
    quad_->updateVertexAndTexturePointer(0, 1.f, 1.f);
    quad_->loadBuffers();
  }
  void SetUp() override { setUpSize(32, 32); }
  void TearDown() override {
    quad_.reset();
    GlTest::TearDown();
  }
  // Draws a pass with the input texture into the view and reads it back in GL row order.
  std::vector<GlRgba> drawPass(EglDisplayProgram& program, unsigned int input) {
    program.setupTextures(w_, h_, w_, h_, 0);
    program.setInputTextures(std::span<const unsigned int>(&input, 1));
    layer_->bindDrawable();
    glClear(GL_COLOR_BUFFER_BIT);
    program.draw(0, quad_->indexCount(), 1, 0);
    return readFramebuffer(layer_->drawableFramebuffer(), w_, h_);
  }
  GlRgba at(const std::vector<GlRgba>& px, int x, int y) const { return px[static_cast<size_t>(y) * w_ + x]; }

  int w_ = 0, h_ = 0;
  std::unique_ptr<EglDisplayPointer> quad_;
};

RgbaFn pattern() {
  return [](int x, int y) {
    return GlRgba{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), static_cast<uint8_t>((x * y) % 256), 255};
  };
}

TEST(GaussianKernel, RadiusPairsOffsetsAndWeightsFollowSigma) {
  struct Case {
    float sigma;
    int radius, trueCount, pairs;
  };
  const Case cases[] = {{2.f, 6, 3, 3}, {1.f, 4, 2, 2}, {4.f, 10, 5, 5}, {8.f, 18, 9, 7}};
  for (const auto& c : cases) {
    const GaussianKernel k = GaussianKernel::forSigma(c.sigma);
    EXPECT_EQ(k.radius, c.radius) << c.sigma;
    EXPECT_EQ(k.trueCount, c.trueCount) << c.sigma;
    EXPECT_EQ(k.varyingPairs, c.pairs) << c.sigma;
    double total = k.weights[0];
    for (int i = 1; i <= k.radius; ++i) total += 2.0 * k.weights[static_cast<size_t>(i)];
    EXPECT_NEAR(total, 1.0, 1e-5) << c.sigma;
  }
  const GaussianKernel k = GaussianKernel::forSigma(2.f);
  const double offsets[] = {1.407333, 3.294215, 5.201813};
  const double pairWeights[] = {0.297323, 0.091848, 0.010991};
  EXPECT_NEAR(k.weights[0], 0.199676, 1e-6);
  for (int p = 0; p < 3; ++p) {
    EXPECT_NEAR(k.offsets[static_cast<size_t>(p)], offsets[p], 1e-6) << p;
    EXPECT_NEAR(k.weights[static_cast<size_t>(2 * p + 1)] + k.weights[static_cast<size_t>(2 * p + 2)], pairWeights[p], 1e-6) << p;
  }
}

TEST_F(FilterTest, GeneratedBlurBuildsForEachSigmaAndOnlyOnce) {
  EglDrawingFbo pair(w_, h_);
  EglDisplayProgramGaussian gaussian(&pair);
  EXPECT_EQ(gaussian.program(), 0u);  // nothing until the first parameters
  for (float sigma : {1.f, 2.f, 4.f, 8.f}) {
    gaussian.setBlurParameters(sigma, 1.f / w_, 1.f / h_);
    EXPECT_NE(gaussian.program(), 0u) << sigma;
    const bool extra = gaussian.fragmentText().find("blurCoordinates[0] + singleStepOffset *") != std::string::npos;
    EXPECT_EQ(extra, sigma == 8.f) << sigma;
  }
  EXPECT_NE(gaussian.vertexText().find("varying vec2 blurCoordinates[15];"), std::string::npos);
  const unsigned int built = gaussian.program();
  gaussian.setBlurParameters(8.f, 0.5f / w_, 0.5f / h_);  // same sigma: only the offsets change
  EXPECT_EQ(gaussian.program(), built);
  // A new sigma replaces the program: the one built before is deleted, not leaked.
  ASSERT_EQ(glIsProgram(built), GL_TRUE);
  gaussian.setBlurParameters(3.f, 1.f / w_, 1.f / h_);
  EXPECT_NE(gaussian.program(), 0u);
  EXPECT_EQ(glIsProgram(built), GL_FALSE);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FilterTest, GaussianSpreadsALineSymmetricallyAndKeepsFlatAreas) {
  Texture line(w_, h_, [](int x, int) { return GlRgba{static_cast<uint8_t>(x == 16 ? 255 : 0), 100, 100, 255}; });
  EglDrawingFbo pair(w_, h_);
  EglDisplayProgramGaussian gaussian(&pair);
  gaussian.setupTextures(w_, h_, w_, h_, 0);
  gaussian.setBlurParameters(2.f, 1.f / w_, 1.f / h_);
  const unsigned int input = line.name();
  gaussian.setInputTextures(std::span<const unsigned int>(&input, 1));
  pair.pushTarget();
  pair.bindNext();
  gaussian.draw(0, quad_->indexCount(), 1, 0);
  const auto out = readFramebuffer(pair.currentFramebuffer(), w_, h_);
  pair.popTarget();
  const int y = h_ / 2;
  EXPECT_LT(at(out, 16, y).r, 200);
  EXPECT_GT(at(out, 16, y).r, at(out, 15, y).r);
  EXPECT_GT(at(out, 15, y).r, 20);
  for (int d = 1; d < 6; ++d) EXPECT_NEAR(at(out, 16 - d, y).r, at(out, 16 + d, y).r, 3) << d;
  EXPECT_LT(at(out, 16 + 10, y).r, 3);
  for (int x = 0; x < w_; ++x) EXPECT_NEAR(at(out, x, y).g, 100, 2) << x;  // a flat channel stays flat
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FilterTest, CopyAndQuarterTurnsThereAndBackKeepThePicture) {
  Texture picture(w_, h_, pattern());
  EglDisplayProgramCopy copy;
  const auto copied = drawPass(copy, picture.name());
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      const GlRgba want = pattern()(x, y);
      ASSERT_EQ(at(copied, x, y).r, want.r) << x << "," << y;
      ASSERT_EQ(at(copied, x, y).g, want.g) << x << "," << y;
    }

  EglDrawingFbo pair(w_, h_);
  EglDisplayProgramRotate rotate;
  rotate.setupTextures(w_, h_, w_, h_, 0);
  unsigned int input = picture.name();
  rotate.setInputTextures(std::span<const unsigned int>(&input, 1));
  rotate.setAngles(0.f, 0.f, 90.f);
  pair.bindNext();
  rotate.draw(0, quad_->indexCount(), 1, 0);
  const auto turned = readFramebuffer(pair.currentFramebuffer(), w_, h_);
  // zAngle 90 maps (x, y) to (y, -x): the last texture column now runs along the bottom row.
  for (int x = 0; x < w_; x += 5) EXPECT_EQ(at(turned, x, 0).r, pattern()(w_ - 1, x).r) << x;
  input = pair.currentTexture();
  rotate.setInputTextures(std::span<const unsigned int>(&input, 1));
  rotate.setAngles(0.f, 0.f, 270.f);
  pair.bindNext();
  rotate.draw(0, quad_->indexCount(), 1, 0);
  const auto back = readFramebuffer(pair.currentFramebuffer(), w_, h_);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) ASSERT_LE(gltest::channelDistance(at(back, x, y), pattern()(x, y)), 1) << x << "," << y;
}

TEST_F(FilterTest, NightPullsColoursTowardScaledLuma) {
  Texture picture(w_, h_, pattern());
  struct Case {
    float lum, colour;
  };
  for (const Case c : {Case{0.9f, 1.f}, Case{0.9f, 0.f}, Case{1.f, 0.5f}}) {
    EglDisplayProgramNight night;
    night.lumRatio = c.lum;
    night.colorRatio = c.colour;
    const auto out = drawPass(night, picture.name());
    for (int y = 0; y < h_; y += 3)
      for (int x = 0; x < w_; x += 3) {
        const GlRgba p = pattern()(x, y);
        const double luma = (0.299 * p.r + 0.587 * p.g + 0.114 * p.b) * c.lum;
        auto want = [&](int v) { return std::clamp(v * c.colour + luma * (1 - c.colour), 0.0, 255.0); };
        const GlRgba got = at(out, x, y);
        ASSERT_NEAR(got.r, want(p.r), 1.5) << c.lum << " " << c.colour << " at " << x << "," << y;
        ASSERT_NEAR(got.g, want(p.g), 1.5);
        ASSERT_NEAR(got.b, want(p.b), 1.5);
      }
  }
}

TEST_F(FilterTest, NeighbourhoodBlurSmoothsTheLeftHalfOnly) {
  setUpSize(64, 16);
  auto stripes = [](int x, int) { return GlRgba{static_cast<uint8_t>(x % 2 ? 200 : 40), 0, 0, 255}; };
  Texture picture(w_, h_, stripes);
  EglDisplayProgramNeighborhoolBlur blur;
  const auto out = drawPass(blur, picture.name());
  // Six of the eight neighbours lie in the other stripe: (6 x other + 2 x own + 8 x own) / 16.
  for (int x = 1; x < 32; ++x) {
    const int own = stripes(x, 8).r, other = stripes(x + 1, 8).r;
    EXPECT_NEAR(at(out, x, 8).r, (6 * other + 10 * own) / 16.0, 2) << x;
  }
  for (int x = 33; x < 64; ++x) EXPECT_EQ(at(out, x, 8).r, stripes(x, 8).r) << x;
}

// The sharpened columns have the values of the unsharp mask's formula: the source plus 0.3 of the
// luma difference between source and blur (past the smoothstep's knee), all times 0.98. The blur
// of these stripes is computed here from the Gaussian's weights: the pass blurs each row twice
// (the second pass after a quarter turn, with the same offsets), and the picture is square so that
// the turn keeps every texel.
TEST_F(FilterTest, EnhanceSharpensLeftOfItsDivider) {
  setUpSize(64, 64);
  auto level = [](int x) { return x % 4 < 2 ? 90 : 160; };
  auto stripes = [&](int x, int) {
    const uint8_t v = static_cast<uint8_t>(level(x));
    return GlRgba{v, v, v, 255};
  };
  // Sigma 2 weights w[0..6] (radius 6), normalised over the whole kernel.
  std::vector<double> w(7);
  double sum = 0;
  for (int i = 0; i <= 6; ++i) {
    w[static_cast<size_t>(i)] = std::exp(-i * i / 8.0) / std::sqrt(2 * M_PI * 4.0);
    sum += (i == 0 ? 1 : 2) * w[static_cast<size_t>(i)];
  }
  for (double& v : w) v /= sum;
  auto blurRow = [&](const std::vector<double>& in) {
    std::vector<double> out(in.size());
    const int n = static_cast<int>(in.size());
    for (int x = 0; x < n; ++x) {
      double acc = 0;
      for (int i = -6; i <= 6; ++i) acc += w[static_cast<size_t>(std::abs(i))] * in[static_cast<size_t>(std::clamp(x + i, 0, n - 1))];
      out[static_cast<size_t>(x)] = std::round(acc);  // each pass is stored in 8 bits
    }
    return out;
  };
  std::vector<double> row(static_cast<size_t>(w_));
  for (int x = 0; x < w_; ++x) row[static_cast<size_t>(x)] = level(x);
  const std::vector<double> blurred = blurRow(blurRow(row));
  auto sharpened = [&](int x) {
    const double src = level(x) / 255.0, blur = blurred[static_cast<size_t>(x)] / 255.0;
    const double diff = (0.257 + 0.504 + 0.098) * (src - blur);  // video-range luma of grey
    const double t = std::clamp(std::fabs(diff) / 0.02, 0.0, 1.0);
    const double knee = t * t * (3 - 2 * t);
    return (src + knee * diff * 0.3) * 0.98 * 255.0;
  };
  Texture picture(w_, h_, stripes);
  struct Case {
    float ratio;
    int lineColor;
    int divider;  // -1: none in the picture
  };
  const Case cases[] = {{0.5f, 0, 32}, {0.5f, 1, 32}, {0.25f, 0, 16}, {1.3f, 0, -1}};
  for (const auto& c : cases) {
    EglDisplayProgramEnhance enhance;
    ASSERT_NE(enhance.program(), 0u);
    ASSERT_NE(enhance.gaussian(), nullptr);
    enhance.setEnhanceWidthRatio(c.ratio);
    enhance.setEnhanceWidthRatio(-2.f);  // ignored
    enhance.setLineColor(c.lineColor);
    const auto out = drawPass(enhance, picture.name());
    ASSERT_NE(enhance.framebuffers(), nullptr);
    const int right = c.divider < 0 ? w_ : c.divider;
    for (int y : {0, h_ / 2, h_ - 1})
      for (int x = 0; x < right; ++x) {
        ASSERT_NEAR(at(out, x, y).r, sharpened(x), 2.0) << c.ratio << " x " << x << " y " << y;
        ASSERT_EQ(at(out, x, y).r, at(out, x, y).g) << "the same amount goes to every component";
      }
    if (c.divider < 0) continue;
    for (int x = c.divider + 1; x < w_; ++x)
      ASSERT_LE(gltest::channelDistance(at(out, x, 8), stripes(x, 8)), 1) << c.ratio << " x " << x;
    const GlRgba src = stripes(c.divider, 8);
    GlRgba want;
    if (c.lineColor == 1) {
      want = {static_cast<uint8_t>(std::lround(src.r * 0.2 + 252 * 0.8)), static_cast<uint8_t>(std::lround(src.g * 0.2 + 98 * 0.8)),
              static_cast<uint8_t>(std::lround(src.b * 0.2 + 54 * 0.8)), 255};
    } else {
      want = {static_cast<uint8_t>(std::lround(src.r * 0.3)), static_cast<uint8_t>(std::lround(src.g * 0.3 + 211 * 0.7)),
              static_cast<uint8_t>(std::lround(src.b * 0.3 + 236 * 0.7)), 255};
    }
    EXPECT_LE(gltest::channelDistance(at(out, c.divider, 8), want), 2) << c.ratio << " colour " << c.lineColor;
  }
  // A new size drops the pass's framebuffers; the next draw makes them again at the new size.
  EglDisplayProgramEnhance enhance;
  drawPass(enhance, picture.name());
  enhance.setupTextures(32, 16, 32, 16, 0);
  EXPECT_EQ(enhance.framebuffers(), nullptr);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
