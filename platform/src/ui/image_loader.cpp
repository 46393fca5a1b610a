#include "platform/ui/image_loader.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/paths.h"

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

class ImageLoader::Request {
 public:
  std::string url;
  std::weak_ptr<CurlTransfer> transfer;
  std::atomic<bool> cancelled{false};
};

struct ImageLoader::Core : std::enable_shared_from_this<ImageLoader::Core> {
  explicit Core(ImageLoaderOptions o) : options(std::move(o)) {}
  ImageLoaderOptions options;

  mutable std::mutex mutex;  // cache, stats and in-flight list
  std::list<std::pair<std::string, std::shared_ptr<const Image>>> lru;  // most recent first
  std::unordered_map<std::string, decltype(lru)::iterator> index;
  size_t bytes = 0;
  Stats stats;
  std::vector<std::weak_ptr<Request>> inflight;
  std::unordered_set<std::string> failed;  // addresses whose last download failed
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

  static size_t cost(const Image& img) { return size_t(img.width()) * size_t(img.height()) * 4; }

  std::shared_ptr<const Image> lookup(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = index.find(url);
    if (it == index.end()) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }

  void insert(const std::string& url, const std::shared_ptr<const Image>& img) {
    const size_t c = cost(*img);
    std::lock_guard<std::mutex> lock(mutex);
    if (c > options.memoryCacheBytes) return;
    if (auto it = index.find(url); it != index.end()) {
      bytes -= cost(*it->second->second);
      lru.erase(it->second);
      index.erase(it);
    }
    lru.emplace_front(url, img);
    index[url] = lru.begin();
    bytes += c;
    while (bytes > options.memoryCacheBytes && !lru.empty()) {
      bytes -= cost(*lru.back().second);
      index.erase(lru.back().first);
      lru.pop_back();
    }
  }

  std::string diskPath(const std::string& url) const {
    return options.diskCacheDir.empty() ? std::string() : options.diskCacheDir + "/" + cacheName(url);
  }

  std::shared_ptr<const Image> fromDisk(const std::string& url) {
    const std::string path = diskPath(url);
    if (path.empty()) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() > options.maxBodyBytes) return nullptr;
    auto img = Image::decode(bytes, options.scale);
    if (img && decompress.load()) insert(url, img);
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

  void forget(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = index.find(url); it != index.end()) {
      bytes -= cost(*it->second->second);
      lru.erase(it->second);
      index.erase(it);
    }
  }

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
  std::string body;
  bool too_large = false;

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<PictureTransfer*>(user);
    const size_t bytes = size * n;
    if (bytes > self->core->options.maxBodyBytes - self->body.size()) {
      self->too_large = true;  // ends the transfer: a long body is never held
      return 0;
    }
    self->body.append(data, bytes);
    return bytes;
  }

  void configure(CURL* e) override {
    const auto& o = core->options;
    configureWebGet(e, request->url.c_str(),
                    {static_cast<long>(o.timeoutMs), static_cast<long>(o.stallSeconds), 5L, o.maxBodyBytes}, onBody,
                    this);
  }

  void finish(std::shared_ptr<const Image> img, const std::string& error) {
    if (error != "cancelled") core->noteOutcome(request->url, error.empty());
    if (!error.empty() && error != "cancelled") {
      log_plain("ImageLoader: %s failed: %s", request->url.c_str(), error.c_str());
      std::lock_guard<std::mutex> lock(core->mutex);
      ++core->stats.failures;
    }
    std::string().swap(body);
    if (auto d = std::exchange(done, nullptr)) d(std::move(img), error);
  }

  void completed(CURL* e, CURLcode result) override {
    if (cancelled || request->cancelled) return finish(nullptr, "cancelled");
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    if (too_large || result == CURLE_FILESIZE_EXCEEDED)
      return finish(nullptr, "picture longer than " + std::to_string(core->options.maxBodyBytes) + " bytes");
    if (result != CURLE_OK) return finish(nullptr, curl_easy_strerror(result));
    if (status < 200 || status > 299) return finish(nullptr, "status " + std::to_string(status));
    const std::string ct = type ? type : "";
    if (!ct.empty() && ct.rfind("image/", 0) != 0 && ct.rfind("application/octet-stream", 0) != 0)
      return finish(nullptr, "not a picture (content type " + ct.substr(0, 64) + ")");
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    auto img = Image::decode(bytes, core->options.scale);
    if (!img) return finish(nullptr, "the picture cannot be decoded");
    if (core->decompress.load()) core->insert(request->url, img);
    core->toDisk(request->url, body);
    finish(std::move(img), "");
  }

  void cancelledByCaller() override { finish(nullptr, "cancelled"); }
};

}  // namespace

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
  if (auto img = core_->lookup(url)) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->stats.memoryHits;
    }
    if (done) done(img, "");
    return request;
  }
  if (auto img = core_->fromDisk(url)) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->stats.diskHits;
    }
    if (done) done(img, "");
    return request;
  }
  auto t = std::make_shared<PictureTransfer>();
  t->core = core_;
  t->request = request;
  t->done = std::move(done);
  t->priority = priority;
  request->transfer = t;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    ++core_->stats.downloads;
    auto& f = core_->inflight;
    f.erase(std::remove_if(f.begin(), f.end(), [](const auto& w) { return w.expired(); }), f.end());
    f.push_back(request);
  }
  CurlMulti::shared().add(t);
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
  return core_->fromDisk(key);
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
  auto request = load(url, priority, [pending, apply](std::shared_ptr<const Image> img, const std::string& error) {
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
