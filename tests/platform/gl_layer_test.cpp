// The surfaceless GL layer: context on the calling thread, drawable size, present, read-back and
// PNG files.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gl_errors.h"
#include "platform/gl_image.h"
#include "platform/gl_layer.h"
#include "support/test_paths.h"

namespace {

using platform::GlImage;
using platform::GlLayer;

void clearTo(float r, float g, float b) {
  glClearColor(r, g, b, 1.f);
  glClear(GL_COLOR_BUFFER_BIT);
}

TEST(GlLayer, DrawsPresentsAndReadsBackTopRowFirst) {
  auto layer = GlLayer::create(20, 10);
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->isCurrent());
  EXPECT_EQ(layer->width(), 20);
  EXPECT_EQ(layer->height(), 10);
  const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;

  clearTo(1.f, 0.f, 0.f);
  // A green band over the top three rows (GL counts rows from the bottom).
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 7, 20, 3);
  clearTo(0.f, 1.f, 0.f);
  glDisable(GL_SCISSOR_TEST);
  GlImage drawn = layer->readDrawable();
  ASSERT_EQ(drawn.width, 20);
  EXPECT_EQ(drawn.at(5, 0).g, 255);
  EXPECT_EQ(drawn.at(5, 9).r, 255);

  EXPECT_EQ(layer->present(), 0);
  EXPECT_EQ(layer->presentCount(), 1u);
  GlImage shown = layer->readPresented();
  EXPECT_EQ(shown.rgba, drawn.rgba);
  // Drawing after the present goes to the other buffer; the shown picture stays.
  clearTo(0.f, 0.f, 1.f);
  EXPECT_EQ(layer->readDrawable().at(5, 5).b, 255);
  EXPECT_EQ(layer->readPresented().rgba, drawn.rgba);

  ASSERT_TRUE(layer->setDrawableSize(7, 5));
  EXPECT_EQ(layer->readDrawable().width, 7);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 7);
  EXPECT_FALSE(layer->setDrawableSize(0, 5));
  EXPECT_EQ(GlLayer::create(0, 5), nullptr);
}

// The words a view shows: the same pixels as the RGBA read-back, top row first, premultiplied,
// whatever the size (an odd number of rows turns over around its middle row) and the alpha.
TEST(GlLayer, PresentedPictureAsPremultipliedArgbWords) {
  auto layer = GlLayer::create(9, 7);
  ASSERT_NE(layer, nullptr);
  struct Band {
    int y, rows;
    float r, g, b, a;
  };
  const Band bands[] = {{0, 2, 1.f, 0.f, 0.f, 1.f}, {2, 1, 0.2f, 0.6f, 1.f, 1.f}, {3, 3, 1.f, 0.5f, 0.f, 0.5f},
                        {6, 1, 0.f, 0.f, 1.f, 0.f}};
  glEnable(GL_SCISSOR_TEST);
  for (const auto& b : bands) {
    glScissor(0, b.y, 9, b.rows);
    glClearColor(b.r, b.g, b.b, b.a);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  ASSERT_EQ(layer->present(), 0);
  const GlImage rgba = layer->readPresented();
  std::vector<uint32_t> words(3, 0xdeadbeef);  // storage of another size: resized
  ASSERT_TRUE(layer->readPresentedArgb(words));
  ASSERT_EQ(words.size(), 9u * 7u);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      const auto p = rgba.at(x, y);
      auto mul = [&](int c) { return static_cast<uint32_t>((c * p.a + 127) / 255); };
      const uint32_t want = (static_cast<uint32_t>(p.a) << 24) | (mul(p.r) << 16) | (mul(p.g) << 8) | mul(p.b);
      EXPECT_EQ(words[static_cast<size_t>(y) * 9 + static_cast<size_t>(x)], want) << x << "," << y;
    }
  }
  // GL's bottom rows are the picture's last: the blue band (alpha 0) is the top row, all zero.
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[6 * 9], 0xffff0000u);
  // Storage of the right size is read into as it is; not current here: nothing.
  const uint32_t* storage = words.data();
  ASSERT_TRUE(layer->readPresentedArgb(words));
  EXPECT_EQ(words.data(), storage);
  layer->releaseCurrent();
  EXPECT_FALSE(layer->readPresentedArgb(words));
  EXPECT_TRUE(words.empty());
}

TEST(GlLayer, ContextIsCurrentOnOneThreadAtATime) {
  auto layer = GlLayer::create(8, 8);
  ASSERT_NE(layer, nullptr);
  std::atomic<int> taken{-1};
  std::thread([&] { taken = layer->makeCurrent() ? 1 : 0; }).join();
  EXPECT_EQ(taken, 0) << "current here, so another thread cannot take it";

  layer->releaseCurrent();
  EXPECT_FALSE(layer->isCurrent());
  EXPECT_EQ(layer->present(), -1);
  EXPECT_TRUE(layer->readDrawable().empty());
  std::atomic<int> green{-1};
  std::thread([&] {
    if (!layer->makeCurrent()) return;
    layer->bindDrawable();
    clearTo(0.f, 1.f, 0.f);
    green = layer->readDrawable().at(1, 1).g;
    layer->releaseCurrent();
  }).join();
  EXPECT_EQ(green, 255);
  ASSERT_TRUE(layer->makeCurrent());
  EXPECT_EQ(layer->readDrawable().at(1, 1).g, 255);
}

TEST(GlLayer, SeveralLayersAndRepeatedSetUp) {
  for (int k = 0; k < 5; ++k) {
    auto a = GlLayer::create(4, 4);
    auto b = GlLayer::create(6, 6);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isCurrent());
    a.reset();  // b stays current
    EXPECT_TRUE(b->isCurrent());
    clearTo(0.f, 0.f, 1.f);
    EXPECT_EQ(b->readDrawable().at(0, 0).b, 255);
  }
}

// The first layer of a process chooses the software renderer without touching the environment:
// other threads read it at any time (the sound server's client library, FFmpeg), and a variable
// added while they do moves it under them. Run in a fresh process of this binary whose environment
// lacks the variable, so that this is that process's first layer.
TEST(GlLayer, TheFirstLayerLeavesTheEnvironmentAsItFoundIt) {
  if (std::getenv("ZZ_GL_FIRST_LAYER_CHILD")) {
    char** const before = environ;
    const char* chosen = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    auto layer = GlLayer::create(4, 4);
    const bool llvmpipe =
        layer && std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER))).find("llvmpipe") !=
                     std::string::npos;
    std::fflush(nullptr);
    _exit(!chosen ? 10 : environ != before ? 11 : !llvmpipe ? 12 : 0);
  }
  std::vector<std::string> env{"ZZ_GL_FIRST_LAYER_CHILD=1"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LIBGL_ALWAYS_SOFTWARE=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=GlLayer.TheFirstLayerLeavesTheEnvironmentAsItFoundIt";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  // 10: the renderer was not chosen before the first layer; 11: the environment moved; 12: no llvmpipe.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GlImage, PngRoundTripAndBadFiles) {
  GlImage image;
  image.width = 3, image.height = 2;
  image.rgba = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 255, 13, 14, 15, 0, 200, 201, 202, 255};
  const std::string dir = testsupport::make_scratch_dir("gl-png");
  ASSERT_TRUE(platform::write_png(dir + "/a.png", image));
  auto back = platform::read_png(dir + "/a.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->rgba, image.rgba);

  EXPECT_FALSE(platform::write_png(dir + "/missing/dir/a.png", image));
  EXPECT_FALSE(platform::write_png(dir + "/empty.png", GlImage{}));
  EXPECT_FALSE(platform::read_png(dir + "/none.png").has_value());
  {
    std::ofstream f(dir + "/junk.png", std::ios::binary);
    f << "\x89PNG\r\n\x1a\n this is not a png";
  }
  EXPECT_FALSE(platform::read_png(dir + "/junk.png").has_value());

  const uint8_t bottomUp[] = {1, 1, 1, 1, 2, 2, 2, 2};  // two rows of one pixel
  GlImage flipped = platform::gl_image_from_bottom_up(1, 2, bottomUp);
  EXPECT_EQ(flipped.at(0, 0).r, 2);
  EXPECT_EQ(flipped.at(0, 1).r, 1);
}

TEST(GlErrors, CodesHaveNamesAndNumbers) {
  struct Case {
    unsigned int code;
    const char* name;
    const char* number;
  };
  const Case cases[] = {{GL_NO_ERROR, "GL_NO_ERROR", "0"},
                        {GL_INVALID_ENUM, "GL_INVALID_ENUM", "1280"},
                        {GL_INVALID_VALUE, "GL_INVALID_VALUE", "1281"},
                        {GL_INVALID_OPERATION, "GL_INVALID_OPERATION", "1282"},
                        {GL_OUT_OF_MEMORY, "GL_OUT_OF_MEMORY", "1285"},
                        {GL_INVALID_FRAMEBUFFER_OPERATION, "GL_INVALID_FRAMEBUFFER_OPERATION", "1286"},
                        {0x1234, "unknown GL error", "4660"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(platform::gl_error_name(c.code), c.name);
    EXPECT_EQ(platform::gl_error_number(c.code), c.number);
  }
  auto layer = GlLayer::create(2, 2);
  ASSERT_NE(layer, nullptr);
  glEnable(GL_TEXTURE_2D);  // not an OpenGL ES capability
  EXPECT_EQ(platform::gl_take_error(), static_cast<unsigned int>(GL_INVALID_ENUM));
  EXPECT_EQ(platform::gl_take_error(), 0u);
}

}  // namespace
