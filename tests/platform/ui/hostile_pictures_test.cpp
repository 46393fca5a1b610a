// Pictures that cost a lot to decode, against the image loader and a loopback server of the test:
// progressive JPEGs with hundreds of scans, 8192 x 8192 PNGs and JPEGs, four rows of them, the same
// again from the disk cache. None may hold the curl I/O thread (a small request sent meanwhile is
// answered at once), the main thread, or much memory; what is shown is at most the view's size.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/curl_multi.h"
#include "platform/ui/image_loader.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/test_paths.h"
#include "picture_test_support.h"
#include "ui_test_support.h"

namespace {

using namespace platform::ui;
using picture_test::residentMb;
using picture_test::resetPeakResident;
using picture_test::threadCpuSeconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A w x h JPEG of a soft gradient written with libjpeg: baseline, libjpeg's own progression, or
// the given scan script.
std::string makeJpeg(int w, int h, bool progressive, const std::vector<jpeg_scan_info>& script = {}) {
  const auto bytes = picture_test::writeJpeg(
      w, h, 3, JCS_RGB,
      [w, h](int y, uint8_t* row) {
        for (int x = 0; x < w; ++x) {
          row[size_t(x) * 3] = static_cast<uint8_t>(40 + (x * 64 / w));
          row[size_t(x) * 3 + 1] = static_cast<uint8_t>(160 + (y * 64 / h));
          row[size_t(x) * 3 + 2] = 90;
        }
      },
      [&](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, 90, TRUE);
        if (!script.empty()) {
          c.scan_info = script.data();
          c.num_scans = static_cast<int>(script.size());
        } else if (progressive) {
          jpeg_simple_progression(&c);
        }
      });
  return std::string(bytes.begin(), bytes.end());
}

// A valid progressive script of `count` scans: the DC in three passes, then one AC coefficient of
// one component per scan, then their refinements.
std::vector<jpeg_scan_info> manyScans(int count) {
  std::vector<jpeg_scan_info> s;
  auto add = [&](int comps, int ss, int se, int ah, int al, int comp = 0) {
    jpeg_scan_info i{};
    i.comps_in_scan = comps;
    for (int k = 0; k < comps; ++k) i.component_index[k] = comps == 1 ? comp : k;
    i.Ss = ss;
    i.Se = se;
    i.Ah = ah;
    i.Al = al;
    s.push_back(i);
  };
  add(3, 0, 0, 0, 2);
  add(3, 0, 0, 2, 1);
  add(3, 0, 0, 1, 0);
  for (int comp = 0; comp < 3; ++comp)
    for (int k = 1; k <= 63; ++k) add(1, k, k, 0, 1, comp);
  for (int comp = 0; comp < 3 && int(s.size()) < count; ++comp)
    for (int k = 1; k <= 63 && int(s.size()) < count; ++k) add(1, k, k, 1, 0, comp);
  s.resize(static_cast<size_t>(count));
  return s;
}

// The file with its second scan (header and entropy-coded data) repeated until it has `count`.
std::string repeatScan(const std::string& jpeg, int count) {
  size_t pos = 2, sos = 0;
  int seen = 0;
  while (pos + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
    const size_t len = (size_t(static_cast<unsigned char>(jpeg[pos + 2])) << 8) | static_cast<unsigned char>(jpeg[pos + 3]);
    if (marker == 0xDA && ++seen == 2) {
      sos = pos;
      break;
    }
    pos += 2 + len;
    if (marker == 0xDA) {  // skip the entropy-coded data to the next marker
      while (pos + 1 < jpeg.size()) {
        const auto a = static_cast<unsigned char>(jpeg[pos]), b = static_cast<unsigned char>(jpeg[pos + 1]);
        if (a == 0xFF && b != 0 && (b < 0xD0 || b > 0xD7)) break;
        ++pos;
      }
    }
  }
  if (!sos) return {};
  size_t end = sos + 2 + ((size_t(static_cast<unsigned char>(jpeg[sos + 2])) << 8) | static_cast<unsigned char>(jpeg[sos + 3]));
  while (end + 1 < jpeg.size()) {
    const auto a = static_cast<unsigned char>(jpeg[end]), b = static_cast<unsigned char>(jpeg[end + 1]);
    if (a == 0xFF && b != 0 && (b < 0xD0 || b > 0xD7)) break;
    ++end;
  }
  const std::string scan = jpeg.substr(sos, end - sos);
  std::string out = jpeg.substr(0, end);
  for (int i = 1; i < count; ++i) out += scan;
  return out + jpeg.substr(end);
}

// CPU seconds the named thread of this process has run (0 when there is none).
double namedThreadCpuSeconds(const std::string& name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm") >> std::ws, comm);
    if (comm != name) continue;
    long long ns = 0;
    std::ifstream(dir + "/schedstat") >> ns;
    total += double(ns) * 1e-9;
  }
  closedir(d);
  return total;
}

// A small GET on the shared curl I/O thread, its answer time noted there.
class SmallRequest : public platform::CurlTransfer {
 public:
  explicit SmallRequest(std::string url) : url_(std::move(url)) {}
  void configure(CURL* e) override {
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  }
  void completed(CURL*, CURLcode result) override { end(result == CURLE_OK); }
  void cancelledByCaller() override { end(false); }
  // Seconds from `start` to the answer; negative when it failed or did not come within a minute.
  double wait(std::chrono::steady_clock::time_point start) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return done_; }) || !ok_) return -1;
    return std::chrono::duration<double>(at_ - start).count();
  }

 private:
  void end(bool ok) {
    std::lock_guard<std::mutex> l(m_);
    at_ = std::chrono::steady_clock::now();
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }
  std::string url_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::chrono::steady_clock::time_point at_;
};

TEST(HostilePictures, NoneHoldsTheCurlThreadTheMainThreadOrMuchMemory) {
  const int big = 8192;
  std::map<std::string, std::string> files;
  files["/scans300.jpg"] = makeJpeg(4096, 4096, true, manyScans(300));
  files["/repeated.jpg"] = repeatScan(makeJpeg(4096, 4096, true), 300);
  files["/progressive.jpg"] = makeJpeg(big, big, true);
  files["/big.jpg"] = readAll(testsupport::ensure_media(
      "hostile-8192.jpg", "-f lavfi -i color=c=blue:s=8192x8192 -frames:v 1 -pix_fmt yuvj420p -q:v 3"));
  files["/big.png"] = readAll(testsupport::ensure_media("hostile-8192.png", "-f lavfi -i color=c=red:s=8192x8192 -frames:v 1"));
  for (const auto& [path, bytes] : files) ASSERT_GT(bytes.size(), 1000u) << path;

  std::atomic<int> served{0};
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    if (r.target == "/small") {
      c.send(testsupport::FaultServer::response(200, "OK", "small", {{"Content-Type", "text/plain"}}));
      return;
    }
    const std::string path = r.target.substr(0, r.target.find('?'));
    auto it = files.find(path);
    if (it == files.end()) {
      c.send(testsupport::FaultServer::response(404, "Not Found", "", {}));
      return;
    }
    const char* type = path.ends_with(".png") ? "image/png" : "image/jpeg";
    c.send(testsupport::FaultServer::response(200, "OK", it->second, {{"Content-Type", type}}));
    ++served;
  });
  ASSERT_TRUE(server.start());

  struct Case {
    const char* name;
    std::vector<std::string> paths;  // one row each
    bool freshLoader;                // a new memory cache over the same disk cache
    uint32_t colour;                 // 0: refused, the placeholder stays
  };
  auto rows = [](const char* path, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::string(path) + "?row=" + std::to_string(i));
    return v;
  };
  const Case cases[] = {
      {"300 scans", {"/scans300.jpg"}, false, 0},
      {"one scan 300 times", {"/repeated.jpg"}, false, 0},
      {"8192 progressive JPEG", {"/progressive.jpg"}, false, 0},
      {"8192 JPEG", {"/big.jpg"}, false, 0xff0000feu},
      {"8192 PNG", {"/big.png"}, false, 0xffff0000u},
      {"four rows of 8192 PNGs", rows("/big.png", 4), false, 0xffff0000u},
      {"the four rows again from disk", rows("/big.png", 4), true, 0xffff0000u},
  };

  ui_test::Driver d(ui_test::options());
  ImageLoaderOptions o;
  o.diskCacheDir = testsupport::make_scratch_dir("hostile-pictures") + "/ImageCache";
  if (kSanitized) o.decodeSeconds = 120;  // an 8192 x 8192 PNG takes many times its CPU time there
  // How long the pictures of one case may take to be answered: the decodes run two at a time, each
  // within its CPU budget, and on a busy machine a decode gets a fraction of a core. Under the
  // thread checker at load 34 four rows from the disk took over 120 s.
  const double answerSeconds = kSanitized ? 600 : 120;
  auto loader = std::make_unique<ImageLoader>(o);
  const bool peaks = resetPeakResident();
  const auto placeholder = Image::solid(1, 1, Color::rgb(128, 128, 128));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.freshLoader) loader = std::make_unique<ImageLoader>(o);
    const int requestsBefore = server.requests_seen();
    served = 0;
    const double rss0 = residentMb("VmRSS:");
    if (peaks) resetPeakResident();
    const double curl0 = namedThreadCpuSeconds("http-io");
    double mainHeld = 0;
    auto onMain = [&](auto&& f) {
      const double t0 = threadCpuSeconds();
      f();
      mainHeld = std::max(mainHeld, threadCpuSeconds() - t0);
    };
    std::vector<std::shared_ptr<ImageView>> views;
    int answered = 0;
    for (const auto& path : c.paths) {
      auto view = make<ImageView>(Rect(0, 0, 100, 100));  // 200 x 200 pixels at the driver's scale
      views.push_back(view);
      onMain([&] { loader->setImage(view, server.url(path), placeholder, 0, [&](bool) { ++answered; }); });
    }
    // Once every body has left the server, a small request on the same I/O thread.
    double small = 0;
    if (!c.freshLoader) {
      ASSERT_TRUE(d.runUntil([&] { return served.load() == int(c.paths.size()); }, 60));
      auto probe = std::make_shared<SmallRequest>(server.url("/small"));
      const auto t0 = std::chrono::steady_clock::now();
      platform::CurlMulti::shared().add(probe);
      small = probe->wait(t0);
    }
    const int n = int(c.paths.size());
    ASSERT_TRUE(d.runUntil(
        [&] {
          const double t0 = threadCpuSeconds();
          const bool all = answered == n;
          mainHeld = std::max(mainHeld, threadCpuSeconds() - t0);
          return all;
        },
        answerSeconds));
    onMain([&] { d.settle(); });
    const double curl = namedThreadCpuSeconds("http-io") - curl0;
    const double peak = (peaks ? residentMb("VmHWM:") : residentMb("VmRSS:")) - rss0;
    const double held = residentMb("VmRSS:") - rss0;
    std::printf("%-30s small request %.3f s, curl thread %.3f s CPU, main thread %.3f s CPU at most, "
                "memory +%.0f MB peak, +%.0f MB held\n",
                c.name, small, curl, mainHeld, peak, held);
    if (!c.freshLoader) {
      EXPECT_GE(small, 0) << "the small request is answered";
      EXPECT_LT(small, kSanitized ? 5.0 : 2.0) << "seconds for the small request (0.5 s on an idle machine)";
    } else {
      EXPECT_EQ(server.requests_seen(), requestsBefore) << "every picture came from the disk cache";
    }
    EXPECT_LT(curl, kSanitized ? 1.0 : 0.3) << "CPU seconds of the curl I/O thread";
    EXPECT_LT(mainHeld, kSanitized ? 0.3 : 0.1) << "CPU seconds of one main-thread call";
    if (!kSanitized) {
      EXPECT_LT(peak, 300) << "MB of resident growth";
    }
    for (const auto& v : views) {
      ASSERT_TRUE(v->image());
      if (!c.colour) {
        EXPECT_EQ(v->image(), placeholder) << "refused";
        continue;
      }
      ASSERT_NE(v->image(), placeholder);
      EXPECT_LE(v->image()->width(), 256) << "at most about the view's 200 pixels";
      EXPECT_LE(v->image()->height(), 256);
      EXPECT_NEAR(v->image()->size().width, big, 1) << "the picture's size in points is the file's";
      const uint32_t got = v->image()->pixel(v->image()->width() / 2, v->image()->height() / 2);
      for (int sh = 0; sh < 32; sh += 8) EXPECT_NEAR(int((got >> sh) & 0xff), int((c.colour >> sh) & 0xff), 3);
    }
  }
  server.stop();
}

// A small cover asked behind four legal but costly pictures (8192 x 8192 PNGs of 16 bits a sample,
// some 600 KB each and seconds of decoding apiece) is shown while they are all still decoding: it
// never waits in line behind them. Then they are shown too.
TEST(HostilePictures, ASmallCoverIsNotHeldBehindCostlyPictures) {
  const std::string deep =
      readAll(testsupport::ensure_media("hostile-8192-16bit.png", "-f lavfi -i color=c=green:s=8192x8192 -frames:v 1 -pix_fmt rgb48be"));
  const std::string cover = readAll(testsupport::ensure_media("cover-64x36.png", "-f lavfi -i color=c=yellow:s=64x36 -frames:v 1"));
  ASSERT_GT(deep.size(), 100000u);
  ASSERT_GT(cover.size(), 50u);
  std::atomic<int> costlyServed{0};
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    const bool isCover = r.target.rfind("/cover.png", 0) == 0;
    c.send(testsupport::FaultServer::response(200, "OK", isCover ? cover : deep, {{"Content-Type", "image/png"}}));
    if (!isCover) ++costlyServed;
  });
  ASSERT_TRUE(server.start());

  ui_test::Driver d(ui_test::options());
  ImageLoaderOptions o;
  if (kSanitized) o.decodeSeconds = 300;  // a 16-bit 8192 x 8192 PNG takes many times its CPU time there
  ImageLoader loader(o);
  const auto placeholder = Image::solid(1, 1, Color::rgb(128, 128, 128));
  const int costly = 4;
  std::vector<std::shared_ptr<ImageView>> rows;
  int costlyShown = 0;
  for (int i = 0; i < costly; ++i) {
    rows.push_back(make<ImageView>(Rect(0, 0, 100, 100)));
    loader.setImage(rows.back(), server.url("/deep.png?row=" + std::to_string(i)), placeholder, 0,
                    [&](bool shown) { costlyShown += shown ? 1 : 0; });
  }
  // The costly bodies are in and their decoding is under way before the cover is asked.
  ASSERT_TRUE(d.runUntil([&] { return costlyServed.load() == costly; }, 60));
  const double cpu0 = namedThreadCpuSeconds("image-decode") + namedThreadCpuSeconds("image-costly");
  ASSERT_TRUE(d.runUntil(
      [&] { return namedThreadCpuSeconds("image-decode") + namedThreadCpuSeconds("image-costly") - cpu0 > 0.2; }, 60));

  auto coverView = make<ImageView>(Rect(0, 0, 32, 18));
  bool coverShown = false;
  int costlyShownBeforeCover = -1;
  const auto asked = std::chrono::steady_clock::now();
  double coverSeconds = 0;
  loader.setImage(coverView, server.url("/cover.png"), placeholder, 0, [&](bool shown) {
    coverShown = shown;
    costlyShownBeforeCover = costlyShown;
    coverSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  });
  ASSERT_TRUE(d.runUntil([&] { return costlyShownBeforeCover >= 0; }, 120));
  std::printf("the cover appeared %.3f s after it was asked, %d of %d costly pictures shown by then\n", coverSeconds,
              costlyShownBeforeCover, costly);
  EXPECT_TRUE(coverShown);
  EXPECT_EQ(costlyShownBeforeCover, 0) << "the cover waited for costly pictures";
  ASSERT_TRUE(coverView->image());
  EXPECT_EQ(coverView->image()->width(), 64);

  ASSERT_TRUE(d.runUntil([&] { return costlyShown == costly; }, kSanitized ? 600 : 120));
  for (const auto& v : rows) {
    ASSERT_TRUE(v->image());
    ASSERT_NE(v->image(), placeholder);
    EXPECT_LE(v->image()->width(), 256) << "at most about the view's 200 pixels";
  }
  server.stop();
}

// A picture whose decoding a bound refused is not fetched and decoded again when it is shown again,
// even by the loads that retry addresses that failed before (list rows, picture layers): its bytes
// would be refused again, after the same costly work. A failed transfer and a body that is not a
// picture are fetched again by those loads, as before.
TEST(HostilePictures, APictureABoundRefusedIsNotFetchedAgain) {
  const std::string deep =
      readAll(testsupport::ensure_media("hostile-8192-16bit.png", "-f lavfi -i color=c=green:s=8192x8192 -frames:v 1 -pix_fmt rgb48be"));
  const std::string cover = readAll(testsupport::ensure_media("cover-64x36.png", "-f lavfi -i color=c=yellow:s=64x36 -frames:v 1"));
  const std::string scans = makeJpeg(256, 256, true, manyScans(300));
  std::mutex m;
  std::map<std::string, int> requests;
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest& r) {
    {
      std::lock_guard<std::mutex> l(m);
      ++requests[r.target];
    }
    if (r.target == "/busy.png") {
      c.send(testsupport::FaultServer::response(503, "Busy", "", {}));
      return;
    }
    const std::string& body = r.target == "/scans.jpg" ? scans : r.target == "/deep.png" ? deep
                              : r.target == "/cover.png"                               ? cover
                                                                                       : std::string(4000, 'j');
    c.send(testsupport::FaultServer::response(200, "OK", body, {{"Content-Type", "image/png"}}));
  });
  ASSERT_TRUE(server.start());
  ImageLoaderOptions o;
  o.decodeSeconds = kSanitized ? 0.3 : 0.1;  // the 8192 x 8192 picture takes about a second: refused for its time
  ImageLoader loader(o);

  struct Case {
    const char* name;
    const char* path;
    bool shown;
    int requestsAfterTwo;  // after two showings
    const char* secondError;  // its beginning
  };
  const Case cases[] = {
      {"more scans than allowed", "/scans.jpg", false, 1, "refused before: JPEG: "},
      {"more CPU time than allowed", "/deep.png", false, 1, "refused before: PNG: decoding took more than its CPU time"},
      {"an error status", "/busy.png", false, 2, "status 503"},
      {"a body that is not a picture", "/junk.png", false, 2, "not a PNG file"},
      {"a picture", "/cover.png", true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lastError;
    for (int showing = 0; showing < 2; ++showing) {
      std::mutex am;
      std::condition_variable cv;
      bool done = false;
      bool shown = false;
      std::string error;
      loader.load(server.url(c.path), 0, [&](std::shared_ptr<const Image> img, const std::string& e) {
        std::lock_guard<std::mutex> l(am);
        shown = img != nullptr;
        error = e;
        done = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> l(am);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return done; }));
      EXPECT_EQ(shown, c.shown);
      lastError = error;
    }
    EXPECT_EQ(lastError.substr(0, std::strlen(c.secondError)), c.secondError);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(requests[c.path], c.requestsAfterTwo) << "requests after two showings";
  }
  server.stop();
}

// Each bound of a decode refuses what passes it, with its reason; within the bounds a larger
// picture comes back reduced, in its colours.
TEST(HostilePictures, EachDecodeBoundRefusesWithItsReason) {
  auto bytesOf = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::string interlaced = testsupport::ensure_file("hostile-interlaced.png",
                                                          "convert -size 3000x2000 xc:'#00c000' -interlace PNG {out}");
  const std::string bigPng = testsupport::ensure_media("hostile-8192.png", "-f lavfi -i color=c=red:s=8192x8192 -frames:v 1");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DecodeLimits limits;
    std::string reason;  // empty: decoded
    int width;           // of the picture handed back
  };
  auto with = [](auto change) {
    DecodeLimits l;
    l.seconds = 0;  // no time bound but where the case sets one: sanitizers take many times the CPU
    change(l);
    return l;
  };
  const Case cases[] = {
      {"scans", bytesOf(makeJpeg(256, 256, true, manyScans(300))), with([](DecodeLimits&) {}), "JPEG: more than 100 scans", 0},
      {"scans times pixels", bytesOf(makeJpeg(1024, 1024, true)),
       with([](DecodeLimits& l) { l.maxScanPixels = 5ull * 1024 * 1024; }), "JPEG: 6 scans of 1048576 pixels are more work than allowed", 0},
      {"warnings", bytesOf(repeatScan(makeJpeg(256, 256, true), 20)), with([](DecodeLimits&) {}),
       "JPEG: more than 8 warnings (corrupt or repeated data)", 0},
      {"libjpeg's memory", bytesOf(makeJpeg(2048, 2048, true)), with([](DecodeLimits& l) { l.jpegWorkingBytes = 4u << 20; }),
       "JPEG: Backing store not supported", 0},
      {"CPU time", bytesOf(readAll(bigPng)), with([](DecodeLimits& l) { l.seconds = 1e-6; }),
       "PNG: decoding took more than its CPU time", 0},
      {"interlaced PNG", bytesOf(readAll(interlaced)), with([](DecodeLimits& l) { l.interlacedPngBytes = 16u << 20; }),
       "interlaced PNG of 3000 x 2000 pixels is over the cap of 16 MB for interlaced pictures", 0},
      {"interlaced PNG reduced", bytesOf(readAll(interlaced)), with([](DecodeLimits& l) { l.maxWidth = 300; }), "", 300},
      {"JPEG reduced", bytesOf(makeJpeg(2048, 1024, true)), with([](DecodeLimits& l) { l.maxHeight = 100; }), "", 200},
      {"PNG under the pixel cap", bytesOf(readAll(bigPng)), with([](DecodeLimits& l) { l.maxPixels = 1000 * 1000; }), "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto img = Image::decode(c.bytes, 1, c.limits, &error);
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(img != nullptr, c.reason.empty());
    if (!img) continue;
    EXPECT_EQ(img->width(), c.width);
    const Image::Rgba mid = img->rgbaAt(img->width() / 2, img->height() / 2);
    if (std::string(c.name) == "interlaced PNG reduced") {
      EXPECT_EQ(img->height(), 200);
      EXPECT_NEAR(mid.g, 0xc0, 1);
      EXPECT_DOUBLE_EQ(img->size().width, 3000) << "the size in points stays the file's";
    }
  }
}

// A body that stops half-way: given up after the stall time, well inside the whole-transfer time.
TEST(HostilePictures, AStalledBodyEndsAfterTheStallTime) {
  std::atomic<int64_t> lastByteMs{0};
  testsupport::FaultServer server([&](testsupport::FaultConnection& c, const testsupport::HttpRequest&) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\n\r\n\x89PNG\r\n\x1a\n");
    lastByteMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    c.stall_until_closed();
  });
  ASSERT_TRUE(server.start());
  ImageLoaderOptions o;
  o.stallSeconds = 2;
  o.timeoutMs = 60000;
  ImageLoader loader(o);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  int64_t endMs = 0;
  loader.load(server.url("/stalled.png"), 0, [&](std::shared_ptr<const Image>, const std::string& e) {
    std::lock_guard<std::mutex> l(m);
    error = e;
    endMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(70), [&] { return done; }));
  }
  EXPECT_EQ(error, "stalled: no byte for 2 s");
  const double after = double(endMs - lastByteMs.load()) / 1000.0;
  std::printf("given up %.2f s after the last byte\n", after);
  EXPECT_LT(after, 2 + 3.0) << "seconds after the last byte (the stall time and the check's period)";
  server.stop();
}

}  // namespace
