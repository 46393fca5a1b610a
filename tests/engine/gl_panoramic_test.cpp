// The sphere program drawn on llvmpipe and checked against an oracle computed from the projection
// and the mesh rule: a direction-coded 2:1 picture (luma encodes longitude, or latitude) tells at
// each read-back pixel which texture coordinate was sampled.
#include <GLES2/gl2.h>

#include <array>
#include <atomic>
#include <thread>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/drawing/gl_shader_programs.h"
#include "engine/drawing/gl_vertex_sets.h"
#include "gl_test_fixture.h"

namespace {
namespace gl_panoramic_test {

using gltest::GlTest;
using gltest::Yuv;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kPictureWidth = 1024;
constexpr int kPictureHeight = 512;
constexpr int kViewWidth = 161;  // odd sizes put a pixel centre on the view axis
constexpr int kViewHeight = 121;

// ---------------------------------------------------------------------------------------------
// Oracle, in double precision, from the rules alone.

struct Mat4 {
  std::array<double, 16> m{};  // column-major
  static Mat4 identity() {
    Mat4 r;
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1;
    return r;
  }
  Mat4 operator*(const Mat4& b) const {
    Mat4 r;
    for (int c = 0; c < 4; ++c)
      for (int row = 0; row < 4; ++row) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += m[k * 4 + row] * b.m[c * 4 + k];
        r.m[c * 4 + row] = s;
      }
    return r;
  }
  std::array<double, 4> apply(const std::array<double, 4>& v) const {
    std::array<double, 4> r{};
    for (int row = 0; row < 4; ++row)
      for (int k = 0; k < 4; ++k) r[row] += m[k * 4 + row] * v[k];
    return r;
  }
  Mat4 inverse() const {
    double a[4][8];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        a[r][c] = m[c * 4 + r];
        a[r][c + 4] = r == c ? 1 : 0;
      }
    for (int c = 0; c < 4; ++c) {
      int pivot = c;
      for (int r = c + 1; r < 4; ++r)
        if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
      const double d = a[c][c];
      for (int k = 0; k < 8; ++k) a[c][k] /= d;
      for (int r = 0; r < 4; ++r)
        if (r != c) {
          const double f = a[r][c];
          for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
        }
    }
    Mat4 inv;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) inv.m[c * 4 + r] = a[r][c + 4];
    return inv;
  }
};

Mat4 rotationY(double t) {
  Mat4 r = Mat4::identity();
  r.m[0] = std::cos(t), r.m[2] = -std::sin(t), r.m[8] = std::sin(t), r.m[10] = std::cos(t);
  return r;
}
Mat4 rotationX(double t) {
  Mat4 r = Mat4::identity();
  r.m[5] = std::cos(t), r.m[6] = std::sin(t), r.m[9] = -std::sin(t), r.m[10] = std::cos(t);
  return r;
}

// The view the program should show: vertical field of view 90 degrees / zoom, the eye 0.7 from the
// centre, yaw then attitude then pitch.
struct View {
  double zoom = 1.7;
  double yaw = 0;    // radians, from horizontal pan
  double pitch = 0;  // radians, from vertical pan
  std::optional<Mat4> attitude;
  Mat4 projection(double aspect) const {
    const double f = 1.0 / std::tan(90.0 * kDeg / zoom * 0.5);
    const double n = 0.1, far = 2.4;
    Mat4 p;
    p.m[0] = f / std::fabs(aspect), p.m[5] = f, p.m[10] = (n + far) / (n - far), p.m[11] = -1;
    p.m[14] = 2 * far * n / (n - far);
    Mat4 t = Mat4::identity();
    t.m[14] = -0.7;
    Mat4 m = p * t * rotationX(pitch);
    if (attitude) m = m * *attitude;
    return m * rotationY(yaw);
  }
};

std::array<double, 3> meshPoint(int i, int j) {
  const double theta = 3.0 * kDeg * j, phi = 3.0 * kDeg * i;
  return {std::sin(theta) * std::cos(phi), -std::cos(theta), std::sin(theta) * std::sin(phi)};
}

// Mesh texture coordinate (u, v) seen through window pixel (px, py) of the viewport, py counted
// from the bottom as GL does: the ray is unprojected and met with the mesh's flat triangles.
std::optional<std::array<double, 2>> lookUp(const View& view, int vw, int vh, int px, int py) {
  const Mat4 inv = view.projection(static_cast<double>(vw) / vh).inverse();
  const double x = (px + 0.5) / vw * 2 - 1, y = (py + 0.5) / vh * 2 - 1;
  auto unproject = [&](double z) {
    auto p = inv.apply({x, y, z, 1});
    return std::array<double, 3>{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
  };
  const auto o = unproject(-1), f = unproject(1);
  const std::array<double, 3> d{f[0] - o[0], f[1] - o[1], f[2] - o[2]};
  // Where the ray leaves the unit sphere gives the cell; the flat triangles are searched around it.
  const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2], a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - 1;
  const double t = (-b + std::sqrt(b * b - a * c)) / a;
  const double hx = o[0] + t * d[0], hy = o[1] + t * d[1], hz = o[2] + t * d[2];
  double phi = std::atan2(hz, hx);
  if (phi < 0) phi += 2 * kPi;
  const int ci = static_cast<int>(phi / (3 * kDeg)), cj = static_cast<int>(std::acos(-hy) / (3 * kDeg));
  std::optional<std::array<double, 2>> best;
  double bestT = 1e9;
  auto triangle = [&](std::array<int, 2> v0, std::array<int, 2> v1, std::array<int, 2> v2) {
    const auto p0 = meshPoint(v0[0], v0[1]), p1 = meshPoint(v1[0], v1[1]), p2 = meshPoint(v2[0], v2[1]);
    const std::array<double, 3> e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const std::array<double, 3> e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const std::array<double, 3> pv{d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * pv[0] + e1[1] * pv[1] + e1[2] * pv[2];
    if (std::fabs(det) < 1e-14) return;
    const std::array<double, 3> tv{o[0] - p0[0], o[1] - p0[1], o[2] - p0[2]};
    const double u = (tv[0] * pv[0] + tv[1] * pv[1] + tv[2] * pv[2]) / det;
    if (u < -1e-9 || u > 1 + 1e-9) return;
    const std::array<double, 3> q{tv[1] * e1[2] - tv[2] * e1[1], tv[2] * e1[0] - tv[0] * e1[2], tv[0] * e1[1] - tv[1] * e1[0]};
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
    if (v < -1e-9 || u + v > 1 + 1e-9) return;
    const double hit = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
    if (hit <= 0 || hit >= bestT) return;
    bestT = hit;
    auto tex = [](std::array<int, 2> k) { return std::array<double, 2>{k[0] / 120.0, k[1] / 60.0}; };
    const auto t0 = tex(v0), t1 = tex(v1), t2 = tex(v2);
    best = std::array<double, 2>{(1 - u - v) * t0[0] + u * t1[0] + v * t2[0], (1 - u - v) * t0[1] + u * t1[1] + v * t2[1]};
  };
  for (int j = std::max(0, cj - 2); j <= std::min(59, cj + 2); ++j)
    for (int di = -2; di <= 2; ++di) {
      const int i = ((ci + di) % 120 + 120) % 120;
      triangle({i, j}, {i, j + 1}, {i + 1, j + 1});
      triangle({i, j}, {i + 1, j}, {i + 1, j + 1});
    }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Direction-coded pictures (full range, grey): luma rises with the column or with the row.

enum class Coding { Longitude, Latitude };

std::vector<uint8_t> codedPicture(Coding coding, int dataWidth = kPictureWidth) {
  return gltest::makeNv12(kPictureWidth, kPictureHeight, dataWidth, kPictureHeight, [coding](int x, int y) {
    const double level = coding == Coding::Longitude ? x * 255.0 / (kPictureWidth - 1) : y * 255.0 / (kPictureHeight - 1);
    return Yuv{static_cast<uint8_t>(std::lround(level)), 128, 128};
  });
}

// The luma the picture gives at a texture coordinate (bilinear filtering of a linear ramp).
double expectedLevel(Coding coding, const std::array<double, 2>& mesh) {
  const double s = mesh[0], t = 1.0 - mesh[1];  // v is flipped on the way to the texture
  if (coding == Coding::Longitude)
    return std::clamp(s * kPictureWidth - 0.5, 0.0, kPictureWidth - 1.0) * 255.0 / (kPictureWidth - 1);
  return std::clamp(t * kPictureHeight - 0.5, 0.0, kPictureHeight - 1.0) * 255.0 / (kPictureHeight - 1);
}

double longitudeOf(int level) { return (level * (kPictureWidth - 1) / 255.0 + 0.5) / kPictureWidth * 360.0; }
double latitudeOf(int level) { return 90.0 - (level * (kPictureHeight - 1) / 255.0 + 0.5) / kPictureHeight * 180.0; }

class PanoramicTest : public GlTest {
 protected:
  void SetUp() override { makeView(kViewWidth, kViewHeight); }
  // GL objects belong to the context: a new layer needs a new mesh and program.
  void makeView(int width, int height) {
    program_.reset();
    mesh_.reset();
    makeLayer(width, height);
    mesh_ = std::make_unique<EglDisplayPointerPanoramic>();
    mesh_->updateVertexAndTexturePointer(0, 1.f, 1.f);
    mesh_->loadBuffers();
    program_ = std::make_unique<EglDisplayProgramPanoramic>(mesh_.get());
    ASSERT_NE(program_->program(), 0u);
    program_->setColorRange(FrameColorRange::Full);
  }
  void TearDown() override {
    program_.reset();
    mesh_.reset();
    GlTest::TearDown();
  }

  void upload(const std::vector<uint8_t>& frame, int dataWidth = kPictureWidth) {
    ASSERT_EQ(program_->setupTextures(kPictureWidth, kPictureHeight, dataWidth, kPictureHeight, 0), 0);
    const uint8_t* planes[] = {frame.data()};
    ASSERT_EQ(program_->updateData(planes), 0);
  }
  platform::GlImage drawView() {
    layer_->bindDrawable();
    glClear(GL_COLOR_BUFFER_BIT);
    program_->draw(1, gldraw::kSphereVertexCount, 0, 1);
    return layer_->readDrawable();
  }
  // Compares a grid of pixels with the oracle; returns the centre pixel's level.
  int checkAgainstOracle(const platform::GlImage& image, const View& view, Coding coding, const std::string& name) {
    int checked = 0;
    for (int gy = 0; gy < 9; ++gy)
      for (int gx = 0; gx < 11; ++gx) {
        const int px = 5 + gx * (kViewWidth - 11) / 10, row = 5 + gy * (kViewHeight - 11) / 8;
        const auto mesh = lookUp(view, kViewWidth, kViewHeight, px, kViewHeight - 1 - row);
        if (!mesh) {
          ADD_FAILURE() << name << ": the oracle finds no mesh at " << px << "," << row;
          continue;
        }
        // The longitude ramp wraps at the seam; there bilinear filtering mixes both ends.
        if (coding == Coding::Longitude && (mesh->at(0) * kPictureWidth < 2 || mesh->at(0) * kPictureWidth > kPictureWidth - 2))
          continue;
        const double want = expectedLevel(coding, *mesh);
        const int got = image.at(px, row).r;
        EXPECT_NEAR(got, want, 2.0) << name << " pixel " << px << "," << row << " mesh u " << mesh->at(0) << " v "
                                    << mesh->at(1);
        ++checked;
      }
    EXPECT_GT(checked, 80) << name;
    return image.at(kViewWidth / 2, kViewHeight / 2).r;
  }

  std::unique_ptr<EglDisplayPointerPanoramic> mesh_;
  std::unique_ptr<EglDisplayProgramPanoramic> program_;
};

Mat4 attitudeY(double radians) { return rotationY(radians); }

Mat4 rotationZ(double t) {
  Mat4 r = Mat4::identity();
  r.m[0] = std::cos(t), r.m[1] = std::sin(t), r.m[4] = -std::sin(t), r.m[5] = std::cos(t);
  return r;
}

// Longitude and latitude (degrees) that the view's centre ray meets: the ray runs through the
// sphere's centre, so it meets the direction rotation^-1 (0, 0, -1) of the model.
std::pair<double, double> centreOf(const Mat4& rotation) {
  const auto d = rotation.inverse().apply({0, 0, -1, 0});
  double lon = std::atan2(d[2], d[0]) / kDeg;
  if (lon < 0) lon += 360;
  const double lat = std::acos(-d[1]) / kDeg - 90;
  return {lon, lat};
}

TEST_F(PanoramicTest, ViewFollowsTheOracleUnderPanPinchAndAttitude) {
  const auto longitude = codedPicture(Coding::Longitude);
  const auto latitude = codedPicture(Coding::Latitude);
  struct Case {
    std::string name;
    std::function<void(EglDisplayProgramPanoramic&)> act;
    View view;
    double centreLongitude, centreLatitude;  // degrees
  };
  const double panYaw = 100 * 0.005 / 1.7, panPitch = 60 * 0.005 / 1.7;
  float ry30[16];
  const Mat4 r30 = attitudeY(30 * kDeg);
  for (int k = 0; k < 16; ++k) ry30[k] = static_cast<float>(r30.m[k]);
  std::vector<Case> cases = {
      {"identity", [](auto&) {}, View{}, 270, 0},
      {"pan right 100", [](auto& p) { p.panGesture(2, 100.f, 0.f); }, View{1.7, panYaw, 0, {}}, 270 + panYaw / kDeg, 0},
      {"pan down 60", [](auto& p) { p.panGesture(2, 0.f, 60.f); }, View{1.7, 0, panPitch, {}}, 270, -panPitch / kDeg},
      {"pan ended moves nothing", [](auto& p) { p.panGesture(1, 10.f, 0.f), p.panGesture(3, 10.f, 0.f); }, View{}, 270, 0},
      {"pinch to 1.4", [](auto& p) { p.pinchGesture(1, 0.f), p.pinchGesture(2, 0.3f); }, View{1.4, 0, 0, {}}, 270, 0},
      {"rotation matrix, gyroscope on",
       [&](auto& p) { p.setGyroscope(true), p.setRotationMatrix(ry30); }, View{1.7, 0, 0, r30}, 300, 0},
      {"rotation matrix, gyroscope off",
       [&](auto& p) { p.setGyroscope(false), p.setRotationMatrix(ry30); }, View{}, 270, 0},
      {"pan, pinch and attitude",
       [&](auto& p) {
         p.setGyroscope(true), p.setRotationMatrix(ry30), p.pinchGesture(2, 0.3f), p.panGesture(2, 0.f, -60.f);
       },
       View{1.4, 0, -60 * 0.005 / 1.4, r30}, 300, 60 * 0.005 / 1.4 / kDeg},
  };
  // An attitude with pitch and roll does not commute with the pan's yaw: only yaw applied first
  // (then the attitude, then the pan's pitch) shows what the oracle shows.
  const Mat4 pitchRoll = rotationX(25 * kDeg) * rotationZ(20 * kDeg);
  float pr[16];
  for (int k = 0; k < 16; ++k) pr[k] = static_cast<float>(pitchRoll.m[k]);
  const double yaw200 = 200 * 0.005 / 1.7;
  const auto want = centreOf(pitchRoll * rotationY(yaw200));
  const auto otherOrder = centreOf(rotationY(yaw200) * pitchRoll);
  ASSERT_GT(std::hypot(want.first - otherOrder.first, want.second - otherOrder.second), 5)
      << "the case must tell the two orders apart";
  cases.push_back({"attitude with pitch and roll, pan right 200",
                   [&](auto& p) { p.setGyroscope(true), p.setRotationMatrix(pr), p.panGesture(2, 200.f, 0.f); },
                   View{1.7, yaw200, 0, pitchRoll}, want.first, want.second});
  for (const auto& c : cases) {
    program_->setGyroscope(true);
    program_->resetPanoramic(1);
    c.act(*program_);
    upload(longitude);
    const int lonLevel = checkAgainstOracle(drawView(), c.view, Coding::Longitude, c.name + " (longitude)");
    upload(latitude);
    const int latLevel = checkAgainstOracle(drawView(), c.view, Coding::Latitude, c.name + " (latitude)");
    EXPECT_NEAR(longitudeOf(lonLevel), c.centreLongitude, 1.5) << c.name;
    EXPECT_NEAR(latitudeOf(latLevel), c.centreLatitude, 1.0) << c.name;
  }
}

TEST_F(PanoramicTest, PictureIsUprightAndNotMirrored) {
  const int cx = kViewWidth / 2, cy = kViewHeight / 2;
  upload(codedPicture(Coding::Latitude));
  platform::GlImage image = drawView();
  EXPECT_GT(latitudeOf(image.at(cx, 5).r), latitudeOf(image.at(cx, cy).r) + 10);  // up is north
  EXPECT_LT(latitudeOf(image.at(cx, kViewHeight - 6).r), latitudeOf(image.at(cx, cy).r) - 10);
  upload(codedPicture(Coding::Longitude));
  image = drawView();
  EXPECT_GT(longitudeOf(image.at(kViewWidth - 6, cy).r), longitudeOf(image.at(cx, cy).r) + 10);  // east is right
  EXPECT_LT(longitudeOf(image.at(5, cy).r), longitudeOf(image.at(cx, cy).r) - 10);

  // A read-back draw samples unflipped: the rows come the other way up.
  upload(codedPicture(Coding::Latitude));
  program_->setSnapshotMode(true);
  image = drawView();
  program_->setSnapshotMode(false);
  EXPECT_LT(latitudeOf(image.at(cx, 5).r), latitudeOf(image.at(cx, cy).r) - 10);
}

TEST_F(PanoramicTest, SplitViewHalvesAreIdentical) {
  makeView(kViewWidth, 2 * kViewHeight);
  // The device draws the lower half, then the upper one, into half-height viewports.
  upload(codedPicture(Coding::Longitude));
  program_->panGesture(2, 30.f, 20.f);
  layer_->bindDrawable();
  glClear(GL_COLOR_BUFFER_BIT);
  glViewport(0, 0, kViewWidth, kViewHeight);
  program_->draw(1, gldraw::kSphereVertexCount, 0, 1);
  glViewport(0, kViewHeight, kViewWidth, kViewHeight);
  program_->draw(1, gldraw::kSphereVertexCount, 0, 1);
  const platform::GlImage image = layer_->readDrawable();
  for (int y = 0; y < kViewHeight; ++y)
    for (int x = 0; x < kViewWidth; ++x)
      ASSERT_EQ(image.at(x, y).r, image.at(x, y + kViewHeight).r) << x << "," << y;
  // Each half is the whole view, at the half's own aspect.
  platform::GlImage top;
  top.width = kViewWidth, top.height = kViewHeight;
  top.rgba.assign(image.rgba.begin(), image.rgba.begin() + static_cast<long>(kViewWidth) * kViewHeight * 4);
  checkAgainstOracle(top, View{1.7, 30 * 0.005 / 1.7, 20 * 0.005 / 1.7, Mat4::identity()}, Coding::Longitude, "split");
}

TEST_F(PanoramicTest, RowPaddingNeverReachesTheSphere) {
  const int dataWidth = kPictureWidth + 64;
  const auto frame = gltest::makeNv12(kPictureWidth, kPictureHeight, dataWidth, kPictureHeight,
                                      [](int, int) { return Yuv{128, 128, 128}; }, Yuv{150, 44, 21});
  program_->setColorRange(FrameColorRange::Video);
  upload(frame, dataWidth);
  program_->pinchGesture(2, 1.f);  // widest view
  int views = 0;
  for (int pitch : {0, 300, -300})
    for (int turn = 0; turn < 8; ++turn) {
      program_->resetPanoramic(1);
      program_->pinchGesture(2, 1.f);
      program_->panGesture(2, static_cast<float>(turn * 45 * kDeg * 0.975 / 0.005), static_cast<float>(pitch));
      const platform::GlImage image = drawView();
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          const platform::GlRgba p = image.at(x, y);
          ASSERT_LT(p.g - p.r, 20) << "padding colour at " << x << "," << y << " turn " << turn << " pitch " << pitch;
        }
      ++views;
    }
  EXPECT_EQ(views, 24);
}

// Gestures, attitude and resets arrive on other threads while the render thread draws.
TEST_F(PanoramicTest, ViewStateCallsFromOtherThreadsWhileDrawing) {
  upload(codedPicture(Coding::Longitude));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  auto gestures = [&](int seed) {
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int k = 0; !stop; ++k) {
      program_->panGesture(1 + (k + seed) % 3, static_cast<float>(k % 7), static_cast<float>(k % 5));
      program_->pinchGesture(1 + k % 3, 0.05f);
      program_->setRotationMatrix(matrix);
      program_->setGyroAngles(0.f, 0.1f, 0.f, 0.995f);
      program_->setInterfaceOrientation(90 * (k % 4));
      if (k % 50 == 0) program_->resetPanoramic(1);
      const float zoom = program_->viewState().zoom;
      if (zoom < 0.97f || zoom > 1.71f) ADD_FAILURE() << "zoom " << zoom;
      ++calls;
    }
  };
  std::thread a(gestures, 0), b(gestures, 1);
  // Keeps drawing until both threads have made calls, with a bound on the frames drawn.
  int frames = 0;
  while ((calls < 200 || frames < 10) && frames < 2000) {
    drawView();
    ++frames;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_GE(calls.load(), 200);
  program_->resetPanoramic(1);
  const int centre = drawView().at(kViewWidth / 2, kViewHeight / 2).r;
  EXPECT_NEAR(longitudeOf(centre), 270, 1.5);
}

}  // namespace gl_panoramic_test
}  // namespace
