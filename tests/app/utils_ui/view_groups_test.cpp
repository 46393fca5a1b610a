// View, image, colour, device-class and font operations on the headless view layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/utils/addition.h"
#include "app/utils/image_ops.h"
#include "app/utils/view_groups.h"
#include "platform/ui/testing/driver.h"
#include "support/media.h"

using platform::ui::Color;
using platform::ui::Image;
using platform::ui::Rect;
using platform::ui::View;

namespace {

// Width and height are in points. At scale 2 a picture of the screen has twice as many pixels each
// way.
platform::ui::testing::DriverOptions options(double w, double h) {
  platform::ui::testing::DriverOptions o;
  o.screen = {w, h};
  o.scale = 2;
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

// A 2:1 cover made by the ffmpeg tool: left half red, right half blue.
apputils::ImageRef ffmpegCover(const char* ext) {
  // ffmpeg picks the format from the file extension, so the picture is written with one and then
  // moved to the plain output name. Two 40 x 40 squares side by side give 80 x 40.
  const std::string file = testsupport::ensure_file(
      std::string("utils-cover.") + ext,
      "ffmpeg -y -hide_banner -loglevel error -filter_complex "
      "'color=c=red:s=40x40:d=1[a];color=c=blue:s=40x40:d=1[b];[a][b]hstack' -frames:v 1 {out}." +
          std::string(ext) + " && mv {out}." + ext + " {out}");
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Image::decode(bytes);
}

}  // namespace

TEST(ViewGroups, HexColours) {
  const Color orange{1.0f, 128 / 255.0f, 0.0f, 1.0};
  // Blanks around the text, either letter case and the prefixes "#", "0x" and "0x#" are all
  // accepted. FF, 80 and 00 read as 255, 128 and 0, each divided by 255.
  for (const char* text : {"#FF8000", "0xff8000", " ff8000 ", "\n0XFF8000\t", "0x#ff8000"})
    EXPECT_EQ(Common::colorWithHex(text), orange) << text;
  // What counts is the length left after the prefix: 3, 5, 0, 7 and 7 characters here, where six
  // are needed. The answer is the clear colour, not an error.
  for (const char* text : {"#FFF", "12345", "", "#FF80001", "GG8000X"})
    EXPECT_TRUE(Common::colorWithHex(text).isClear()) << text;
  const Color half = Common::colorWithHex("GG8000", 0.5);  // a pair that is not hexadecimal reads 0
  EXPECT_EQ(half, (Color{0.0, 128 / 255.0f, 0.0, 0.5}));
}

TEST(ViewGroups, DeviceClassesAndFactors) {
  struct Case {
    double w, h;
    int type;
    double six, sixPlus;
  };
  // The class depends on both sides, in either orientation: 375 x 812 shares its width with class
  // 3 and is still 0. Known classes scale by the short side, so 480 x 320 gives 320 / 375; class 0
  // gets the factor 1 both times.
  const Case cases[] = {
      {320, 480, 1, 320 / 375.0, 320 / 414.0}, {480, 320, 1, 320 / 375.0, 320 / 414.0},
      {320, 568, 2, 320 / 375.0, 320 / 414.0}, {375, 667, 3, 1, 375 / 414.0},
      {667, 375, 3, 1, 375 / 414.0},           {414, 736, 4, 414 / 375.0, 1},
      {768, 1024, 0, 1, 1},                    {375, 812, 0, 1, 1},
  };
  for (const auto& c : cases) {
    // A driver per case, since the functions under test take no size and read it from the screen
    // in use.
    platform::ui::testing::Driver driver(options(c.w, c.h));
    EXPECT_EQ(Adaption::getCurrentDeviceBoundsType(), c.type) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(Adaption::scaleCompareIphone6(), c.six) << c.w << "x" << c.h;
    EXPECT_DOUBLE_EQ(Adaption::scaleCompareIphone6_Plus(), c.sixPlus) << c.w << "x" << c.h;
  }
}

// Design frames recorded on a tree and laid out again for the device in use; a view added after
// the recording has none and goes to the zero rectangle. The screen sizes in portrait order.
TEST(ViewGroups, DesignFramesScaleForTheDeviceAndScreenSizesArePortrait) {
  struct Case {
    double w, h;
    double six;    // the factor of adaptorCompareIphone6
    double four;   // of adaptorCompareFrame with a 320 x 480 design
  };
  // The landscape case scales by its short side: 414 / 375 = 1.104 and 414 / 320 = 1.29375. The
  // last screen belongs to no known class and keeps the factor 1, not 768 / 320.
  const Case cases[] = {{320, 568, 320 / 375.0, 1}, {736, 414, 414 / 375.0, 414 / 320.0}, {768, 1024, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    platform::ui::testing::Driver driver(options(c.w, c.h));
    auto root = std::make_shared<View>(Rect(0, 0, 375, 100));
    auto child = std::make_shared<View>(Rect(15, 10.5, 100, 40));
    auto grandchild = std::make_shared<View>(Rect(5, 5, 20, 20));
    root->addSubview(child);
    child->addSubview(grandchild);
    EXPECT_EQ(Adaption::originFrame(*root), Rect());
    // Recording reaches below the direct children: the grandchild is scaled further down although
    // just the root is passed here.
    Adaption::setSubsOriginFrameInView(*root);
    auto late = std::make_shared<View>(Rect(1, 2, 3, 4));
    root->addSubview(late);
    EXPECT_EQ(Adaption::originFrame(*child), Rect(15, 10.5, 100, 40));
    // One factor for origin and size, without rounding to whole points. On the 320-point screen
    // the child's frame (15, 10.5, 100, 40) becomes about (12.8, 8.96, 85.33, 34.13).
    auto scaled = [](Rect r, double f) { return Rect(r.origin.x * f, r.origin.y * f, r.size.width * f, r.size.height * f); };
    Adaption::adaptorCompareIphone6(*root);
    EXPECT_EQ(root->frame(), scaled({0, 0, 375, 100}, c.six));
    EXPECT_EQ(child->frame(), scaled({15, 10.5, 100, 40}, c.six));
    EXPECT_EQ(grandchild->frame(), scaled({5, 5, 20, 20}, c.six));
    EXPECT_EQ(late->frame(), Rect());
    // The design frame stays what was recorded, so adapting again starts from it.
    Adaption::adaptorCompareFrame(*root, {0, 0, 320, 480});
    // On the 414-point screen x is 15 * 1.29375 = 19.41. Scaling the already adapted 16.56 would
    // give 21.42 instead.
    EXPECT_EQ(child->frame(), scaled({15, 10.5, 100, 40}, c.four));
    Adaption::setOriginFrame(*late, {2, 4, 6, 8});
    // This call takes the factor directly and also lays out the view it is given: half of (2, 4,
    // 6, 8) is (1, 2, 3, 4).
    Adaption::adaptorSubsFromView(*late, 0.5);
    EXPECT_EQ(late->frame(), Rect(1, 2, 3, 4));

    const auto portrait = Addition::screenSize();
    EXPECT_EQ(portrait.width, std::min(c.w, c.h));
    EXPECT_EQ(portrait.height, std::max(c.w, c.h));
    const auto b = Addition::screenBounds();
    EXPECT_EQ(b.x, 0);
    EXPECT_EQ(b.y, 0);
    EXPECT_EQ(b.width, portrait.width);
    EXPECT_EQ(b.height, portrait.height);
    EXPECT_EQ(Addition::screenAutoWidth(), portrait.width);
    EXPECT_EQ(Addition::screenAutoHeight(), portrait.height);
    EXPECT_EQ(Addition::screenAutoSize().height, portrait.height);
  }
  // The text form, both ways; a text that does not read is the zero rectangle.
  EXPECT_EQ(Adaption::stringFromRect({10, 20, 30.5, 40}), "{{10, 20}, {30.5, 40}}");
  EXPECT_EQ(Adaption::rectFromString("{{-1.25, 2}, {3, 4e2}}"), Rect(-1.25, 2, 3, 400));
  // One number short makes the whole rectangle zero; the parts that did read are not kept.
  EXPECT_EQ(Adaption::rectFromString("{{1, 2}, {3}}"), Rect());
  EXPECT_EQ(Adaption::rectFromString(""), Rect());
}

TEST(ViewGroups, FrameHelpers) {
  platform::ui::testing::Driver driver(options(375, 667));
  auto v = std::make_shared<View>(Rect(10, 20, 100, 50));
  Common::setSize(*v, {30, 40});
  EXPECT_EQ(v->frame(), Rect(10, 20, 30, 40));
  // Setting an edge moves the view and keeps its size: x = 100 - 30 = 70, and for the bottom y =
  // 100 - 40 = 60.
  Common::setRight(*v, 100);
  Common::setBottom(*v, 100);
  EXPECT_EQ(v->frame(), Rect(70, 60, 30, 40));
  Common::setCenterX(*v, 0);
  EXPECT_EQ(Common::left(*v), -15);
  EXPECT_EQ(Common::centerY(*v), 80);
  Common::setOrigin(*v, {-2.5, 2.5});
  // Halves round away from zero: -2.5 becomes -3 and 2.5 becomes 3. Truncating would give -2 and
  // 2.
  Common::makeFrameOriginPointToInteger(*v);
  EXPECT_EQ(Common::origin(*v), (platform::ui::Point{-3, 3}));
  // Three children, because removing while stepping forward through the live list would skip the
  // second one.
  for (int i = 0; i < 3; ++i) v->addSubview(std::make_shared<View>(Rect(0, 0, 1, 1)));
  Common::removeAllSubviews(*v);
  EXPECT_TRUE(v->subviews().empty());
}

TEST(ViewGroups, ViewPictureIsTheViewAloneAtScreenScale) {
  platform::ui::testing::Driver driver(options(375, 667));
  auto parent = std::make_shared<View>(Rect(0, 0, 200, 200));
  parent->setBackgroundColor(Color::white());
  // Puts the target at index 1 of three, so a target put back at the front or the end would be
  // noticed.
  auto before = std::make_shared<View>(Rect(0, 0, 10, 10));
  auto target = std::make_shared<View>(Rect(20, 20, 40, 20));
  auto after = std::make_shared<View>(Rect(0, 0, 200, 200));  // covers the target on screen
  target->setBackgroundColor(Color::rgb(255, 0, 0));
  after->setBackgroundColor(Color::rgb(0, 0, 255));
  parent->addSubview(before);
  parent->addSubview(target);
  parent->addSubview(after);
  driver.window()->addSubview(parent);
  auto picture = Common::imageFromView(target);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 80);  // 40 points at scale 2
  EXPECT_EQ(picture->height(), 40);
  EXPECT_EQ(picture->scale(), 1);
  // The middle of the 80 x 40 picture. Blue here would mean that the view covering the target was
  // drawn too.
  const auto c = picture->rgbaAt(40, 20);
  EXPECT_EQ(c.r, 255);
  EXPECT_EQ(c.b, 0);
  ASSERT_EQ(parent->subviews().size(), 3u);
  EXPECT_EQ(parent->subviews()[1], target);  // back at its index
}

TEST(ViewGroups, ImageOperationsKeepColoursAndByteOrder) {
  for (const char* ext : {"png", "jpg"}) {
    auto cover = ffmpegCover(ext);
    ASSERT_TRUE(cover) << ext;
    ASSERT_EQ(cover->width(), 80);
    auto small = Util::reSizeImage(cover, {20, 10});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 20);
    EXPECT_EQ(small->height(), 10);
    // The seam between red and blue falls at x = 10 of the 20 pixels, so 2 and 17 lie well inside
    // each half. The limit of 230 leaves room for JPEG loss and for resampling.
    EXPECT_GT(small->rgbaAt(2, 5).r, 230) << ext;
    EXPECT_GT(small->rgbaAt(17, 5).b, 230) << ext;
    auto twice = Common::scaleImage(cover, 2.0f);
    EXPECT_EQ(twice->width(), 160);
  }
  // One pixel of colour, and the bitmap bytes in little-endian premultiplied alpha-first order.
  auto dot = Common::imageWithColor(Color::rgb(255, 0, 0, 0.5));
  ASSERT_EQ(dot->width(), 1);
  const auto bytes = Common::bitmapBytes(dot);
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0);         // blue
  EXPECT_EQ(bytes[1], 0);         // green
  // Half of 255 is 127.5, so 127 and 128 both pass. A red that was not premultiplied would be 255.
  EXPECT_NEAR(bytes[2], 128, 1);  // red, premultiplied
  EXPECT_NEAR(bytes[3], 128, 1);  // alpha
  auto wide = Common::transformWidth(Common::imageWithColor(Color::rgb(0, 255, 0)), 3.9, 2.2);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width(), 3);
  EXPECT_EQ(wide->height(), 2);
  const auto wb = Common::bitmapBytes(wide);
  // The sizes 3.9 and 2.2 are cut to 3 and 2, and the rows carry no padding: 3 * 2 * 4 = 24 bytes.
  ASSERT_EQ(wb.size(), 3u * 2u * 4u);
  EXPECT_EQ((std::vector<uint8_t>(wb.begin(), wb.begin() + 4)), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_FALSE(Common::transformWidth(dot, 0, 5));
  // No picture (a share whose picture did not download): an empty picture of the size asked for.
  auto blank = Util::reSizeImage(nullptr, {120, 120});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->width(), 120);
  EXPECT_EQ(blank->height(), 120);
  // All 14400 pixels are zero in every channel, alpha included, so the picture is fully
  // transparent.
  EXPECT_EQ(std::count(blank->pixels().begin(), blank->pixels().end(), 0u), 120 * 120);
  EXPECT_FALSE(Util::reSizeImage(nullptr, {0, 5}));
  // JPEG out, decoded back.
  const std::string jpeg = apputils::jpegRepresentation(ffmpegCover("png"), 1.0);
  auto back = Image::decodeJpeg(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(back);
  // Columns 5 and 75 are far from the seam at 40, where JPEG may blend the two colours.
  EXPECT_GT(back->rgbaAt(5, 20).r, 230);
  EXPECT_GT(back->rgbaAt(75, 20).b, 230);
}

TEST(ViewGroups, FontListingNamesTheInstalledFont) {
  const auto lines = Common::printFontFamilyName();
  bool family = false, face = false;
  for (const auto& l : lines) {
    family = family || l == "familyName = WenQuanYi Micro Hei";
    // A prefix match, so a style name may follow the family. The test needs this font installed on
    // the machine that runs it.
    face = face || l.rfind("\tfontName = WenQuanYi Micro Hei", 0) == 0;
  }
  EXPECT_TRUE(family);
  EXPECT_TRUE(face);
}

TEST(ViewGroups, TextMeasuresWrapWithinTheWidth) {
  const Common::TextFont font{16, false};
  // Empty text measures zero in height as well, not the height of one empty line.
  EXPECT_EQ(Common::stringCalOneLineSize("", font), (platform::ui::Size{0, 0}));
  EXPECT_EQ(Common::stringCalHeight("", 100, font), (platform::ui::Size{0, 0}));
  const auto line = Common::stringCalOneLineSize("全景视频全景视频", font);
  EXPECT_GT(line.width, 8 * 12.0);  // eight ideographs of a 16-point face
  EXPECT_GT(line.height, 16.0);
  // Half the width wraps the same text onto two lines of the same height.
  const auto wrapped = Common::stringCalHeight("全景视频全景视频", line.width / 2 + 1, font);
  // The extra point keeps rounding from pushing a glyph onto a third line. If the line were 128
  // wide, the limit of 65 would hold four 16-point glyphs but not five.
  EXPECT_LE(wrapped.width, line.width / 2 + 1);
  EXPECT_NEAR(wrapped.height, 2 * line.height, 1.0);
  EXPECT_GT(Common::stringCalOneLineSize("全景视频全景视频", {32, true}).height, line.height);
}
