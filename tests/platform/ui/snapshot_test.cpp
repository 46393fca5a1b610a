// The snapshot renderer: sizes at each scale, solid areas, a frame drawn by llvmpipe, and text ink
// inside its frame and its clipping parent. No golden images.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/gl_layer.h"
#include "platform/ui/button.h"
#include "platform/ui/gl_view_layer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/snapshot_renderer.h"
#include "pango_probe.h"
#include "ui_test_support.h"

using namespace platform;
using namespace platform::ui;

namespace {

bool isWhite(const Image::Rgba& p) { return p.r > 250 && p.g > 250 && p.b > 250; }

// Pixels that are not the white background within a rectangle given in points.
int inkIn(const Image& img, Rect r) {
  const double s = img.scale();
  int n = 0;
  for (int y = static_cast<int>(r.minY() * s); y < static_cast<int>(r.maxY() * s) && y < img.height(); ++y) {
    for (int x = static_cast<int>(r.minX() * s); x < static_cast<int>(r.maxX() * s) && x < img.width(); ++x) {
      if (x >= 0 && y >= 0 && !isWhite(img.rgbaAt(x, y))) ++n;
    }
  }
  return n;
}

void expectColour(const Image& img, Point pt, int r, int g, int b, const char* what) {
  const auto p = img.rgbaAt(static_cast<int>(pt.x * img.scale()), static_cast<int>(pt.y * img.scale()));
  EXPECT_NEAR(p.r, r, 2) << what;
  EXPECT_NEAR(p.g, g, 2) << what;
  EXPECT_NEAR(p.b, b, 2) << what;
  EXPECT_EQ(p.a, 255) << what;
}

// Draws left half red and right half blue with llvmpipe on a thread of its own, as the render
// thread would, and presents it through the view layer.
std::shared_ptr<GlViewLayer> drawnGlLayer(int w, int h, bool readBack) {
  std::shared_ptr<GlViewLayer> layer;
  std::thread render([&] {
    std::shared_ptr<GlLayer> gl(GlLayer::create(w, h).release());
    if (!gl) return;
    layer = std::make_shared<GlViewLayer>(gl);
    layer->setReadBack(readBack);
    gl->bindDrawable();
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, w / 2, h);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(w / 2, 0, w - w / 2, h);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    layer->present();
    gl->releaseCurrent();
  });
  render.join();
  return layer;
}

TEST(Snapshot, SizesSolidAreasAndTheGlFrameAtEachScale) {
  ui_test::Driver d(ui_test::options());
  auto bar = make<View>(Rect(0, 0, 375, 64));
  bar->setBackgroundColor(Color::rgb(30, 144, 255));
  d.window()->addSubview(bar);
  auto half = make<View>(Rect(0, 100, 100, 100));
  half->setBackgroundColor(Color::rgb(0, 128, 0));
  half->setAlpha(0.5);
  d.window()->addSubview(half);
  auto video = make<View>(Rect(100, 300, 160, 90));
  d.window()->addSubview(video);
  auto gl = drawnGlLayer(160, 90, true);
  ASSERT_NE(gl, nullptr) << "no GL";
  gl->setFrame(Rect(0, 0, 160, 90));
  video->layer()->addSublayer(gl);
  EXPECT_EQ(gl->presentedFrames(), 1u);
  struct Case {
    double scale;
    int width, height;
  };
  for (const Case& c : {Case{1, 375, 667}, Case{2, 750, 1334}, Case{3, 1125, 2001}}) {
    auto img = d.render(c.scale);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width(), c.width);
    EXPECT_EQ(img->height(), c.height);
    expectColour(*img, {10, 30}, 30, 144, 255, "bar");
    expectColour(*img, {300, 30}, 30, 144, 255, "bar's far end");
    expectColour(*img, {50, 150}, 128, 191, 128, "half-transparent green over white");
    expectColour(*img, {300, 600}, 255, 255, 255, "window background");
    expectColour(*img, {140, 345}, 255, 0, 0, "GL frame, left half");
    expectColour(*img, {220, 345}, 0, 0, 255, "GL frame, right half");
  }
  d.snapshot("gl-and-bar");
  // With read-back off the layer shows a labelled box, not a stale frame.
  auto boxed = drawnGlLayer(160, 90, false);
  ASSERT_NE(boxed, nullptr);
  boxed->setFrame(Rect(0, 0, 160, 90));
  gl->removeFromSuperlayer();
  video->layer()->addSublayer(boxed);
  auto img = d.render(1);
  EXPECT_EQ(boxed->contentsImage(), nullptr);
  EXPECT_FALSE(isWhite(img->rgbaAt(100, 345))) << "the box's outline";
  expectColour(*img, {140, 310}, 255, 255, 255, "inside the box");
}

TEST(Snapshot, ChineseLabelInksInsideItsFrameAndNotOutsideAClippingParent) {
  ui_test::Driver d(ui_test::options());
  auto title = make<Label>(Rect(20, 200, 200, 40));
  title->setText("播放列表");
  title->setFontSize(20);
  d.window()->addSubview(title);
  auto clip = make<View>(Rect(20, 300, 100, 40));
  clip->setClipsToBounds(true);
  d.window()->addSubview(clip);
  auto wide = make<Label>(Rect(0, 0, 300, 40));
  wide->setText("全景视频全景视频全景视频全景视频");
  wide->setFontSize(20);
  clip->addSubview(wide);
  for (double scale : {1.0, 2.0}) {
    auto img = d.render(scale);
    ASSERT_NE(img, nullptr);
    EXPECT_GT(inkIn(*img, Rect(20, 200, 200, 40)), 40) << "the title draws glyphs, scale " << scale;
    EXPECT_EQ(inkIn(*img, Rect(0, 150, 375, 50)), 0) << "nothing above the title";
    EXPECT_EQ(inkIn(*img, Rect(0, 240, 375, 60)), 0) << "nothing below the title";
    EXPECT_GT(inkIn(*img, Rect(20, 300, 100, 40)), 40) << "the clipped label inside its parent";
    EXPECT_EQ(inkIn(*img, Rect(120, 300, 255, 40)), 0) << "nothing past the clipping parent";
  }
  d.snapshot("chinese-labels");
}

// An emoji in a title (the catalogue's titles have them) draws as the colour emoji the font
// fallback finds, not as the hex box of a missing glyph: strongly coloured pixels (a box would be
// drawn in the label's black) inside the label, at each scale.
TEST(Snapshot, EmojiInATitleDrawsInColour) {
  ui_test::Driver d(ui_test::options());
  auto title = make<Label>(Rect(20, 200, 200, 40));
  title->setText("全景 \xF0\x9F\x98\x80\xF0\x9F\x8C\x8D");  // 😀🌍
  title->setFontSize(24);
  title->setTextColor(Color::rgb(0, 0, 0));
  d.window()->addSubview(title);
  for (double scale : {1.0, 2.0}) {
    auto img = d.render(scale);
    ASSERT_NE(img, nullptr);
    int coloured = 0, yellow = 0;
    for (int y = static_cast<int>(200 * scale); y < static_cast<int>(240 * scale); ++y) {
      for (int x = static_cast<int>(20 * scale); x < static_cast<int>(220 * scale); ++x) {
        const auto p = img->rgbaAt(x, y);
        const int hi = std::max({p.r, p.g, p.b}), lo = std::min({p.r, p.g, p.b});
        if (hi - lo > 80) ++coloured;
        if (p.r > 200 && p.g > 150 && p.b < 100) ++yellow;  // the grinning face
      }
    }
    EXPECT_GT(coloured, static_cast<int>(60 * scale * scale)) << "no colour glyph drawn, scale " << scale;
    EXPECT_GT(yellow, static_cast<int>(20 * scale * scale)) << "the face is not yellow, scale " << scale;
  }
  d.snapshot("emoji-title");
}

// A refreshing header and footer show a loading sign: ink in the middle of their 54-point band,
// none beside it; the header's fades with its alpha (none before a pull).
TEST(Snapshot, RefreshHeaderAndFooterDrawTheirLoadingSign) {
  ui_test::Driver d(ui_test::options());
  auto s = make<ScrollView>(Rect(0, 100, 375, 400));
  s->setContentSize({375, 600});
  s->setAlwaysBounceVertical(true);
  auto header = make<RefreshControl>(RefreshControl::Kind::Header, nullptr);
  auto footer = make<RefreshControl>(RefreshControl::Kind::Footer, nullptr);
  s->setRefreshHeader(header);
  s->setRefreshFooter(footer);
  d.window()->addSubview(s);
  const Rect headerBand(0, 100, 375, 54), middle(177, 100 + 17, 21, 21);
  EXPECT_EQ(inkIn(*d.render(1), headerBand), 0) << "no sign before a pull";
  header->beginRefreshing();
  d.settle();
  ASSERT_EQ(s->contentOffset().y, -RefreshControl::kHeight);
  auto img = d.render(2);
  EXPECT_GT(inkIn(*img, middle), 40) << "the wheel in the middle of the header";
  EXPECT_EQ(inkIn(*img, Rect(0, 100, 150, 54)), 0);
  header->endRefreshing();
  d.settle();
  // The footer below the end of the content, pulled into sight.
  footer->beginRefreshing();
  s->setContentOffset({0, s->maxOffset().y});
  d.settle();
  const double top = 100 + footer->frame().minY() - s->contentOffset().y;
  ASSERT_LT(top + RefreshControl::kHeight, 100 + 400 + 1e-9);
  EXPECT_GT(inkIn(*d.render(2), Rect(177, top + 17, 21, 21)), 40) << "the wheel in the middle of the footer";
}

// A title of a megabyte (a backend answer's) costs what the part its label can show costs: at most a
// few kilobytes reach Pango, for a one-line title, a label of many lines and a button measuring its
// title, and each draws exactly what the same view draws with only the start of that title.
TEST(Snapshot, AHugeTitleLaysOutOnlyWhatItsLabelCanShow) {
  ui_test::Driver d(ui_test::options());
  const std::string unit = "全景视频 panorama video ";
  std::string huge;
  while (huge.size() < (1u << 20)) huge += unit;
  const std::string start = huge.substr(0, 64 * 1024 / unit.size() * unit.size());  // whole characters
  struct Case {
    const char* name;
    std::function<std::shared_ptr<View>(const std::string&)> make;
  };
  const Case cases[] = {
      {"one-line label",
       [](const std::string& t) {
         auto l = make<Label>(Rect(10, 100, 300, 24));
         l->setText(t);
         return l;
       }},
      {"label of as many lines as it holds",
       [](const std::string& t) {
         auto l = make<Label>(Rect(10, 100, 300, 400));
         l->setNumberOfLines(0);
         l->setFontSize(15);
         l->setText(t);
         return l;
       }},
      {"button",
       [](const std::string& t) {
         auto b = make<Button>(Rect(10, 100, 300, 44));
         b->setTitle(t);
         b->setTitleColor(Color::black());
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shortView = c.make(start);
    d.window()->addSubview(shortView);
    d.settle();
    const auto want = d.render(2);
    shortView->removeFromSuperview();

    auto hugeView = c.make(huge);
    d.window()->addSubview(hugeView);
    ui_test::resetLongestLayoutTextOnThisThread();
    d.settle();
    const auto got = d.render(2);
    EXPECT_LE(ui_test::longestLayoutTextOnThisThread(), 16u * 1024) << "bytes given to Pango at once";
    hugeView->removeFromSuperview();
    ASSERT_TRUE(want && got);
    EXPECT_GT(inkIn(*got, Rect(10, 100, 300, 24)), 100) << "the title shows";
    EXPECT_TRUE(want->pixels() == got->pixels()) << "drawn as its first 64 KB draw";
  }
}

}  // namespace
