#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/gl_image.h"
#include "program_run.h"
#include "support/test_paths.h"

namespace {

const std::string kGlshots = ZZ_GLSHOTS_PROGRAM;

struct Box {
  int x0, y0, x1, y1;  // x1, y1 past the end
};

// Where the "F" stands in a box of a picture, in fractions of the box.
struct Seen {
  double cx = 0, cy = 0;
  std::string problem;  // empty when it reads upright and unmirrored
};

// The "F" is the picture's only black. Read row by row from its top: the top bar spans the letter,
// a middle bar reaches past its middle, the rows of its lower part hold only the stem, and the
// stem stands left of the top bar's middle. Upside down, the wide rows are at the bottom; mirrored,
// the stem is on the right; cut off at an edge, the letter touches the box's border.
Seen readF(const platform::GlImage& image, const Box& box) {
  Seen seen;
  std::vector<std::pair<int, int>> rows;  // per row of the box: leftmost and rightmost black, or -1
  int top = -1, bottom = -1, left = box.x1, right = -1;
  for (int y = box.y0; y < box.y1; ++y) {
    int l = -1, r = -1;
    for (int x = box.x0; x < box.x1; ++x) {
      const auto p = image.at(x, y);
      if (p.r < 60 && p.g < 60 && p.b < 60) {
        if (l < 0) l = x;
        r = x;
      }
    }
    rows.emplace_back(l, r);
    if (l < 0) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, l);
    right = std::max(right, r);
  }
  if (top < 0 || bottom - top < 20) {
    seen.problem = "no letter (black rows " + std::to_string(top) + " to " + std::to_string(bottom) + ")";
    return seen;
  }
  if (top == box.y0 || bottom == box.y1 - 1 || left == box.x0 || right == box.x1 - 1) {
    seen.problem = "the letter is cut off at the border";
    return seen;
  }
  const double width = right - left + 1, height = bottom - top + 1;
  seen.cx = ((left + right) / 2.0 - box.x0) / (box.x1 - box.x0);
  seen.cy = ((top + bottom) / 2.0 - box.y0) / (box.y1 - box.y0);
  auto band = [&](double from, double to, double* widest, double* middle) {
    int n = 0;
    *widest = 0, *middle = 0;
    for (int y = top + static_cast<int>(from * height); y <= top + static_cast<int>(to * height); ++y) {
      const auto [l, r] = rows[static_cast<size_t>(y - box.y0)];
      if (l < 0) continue;
      *widest = std::max(*widest, (r - l + 1) / width);
      *middle += (l + r) / 2.0;
      ++n;
    }
    if (n) *middle /= n;
  };
  double topWidth, topMiddle, midWidth, midMiddle, lowWidth, lowMiddle;
  band(0.0, 0.12, &topWidth, &topMiddle);
  band(0.35, 0.6, &midWidth, &midMiddle);
  band(0.7, 1.0, &lowWidth, &lowMiddle);
  std::ostringstream why;
  if (topWidth < 0.8) why << "its top is no bar (" << topWidth << " of its width); ";
  if (midWidth < 0.6) why << "no middle bar (" << midWidth << "); ";
  if (lowWidth > 0.45) why << "its lower part is more than a stem (" << lowWidth << "); ";
  if (lowMiddle > topMiddle - 0.15 * width) why << "the stem is not on the left of the top bar; ";
  if (height < width) why << "lying on its side (" << width << " x " << height << "); ";
  seen.problem = why.str();
  return seen;
}

}  // namespace

// The README says the "F" reads upright and unmirrored in every view. The turned view looked 90
// degrees away from it and showed a black sliver at its left edge; it now turns 30 degrees right
// and 25 up, and the letter stands whole, left of and below the middle.
TEST(GlshotsProgram, TheFReadsUprightAndUnmirroredInEveryPicture) {
  const std::string dir = testsupport::make_scratch_dir("glshots");
  const auto ran = toolstest::run_in(dir, kGlshots + " shots");
  ASSERT_EQ(ran.status, 0) << ran.output;
  struct Case {
    const char* file;
    Box box;               // the box to read, in pixels of the file (-1: to its end)
    double cx0, cx1, cy0, cy1;  // where the letter's middle must be, in fractions of the box
  };
  const Case cases[] = {
      {"picture.png", {0, 0, -1, -1}, 0.72, 0.78, 0.47, 0.53},  // longitude 270, latitude 0
      {"sphere_front.png", {0, 0, -1, -1}, 0.47, 0.53, 0.47, 0.53},
      {"sphere_turned.png", {0, 0, -1, -1}, 0.1, 0.45, 0.52, 0.9},
      {"split.png", {0, 0, -1, 540}, 0.47, 0.53, 0.47, 0.53},
      {"split.png", {0, 540, -1, -1}, 0.47, 0.53, 0.47, 0.53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " from row " + std::to_string(c.box.y0));
    const auto image = platform::read_png(dir + "/shots/" + c.file);
    ASSERT_TRUE(image.has_value());
    Box box = c.box;
    if (box.x1 < 0) box.x1 = image->width;
    if (box.y1 < 0) box.y1 = image->height;
    const Seen seen = readF(*image, box);
    EXPECT_EQ(seen.problem, "");
    if (!seen.problem.empty()) continue;
    EXPECT_GE(seen.cx, c.cx0);
    EXPECT_LE(seen.cx, c.cx1);
    EXPECT_GE(seen.cy, c.cy0);
    EXPECT_LE(seen.cy, c.cy1);
  }
}

// What glshots says about the engine setting itself up is progress, not failure: at the
// information level ("quvix:"), not as "quvix_err:[EGL]:..." lines between its own.
TEST(GlshotsProgram, ItsProgressIsNoErrorLine) {
  const std::string dir = testsupport::make_scratch_dir("glshots-lines");
  const auto ran = toolstest::run_in(dir, kGlshots + " shots");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output.find("quvix_err:"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("quvix:[EGL]:Create new panoramic program !"), std::string::npos) << ran.output;
  for (const char* file : {"picture.png", "sphere_front.png", "sphere_turned.png", "split.png"})
    EXPECT_NE(ran.output.find(std::string("wrote shots/") + file), std::string::npos) << ran.output;
}

// `glshots --help` made a folder named "--help" and wrote its pictures there.
TEST(GlshotsProgram, HelpPrintsTheUsageAndWritesNothing) {
  const std::string dir = testsupport::make_scratch_dir("glshots-help");
  toolstest::expect_answers(dir, kGlshots, {
      {"--help", 0, {"usage: glshots [DIR]"}},
      {"-o shots", 2, {"usage: glshots [DIR]"}},
  });
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}
