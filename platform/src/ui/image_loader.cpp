#include "platform/ui/image_loader.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/curl_multi.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/ui/screen.h"

namespace platform::ui {
namespace {

std::string cacheName(const std::string& url) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: stable across runs and builds
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[24];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

bool webAddress(const std::string& url) {
  auto starts = [&](const char* p) {
    const size_t n = std::strlen(p);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

}  // namespace

namespace {

// The process's decode workers: pictures are decoded here, never on the curl I/O thread (whose
// transfers would all wait) nor on the caller's (the main thread). Two lanes of two workers each:
// a legal picture may cost seconds (an 8192 x 8192 PNG of 16-bit samples in a file of some 600 KB),
// and a cover asked after a few of them must not wait in line behind them, so a picture whose header
// shows it cheap is decoded in the fast lane, every other one in the costly lane. Kept to the end
// of the process, like the I/O thread.
enum class Lane { fast, costly };

OperationQueue& decodeQueue(Lane lane) {
  static OperationQueue* fast = [] {
    auto* q = new OperationQueue(2);
    q->setName("image-decode");
    return q;
  }();
  static OperationQueue* costly = [] {
    auto* q = new OperationQueue(2);
    q->setName("image-costly");
    return q;
  }();
  return lane == Lane::fast ? *fast : *costly;
}

// Adds `op` to a lane; its thread carries the lane's name (a worker would otherwise keep the name
// of the thread that made it, the I/O thread's or main's).
void onDecodeWorker(Lane lane, std::function<void()> op) {
  decodeQueue(lane).addOperation([lane, op = std::move(op)] {
    thread_local bool named = false;
    if (!named) {
      set_current_thread_name(lane == Lane::fast ? "image-decode" : "image-costly");
      named = true;
    }
    op();
  });
}

uint32_t bigEndian(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The work of decoding `bytes` as read from the file's header, in bytes a pixel passed through (at
// least four, the RGBA each pixel becomes) times its pixels: a PNG's bytes a pixel, a JPEG's four
// and one more for each scan of a progressive file (each scan is a pass over all its coefficients).
// 0 when the header is not understood: such a picture is not known to be cheap.
uint64_t decodeWork(const std::string& b) {
  if (b.size() >= 29 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
    const uint64_t w = bigEndian(b, 16, 4), h = bigEndian(b, 20, 4);
    const unsigned depth = static_cast<unsigned char>(b[24]), type = static_cast<unsigned char>(b[25]);
    const bool interlaced = b[28] != 0;
    static const unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned channels = type < 7 ? kChannels[type] : 0;
    if (!w || !h || !channels || depth == 0 || depth > 16) return 0;
    const uint64_t perPixel = std::max<uint64_t>(4, channels * ((depth + 7) / 8));
    return w * h * perPixel * (interlaced ? 2 : 1);  // interlaced: read whole, then passed again
  }
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) return 0;
  // The frame header before the first scan: segments are skipped by their lengths.
  uint64_t pixels = 0;
  bool progressive = false;
  for (size_t pos = 2; pos + 4 <= b.size() && !pixels;) {
    if (static_cast<unsigned char>(b[pos]) != 0xFF) return 0;
    const unsigned marker = static_cast<unsigned char>(b[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 0;  // a scan or the end before any frame
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    const size_t len = bigEndian(b, pos + 2, 2);
    if (len < 2) return 0;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (pos + 9 > b.size()) return 0;
      pixels = uint64_t(bigEndian(b, pos + 5, 2)) * bigEndian(b, pos + 7, 2);
      progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      if (!pixels) return 0;
    }
    pos += 2 + len;
  }
  if (!pixels) return 0;
  if (!progressive) return pixels * 4;
  // A scan header's marker never stands inside coded data (0xFF is stuffed there) and seldom in
  // other segments; counting too many only makes the picture look dearer.
  uint64_t scans = 0;
  for (size_t at = b.find("\xFF\xDA"); at != std::string::npos; at = b.find("\xFF\xDA", at + 2)) ++scans;
  return pixels * (4 + scans);
}

// Decodes of at most this much work take the fast lane: a 2048 x 2048 picture of 8-bit samples,
// some tens of milliseconds of a worker.
constexpr uint64_t kFastLaneWork = 2048ull * 2048ull * 4;

Lane laneFor(const std::string& bytes) {
  const uint64_t work = decodeWork(bytes);
  return work > 0 && work <= kFastLaneWork ? Lane::fast : Lane::costly;
}

std::atomic<size_t>& heldBytes() {
  static auto* held = new std::atomic<size_t>(0);
  return *held;
}

size_t pictureBytes(const Image& img) { return size_t(img.width()) * size_t(img.height()) * 4; }

// The same picture, its bytes counted in `heldBytes` while anyone holds it.
std::shared_ptr<const Image> counted(std::shared_ptr<const Image> img) {
  const size_t n = pictureBytes(*img);
  heldBytes().fetch_add(n);
  const Image* raw = img.get();
  return std::shared_ptr<const Image>(raw, [img = std::move(img), n](const Image*) mutable {
    img.reset();
    heldBytes().fetch_sub(n);
  });
}

// The pixel size a load is shown at; 0 on a side: not known.
struct Bound {
  int width = 0;
  int height = 0;
  // A picture made for `made` serves a load for this bound.
  bool servedBy(const Bound& made) const {
    auto side = [](int want, int have) { return have == 0 || (want != 0 && have >= want); };
    return side(width, made.width) && side(height, made.height);
  }
  // A load for this bound asks at least the picture made for `other`: as large on each side.
  bool asksAsMuchAs(const Bound& other) const {
    auto side = [](int want, int than) { return want == 0 || (than != 0 && want >= than); };
    return side(width, other.width) && side(height, other.height);
  }
};

}  // namespace

class ImageLoader::Request {
 public:
  std::string url;
  std::weak_ptr<CurlTransfer> transfer;
  std::atomic<bool> cancelled{false};
};

struct ImageLoader::Core : std::enable_shared_from_this<ImageLoader::Core> {
  explicit Core(ImageLoaderOptions o) : options(std::move(o)) {}
  ImageLoaderOptions options;

  struct Entry {
    std::string url;
    std::shared_ptr<const Image> image;
    Bound bound;   // what it was made for
    bool whole;    // decoded at the file's own size: serves every bound
  };
  mutable std::mutex mutex;  // cache, stats and in-flight list
  std::list<Entry> lru;      // most recent first
  std::unordered_map<std::string, decltype(lru)::iterator> index;
  size_t bytes = 0;
  Stats stats;
  std::vector<std::weak_ptr<Request>> inflight;
  std::unordered_set<std::string> failed;  // addresses whose last download failed
  // Addresses whose picture a bound of the decode refused (its size, scans, working memory, CPU
  // time), with the view bound it was refused for and why: the same bytes would be refused again
  // after the same work, so they are neither fetched nor decoded again for that bound or a larger
  // one, even by loads that retry failures (those retry transfers, which may go better next time).
  struct Refusal {
    Bound bound;
    std::string reason;
  };
  std::unordered_map<std::string, Refusal> refused;
  std::atomic<bool> decompress{true};

  // Main thread only: the load each view waits for.
  struct ViewLoad {
    std::weak_ptr<ImageView> view;  // a dead view's address may come back for a new view
    std::string url;
    std::shared_ptr<Request> request;
    uint64_t generation = 0;
  };
  std::map<const ImageView*, ViewLoad> views;
  uint64_t next_generation = 1;

  static size_t cost(const Image& img) { return pictureBytes(img); }

  // Any picture of the address when `bound` is null.
  std::shared_ptr<const Image> lookup(const std::string& url, const Bound* bound = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = index.find(url);
    if (it == index.end()) return nullptr;
    const Entry& e = *it->second;
    if (bound && !e.whole && !bound->servedBy(e.bound)) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return e.image;
  }

  void eraseLocked(decltype(index)::iterator it) {
    bytes -= cost(*it->second->image);
    lru.erase(it->second);
    index.erase(it);
  }

  void insert(const std::string& url, const std::shared_ptr<const Image>& img, Bound bound = {}, bool whole = true) {
    const size_t c = cost(*img);
    std::lock_guard<std::mutex> lock(mutex);
    if (c > options.memoryCacheBytes) return;
    if (auto it = index.find(url); it != index.end()) eraseLocked(it);
    lru.push_front({url, img, bound, whole});
    index[url] = lru.begin();
    bytes += c;
    while (bytes > options.memoryCacheBytes && !lru.empty()) eraseLocked(index.find(lru.back().url));
  }

  // Lets go of the least recently used pictures of the memory cache until the pictures held
  // process-wide leave room for `need` more bytes, or the cache is empty.
  void makeRoom(size_t need) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!lru.empty() && heldBytes().load() + need > options.heldBytes) eraseLocked(index.find(lru.back().url));
  }

  // Decode worker: the picture of `bytes` for `bound`, within the loader's limits; null with the
  // reason in `error` (and `overBound`, when given, true when a bound of the decode refused it).
  std::shared_ptr<const Image> decode(const std::string& bytes, Bound bound, std::string& error,
                                      bool* overBound = nullptr) {
    DecodeLimits limits;
    limits.maxWidth = bound.width;
    limits.maxHeight = bound.height;
    limits.maxPixels = options.maxPicturePixels;
    limits.seconds = options.decodeSeconds;
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    auto img = Image::decode(data, options.scale, limits, &error, overBound);
    if (!img) {
      if (error.empty()) error = "the picture cannot be decoded";
      return nullptr;
    }
    const size_t need = cost(*img);
    if (heldBytes().load() + need > options.heldBytes) makeRoom(need);
    if (heldBytes().load() + need > options.heldBytes) {
      error = "pictures held take " + std::to_string(heldBytes().load() >> 20) + " MB, no room for " +
              std::to_string(need >> 20) + " MB more";
      return nullptr;
    }
    return counted(std::move(img));
  }

  std::string diskPath(const std::string& url) const {
    return options.diskCacheDir.empty() ? std::string() : options.diskCacheDir + "/" + cacheName(url);
  }

  // The disk cache's bytes of the address ("" when none or unreadable).
  std::string diskBytes(const std::string& url) const {
    const std::string path = diskPath(url);
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > options.maxBodyBytes) return {};
    return bytes;
  }

  bool onDisk(const std::string& url) const {
    const std::string path = diskPath(url);
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }

  // The caller's thread: the disk picture, decoded at the loader's own bound.
  std::shared_ptr<const Image> fromDiskNow(const std::string& url) {
    const std::string bytes = diskBytes(url);
    if (bytes.empty()) return nullptr;
    std::string error;
    auto img = decode(bytes, {}, error);
    if (img && decompress.load()) insert(url, img, {}, false);
    return img;
  }

  bool toDisk(const std::string& url, const std::string& bytes) {
    const std::string path = diskPath(url);
    if (path.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(options.diskCacheDir, ec);
    std::string error;
    if (!write_file_atomically(path, bytes, 0644, &error)) {
      log_error("ImageLoader: cannot keep a picture on disk: %s", error.c_str());
      return false;
    }
    return true;
  }

  void noteOutcome(const std::string& url, bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) {
      failed.erase(url);
    } else if (failed.size() < 4096) {  // a bound: hostile lists of addresses cannot grow it forever
      failed.insert(url);
    }
  }

  void noteRefusal(const std::string& url, Bound bound, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refused.size() < 4096 || refused.count(url)) refused[url] = {bound, reason};  // bounded as `failed`
  }

  // The reason a bound refused the address's picture for `bound` or a smaller one ("" when none).
  std::string refusedBefore(const std::string& url, Bound bound) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = refused.find(url);
    return it != refused.end() && bound.asksAsMuchAs(it->second.bound) ? it->second.reason : std::string();
  }

  void noteFailure(const std::string& url, const std::string& error) {
    log_plain("ImageLoader: %s failed: %s", url.substr(0, 200).c_str(), error.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.failures;
  }

  void forget(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = index.find(url); it != index.end()) eraseLocked(it);
  }

  void track(const std::shared_ptr<Request>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& f = inflight;
    f.erase(std::remove_if(f.begin(), f.end(), [](const auto& w) { return w.expired(); }), f.end());
    f.push_back(request);
  }

  void download(const std::shared_ptr<Request>& request, int priority, Bound bound, RawCompletion done);

  // Decode worker of the lane the bytes' header asks: decodes downloaded bytes, keeps them on disk
  // and the picture in memory.
  void decodeDownload(const std::shared_ptr<Request>& request, std::string body, Bound bound, RawCompletion done) {
    const Lane lane = laneFor(body);
    onDecodeWorker(lane, [self = shared_from_this(), request, body = std::move(body), bound,
                          done = std::move(done)]() mutable {
      if (request->cancelled) return done(nullptr, "cancelled");
      std::string error;
      bool overBound = false;
      auto img = self->decode(body, bound, error, &overBound);
      if (request->cancelled) return done(nullptr, "cancelled");
      self->noteOutcome(request->url, img != nullptr);
      if (!img) {
        if (overBound) self->noteRefusal(request->url, bound, error);
        self->noteFailure(request->url, error);
        return done(nullptr, error);
      }
      if (self->decompress.load()) self->insert(request->url, img, bound, !self->reduced(*img));
      self->toDisk(request->url, body);
      std::string().swap(body);
      done(std::move(img), "");
    });
  }

  // Fast lane: reads the disk cache's bytes, then decodes them in the lane their header asks.
  void decodeFromDisk(const std::shared_ptr<Request>& request, int priority, Bound bound, RawCompletion done) {
    onDecodeWorker(Lane::fast, [self = shared_from_this(), request, priority, bound, done = std::move(done)]() mutable {
      if (request->cancelled) return done(nullptr, "cancelled");
      std::string bytes = self->diskBytes(request->url);
      if (bytes.empty()) return self->download(request, priority, bound, std::move(done));
      if (laneFor(bytes) == Lane::fast) return self->decodeDiskBytes(request, priority, bound, std::move(bytes), std::move(done));
      onDecodeWorker(Lane::costly, [self, request, priority, bound, bytes = std::move(bytes), done = std::move(done)]() mutable {
        self->decodeDiskBytes(request, priority, bound, std::move(bytes), std::move(done));
      });
    });
  }

  // Decode worker: the picture from the disk cache's bytes, or a download when they do not serve.
  void decodeDiskBytes(const std::shared_ptr<Request>& request, int priority, Bound bound, std::string bytes,
                       RawCompletion done) {
    if (request->cancelled) return done(nullptr, "cancelled");
    std::string error;
    bool overBound = false;
    std::shared_ptr<const Image> img = decode(bytes, bound, error, &overBound);
    std::string().swap(bytes);
    if (request->cancelled) return done(nullptr, "cancelled");
    if (!img && overBound) {  // the server's bytes: downloading them again would end the same way
      noteOutcome(request->url, false);
      noteRefusal(request->url, bound, error);
      noteFailure(request->url, error);
      return done(nullptr, error);
    }
    if (!img) return download(request, priority, bound, std::move(done));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stats.diskHits;
    }
    if (decompress.load()) insert(request->url, img, bound, !reduced(*img));
    done(std::move(img), "");
  }

  // A decoded picture smaller than its file's (its scale moved off the loader's).
  bool reduced(const Image& img) const { return std::abs(img.scale() - options.scale) > 1e-9; }

  // Removes the regular files of the disk cache for which `expired` answers true.
  template <class Pred>
  int removeDiskFiles(Pred expired) {
    if (options.diskCacheDir.empty()) return 0;
    namespace fs = std::filesystem;
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(options.diskCacheDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe) || fe) continue;
      if (!expired(*it)) continue;
      if (fs::remove(it->path(), fe)) ++removed;
    }
    return removed;
  }
};

namespace {

class PictureTransfer : public CurlTransfer {
 public:
  std::shared_ptr<ImageLoader::Core> core;
  std::shared_ptr<ImageLoader::Request> request;
  ImageLoader::RawCompletion done;
  Bound bound;
  std::string body;
  bool too_large = false;
  bool stalled = false;
  std::chrono::steady_clock::time_point last_byte;

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<PictureTransfer*>(user);
    const size_t bytes = size * n;
    if (bytes > self->core->options.maxBodyBytes - self->body.size()) {
      self->too_large = true;  // ends the transfer: a long body is never held
      return 0;
    }
    self->body.append(data, bytes);
    self->last_byte = std::chrono::steady_clock::now();
    return bytes;
  }

  // curl's own low-speed check averages over a window of seconds before it starts counting, so a
  // stall would end seconds late: the stall is measured here from the last byte.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<PictureTransfer*>(user);
    if (std::chrono::steady_clock::now() - self->last_byte < std::chrono::seconds(self->core->options.stallSeconds)) return 0;
    self->stalled = true;
    return 1;
  }

  void configure(CURL* e) override {
    const auto& o = core->options;
    configureWebGet(e, request->url.c_str(),
                    {static_cast<long>(o.timeoutMs), static_cast<long>(o.stallSeconds), 5L, o.maxBodyBytes}, onBody,
                    this);
    last_byte = std::chrono::steady_clock::now();
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  void finish(std::shared_ptr<const Image> img, const std::string& error) {
    if (error != "cancelled") core->noteOutcome(request->url, error.empty());
    if (!error.empty() && error != "cancelled") core->noteFailure(request->url, error);
    std::string().swap(body);
    if (auto d = std::exchange(done, nullptr)) d(std::move(img), error);
  }

  // The answer is checked here; its picture is decoded on a decode worker.
  void completed(CURL* e, CURLcode result) override {
    if (cancelled || request->cancelled) return finish(nullptr, "cancelled");
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    if (too_large || result == CURLE_FILESIZE_EXCEEDED)
      return finish(nullptr, "picture longer than " + std::to_string(core->options.maxBodyBytes) + " bytes");
    if (stalled) return finish(nullptr, "stalled: no byte for " + std::to_string(core->options.stallSeconds) + " s");
    if (result != CURLE_OK) return finish(nullptr, curl_easy_strerror(result));
    if (status < 200 || status > 299) return finish(nullptr, "status " + std::to_string(status));
    const std::string ct = type ? type : "";
    if (!ct.empty() && ct.rfind("image/", 0) != 0 && ct.rfind("application/octet-stream", 0) != 0)
      return finish(nullptr, "not a picture (content type " + ct.substr(0, 64) + ")");
    core->decodeDownload(request, std::move(body), bound, std::exchange(done, nullptr));
  }

  void cancelledByCaller() override { finish(nullptr, "cancelled"); }
};

}  // namespace

void ImageLoader::Core::download(const std::shared_ptr<Request>& request, int priority, Bound bound, RawCompletion done) {
  auto t = std::make_shared<PictureTransfer>();
  t->core = shared_from_this();
  t->request = request;
  t->done = std::move(done);
  t->bound = bound;
  t->priority = priority;
  request->transfer = t;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.downloads;
  }
  CurlMulti::shared().add(t);
  // Cancelled while the transfer was being made: the I/O thread would not hear of it.
  if (request->cancelled) CurlMulti::shared().cancel(t);
}

ImageLoader::ImageLoader(ImageLoaderOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

ImageLoader::~ImageLoader() { cancelAll(); }

ImageLoader& ImageLoader::shared() {
  static ImageLoader* loader = [] {
    ImageLoaderOptions o;
    o.diskCacheDir = defaultDiskCacheDir();
    return new ImageLoader(o);
  }();
  return *loader;
}

std::string ImageLoader::defaultDiskCacheDir() { return app_data_dir() + "/ImageCache"; }

std::shared_ptr<ImageLoader::Request> ImageLoader::load(const std::string& url, int priority, RawCompletion done) {
  LoadOptions o;
  o.priority = priority;
  o.retryFailed = true;
  return load(url, o, std::move(done));
}

std::shared_ptr<ImageLoader::Request> ImageLoader::load(const std::string& url, LoadOptions options,
                                                        RawCompletion done) {
  const int priority = options.priority;
  auto request = std::make_shared<Request>();
  request->url = url;
  if (!webAddress(url)) {
    log_plain("ImageLoader: %s refused: only http and https addresses are loaded", url.substr(0, 200).c_str());
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->stats.failures;
    }
    core_->noteOutcome(url.substr(0, 2048), false);
    if (done) done(nullptr, "refused");
    return request;
  }
  const Bound bound{std::max(options.maxWidth, 0), std::max(options.maxHeight, 0)};
  if (const std::string reason = core_->refusedBefore(url, bound); !reason.empty()) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->stats.failures;
    }
    if (done) done(nullptr, "refused before: " + reason);
    return request;
  }
  if (!options.retryFailed) {
    bool before = false;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      before = core_->failed.count(url) != 0;
    }
    if (before) {
      if (done) done(nullptr, "failed before");
      return request;
    }
  }
  if (auto img = core_->lookup(url, &bound)) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->stats.memoryHits;
    }
    if (done) done(img, "");
    return request;
  }
  if (!done) done = [](std::shared_ptr<const Image>, const std::string&) {};
  core_->track(request);
  if (core_->onDisk(url)) {
    core_->decodeFromDisk(request, priority, bound, std::move(done));
  } else {
    core_->download(request, priority, bound, std::move(done));
  }
  return request;
}

void ImageLoader::cancel(const std::shared_ptr<Request>& request) {
  if (!request) return;
  request->cancelled = true;
  if (auto t = request->transfer.lock()) CurlMulti::shared().cancel(t);
}

void ImageLoader::cancelAll() {
  std::vector<std::weak_ptr<Request>> all;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    all.swap(core_->inflight);
  }
  for (auto& w : all) {
    if (auto r = w.lock()) cancel(r);
  }
}

std::shared_ptr<const Image> ImageLoader::memoryImage(const std::string& url) const { return core_->lookup(url); }

size_t ImageLoader::heldPictureBytes() { return heldBytes().load(); }

size_t ImageLoader::memoryBytes() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->bytes;
}

void ImageLoader::clearMemory() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->lru.clear();
  core_->index.clear();
  core_->bytes = 0;
}

std::shared_ptr<const Image> ImageLoader::cachedImage(const std::string& key) {
  if (auto img = core_->lookup(key)) return img;
  return core_->fromDiskNow(key);
}

bool ImageLoader::storeImage(const std::shared_ptr<const Image>& image, const std::string& key) {
  if (!image) return false;
  core_->insert(key, image);
  const std::vector<uint8_t> png = image->encodePng();
  if (png.empty()) return false;
  return core_->toDisk(key, std::string(png.begin(), png.end()));
}

void ImageLoader::removeImage(const std::string& key) {
  core_->forget(key);
  const std::string path = core_->diskPath(key);
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

int ImageLoader::cleanDisk() {
  namespace fs = std::filesystem;
  const auto age = std::chrono::duration_cast<fs::file_time_type::duration>(
      std::chrono::duration<double>(core_->options.diskMaxAgeSeconds));
  const auto oldest = fs::file_time_type::clock::now() - age;
  return core_->removeDiskFiles([&](const fs::directory_entry& e) {
    std::error_code ec;
    const auto t = e.last_write_time(ec);
    return !ec && t < oldest;
  });
}

int ImageLoader::clearDisk() {
  return core_->removeDiskFiles([](const std::filesystem::directory_entry&) { return true; });
}

const std::string& ImageLoader::diskCacheDir() const { return core_->options.diskCacheDir; }

void ImageLoader::setDecompressImages(bool on) { core_->decompress.store(on); }

bool ImageLoader::decompressImages() const { return core_->decompress.load(); }

ImageLoader::Stats ImageLoader::stats() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->stats;
}

void ImageLoader::setImage(const std::shared_ptr<ImageView>& view, const std::string& url,
                           std::shared_ptr<const Image> placeholder, int priority, std::function<void(bool)> completed) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!view) return;
  const ImageView* key = view.get();
  auto& views = core_->views;
  if (views.size() > 256) {
    for (auto it = views.begin(); it != views.end();) it = it->second.view.expired() ? views.erase(it) : std::next(it);
  }
  auto& slot = views[key];
  if (slot.request) cancel(slot.request);  // the row was reused: its old answer must not land
  slot = {view, url, nullptr, core_->next_generation++};
  const uint64_t generation = slot.generation;
  view->setImage(placeholder);
  std::weak_ptr<ImageView> weak = view;
  std::weak_ptr<Core> weak_core = core_;
  auto apply = [weak, weak_core, key, generation, completed](std::shared_ptr<const Image> img) {
    auto core = weak_core.lock();
    auto v = weak.lock();
    if (!core) return;
    auto it = core->views.find(key);
    if (it == core->views.end() || it->second.generation != generation) return;  // replaced meanwhile
    it->second.request.reset();
    if (!v) {
      core->views.erase(it);
      return;
    }
    if (img) v->setImage(img);
    if (completed) completed(img != nullptr);
  };
  // A cache hit or a refusal answers inside `load`, on this thread: it is applied after `load`
  // returns. A download answers later on the I/O thread and is posted to main. The state is shared,
  // as the I/O thread's answer may come after this call has returned.
  struct Pending {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> inside{true};
    std::shared_ptr<const Image> image;
    bool answered = false;
  };
  auto pending = std::make_shared<Pending>();
  LoadOptions lo;
  lo.priority = priority;
  lo.retryFailed = true;
  const double scale = Screen::scale() > 0 ? Screen::scale() : 1;
  auto pixels = [scale](double points) { return static_cast<int>(std::ceil(std::clamp(points * scale, 0.0, 65536.0))); };
  lo.maxWidth = pixels(view->bounds().width());
  lo.maxHeight = pixels(view->bounds().height());
  auto request = load(url, lo, [pending, apply](std::shared_ptr<const Image> img, const std::string& error) {
    if (error == "cancelled") return;
    if (pending->inside.load() && std::this_thread::get_id() == pending->caller) {
      pending->image = std::move(img);
      pending->answered = true;
      return;
    }
    main_post([apply, img] { apply(img); }, "image loader answer");
  });
  pending->inside = false;
  if (pending->answered) {
    apply(pending->image);
  } else {
    core_->views[key].request = request;
  }
}

void ImageLoader::cancelFor(const ImageView& view) {
  PLATFORM_UI_ASSERT_MAIN();
  auto it = core_->views.find(&view);
  if (it == core_->views.end()) return;
  if (it->second.request) cancel(it->second.request);
  core_->views.erase(it);
}

std::string ImageLoader::addressFor(const ImageView& view) const {
  auto it = core_->views.find(&view);
  return it == core_->views.end() || it->second.view.expired() ? std::string() : it->second.url;
}

}  // namespace platform::ui
