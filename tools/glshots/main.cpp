// Draws a generated 2:1 test picture flat, on the sphere at two attitudes and in split view, and
// writes each result as a PNG file.
#include <GLES2/gl2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "platform/gl_image.h"
#include "platform/gl_layer.h"

namespace {

constexpr int kWidth = 2048;
constexpr int kHeight = 1024;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  double r, g, b;
};

Rgb pictureColour(int x, int y) {
  const double lon = (x + 0.5) / kWidth * 360.0;
  const double lat = 90.0 - (y + 0.5) / kHeight * 180.0;
  // The "F" where the identity view looks: longitude 270, latitude 0.
  const double fx = (lon - 270.0) / 360.0 * kWidth, fy = -lat / 180.0 * kHeight;  // pixels from the centre
  const double size = kHeight * 0.12;
  const bool stem = fx >= -size * 0.35 && fx <= -size * 0.15 && fy >= -size * 0.5 && fy <= size * 0.5;
  const bool top = fx >= -size * 0.35 && fx <= size * 0.35 && fy >= -size * 0.5 && fy <= -size * 0.35;
  const bool middle = fx >= -size * 0.35 && fx <= size * 0.2 && fy >= -size * 0.08 && fy <= size * 0.07;
  if (stem || top || middle) return {0, 0, 0};
  if (std::fabs(lat) < 0.6) return {1.0, 0.9, 0.1};
  if (std::fmod(lon + 0.4, 30.0) < 0.8 || std::fmod(lat + 90.4, 30.0) < 0.8) return {1, 1, 1};
  static const Rgb hues[4] = {{0.85, 0.25, 0.2}, {0.25, 0.7, 0.3}, {0.25, 0.4, 0.9}, {0.8, 0.5, 0.85}};
  const Rgb h = hues[static_cast<int>(lon / 90.0) % 4];
  const double light = 0.45 + 0.5 * (lat + 90.0) / 180.0;
  return {h.r * light, h.g * light, h.b * light};
}

// Video-range BT.601, as a decoder would hand it over.
std::vector<uint8_t> makePicture() {
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  auto clamp = [](double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
  uint8_t* chroma = frame.data() + static_cast<size_t>(kWidth) * kHeight;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = pictureColour(x, y);
      frame[static_cast<size_t>(y) * kWidth + x] = clamp(16 + 65.481 * c.r + 128.553 * c.g + 24.966 * c.b);
      if (x % 2 == 0 && y % 2 == 0) {
        uint8_t* uv = chroma + (static_cast<size_t>(y / 2) * (kWidth / 2) + x / 2) * 2;
        uv[0] = clamp(128 - 37.797 * c.r - 74.203 * c.g + 112.0 * c.b);
        uv[1] = clamp(128 + 112.0 * c.r - 93.786 * c.g - 18.214 * c.b);
      }
    }
  return frame;
}

bool save(platform::GlLayer& layer, const std::string& path) {
  const bool ok = platform::write_png(path, layer.readDrawable());
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
  return ok;
}

void multiply(const float* a, const float* b, float* out) { multiplyMatrix(a, b, out); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    const bool help = argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"));
    if (!help) std::fprintf(stderr, "unknown arguments\n");
    std::fprintf(help ? stdout : stderr,
                 "usage: glshots [DIR]\n"
                 "Draws a generated 2:1 test picture flat, on the sphere at two attitudes and in split view\n"
                 "on Mesa's software rasteriser and writes picture.png, sphere_front.png, sphere_turned.png\n"
                 "and split.png into DIR (glshots-out by default); tools/glshots/README.md says what each\n"
                 "shows.\n");
    return help ? 0 : 2;
  }
  const std::string dir = argc > 1 ? argv[1] : "glshots-out";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::vector<uint8_t> frame = makePicture();
  const uint8_t* planes[] = {frame.data()};
  bool ok = true;

  auto layer = platform::GlLayer::create(kWidth / 2, kHeight / 2);
  if (!layer) {
    std::fprintf(stderr, "glshots: no GL context\n");
    return 1;
  }
  {
    EglDisplayPointer quad;
    quad.setFixedOrientation(false);
    quad.updateVertexAndTexturePointer(0, 1.f, 1.f);
    quad.loadBuffers();
    EglDisplayYUV420Program flat;
    flat.setupTextures(kWidth, kHeight, kWidth, kHeight, 0);
    flat.updateData(planes);
    layer->bindDrawable();
    glClear(GL_COLOR_BUFFER_BIT);
    flat.draw(0, quad.indexCount(), 0, 0);
    ok &= save(*layer, dir + "/picture.png");
  }

  EglDisplayPointerPanoramic sphere;
  sphere.updateVertexAndTexturePointer(0, 1.f, 1.f);
  sphere.loadBuffers();
  EglDisplayProgramPanoramic program(&sphere);
  program.setupTextures(kWidth, kHeight, kWidth, kHeight, 0);
  program.updateData(planes);
  auto drawSphere = [&]() {
    layer->bindDrawable();
    glClear(GL_COLOR_BUFFER_BIT);
    program.draw(1, gldraw::kSphereVertexCount, 0, 1);
  };

  layer->setDrawableSize(960, 540);
  drawSphere();
  ok &= save(*layer, dir + "/sphere_front.png");

  // Turned far enough to show which way a turn goes, not so far that the "F" leaves the view: 30
  // degrees to the right puts it left of the centre. Rx of a negative angle tips the view up (a
  // positive one looks down), which puts the "F" below the centre.
  const float yaw = static_cast<float>(30 * kPi / 180), up = static_cast<float>(-25 * kPi / 180);
  const float ry[16] = {std::cos(yaw), 0, -std::sin(yaw), 0, 0, 1, 0, 0, std::sin(yaw), 0, std::cos(yaw), 0, 0, 0, 0, 1};
  const float rx[16] = {1, 0, 0, 0, 0, std::cos(up), std::sin(up), 0, 0, -std::sin(up), std::cos(up), 0, 0, 0, 0, 1};
  float attitude[16];
  multiply(rx, ry, attitude);
  program.setGyroscope(true);
  program.setRotationMatrix(attitude);
  program.pinchGesture(2, 0.4f);
  program.pinchGesture(3, 0.f);
  drawSphere();
  ok &= save(*layer, dir + "/sphere_turned.png");

  program.resetPanoramic(1);
  layer->setDrawableSize(960, 1080);
  layer->bindDrawable();
  glClear(GL_COLOR_BUFFER_BIT);
  // Split view: the lower half first, then the upper one, each at half height.
  glViewport(0, 0, 960, 540);
  program.draw(1, gldraw::kSphereVertexCount, 0, 1);
  glViewport(0, 540, 960, 540);
  program.draw(1, gldraw::kSphereVertexCount, 0, 1);
  ok &= save(*layer, dir + "/split.png");
  return ok ? 0 : 1;
}
