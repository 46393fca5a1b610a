// Decoding pictures from outside: every malformed, hostile or unusual file gives a correct image
// or none, never a crash (this table also runs under the address sanitizer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>


#include "platform/ui/image.h"
#include "picture_test_support.h"
#include "support/media.h"

using platform::ui::Image;

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// A PNG whose header claims width x height, followed by a tiny (wrong) data chunk.
std::vector<uint8_t> pngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr{'I', 'H', 'D', 'R'};
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put32(v, 13);
  v.insert(v.end(), ihdr.begin(), ihdr.end());
  put32(v, crc(ihdr.data(), ihdr.size()));
  const std::vector<uint8_t> idat{'I', 'D', 'A', 'T', 0x78, 0x9c, 0x03, 0x00};
  put32(v, 4);
  v.insert(v.end(), idat.begin(), idat.end());
  put32(v, crc(idat.data(), idat.size()));
  return v;
}

// A CMYK JPEG as Adobe's tools write it (inverted inks): cyan 0, magenta 255 (stored inverted),
// yellow 255, black 0 -> a red picture.
std::vector<uint8_t> cmykJpeg(int w, int h) {
  return picture_test::writeJpeg(w, h, 4, JCS_CMYK, [w](int, uint8_t* row) {
    for (int x = 0; x < w; ++x) {
      row[x * 4 + 0] = 255;  // stored inverted: no cyan
      row[x * 4 + 1] = 0;    // full magenta
      row[x * 4 + 2] = 0;    // full yellow
      row[x * 4 + 3] = 255;  // no black
    }
  });
}

// The ffmpeg tool's own reading of one pixel of a picture file, as straight RGBA.
Image::Rgba toolPixel(const std::string& path, int x, int y, int width) {
  const std::string raw = testsupport::run_command("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgba -");
  const size_t at = (static_cast<size_t>(y) * width + x) * 4;
  if (raw.size() < at + 4) return {-1, -1, -1, -1};
  auto b = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(raw[at + i])); };
  return {b(0), b(1), b(2), b(3)};
}

TEST(ImageDecoding, HostileAndUnusualFilesGiveACorrectImageOrNone) {
  const std::string pngRgba = testsupport::ensure_media("ui-red-rgba.png", "-f lavfi -i color=c=red:s=32x16 -frames:v 1 -pix_fmt rgba");
  const std::string png16 = testsupport::ensure_media("ui-green-rgb48.png", "-f lavfi -i color=c=0x00ff00:s=32x16 -frames:v 1 -pix_fmt rgb48be");
  const std::string pngPal = testsupport::ensure_media("ui-blue-pal8.png", "-f lavfi -i color=c=blue:s=32x16 -frames:v 1 -pix_fmt pal8");
  const std::string pngGray = testsupport::ensure_media("ui-gray.png", "-f lavfi -i color=c=white:s=32x16 -frames:v 1 -pix_fmt gray");
  const std::string jpeg = testsupport::ensure_media("ui-blue.jpg", "-f lavfi -i color=c=blue:s=64x32 -frames:v 1 -q:v 2");
  const std::string jpegGray = testsupport::ensure_media("ui-gray.jpg", "-f lavfi -i color=c=white:s=64x32 -frames:v 1 -pix_fmt gray");

  const auto rgba = readFile(pngRgba);
  const auto jpg = readFile(jpeg);
  ASSERT_GT(rgba.size(), 60u);
  ASSERT_GT(jpg.size(), 100u);
  auto truncated = [](std::vector<uint8_t> v, size_t keep) {
    v.resize(std::min(keep, v.size()));
    return v;
  };
  auto corrupt = [](std::vector<uint8_t> v, size_t from) {
    for (size_t i = from; i < v.size(); i += 3) v[i] ^= 0x5a;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int width;  // 0: no image
    int height;
    Image::Rgba centre;
  };
  const Case cases[] = {
      {"8-bit RGBA PNG", rgba, 32, 16, {255, 0, 0, 255}},
      {"16-bit PNG", readFile(png16), 32, 16, {0, 255, 0, 255}},
      {"palette PNG", readFile(pngPal), 32, 16, toolPixel(pngPal, 16, 8, 32)},
      {"grey PNG", readFile(pngGray), 32, 16, {255, 255, 255, 255}},
      {"JPEG", jpg, 64, 32, toolPixel(jpeg, 32, 16, 64)},
      {"grey JPEG", readFile(jpegGray), 64, 32, {255, 255, 255, 255}},
      {"CMYK JPEG", cmykJpeg(16, 8), 16, 8, {255, 0, 0, 255}},
      {"truncated PNG", truncated(rgba, rgba.size() / 2), 0, 0, {}},
      {"PNG signature only", truncated(rgba, 8), 0, 0, {}},
      {"corrupt PNG data", corrupt(rgba, 40), 0, 0, {}},
      {"PNG of zero width", pngClaiming(0, 10), 0, 0, {}},
      {"PNG of zero height", pngClaiming(10, 0), 0, 0, {}},
      {"PNG over the pixel cap", pngClaiming(20000, 20000), 0, 0, {}},
      {"PNG with absurd sizes", pngClaiming(0x7fffffff, 0x7fffffff), 0, 0, {}},
      {"truncated JPEG", truncated(jpg, jpg.size() / 2), 0, 0, {}},
      {"JPEG header only", truncated(jpg, 2), 0, 0, {}},
      {"corrupt JPEG", corrupt(jpg, 20), 0, 0, {}},
      {"empty", {}, 0, 0, {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto img = Image::decode(c.bytes, 2);
    if (c.width == 0) {
      // A corrupt JPEG may still decode to some picture; a PNG with a broken checksum must not.
      if (std::string(c.what) == "corrupt JPEG" && img) continue;
      EXPECT_EQ(img, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(img, nullptr) << c.what;
    EXPECT_EQ(img->width(), c.width) << c.what;
    EXPECT_EQ(img->height(), c.height) << c.what;
    EXPECT_EQ(img->scale(), 2) << c.what;
    const Image::Rgba px = img->rgbaAt(c.width / 2, c.height / 2);
    EXPECT_NEAR(px.r, c.centre.r, 3) << c.what;
    EXPECT_NEAR(px.g, c.centre.g, 3) << c.what;
    EXPECT_NEAR(px.b, c.centre.b, 3) << c.what;
    EXPECT_EQ(px.a, c.centre.a) << c.what;
  }
}

TEST(ImageDecoding, PngRoundTripKeepsPremultipliedPixelsAndAssetsPreferTheScreenScale) {
  std::vector<uint32_t> px{0x80800000u, 0xff00ff00u, 0x00000000u, 0xff0000ffu};  // half-transparent red, ...
  auto img = Image::fromPixels(2, 2, 1, px);
  ASSERT_NE(img, nullptr);
  auto back = Image::decodePng(img->encodePng());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->pixels(), px);

  const std::string dir = std::string(ZZ_TEST_DATA_DIR) + "/ui-assets";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(Image::solid(4, 4, {1, 0, 0, 1})->writePng(dir + "/dot.png"));
  ASSERT_TRUE(Image::solid(8, 8, {0, 1, 0, 1})->writePng(dir + "/dot@2x.png"));
  Image::setAssetDirectory(dir);
  struct Case {
    double screen;
    int width;
    double scale;
  };
  for (const Case& c : {Case{1, 4, 1}, Case{2, 8, 2}, Case{3, 8, 2}}) {
    auto a = Image::named("dot", c.screen);
    ASSERT_NE(a, nullptr) << c.screen;
    EXPECT_EQ(a->width(), c.width) << c.screen;
    EXPECT_EQ(a->scale(), c.scale) << c.screen;
    EXPECT_EQ(a->size().width, 4) << c.screen;
  }
  auto byFileName = Image::named("dot.png", 2);  // the file's name finds the scale variant too
  ASSERT_NE(byFileName, nullptr);
  EXPECT_EQ(byFileName->width(), 8);
  EXPECT_EQ(Image::named("missing", 2), nullptr);
  EXPECT_EQ(Image::named("../etc/passwd", 2), nullptr);
  Image::setAssetDirectory("");
}

// A pool's pictures hand their storage back when the last holder lets go, on whatever thread: the
// next picture of that size takes it (its old words still there), one of another size does not,
// and a picture outliving its pool just goes.
TEST(ImagePool, StorageComesBackWhenTheLastHolderLetsGo) {
  using platform::ui::ImagePool;
  auto pool = ImagePool::create(2);
  std::vector<uint32_t> words = pool->take(6);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(pool->fresh(), 1u);
  words.assign(6, 0xff102030u);
  const uint32_t* storage = words.data();
  auto picture = pool->make(3, 2, 2, std::move(words));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixel(2, 1), 0xff102030u);
  EXPECT_EQ(picture->scale(), 2);
  auto holder = picture;
  picture.reset();
  EXPECT_EQ(pool->spares(), 0u) << "given back while held";
  std::thread([held = std::move(holder)]() mutable { held.reset(); }).join();
  EXPECT_EQ(pool->spares(), 1u);
  std::vector<uint32_t> again = pool->take(6);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again[5], 0xff102030u);
  EXPECT_EQ(pool->fresh(), 1u);
  EXPECT_EQ(pool->take(4).size(), 4u);
  EXPECT_EQ(pool->fresh(), 2u);
  // Wrong sizes make no picture; a picture outliving its pool.
  EXPECT_EQ(pool->make(4, 2, 1, pool->take(6)), nullptr);
  auto orphan = pool->make(3, 2, 1, std::move(again));
  pool.reset();
  EXPECT_EQ(orphan->width(), 3);
  orphan.reset();

  // Many threads making and letting go at once: never more spares than allowed.
  auto shared = ImagePool::create(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 200; ++i) {
        auto p = shared->make(4, 4, 1, shared->take(16));
        ASSERT_TRUE(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(shared->spares(), 2u);
}

}  // namespace
