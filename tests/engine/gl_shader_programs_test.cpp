// The NV12 programs drawn on llvmpipe and read back: colour against ffmpeg's own conversion, row
// padding, the sharpening divider, the normal-mode passes; and the view arithmetic of the sphere
// program as tables.
#include <GLES2/gl2.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/drawing/gl_filter_programs.h"
#include "engine/drawing/gl_framebuffer_pair.h"
#include "engine/drawing/gl_shader_programs.h"
#include "gl_test_fixture.h"
#include "platform/log.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace {
namespace gl_shader_programs_test {

using gltest::GlTest;
using gltest::Yuv;

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink lambda holds a pointer to this object and copies each line into a string of its own,
  // because a string_view does not keep its text alive. The lock lets a line arrive on another
  // thread while a test searches the list.
  LogCapture() {
    platform::set_log_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // An empty sink replaces the lambda before the members are destroyed, so later log lines cannot
  // reach a dead object.
  ~LogCapture() { platform::set_log_sink({}); }
  // Compares whole lines, so the expected text must carry the full prefix, such as "quvix:" or
  // "quvix_err:".
  bool contains(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // For lines whose tail depends on the GL driver: rfind with position 0 can match at the start of
  // the line and nowhere else.
  bool containsPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The line with this prefix ends in ", <decimal number>".
  bool endsWithNumber(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      // The first line with the prefix decides the result; later lines with the same prefix are
      // not looked at.
      if (l.rfind(prefix, 0) != 0) continue;
      // Taking the last ", " skips commas inside the GL log itself. For a line ending in "a, b,
      // 1282" the digits test starts at 1282.
      const size_t comma = l.rfind(", ");
      // A line without the separator, or with nothing after it, counts as having no number. This
      // also keeps the search below from accepting an empty tail.
      if (comma == std::string::npos || comma + 2 >= l.size()) return false;
      return l.find_first_not_of("0123456789", comma + 2) == std::string::npos;
    }
    return false;
  }
  // Forgets earlier lines, so that a following check can be met only by messages logged after this
  // call.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// Colour

// Fields of 16 x 16 pixels, 8 per row: saturated colours, greys, the range ends and values past
// them (which both conversions clamp).
const Yuv kFields[] = {
    {16, 128, 128},  {235, 128, 128}, {81, 90, 240},   {145, 54, 34},   {41, 240, 110}, {210, 16, 146},
    {170, 166, 16},  {106, 202, 222}, {128, 128, 128}, {0, 0, 0},       {255, 255, 255}, {60, 200, 60},
    {200, 60, 200},  {100, 100, 150}, {30, 140, 120},  {220, 110, 135}, {50, 128, 200},  {180, 90, 100},
    {90, 170, 80},   {240, 128, 128}, {8, 128, 128},   {128, 16, 240},  {128, 240, 16},  {64, 64, 64},
};
// An even size keeps the 2 x 2 pixel chroma blocks of NV12 whole inside one field, so neighbouring
// colours never share a chroma sample.
constexpr int kFieldSize = 16;
constexpr int kFieldsPerRow = 8;

// Reads raw bytes without skipping whitespace values. A file that cannot be opened gives an empty
// vector, which the caller's size check turns into a test failure.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The parameter is the colour range, so one test body runs once for video range and once for full
// range. The test makes its own layer, as the size follows from the field table.
class ColourTest : public GlTest, public ::testing::WithParamInterface<FrameColorRange> {
 protected:
  void SetUp() override {}
};

TEST_P(ColourTest, FieldsMatchFfmpegConversionWithinTwoLevels) {
  const FrameColorRange range = GetParam();
  const int count = static_cast<int>(std::size(kFields));
  const int width = kFieldsPerRow * kFieldSize;
  // Rounds the row count up: 24 fields give (24 + 7) / 8 = 3 rows, so the picture is 128 x 48. A
  // 25th field would add a fourth row.
  const int height = ((count + kFieldsPerRow - 1) / kFieldsPerRow) * kFieldSize;
  makeLayer(width, height);
  auto pixel = [](int x, int y) {
    // Maps a pixel to its field: (24, 20) lies in row 1, column 1, which is field 9. Cells past
    // the end of the table are filled with neutral grey.
    const int k = (y / kFieldSize) * kFieldsPerRow + x / kFieldSize;
    return k < static_cast<int>(std::size(kFields)) ? kFields[k] : Yuv{128, 128, 128};
  };
  const std::vector<uint8_t> frame = gltest::makeNv12(width, height, width, height, pixel);

  // ffmpeg's conversion of the same bytes, in its exact mode (without it swscale's fast path is
  // off by a few levels itself, e.g. video-range white as 253).
  const std::string dir = testsupport::make_scratch_dir("gl-colour");
  const std::string in = dir + "/frame.nv12", out = dir + "/frame.rgb";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  // ffmpeg's names for the two ranges. The filter's in_range has to agree with the program's
  // setting, or the two conversions would start from different assumptions.
  const char* r = range == FrameColorRange::Full ? "pc" : "tv";
  char command[1024];
  std::snprintf(command, sizeof command,
                "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s %dx%d -color_range %s -i %s "
                "-vf scale=in_range=%s:flags=accurate_rnd+full_chroma_int+bitexact -pix_fmt rgb24 -f rawvideo %s",
                width, height, r, in.c_str(), r, out.c_str());
  // Starts as a failure, so a command that never reports a status cannot pass for a successful
  // one.
  int status = -1;
  testsupport::run_command(command, &status);
  ASSERT_EQ(status, 0) << command;
  const std::vector<uint8_t> reference = readFile(out);
  // Guards the indexing below: rgb24 has three bytes per pixel, so 128 x 48 pixels must give 18432
  // bytes.
  ASSERT_EQ(reference.size(), static_cast<size_t>(width) * height * 3);

  EglDisplayPointer pointer;
  EglDisplayYUV420Program program;
  ASSERT_NE(program.program(), 0u);
  // Has to be set before the draw, since the range decides how the same bytes turn into RGB.
  program.setColorRange(range);
  gltest::drawFlat(program, pointer, frame, width, height, width, height);
  const platform::GlImage image = layer_->readDrawable();
  ASSERT_FALSE(image.empty());

  for (int k = 0; k < count; ++k) {
    // Past the video range ffmpeg's integer path wraps instead of clamping (chroma 255 turns blue
    // into 0); such samples are compared in full range only.
    if (range == FrameColorRange::Video && (kFields[k].u > 240 || kFields[k].v > 240)) continue;
    // Samples the middle of the field, 8 pixels in from its left and top edges, where chroma
    // filtering does not reach a neighbour. Field 9 is read at (24, 24).
    const int x = (k % kFieldsPerRow) * kFieldSize + kFieldSize / 2;
    const int y = (k / kFieldsPerRow) * kFieldSize + kFieldSize / 2;
    const uint8_t* ref = &reference[(static_cast<size_t>(y) * width + x) * 3];
    const platform::GlRgba got = image.at(x, y);
    const platform::GlRgba want{ref[0], ref[1], ref[2], 255};
    // Two levels leave room for rounding differences between the shader and ffmpeg's integer
    // arithmetic, while a wrong matrix or range would be off by far more.
    EXPECT_LE(gltest::channelDistance(got, want), 2)
        << "YUV " << int(kFields[k].y) << "," << int(kFields[k].u) << "," << int(kFields[k].v) << " drawn "
        << int(got.r) << "," << int(got.g) << "," << int(got.b) << " ffmpeg " << int(want.r) << ","
        << int(want.g) << "," << int(want.b);
    EXPECT_EQ(got.a, 255);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ColourTest, ::testing::Values(FrameColorRange::Video, FrameColorRange::Full),
                         [](const auto& info) { return info.param == FrameColorRange::Full ? "Full" : "Video"; });

// No colour range is set here, so this also pins the default to video range: luma 16 must come out
// as 0, while a full-range conversion would leave it at 16, outside the tolerance of 2.
TEST_F(GlTest, VideoRangeEndsAndRedConvertAsExpected) {
  struct Case {
    Yuv yuv;
    int r, g, b;
  };
  const Case cases[] = {{{16, 128, 128}, 0, 0, 0}, {{235, 128, 128}, 255, 255, 255}, {{81, 90, 240}, 255, 0, 0}};
  makeLayer(8, 8);
  for (const auto& c : cases) {
    const auto frame = gltest::makeNv12(8, 8, 8, 8, [&](int, int) { return c.yuv; });
    EglDisplayPointer pointer;
    EglDisplayYUV420Program program;
    gltest::drawFlat(program, pointer, frame, 8, 8, 8, 8);
    const platform::GlRgba got = layer_->readDrawable().at(4, 4);
    EXPECT_LE(gltest::channelDistance(got, {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                                            static_cast<uint8_t>(c.b), 255}),
              2)
        << int(c.yuv.y) << "," << int(c.yuv.u) << "," << int(c.yuv.v);
  }
}

// ---------------------------------------------------------------------------------------------
// Sizing and upload

TEST_F(GlTest, SizingRefusesBadSizesAndSkipsUnchangedOnes) {
  LogCapture log;
  EglDisplayYUV420Program program;
  struct Case {
    int iw, ih, dw, dh;
  };
  // One bad dimension per row, zero or negative, so that a missing check on a single argument
  // shows up. The first row is also the one whose message is looked for below.
  const Case bad[] = {{0, 8, 8, 8}, {8, -1, 8, 8}, {8, 8, 0, 8}, {8, 8, 8, 0}};
  for (const auto& c : bad) EXPECT_EQ(program.setupTextures(c.iw, c.ih, c.dw, c.dh, 0), -1);
  EXPECT_TRUE(log.contains("quvix:Invalid parameter! imageWidth=0, imageHeight=8,dataWidth=8,dataHeight=8"));
  EXPECT_EQ(program.dataWidth(), 0);
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // The limit is read from the running GL, so the width is too large on whatever driver the test
  // uses. The refusal must leave the stored data width at 0, as with the bad sizes above.
  EXPECT_EQ(program.setupTextures(8, 8, limit + 2, 8, 0), -1);  // more than GL can hold
  EXPECT_EQ(program.dataWidth(), 0);
  const uint8_t* none[] = {nullptr};
  EXPECT_EQ(program.updateData(none), -1);

  // A valid size has to work after the refusals, on the same object. The 8 columns of data hold a
  // 6 column picture, so the two widths are told apart.
  ASSERT_EQ(program.setupTextures(6, 4, 8, 4, 0), 0);
  const unsigned int y = program.textures().yTexture();
  EXPECT_NE(y, 0u);
  // Without this the rotation line found below could stem from the first sizing call instead of
  // the repeated one.
  log.clear();
  ASSERT_EQ(program.setupTextures(6, 4, 8, 4, 3), 0);  // a changed rotation alone is not applied
  EXPECT_EQ(program.textures().yTexture(), y);
  EXPECT_TRUE(log.contains("quvix:[EGL]:imagewidth=6, imageHeight=4, dataWidth=8, dataHeight=4, rotation=3"));

  EglDisplayProgramCopy copy;
  log.clear();
  EXPECT_EQ(copy.setupTextures(8, 8, 8, 0, 0), -1);
  EXPECT_TRUE(log.contains("quvix:[EGL]:Invalid parameter! imageWidth=8, imageHeight=8,dataWidth=8,dataHeight=0"));
  ASSERT_EQ(copy.setupTextures(8, 8, 8, 8, 0), 0);
  // The copy program's own texture must keep its name through a repeated call with equal sizes,
  // which shows that it was not made anew.
  const unsigned int own = copy.ownTexture();
  log.clear();
  ASSERT_EQ(copy.setupTextures(8, 8, 8, 8, 0), 0);
  EXPECT_EQ(copy.ownTexture(), own);
  EXPECT_FALSE(log.contains("[EGL]:imagewidth=8, imageHeight=8, dataWidth=8, dataHeight=8, rotation=0"));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlTest, UploadWithoutPlanesFailsWithItsMessage) {
  LogCapture log;
  EglDisplayYUV420Program program;
  // Sizing succeeds first, so that the failure that follows comes from the empty plane list and
  // not from absent textures.
  ASSERT_EQ(program.setupTextures(8, 8, 8, 8, 0), 0);
  EXPECT_EQ(program.updateData({}), -1);
  EXPECT_TRUE(log.contains("quvix:Program not created! Or do not have data!"));
  EglDisplayPointerPanoramic mesh;
  EglDisplayProgramPanoramic sphere(&mesh);
  // The sphere program has not been sized at all here. It fails with the same return value, but
  // its message carries the extra [EGL] tag.
  EXPECT_EQ(sphere.updateData({}), -1);
  EXPECT_TRUE(log.contains("quvix:[EGL]:Program not created! Or do not have data!"));
}

// A program that fails to build stays at name 0, and its messages carry the GL log and, where a
// GL error belongs in the line, its number (GL has no name lookup for error codes).
TEST_F(GlTest, BuildFailuresAreLoggedAndLeaveNoProgram) {
  LogCapture log;
  struct Probe : EglDisplayProgramCopy {
    using EglDisplayProgram::createProgram;
  } probe;
  // The probe's regular program has been built by its constructor, so the context can compile and
  // link, and the failures below come from the sources passed in.
  ASSERT_NE(probe.program(), 0u);
  const char* vertex = "attribute vec4 a_position; varying vec2 v_a; void main() { v_a = a_position.xy; gl_Position = a_position; }";
  const char* fragment = "precision mediump float; varying vec3 v_a; void main() { gl_FragColor = vec4(v_a, 1.0); }";
  EXPECT_EQ(probe.createProgram(vertex, fragment), 0u);  // varyings of different types: link error
  // "Error linking program: <log>, <GL error number>"
  EXPECT_TRUE(log.containsPrefix("quvix_err:[EGL]:Error linking program: "));
  EXPECT_TRUE(log.containsPrefix("quvix_err:[EGL]:Error linking length: "));
  EXPECT_TRUE(log.endsWithNumber("quvix_err:[EGL]:Error linking program: "));
  // Drops the link messages, so the compile messages looked for next belong to the calls below.
  log.clear();
  EXPECT_EQ(probe.createProgram("this is not glsl", fragment), 0u);
  EXPECT_TRUE(log.containsPrefix("quvix_err:[EGL]:Error compiling shader: "));
  EXPECT_TRUE(log.contains("quvix_err:[EGL]:vertex shader initialize wrong. "));
  // The vertex source is the valid one again, which lets the build get as far as the fragment
  // shader and fail there.
  EXPECT_EQ(probe.createProgram(vertex, "still not glsl"), 0u);
  EXPECT_TRUE(log.contains("quvix_err:[EGL]:fragment shader initialize wrong. "));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// ---------------------------------------------------------------------------------------------
// Row padding

TEST_F(GlTest, FlatDrawingCutsRowPadding) {
  // Each row has 40 picture columns followed by 24 columns of padding, so the picture covers 40 /
  // 64 = 0.625 of the texture width.
  const int iw = 40, ih = 24, dw = 64;
  makeLayer(iw, ih);
  const Yuv picture{128, 128, 128};
  const Yuv padding{150, 44, 21};  // bright green
  const auto frame = gltest::makeNv12(iw, ih, dw, ih, [&](int, int) { return picture; }, padding);
  // The plain and the sharpening program are put through the same check, as both have to cut the
  // padding.
  for (int kind = 0; kind < 2; ++kind) {
    EglDisplayPointer pointer;
    std::unique_ptr<EglDisplayProgram> program;
    if (kind == 0) program = std::make_unique<EglDisplayYUV420Program>();
    else program = std::make_unique<EglDisplayProgramNusmEnhance>();
    // Wipes the previous picture, so the second program cannot pass on pixels that the first one
    // left behind.
    glClear(GL_COLOR_BUFFER_BIT);
    gltest::drawFlat(*program, pointer, frame, iw, ih, dw, ih);
    const platform::GlImage image = layer_->readDrawable();
    for (int y = 0; y < ih; ++y)
      for (int x = 0; x < iw; ++x) {
        const platform::GlRgba p = image.at(x, y);
        // Video-range grey: (128 - 16) * 255 / 219 is about 130. The whole picture is checked up
        // to column 39, the one next to the padding, where filtering across the edge would tint
        // the grey green.
        ASSERT_LE(gltest::channelDistance(p, {130, 130, 130, 255}), 2) << "kind " << kind << " at " << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Sharpening program

TEST_F(GlTest, EnhanceDividerSitsWhereTheRatioPutsIt) {
  const int w = 128, h = 16;
  makeLayer(w, h);
  // A grey picture with vertical stripes so that sharpening shows.
  const auto frame = gltest::makeNv12(w, h, w, h, [](int x, int) { return Yuv{static_cast<uint8_t>(x % 4 < 2 ? 100 : 150), 128, 128}; });
  EglDisplayPointer pointer;
  EglDisplayYUV420Program plain;
  gltest::drawFlat(plain, pointer, frame, w, h, w, h);
  // The plain conversion is the yardstick for both sides of the divider: unchanged to its right,
  // visibly different to its left.
  const platform::GlImage reference = layer_->readDrawable();

  struct Case {
    float ratio;
    int lineColor;
    int divider;       // column of the divider, -1 for none in the picture
    bool sharpened;    // columns left of the divider differ from the plain conversion
    platform::GlRgba line;
  };
  const Case cases[] = {
      {0.5f, 0, 64, true, {0, 211, 236, 255}},   // cyan at 50 %
      {0.25f, 1, 32, true, {252, 98, 54, 255}},  // orange at 80 %
      {2.f, 0, -1, true, {}},                    // stored as 1.1: all sharpened, divider past the edge
      {0.f, 0, -1, false, {}},                   // off: plain conversion everywhere
  };
  for (const auto& c : cases) {
    // A new program per case, so a ratio or line colour from the case before cannot carry over.
    EglDisplayProgramNusmEnhance program;
    program.setEnhanceWidthRatio(c.ratio);
    program.setLineColor(c.lineColor);
    program.setEnhanceWidthRatio(-1.f);  // ignored
    glClear(GL_COLOR_BUFFER_BIT);
    gltest::drawFlat(program, pointer, frame, w, h, w, h);
    const platform::GlImage image = layer_->readDrawable();
    // Columns that should be sharpened end at the divider. Without a divider in the picture the
    // whole row is examined.
    const int right = c.divider < 0 ? w : c.divider;
    int differing = 0;
    // A difference of more than 3 levels counts as sharpening, so rounding between the two shaders
    // does not.
    for (int x = 0; x < right; ++x) differing += gltest::channelDistance(image.at(x, 8), reference.at(x, 8)) > 3;
    if (c.sharpened) {
      // More than half of the columns must differ, that is more than 32 of 64 at ratio 0.5. Not
      // each column has to change visibly.
      EXPECT_GT(differing, right / 2) << c.ratio;
    } else {
      EXPECT_EQ(differing, 0) << c.ratio;
    }
    if (c.divider >= 0) {
      // Starts one column to the right, because the divider column itself holds the mixed line
      // colour.
      for (int x = c.divider + 1; x < w; ++x)
        ASSERT_LE(gltest::channelDistance(image.at(x, 8), reference.at(x, 8)), 1) << c.ratio << " x " << x;
      // The divider mixes the line colour into the picture's grey.
      const platform::GlRgba g = reference.at(c.divider, 8);
      const double share = c.lineColor == 1 ? 0.8 : 0.5;
      // Blends one channel. Luma 100 converts to grey 98, so half cyan gives green (98 + 211) / 2,
      // rounded to 155, and 80 % orange gives red 98 * 0.2 + 252 * 0.8, rounded to 221.
      auto mix = [share](int a, int b) { return static_cast<uint8_t>(std::lround(a * (1 - share) + b * share)); };
      const platform::GlRgba want{mix(g.r, c.lineColor == 1 ? 252 : 0), mix(g.g, c.lineColor == 1 ? 98 : 211),
                                  mix(g.b, c.lineColor == 1 ? 54 : 236), 255};
      EXPECT_LE(gltest::channelDistance(image.at(c.divider, 8), want), 2) << c.ratio;
      EXPECT_EQ(program.dividerColumn(), c.divider);
    }
  }
  EglDisplayProgramNusmEnhance program;
  // The column is computed from the picture width, so the size is set first; nothing needs to be
  // drawn for the checks below.
  program.setupTextures(1280, 720, 1280, 720, 0);
  struct Column {
    float ratio;
    int column;
  };
  // Ratio 0.5 gives 1280 * 0.5 = 640, and 2 is stored as 1.1, giving 1408. Ratio 0 reports 1408
  // too, a column beyond the picture, so no divider shows.
  for (const Column& c : {Column{0.5f, 640}, Column{2.f, 1408}, Column{0.f, 1408}}) {
    program.setEnhanceWidthRatio(c.ratio);
    EXPECT_EQ(program.dividerColumn(), c.column) << c.ratio;
  }
}

// The normal device's passes: the sharpening program draws off-screen into the framebuffer pair,
// the rotate program turns the result upright onto the view.
TEST_F(GlTest, NormalModePassesGiveAnUprightUnmirroredPicture) {
  const int w = 32, h = 16;
  makeLayer(w, h);
  // Top-left quarter white, the rest black.
  const auto frame = gltest::makeNv12(w, h, w, h, [&](int x, int y) {
    // White in a single corner makes orientation errors visible: a mirror image, an upside-down
    // picture and a half turn each move it to a different corner.
    return Yuv{static_cast<uint8_t>(x < w / 2 && y < h / 2 ? 235 : 16), 128, 128};
  });
  EglDisplayPointer pointer;  // fixed orientation, as the normal device keeps it
  EglDrawingFbo pair(w, h);
  EglDisplayProgramNusmEnhance sharpen;
  EglDisplayProgramRotate rotate;
  sharpen.setupTextures(w, h, w, h, 0);
  rotate.setupTextures(w, h, w, h, 0);
  // Ratio 0 turns sharpening and the divider off, so the corners keep their plain converted
  // levels.
  sharpen.setEnhanceWidthRatio(0.f);

  // The pair becomes the draw target between pushTarget and popTarget. The pop has to come before
  // the rotate pass, so that this pass lands on the view and not in the framebuffer it reads from.
  pair.pushTarget();
  pair.bindNext();
  // Factors of 1 fit because this frame has no row padding; a padded one would need width divided
  // by data width.
  pointer.updateVertexAndTexturePointer(0, 1.f, 1.f);
  pointer.loadBuffers();
  const uint8_t* planes[] = {frame.data()};
  sharpen.updateData(planes);
  sharpen.draw(0, pointer.indexCount(), 0, 0);
  pair.popTarget();
  const unsigned int texture = pair.currentTexture();
  rotate.setInputTextures(std::span<const unsigned int>(&texture, 1));
  // The vertex data stays as loaded for the first pass, so the turn to an upright picture comes
  // from this angle alone.
  rotate.setAngles(180.f, 0.f, 0.f);
  rotate.draw(0, pointer.indexCount(), 1, 0);

  const platform::GlImage image = layer_->readDrawable();
  // Video-range 235 and 16 convert to 255 and 0, and the samples lie well away from the edges of
  // the white quarter, so wide limits are enough.
  EXPECT_GT(image.at(2, 2).r, 240);          // top left white
  EXPECT_LT(image.at(w - 3, 2).r, 15);       // top right black
  EXPECT_LT(image.at(2, h - 3).r, 15);       // bottom left black
  EXPECT_LT(image.at(w - 3, h - 3).r, 15);
}

// ---------------------------------------------------------------------------------------------
// Sphere view arithmetic

TEST(PanoramicArithmetic, PinchClampsAndEasingSettles) {
  struct Pinch {
    float from, ratio, want;
  };
  // The ratio is subtracted from the zoom and the result is kept within 0.975 to 1.7: 1.7 - 0.3 =
  // 1.4, while 1.7 - 1.0 = 0.7 is raised to 0.975 and 1.7 + 0.5 = 2.2 is cut to 1.7.
  const Pinch pinches[] = {{1.7f, 0.3f, 1.4f}, {1.7f, 1.0f, 0.975f}, {1.7f, -0.5f, 1.7f}, {1.2f, 0.1f, 1.1f}};
  for (const auto& c : pinches)
    EXPECT_FLOAT_EQ(EglDisplayProgramPanoramic::pinchZoom(c.from, c.ratio), c.want) << c.from << " " << c.ratio;

  struct Ease {
    float from;
    int draws;
    float want;
  };
  // The results match steps of one percent: 1.7 * 0.99^7 = 1.5845 and 0.975 * 1.01^11 = 1.0878.
  // The larger draw counts show that the zoom then rests, and 1.3 lies in the middle band that is
  // left alone.
  const Ease eases[] = {{1.7f, 7, 1.5845f}, {1.7f, 50, 1.5845f}, {0.975f, 11, 1.0878f}, {0.975f, 40, 1.0878f},
                        {1.3f, 5, 1.3f}};
  for (const auto& c : eases) {
    float z = c.from;
    for (int k = 0; k < c.draws; ++k) z = EglDisplayProgramPanoramic::easeZoom(z);
    EXPECT_NEAR(z, c.want, 1e-4) << c.from << " after " << c.draws;
  }
}

TEST(PanoramicArithmetic, PanTurnsByPointsOverZoom) {
  struct Case {
    float points, zoom, radians;
  };
  // The angle is points * 0.005 / zoom, so a pan turns the view less when zoomed in: 100 points
  // give 0.5 / 1.7 = 0.294 but 0.5 / 0.975 = 0.513. The sign of the drag is kept.
  const Case cases[] = {{100.f, 1.7f, 0.294f}, {100.f, 0.975f, 0.513f}, {-40.f, 1.0f, -0.2f}};
  for (const auto& c : cases)
    EXPECT_NEAR(EglDisplayProgramPanoramic::panAngle(c.points, c.zoom), c.radians, 5e-4) << c.points << " " << c.zoom;
}

TEST(PanoramicArithmetic, ProjectionEntries) {
  struct Case {
    float zoom, aspect, p0, p5;
  };
  // The scale entries fit a field of view of 90 degrees divided by the zoom: 1 / tan(45 / 1.7
  // degrees) = 2.0083. Aspect 2 halves the horizontal entry, and a negative aspect counts by its
  // magnitude.
  const Case cases[] = {{1.7f, 1.f, 2.0083f, 2.0083f}, {1.7f, 2.f, 1.00415f, 2.0083f}, {1.7f, -2.f, 1.00415f, 2.0083f},
                        {0.975f, 1.f, 0.96051f, 0.96051f}};
  for (const auto& c : cases) {
    float p[16];
    EglDisplayProgramPanoramic::perspectiveMatrix(c.zoom, c.aspect, p);
    EXPECT_NEAR(p[0], c.p0, 1e-3) << c.zoom << " " << c.aspect;
    EXPECT_NEAR(p[5], c.p5, 1e-3);
    // This entry and the one at index 14 correspond to a near plane of 0.1 and a far plane of 2.4:
    // -2.5 / 2.3 = -1.08696 and -0.48 / 2.3 = -0.20870.
    EXPECT_NEAR(p[10], -1.08696, 1e-4);
    EXPECT_NEAR(p[14], -0.20870, 1e-4);
    EXPECT_EQ(p[11], -1.f);
    for (int k : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13, 15}) EXPECT_EQ(p[k], 0.f) << k;
  }
}

TEST(PanoramicArithmetic, MatrixProductIsColumnMajorAndMayAlias) {
  // a: translation by (1, 2, 3); b: scale by 2. a x b maps x to 2x + t.
  float a[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  const float b[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const float want[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
  // The output is also the left operand, so the product must not overwrite entries it still has to
  // read. The translation staying (1, 2, 3) fixes the order; the reverse product would give (2, 4,
  // 6).
  multiplyMatrix(a, b, a);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a[k], want[k]) << k;
}

TEST_F(GlTest, GyroAnglesAreAQuaternionAndResetFollowsTheGyroscopeFlag) {
  EglDisplayPointerPanoramic mesh;
  EglDisplayProgramPanoramic program(&mesh);
  const float alpha = 0.5f;
  // The arguments are x, y, z, w of a unit quaternion, which holds half the angle. This one is a
  // turn of 0.5 radians about the y axis, and the matrix below is that turn in column-major order.
  program.setGyroAngles(0.f, std::sin(alpha / 2), 0.f, std::cos(alpha / 2));
  const PanoramicViewState s = program.viewState();
  const float ry[16] = {std::cos(alpha), 0, -std::sin(alpha), 0, 0, 1, 0, 0, std::sin(alpha), 0, std::cos(alpha), 0,
                        0, 0, 0, 1};
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(s.attitude[k], ry[k], 1e-6) << k;
  EXPECT_TRUE(s.attitudeEnabled);

  struct Case {
    bool gyroscope;
    int flag;
    bool attitudeAfter;
    float zoomAfter;
  };
  // A non-zero flag brings the zoom back to 1.7 and leaves the attitude on only if the gyroscope
  // is on. Flag 0 does not restore the zoom, so the pinched 1.7 - 0.5 = 1.2 stays.
  const Case cases[] = {{false, 1, false, 1.7f}, {true, 1, true, 1.7f}, {false, 0, false, 1.2f}};
  for (const auto& c : cases) {
    program.setGyroscope(c.gyroscope);
    program.pinchGesture(2, 0.5f);
    program.panGesture(3, 5.f, 5.f);
    program.resetPanoramic(c.flag);
    const PanoramicViewState r = program.viewState();
    EXPECT_EQ(r.attitudeEnabled, c.attitudeAfter) << c.gyroscope << " " << c.flag;
    EXPECT_FLOAT_EQ(r.zoom, c.zoomAfter);
    if (c.flag != 0) {
      EXPECT_FALSE(r.pinching);
      EXPECT_EQ(r.releaseX, 0.f);
      // Zero at this index fits an identity attitude; the turn set at the start of the test had
      // -sin(0.5) there.
      EXPECT_EQ(r.attitude[2], 0.f);
    }
    // Brings the zoom back to 1.7 for the next case, whose expected 1.2 depends on that start
    // value.
    program.resetPanoramic(1);
  }
}

TEST_F(GlTest, GesturesOnlyTurnOnChangeAndDrawsEaseTheZoom) {
  EglDisplayPointerPanoramic mesh;
  EglDisplayProgramPanoramic program(nullptr);  // without a mesh the draw still eases
  glViewport(0, 0, 64, 64);
  // Kinds 1 and 3 leave the view direction alone even with a large distance, so the yaw matrix
  // still has cos(0) = 1 in its first entry. Kind 2 is the one that turns.
  program.panGesture(1, 100.f, 0.f);
  program.panGesture(3, 100.f, 0.f);
  EXPECT_EQ(program.viewState().yaw[0], 1.f);
  program.panGesture(2, 100.f, 0.f);
  // acos recovers the size of the turn but not its sign: 100 * 0.005 / 1.7 = 0.294.
  EXPECT_NEAR(std::acos(program.viewState().yaw[0]), 0.294, 1e-3);

  program.pinchGesture(1, 0.f);
  // Seven draws bring 1.7 down to its resting value, one step per draw. The further draw after the
  // pinch has ended must leave it there.
  for (int k = 0; k < 7; ++k) program.draw(1, 0, 0, 1);
  EXPECT_NEAR(program.viewState().zoom, 1.5845f, 1e-4);
  program.pinchGesture(3, 0.f);
  program.draw(1, 0, 0, 1);
  EXPECT_NEAR(program.viewState().zoom, 1.5845f, 1e-4);

  // A release with both components set gives one vertical step, then stops.
  program.resetPanoramic(1);
  program.panGesture(3, 20.f, 300.f);
  program.draw(1, 0, 0, 1);
  const PanoramicViewState s = program.viewState();
  EXPECT_EQ(s.releaseX, 0.f);
  // Comes to -0.0135 / 1.7, about -0.0079 radians. The tolerance is fine enough to tell that the
  // step uses the zoom as it was before this draw, since 1.683 would give -0.0080.
  const double want = -(300.0 * 0.9 * 0.01 * 0.005) / 1.7;
  // Entries 5 and 6 are the cosine and sine of the pitch, so atan2 gives the angle with its sign.
  EXPECT_NEAR(std::atan2(s.pitch[6], s.pitch[5]), want, 1e-5);
  program.draw(1, 0, 0, 1);
  // The second draw adds nothing, which shows that the movement ended after one step.
  EXPECT_NEAR(std::atan2(program.viewState().pitch[6], program.viewState().pitch[5]), want, 1e-5);
}

}  // namespace gl_shader_programs_test
}  // namespace
