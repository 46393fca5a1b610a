// The image loader against real loopback servers: nginx for pictures, errors and redirects, our
// fault server for delayed and stalled answers. Pictures are made by the ffmpeg tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/curl_multi.h"
#include "platform/log.h"
#include "platform/ui/image_loader.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace {

using namespace platform::ui;

// A file that can't be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Works one bit at a time from the low end. `0u - (c & 1u)` is all ones when the low bit is set
// and zero otherwise, so the polynomial is mixed in only for set bits.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG header that claims a picture far above the decoded-pixel cap (a decompression bomb).
std::string bombPng() {
  std::string v = "\x89PNG\r\n\x1a\n";
  auto put32 = [](std::string& s, uint32_t x) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((x >> sh) & 0xff));
  };
  std::string ihdr = "IHDR";
  put32(ihdr, 100000);
  put32(ihdr, 100000);
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one and the header would come out short.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // A PNG chunk's length counts its data alone: 4 + 4 + 5 = 13. The four type letters at the front
  // of `ihdr` are left out here.
  put32(v, 13);
  v += ihdr;
  // The checksum covers the type letters and the data but not the length. It has to be right, or
  // the file could be turned down as corrupt before its size matters.
  put32(v, crc32(reinterpret_cast<const uint8_t*>(ihdr.data()), ihdr.size()));
  const std::string idat("IDAT\x78\x9c\x03\x00", 8);
  put32(v, 4);
  v += idat;
  put32(v, crc32(reinterpret_cast<const uint8_t*>(idat.data()), idat.size()));
  return v;
}

// Rows lie one after another without padding. Nothing checks the range, so x and y must be inside
// the picture. The word has alpha on top, then red, green and blue: opaque red is 0xffff0000.
uint32_t pixelAt(const Image& img, int x, int y) { return img.pixels()[size_t(y) * size_t(img.width()) + size_t(x)]; }

// Sets `url` on a fresh view with a grey placeholder and waits for the helper's answer.
struct Shown {
  std::shared_ptr<const Image> image;
  bool ok = false;
};
// Runs one load through to its answer. Failed checks here are EXPECTs, so the caller still gets a
// result and the other cases go on; the address is printed with each failure.
Shown show(ui_test::Driver& d, ImageLoader& loader, const std::string& url) {
  auto placeholder = Image::solid(1, 1, Color::rgb(128, 128, 128));
  auto view = make<ImageView>(Rect(0, 0, 100, 100));
  bool answered = false;
  Shown out;
  loader.setImage(view, url, placeholder, 0, [&](bool ok) {
    answered = true;
    out.ok = ok;
  });
  EXPECT_TRUE(d.runUntil([&] { return answered; }, 20)) << url;
  out.image = view->image();
  // Compares pointers, not pixels: success must have replaced the placeholder, and failure must
  // have left that very object in the view.
  EXPECT_EQ(out.ok, out.image != placeholder) << url;
  return out;
}

// All cases share one loader and run in order through show(), so the counters at the end cover the
// whole table.
TEST(ImageLoading, PicturesArriveAndBadAnswersLeaveThePlaceholder) {
  const std::string png = testsupport::ensure_media("loader-red.png", "-f lavfi -i color=c=red:s=40x30 -frames:v 1");
  const std::string jpg = testsupport::ensure_media("loader-blue.jpg", "-f lavfi -i color=c=blue:s=64x48 -frames:v 1");
  testsupport::NginxServer nginx;
  nginx.add_file("red.png", png);
  nginx.add_file("blue.jpg", jpg);
  // The same good bytes as red.png under a text name. The table expects a refusal, so bytes that
  // would decode are not enough.
  nginx.add_file("red-as-text.txt", png);
  const std::string bytes = readAll(png);
  // Half the file keeps a valid start, so the failure shows only once the picture data runs out.
  nginx.write_file("cut.png", bytes.substr(0, bytes.size() / 2));
  nginx.write_file("hello.png", "hello, not a picture");
  nginx.write_file("bomb.png", bombPng());
  // These two redirects leave the web schemes and must fail, while /to-red stays on the server and
  // must be followed. Together they show that the target of a redirect is checked too.
  nginx.add_server_config("location = /to-ftp { return 302 ftp://127.0.0.1/red.png; }");
  nginx.add_server_config("location = /to-file { return 302 file:///etc/hostname; }");
  nginx.add_server_config("location = /to-red { return 302 /red.png; }");
  ASSERT_TRUE(nginx.start());

  struct Case {
    std::string path;
    int wantWidth;  // 0: the placeholder stays
    uint32_t wantPixel;
  };
  const Case cases[] = {
      {"/red.png", 40, 0xffff0000u},   {"/blue.jpg", 64, 0xff0000feu}, {"/to-red", 40, 0xffff0000u},
      {"/missing.png", 0, 0},          {"/red-as-text.txt", 0, 0},     {"/cut.png", 0, 0},
      {"/hello.png", 0, 0},            {"/bomb.png", 0, 0},            {"/to-ftp", 0, 0},
      {"/to-file", 0, 0},
  };
  ui_test::Driver d(ui_test::options());
  ImageLoader loader;
  std::vector<std::string> lines;
  // The sink adds to the local vector, which lets each case see whether its own load logged
  // something.
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken before the load, so that lines logged by earlier cases can't satisfy the check for
    // this one.
    const size_t before = lines.size();
    const Shown s = show(d, loader, nginx.url(c.path));
    ASSERT_TRUE(s.image);
    if (c.wantWidth) {
      EXPECT_EQ(s.image->width(), c.wantWidth);
      // JPEG's colour conversion may move a channel by one.
      const uint32_t got = pixelAt(*s.image, 5, 5);
      // Compares byte by byte, at shifts 0, 8, 16 and 24. On whole words a single step in red
      // would already count as 0x10000, so no small tolerance would do. For the blue JPEG, 0xfe
      // and 0xff are both accepted.
      for (int sh = 0; sh < 32; sh += 8) EXPECT_NEAR(int((got >> sh) & 0xff), int((c.wantPixel >> sh) & 0xff), 2);
    } else {
      EXPECT_EQ(s.image->width(), 1) << "the placeholder stays";
      EXPECT_GT(lines.size(), before) << "a failure is logged";
    }
  }
  // Addresses that are not web addresses are refused before any request.
  EXPECT_EQ(show(d, loader, "file:///etc/hostname").image->width(), 1);
  // Here the scheme is fine, and the space makes the address unusable.
  EXPECT_EQ(show(d, loader, "http://127.0.0.1/a b.png").image->width(), 1);
  // The sink refers to `lines`, so it is taken out while the vector still exists.
  platform::set_log_sink(nullptr);
  // Ten cases give ten downloads: failed ones count, a followed redirect counts once, and the two
  // refused addresses above add nothing.
  EXPECT_EQ(loader.stats().downloads, std::size(cases));
}

// A server whose answers for "/slow.png" wait until the test lets them go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The flag changes under the mutex, so a waiter can't miss it between testing the flag and going
  // to sleep. The gate stays open afterwards.
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  // Returns at once if the gate is already open; the predicate also covers spurious wakeups.
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
};

// Forces the worst order: the view's first address answers after its second has been shown. The
// pictures differ in width, 40 for the slow one and 20 for the fast one, so the width tells which
// one the view holds.
TEST(ImageLoading, AReusedViewShowsOnlyItsLastAddress) {
  const std::string red = readAll(testsupport::ensure_media("loader-red.png", "-f lavfi -i color=c=red:s=40x30 -frames:v 1"));
  const std::string blue =
      readAll(testsupport::ensure_media("loader-blue.png", "-f lavfi -i color=c=blue:s=20x20 -frames:v 1"));
  // Declared before the server, so it outlives the handler that waits on it.
  Gate gate;
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    if (r.target == "/slow.png") gate.wait();
    c.send(testsupport::FaultServer::response(200, "OK", r.target == "/slow.png" ? red : blue,
                                              {{"Content-Type", "image/png"}}));
  });
  ASSERT_TRUE(server.start());
  ui_test::Driver d(ui_test::options());
  ImageLoader loader;
  auto view = make<ImageView>(Rect(0, 0, 100, 100));
  std::vector<std::string> answers;
  loader.setImage(view, server.url("/slow.png"), nullptr, 0, [&](bool ok) { answers.push_back(ok ? "slow" : "slow failed"); });
  // The slow request must have reached the server before the view gets its new address; otherwise
  // the first load might never have gone out and the test would prove nothing.
  ASSERT_TRUE(server.wait_requests(1, 10000));
  loader.setImage(view, server.url("/fast.png"), nullptr, 0, [&](bool ok) { answers.push_back(ok ? "fast" : "fast failed"); });
  ASSERT_TRUE(d.runUntil([&] { return !answers.empty(); }));
  gate.release();
  // Whatever the first transfer does now, it must not reach the view.
  ASSERT_TRUE(d.runUntil([&] { return platform::CurlMulti::shared().activeCount() == 0; }));
  // The transfer has ended, but work it queued for the UI may still be waiting. It gets its chance
  // to run before the checks.
  d.settle();
  // The replaced load gets no callback at all, not even one with false.
  EXPECT_EQ(answers, (std::vector<std::string>{"fast"}));
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->width(), 20);
  EXPECT_EQ(loader.addressFor(*view), server.url("/fast.png"));

  // The same address again, for another view: from memory, no request at the server.
  const int seen = server.requests_seen();
  const Shown again = show(d, loader, server.url("/fast.png"));
  EXPECT_EQ(again.image->width(), 20);
  EXPECT_EQ(server.requests_seen(), seen);
  EXPECT_EQ(loader.stats().memoryHits, 1u);
  server.stop();
}

TEST(ImageLoading, AStalledServerEndsInThePlaceholder) {
  testsupport::FaultServer server([](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    // Promises 5000 bytes, sends four and then keeps the connection open, so the client sees
    // neither the end of the body nor an error from the server.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\n\r\n\x89PNG");
    c.stall_until_closed();
  });
  ASSERT_TRUE(server.start());
  ui_test::Driver d(ui_test::options());
  ImageLoaderOptions o;
  // Small limits keep the test short. The checks don't tell which of the two ended the load.
  o.stallSeconds = 1;
  o.timeoutMs = 3000;
  ImageLoader loader(o);
  const Shown s = show(d, loader, server.url("/stalled.png"));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(loader.stats().failures, 1u);
  server.stop();
}

TEST(ImageLoading, DiskCacheServesAFreshLoader) {
  const std::string blue =
      readAll(testsupport::ensure_media("loader-blue.png", "-f lavfi -i color=c=blue:s=20x20 -frames:v 1"));
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send(testsupport::FaultServer::response(200, "OK", blue, {{"Content-Type", "image/png"}}));
  });
  ASSERT_TRUE(server.start());
  ui_test::Driver d(ui_test::options());
  ImageLoaderOptions o;
  // The test doesn't create the last folder of the path; that is left to the loader.
  o.diskCacheDir = testsupport::make_scratch_dir("image-loader-disk") + "/ImageCache";
  {
    // The inner block destroys this loader before the next one starts, so the two share nothing
    // but the folder.
    ImageLoader first(o);
    EXPECT_TRUE(show(d, first, server.url("/a.png")).ok);
  }
  ImageLoader second(o);
  EXPECT_TRUE(show(d, second, server.url("/a.png")).ok);
  // Still one request after two loads: the second was answered from disk.
  EXPECT_EQ(server.requests_seen(), 1);
  EXPECT_EQ(second.stats().diskHits, 1u);
  server.stop();
}

TEST(ImageLoading, MemoryCacheIsBoundedInBytes) {
  ImageLoaderOptions o;
  // That is 120000 bytes, at four bytes a pixel.
  o.memoryCacheBytes = 3 * 100 * 100 * 4;  // three 100 x 100 pictures
  const std::string pic =
      readAll(testsupport::ensure_media("loader-green.png", "-f lavfi -i color=c=green:s=100x100 -frames:v 1"));
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send(testsupport::FaultServer::response(200, "OK", pic, {{"Content-Type", "image/png"}}));
  });
  ASSERT_TRUE(server.start());
  ui_test::Driver d(ui_test::options());
  ImageLoader loader(o);
  // Five addresses serve the same picture and are cached separately. At 40000 bytes each they need
  // 200000, so two have to go to stay within the limit.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(show(d, loader, server.url("/p" + std::to_string(i) + ".png")).ok);
  EXPECT_EQ(loader.memoryBytes(), o.memoryCacheBytes);
  EXPECT_FALSE(loader.memoryImage(server.url("/p0.png"))) << "the least recently used went first";
  EXPECT_TRUE(loader.memoryImage(server.url("/p4.png")));
  server.stop();
}

// Raw loads answer on the I/O thread; this waits for the one answer with a bounded real wait.
struct RawAnswer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const Image> image;
  std::string error;
  // The callback keeps a bare `this`, so the object must stay in place until the answer has come.
  // Use a new one for each load, because `done` is never reset.
  ImageLoader::RawCompletion completion() {
    return [this](std::shared_ptr<const Image> img, const std::string& e) {
      std::lock_guard<std::mutex> l(m);
      image = std::move(img);
      error = e;
      done = true;
      cv.notify_all();
    };
  }
  // False means no answer came in time. After true, image and error can be read without the lock,
  // as the single answer has already been written.
  bool wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return done; });
  }
};

// Uses the error_code forms, so a missing folder counts as 0 instead of throwing.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(ImageLoading, StoredPicturesRoundTripThroughMemoryAndDiskUntilRemovedOrCleared) {
  ImageLoaderOptions o;
  o.diskCacheDir = testsupport::make_scratch_dir("image-loader-store") + "/ImageCache";
  o.diskMaxAgeSeconds = 3600;
  // Premultiplied words: in 0x80008000 the alpha is 0x80 and green is at its maximum for that
  // alpha. PNG stores straight alpha, so this pixel tests the conversion both ways.
  std::vector<uint32_t> px{0xffff0000u, 0x80008000u, 0x00000000u, 0xff0000ffu};
  auto picture = Image::fromPixels(2, 2, 1, px);
  {
    ImageLoader writer(o);
    ASSERT_TRUE(writer.storeImage(picture, "key-a"));
    ASSERT_TRUE(writer.storeImage(Image::solid(3, 1, Color::rgb(0, 255, 0)), "key-b"));
    ASSERT_TRUE(writer.storeImage(Image::solid(1, 1, Color::rgb(0, 0, 255)), "key-c"));
    EXPECT_EQ(writer.cachedImage("key-a"), picture) << "memory first";
  }
  EXPECT_EQ(filesIn(o.diskCacheDir), 3u);
  ImageLoader reader(o);  // a fresh memory cache: everything below comes from disk
  auto back = reader.cachedImage("key-a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels(), px) << "encoded anew as PNG, premultiplied pixels kept";
  EXPECT_EQ(reader.stats().downloads, 0u);

  // The read above may have put key-a in memory as well, so the miss that follows needs it gone
  // from both memory and disk.
  reader.removeImage("key-a");
  EXPECT_FALSE(reader.cachedImage("key-a"));
  EXPECT_EQ(filesIn(o.diskCacheDir), 2u);

  // Age one file past the limit and one just inside it: only the first goes.
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> files;
  // The folder's order is unspecified, so either key may be the aged one; the checks go by path,
  // not by key.
  for (const auto& e : fs::directory_iterator(o.diskCacheDir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  fs::last_write_time(files[0], now - std::chrono::hours(2));
  // One minute inside the limit of 3600 seconds leaves room for the time the test itself takes.
  fs::last_write_time(files[1], now - std::chrono::minutes(59));
  EXPECT_EQ(reader.cleanDisk(), 1);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));

  EXPECT_EQ(reader.clearDisk(), 1);
  EXPECT_EQ(filesIn(o.diskCacheDir), 0u);
  reader.clearMemory();
  EXPECT_FALSE(reader.cachedImage("key-b"));
  EXPECT_FALSE(reader.cachedImage("key-c"));
  EXPECT_EQ(reader.clearDisk(), 0) << "an empty folder";

  ImageLoader noDisk;  // no folder: store keeps memory only and says the disk write did not happen
  EXPECT_FALSE(noDisk.storeImage(picture, "k"));
  EXPECT_EQ(noDisk.cachedImage("k"), picture);
  EXPECT_EQ(noDisk.clearDisk(), 0);
}

TEST(ImageLoading, AnAddressThatFailedIsRetriedOnlyWhenAsked) {
  const std::string red = readAll(testsupport::ensure_media("loader-red.png", "-f lavfi -i color=c=red:s=40x30 -frames:v 1"));
  // Atomic because the server's handler reads it while the test's thread changes it.
  std::atomic<bool> broken{true};
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    if (broken) {
      c.send(testsupport::FaultServer::response(404, "Not Found", "no", {}));
    } else {
      c.send(testsupport::FaultServer::response(200, "OK", red, {{"Content-Type", "image/png"}}));
    }
  });
  ASSERT_TRUE(server.start());
  // No driver is needed here: load() answers without the UI loop.
  ImageLoader loader;
  const std::string url = server.url("/a.png");
  LoadOptions noRetry;
  LoadOptions retry;
  retry.retryFailed = true;
  struct Step {
    bool fixServer;
    LoadOptions options;
    bool wantImage;
    const char* wantError;
    // A running total over the steps, not a count for each one.
    int wantRequests;
  };
  const Step steps[] = {
      {false, noRetry, false, "status 404", 1},    // first try goes out
      {true, noRetry, false, "failed before", 1},  // remembered: no request
      {true, retry, true, "", 2},                  // asked to retry: goes out, succeeds
      {true, noRetry, true, "", 2},                // from memory now
  };
  // The order matters, as each step relies on what the loader remembers from the one before. In
  // the second step the server already works, so the error can only come from that memory.
  for (const auto& s : steps) {
    if (s.fixServer) broken = false;
    RawAnswer a;
    loader.load(url, s.options, a.completion());
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.image != nullptr, s.wantImage) << s.wantError;
    EXPECT_EQ(a.error, s.wantError);
    EXPECT_EQ(server.requests_seen(), s.wantRequests) << s.wantError;
  }
  // A refused address is answered at once, whatever the options.
  RawAnswer refused;
  loader.load("ftp://127.0.0.1/x.png", noRetry, refused.completion());
  ASSERT_TRUE(refused.wait());
  EXPECT_EQ(refused.error, "refused");
  server.stop();
}

// The first load comes from the server and the second from disk. Both deliver a picture, and
// neither leaves anything in memory.
TEST(ImageLoading, WithDecompressionOffPicturesStayOnDiskOnly) {
  const std::string blue =
      readAll(testsupport::ensure_media("loader-blue.png", "-f lavfi -i color=c=blue:s=20x20 -frames:v 1"));
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send(testsupport::FaultServer::response(200, "OK", blue, {{"Content-Type", "image/png"}}));
  });
  ASSERT_TRUE(server.start());
  ImageLoaderOptions o;
  o.diskCacheDir = testsupport::make_scratch_dir("image-loader-nodecompress") + "/ImageCache";
  ImageLoader loader(o);
  EXPECT_TRUE(loader.decompressImages());
  loader.setDecompressImages(false);
  RawAnswer first;
  loader.load(server.url("/b.png"), LoadOptions{}, first.completion());
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(first.image);
  EXPECT_EQ(loader.memoryBytes(), 0u);
  EXPECT_FALSE(loader.memoryImage(server.url("/b.png")));
  RawAnswer second;
  loader.load(server.url("/b.png"), LoadOptions{}, second.completion());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(second.image);
  EXPECT_EQ(second.image->width(), 20);
  EXPECT_EQ(loader.stats().diskHits, 1u);
  // A disk hit doesn't fill the memory cache either.
  EXPECT_EQ(loader.memoryBytes(), 0u);
  EXPECT_EQ(server.requests_seen(), 1);
  server.stop();
}

}  // namespace
