// What the render thread draws, read back from llvmpipe: flat pictures upright in the normal mode
// whatever the source's pixel format, snapshots, the sphere and its split sight, and the display
// devices' own rules (device thread, sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/output/egl_display_device.h"
#include "gl_test_fixture.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {
namespace render_drawing_test {

constexpr int kW = 256;
constexpr int kH = 128;

bool near(platform::GlRgba a, platform::GlRgba b, int tolerance = 40) { return channelDistance(a, b) <= tolerance; }

struct FormatCase {
  const char* name;
  const char* pixFmt;
};

// Decoded frames are NV12 whatever the source was: full-range and 10-bit sources draw like the
// others, upright (red top, blue bottom, green top-left).
TEST(RenderDrawing, NormalModeDrawsEverySourceFormatUpright) {
  const FormatCase cases[] = {
      {"render-bars-4s.mp4", "yuv420p"},
      {"render-bars-full-4s.mp4", "yuvj420p"},
      {"render-bars-10bit-4s.mp4", "yuv420p10le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixFmt);
    Rig rig(kW, kH, URENDER_MODE_NORMAL);
    Pipeline& p = rig.newPipeline();
    ASSERT_TRUE(p.open(c.name, colourBarsArgs(4, c.pixFmt), 4, rig.view.get()));
    rig.connect(p.q.get());
    ASSERT_TRUE(rig.waitPresents(5));
    platform::GlImage img = rig.presented();
    ASSERT_EQ(img.width, kW);
    EXPECT_TRUE(near(img.at(kW * 3 / 4, kH / 4), kRed)) << "top right";
    EXPECT_TRUE(near(img.at(kW / 8, kH / 4), kLime)) << "top left";
    EXPECT_TRUE(near(img.at(kW / 2, kH * 3 / 4), kBlue)) << "bottom";
  }
}

// A render mode other than 1 and 2 draws through the plain device: flat, upright, no passes.
TEST(RenderDrawing, PlainModeDrawsTheFrameFlatAndUpright) {
  Rig rig(kW, kH, 0);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-bars-4s.mp4", colourBarsArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(5));
  platform::GlImage img = rig.presented();
  ASSERT_EQ(img.width, kW);
  EXPECT_TRUE(near(img.at(kW * 3 / 4, kH / 4), kRed)) << "top right";
  EXPECT_TRUE(near(img.at(kW / 8, kH / 4), kLime)) << "top left";
  EXPECT_TRUE(near(img.at(kW / 2, kH * 3 / 4), kBlue)) << "bottom";
}

// A snapshot of the normal mode is the picture at the image size, top row first, as presented.
TEST(RenderDrawing, NormalSnapshotIsThePresentedPictureUpright) {
  Rig rig(kW, kH, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-bars-4s.mp4", colourBarsArgs(4), 4, rig.view.get()));
  // Asked before anything was drawn: it waits for the first frame.
  rig.render->requestSnapshot();
  rig.connect(p.q.get());
  auto shot = rig.owner.waitSnapshot(1, 60000);
  ASSERT_TRUE(shot.has_value());
  EXPECT_FALSE(rig.render->snapshotPending());
  ASSERT_EQ(shot->pixels.width, kW);
  ASSERT_EQ(shot->pixels.height, kH);
  EXPECT_TRUE(near(shot->pixels.at(kW * 3 / 4, 4), kRed));
  EXPECT_TRUE(near(shot->pixels.at(4, 4), kLime));
  EXPECT_TRUE(near(shot->pixels.at(kW / 2, kH - 4), kBlue));
  EXPECT_LE(maxDifference(shot->pixels, shot->presented), 24);
}

// Rotation about the x axis (column-major), a pitch of the view.
void pitchMatrix(double degrees, float m[16]) {
  const double a = degrees * M_PI / 180.0;
  const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
  const float r[16] = {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1};
  std::copy(r, r + 16, m);
}

// Panoramic snapshots are drawn as for display and come out upright: equal to what the view
// presented, at any pitch; looking at the horizon the northern (red) half is on top.
TEST(RenderDrawing, PanoramicSnapshotsAreUprightAtAnyPitch) {
  Rig rig(160, 120, URENDER_MODE_PANORAMIC);
  Pipeline& p = rig.newPipeline();
  // A long clip: under a thread checker on a loaded machine the five pitches take longer than a
  // short one plays, and a clip that has ended presents nothing more.
  ASSERT_TRUE(p.open("render-bars-60s.mp4", colourBarsArgs(60), 60, rig.view.get()));
  rig.render->setGyroscope(true);
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.waitPresents(3));
  const double pitches[] = {0, 35, -35, 70, -70};
  size_t n = 0;
  for (double pitch : pitches) {
    SCOPED_TRACE(pitch);
    float m[16];
    pitchMatrix(pitch, m);
    ASSERT_EQ(rig.render->setRotationMatrix(16, m), 0);
    ASSERT_TRUE(rig.waitPresents(3));
    rig.render->requestSnapshot();
    auto shot = rig.owner.waitSnapshot(++n, 30000);
    ASSERT_TRUE(shot.has_value());
    ASSERT_EQ(shot->pixels.width, 160);
    ASSERT_EQ(shot->pixels.height, 120);
    EXPECT_LE(maxDifference(shot->pixels, shot->presented), 24);
    if (pitch == 0) {
      EXPECT_TRUE(near(shot->pixels.at(80, 10), kRed, 60) || near(shot->pixels.at(80, 10), kLime, 60));
      EXPECT_TRUE(near(shot->pixels.at(80, 110), kBlue, 60));
    }
  }
}

// Split sight draws the sphere once per eye: the upper and lower halves of the view are the same
// picture.
TEST(RenderDrawing, SplitSightDrawsOnePictureForEachEye) {
  Rig rig(160, 240, URENDER_MODE_PANORAMIC);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-pattern-6s.mp4", testPatternArgs(6), 6, rig.view.get()));
  rig.render->setSplitSight(true);
  rig.connect(p.q.get());
  ASSERT_TRUE(rig.view->waitForCount(QUVIX_VIDEO_INFO_PRESENT, 5, 60000));
  EXPECT_TRUE(rig.render->splitSight());
  ASSERT_EQ(p.q->pause(), 1);  // a still picture for the comparison
  ASSERT_TRUE(rig.waitPresents(3));
  platform::GlImage img = rig.presented();
  ASSERT_EQ(img.height, 240);
  int worst = 0, lit = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      worst = std::max(worst, channelDistance(img.at(x, y), img.at(x, y + 120)));
      auto px = img.at(x, y);
      lit += (px.r + px.g + px.b) > 60;
    }
  EXPECT_LE(worst, 8);
  EXPECT_GT(lit, 160 * 120 / 2);
  ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
}

// ---- the devices on their own, with the GL layer current on the test thread -------------------

using RenderDeviceTest = gltest::GlTest;

TEST_F(RenderDeviceTest, OperationsFromAnotherThreadAreRefused) {
  EglDisplayDeviceEnhanceAndNight normal;
  EglDisplayDevicePanoramic panoramic;
  normal.init(nullptr, 500, 500);
  panoramic.init(nullptr, 500, 500);
  int results[4] = {0, 0, 0, 0};
  std::thread other([&] {
    results[0] = normal.updateGraphicsInfo(64, 32, 64, 32, 0, 0);
    results[1] = normal.drawingGraphics(nullptr);
    results[2] = panoramic.updateGraphicsInfo(64, 32, 64, 32, 0, 0);
    results[3] = panoramic.drawingGraphics(nullptr);
  });
  other.join();
  for (int r : results) EXPECT_EQ(r, -1);
  EXPECT_FALSE(normal.hasProgram());
  EXPECT_FALSE(panoramic.hasProgram());
}

TEST_F(RenderDeviceTest, SizesBelowOneAreRefusedAndTheFormerSizingStays) {
  makeLayer(64, 32);
  EglDisplayDeviceEnhanceAndNight device;
  device.init(nullptr, 500, 500);
  ASSERT_EQ(device.updateGraphicsInfo(64, 32, 64, 32, 0, 0), 0);
  struct Case {
    int iw, ih, dw, dh;
  };
  const Case cases[] = {{0, 32, 64, 32}, {64, 0, 64, 32}, {64, 32, -1, 32}, {64, 32, 64, 0}};
  for (const auto& c : cases) EXPECT_EQ(device.updateGraphicsInfo(c.iw, c.ih, c.dw, c.dh, 0, 0), -1);
  EXPECT_EQ(device.imageWidth(), 64);
  EXPECT_EQ(device.dataHeight(), 32);
}

// With sight enhance off the flat picture goes straight onto the view, drawn by the conversion
// alone. It must equal, within 2 levels, what the sharpening program draws straight onto the view
// with sharpening off, and where the off-screen pass samples alike (the image's own size, or a
// smooth picture), the picture of that pass with sharpening off (enhance on with its divider at 0):
// sharp and smooth patterns at the image's size, scaled down and up, by whole and broken factors,
// rows with and without padding, both colour ranges. The read-back is the image-size picture of the
// off-screen pass either way.
TEST_F(RenderDeviceTest, FlatPictureWithoutFiltersEqualsTheSharpeningProgramAndReadsBack) {
  constexpr int iw = 320, ih = 160;
  struct Case {
    int viewW, viewH;
    bool sharp;
    int dw;
    FrameColorRange range;
  };
  const Case cases[] = {{iw, ih, true, 384, FrameColorRange::Video},   {160, 80, false, 384, FrameColorRange::Video},
                        {640, 360, false, 384, FrameColorRange::Video}, {iw, ih, true, iw, FrameColorRange::Full},
                        {640, 360, false, iw, FrameColorRange::Video},  {200, 100, true, 384, FrameColorRange::Full},
                        {480, 250, true, iw, FrameColorRange::Video}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.viewW << "x" << c.viewH << (c.sharp ? " sharp" : " smooth")
                                    << " data width " << c.dw << " range " << static_cast<int>(c.range));
    const int dw = c.dw;
    makeLayer(c.viewW, c.viewH);
    auto frame = gltest::makeNv12(iw, ih, dw, ih, [&](int x, int y) -> gltest::Yuv {
      if (c.sharp)
        return {static_cast<uint8_t>(((x / 3 + y / 5) % 2) ? 200 : 40), static_cast<uint8_t>(x % 7 * 30),
                static_cast<uint8_t>(y % 11 * 20)};
      return {static_cast<uint8_t>(30 + x * 190 / iw), static_cast<uint8_t>(90 + y * 80 / ih),
              static_cast<uint8_t>(160 - x * 60 / iw)};
    });
    auto clear = [&] {
      layer_->bindDrawable();
      glClearColor(0.5f, 0.5f, 0.5f, 1.f);
      glClear(GL_COLOR_BUFFER_BIT);
    };

    // What the straight draw was before it had a program of its own.
    platform::GlImage program;
    {
      EglDisplayProgramNusmEnhance sharpening;
      sharpening.setColorRange(c.range);
      ASSERT_EQ(sharpening.setupTextures(iw, ih, dw, ih, 0), 0);
      const uint8_t* planes[] = {frame.data()};
      ASSERT_EQ(sharpening.updateData(planes), 0);
      sharpening.setEnhanceWidthRatio(0.f);
      EglDisplayPointer quad;
      quad.setFixedOrientation(false);
      quad.updateVertexAndTexturePointer(0, static_cast<float>(static_cast<double>(iw) / dw), 1.f);
      quad.loadBuffers();
      clear();
      sharpening.draw(0, quad.indexCount(), 0, 0);
      program = layer_->readDrawable();
    }

    EglDisplayDeviceEnhanceAndNight device;
    device.init(nullptr, 500, 500);
    device.setColorRange(c.range);
    ASSERT_EQ(device.updateGraphicsInfo(iw, ih, dw, ih, 0, 0), 0);
    auto drawAndRead = [&](std::vector<uint8_t>* readBack) {
      clear();
      device.drawingGraphics(frame.data());
      readBack->assign(static_cast<size_t>(iw) * ih * 4, 0);
      device.readPixels(readBack->data());
      return layer_->readDrawable();
    };
    std::vector<uint8_t> straightBack, passBack;
    platform::GlImage straight = drawAndRead(&straightBack);
    device.setEnhance(true, 0.f, -1.f);
    platform::GlImage pass = drawAndRead(&passBack);
    ASSERT_EQ(straight.width, c.viewW);
    EXPECT_LE(maxDifference(straight, program), 2);
    // The pass converts each source pixel on its own and scales the colours, the straight draw
    // scales luma and takes the nearest chroma: alike only at the image's size or on a smooth picture.
    if (!c.sharp || (c.viewW == iw && c.viewH == ih)) {
      EXPECT_LE(maxDifference(straight, pass), 2);
    }
    EXPECT_TRUE(straightBack == passBack) << "the read-back is the off-screen picture";
    EXPECT_GT(channelDistance(straight.at(c.viewW / 8, c.viewH / 2), straight.at(c.viewW * 7 / 8, c.viewH / 2)), 20)
        << "a picture was drawn";
  }
}

// With sight enhance on and a view with at most a quarter of the image's pixels, the sharpened
// picture is computed straight at the view's pixels. It must be what the image-size pass (the
// read-back) gives scaled onto the view, within 2 levels, divider included: at a whole factor f each
// view pixel's centre falls on the image pixel f x + (f - 1) / 2 of both axes for an odd f, between
// f x + f/2 - 1 and f x + f/2 for an even one, so it is their mean. A larger view still goes
// through the pass; the read-back stays the image-size picture.
TEST_F(RenderDeviceTest, SharpenedPictureOnASmallViewIsTheImageSizePassScaled) {
  constexpr int iw = 240, ih = 120;
  struct Case {
    int factor, dw;
    int lineColor;
    float line;
  };
  const Case cases[] = {{1, 256, 0, 0.5f}, {2, 256, 1, 0.5f}, {3, 256, 1, 0.7f}, {4, 240, 0, 0.3f},
                        {2, 240, 1, 1.1f}, {2, 256, 0, 0.f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "1/" << c.factor << " data width " << c.dw << " line colour " << c.lineColor
                                    << " at " << c.line);
    const int vw = iw / c.factor, vh = ih / c.factor;
    makeLayer(vw, vh);
    auto frame = gltest::makeNv12(iw, ih, c.dw, ih, [&](int x, int y) -> gltest::Yuv {
      return {static_cast<uint8_t>(((x / 3 + y / 5) % 2) ? 200 : 40), static_cast<uint8_t>(x % 7 * 30),
              static_cast<uint8_t>(y % 11 * 20)};
    });
    EglDisplayDeviceEnhanceAndNight device;
    device.init(nullptr, 500, 500);
    ASSERT_EQ(device.updateGraphicsInfo(iw, ih, c.dw, ih, 0, 0), 0);
    device.setEnhance(true, c.line, 2.0f);
    device.setEnhanceLineColor(c.lineColor);
    layer_->bindDrawable();
    glClearColor(0.5f, 0.5f, 0.5f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    device.drawingGraphics(frame.data());
    const platform::GlImage shown = layer_->readDrawable();
    std::vector<uint8_t> pass(static_cast<size_t>(iw) * ih * 4, 0);
    device.readPixels(pass.data());
    ASSERT_EQ(shown.width, vw);
    const int first = c.factor % 2 ? (c.factor - 1) / 2 : c.factor / 2 - 1, last = c.factor / 2;
    int worst = 0;
    for (int y = 0; y < vh; ++y)
      for (int x = 0; x < vw; ++x) {
        int sum[3] = {0, 0, 0}, n = 0;
        for (int sy = first; sy <= last; ++sy)
          for (int sx = first; sx <= last; ++sx, ++n)
            for (int k = 0; k < 3; ++k) {
              const size_t at = static_cast<size_t>(y * c.factor + sy) * iw + static_cast<size_t>(x * c.factor + sx);
              sum[k] += pass[at * 4 + static_cast<size_t>(k)];
            }
        auto mean = [&](int k) { return static_cast<uint8_t>((sum[k] + n / 2) / n); };
        const platform::GlRgba want{mean(0), mean(1), mean(2), 255};
        worst = std::max(worst, channelDistance(shown.at(x, y), want));
      }
    EXPECT_LE(worst, 2);
  }
}

// Texture storage is made when first needed (the frame planes at their first upload, the
// off-screen pair at its first pass). A device sized again draws and reads back the new size
// exactly as a device made at that size, with sharpening on through the pass (a view larger than
// the image) and off straight onto the view.
TEST_F(RenderDeviceTest, ResizedNormalDeviceDrawsAndReadsBackAsANewOne) {
  constexpr int vw = 200, vh = 100;
  makeLayer(vw, vh);
  auto frameOf = [](int w, int h) {
    return gltest::makeNv12(w, h, w, h, [&](int x, int y) -> gltest::Yuv {
      return {static_cast<uint8_t>(((x / 2 + y / 3) % 2) ? 180 : 60), static_cast<uint8_t>(90 + x * 60 / w),
              static_cast<uint8_t>(160 - y * 50 / h)};
    });
  };
  const auto small = frameOf(64, 32), large = frameOf(96, 48);
  for (bool sharpen : {true, false}) {
    SCOPED_TRACE(sharpen ? "sharpened" : "without filters");
    auto drawAndRead = [&](EglDisplayDeviceEnhanceAndNight& device, const std::vector<uint8_t>& frame,
                           std::vector<uint8_t>* readBack) {
      layer_->bindDrawable();
      glClearColor(0.5f, 0.5f, 0.5f, 1.f);
      glClear(GL_COLOR_BUFFER_BIT);
      device.drawingGraphics(frame.data());
      readBack->assign(static_cast<size_t>(96) * 48 * 4, 0);
      device.readPixels(readBack->data());
      return layer_->readDrawable();
    };
    EglDisplayDeviceEnhanceAndNight resized, fresh;
    for (auto* d : {&resized, &fresh}) {
      d->init(nullptr, 500, 500);
      d->setEnhance(sharpen, 0.5f, 2.0f);
    }
    std::vector<uint8_t> resizedBack, freshBack;
    ASSERT_EQ(resized.updateGraphicsInfo(64, 32, 64, 32, 0, 0), 0);
    drawAndRead(resized, small, &resizedBack);
    ASSERT_EQ(resized.updateGraphicsInfo(96, 48, 96, 48, 0, 0), 0);
    const platform::GlImage resizedShown = drawAndRead(resized, large, &resizedBack);
    ASSERT_EQ(fresh.updateGraphicsInfo(96, 48, 96, 48, 0, 0), 0);
    const platform::GlImage freshShown = drawAndRead(fresh, large, &freshBack);
    EXPECT_EQ(maxDifference(resizedShown, freshShown), 0);
    EXPECT_TRUE(resizedBack == freshBack);
    EXPECT_GT(channelDistance(freshShown.at(vw / 8, vh / 2), freshShown.at(vw * 7 / 8, vh / 2)), 20)
        << "a picture was drawn";
  }
}

// The source's pixel format never refuses a frame; the colour range picks the conversion.
TEST_F(RenderDeviceTest, NormalDeviceDrawsFramesOfAnySourceFormatWithTheirColourRange) {
  makeLayer(64, 32);
  struct Case {
    int pixformate;
    FrameColorRange range;
    gltest::Yuv yuv;
    platform::GlRgba want;
  };
  const Case cases[] = {
      {0, FrameColorRange::Video, {235, 128, 128}, {255, 255, 255, 255}},
      {12, FrameColorRange::Full, {255, 128, 128}, {255, 255, 255, 255}},
      {64, FrameColorRange::Video, {16, 128, 128}, {0, 0, 0, 255}},
      {12, FrameColorRange::Full, {0, 128, 128}, {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixformate);
    EglDisplayDeviceEnhanceAndNight device;
    device.init(nullptr, 500, 500);
    auto frame = gltest::makeNv12(64, 32, 64, 32, [&](int, int) { return c.yuv; });
    device.setColorRange(c.range);
    ASSERT_EQ(device.updateGraphicsInfo(64, 32, 64, 32, c.pixformate, 0), 0);
    layer_->bindDrawable();
    glClearColor(0.5f, 0.5f, 0.5f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    device.drawingGraphics(frame.data());
    platform::GlImage img = layer_->readDrawable();
    EXPECT_LE(channelDistance(img.at(32, 16), c.want), 6);
  }
}

}  // namespace render_drawing_test
}  // namespace
