// Downloads pictures over HTTP on the shared curl I/O thread, with priorities, a memory cache (least
// recently used out first, bounded in decoded bytes) and an optional disk cache of the downloaded
// bytes. Pictures are decoded on the loader's decode workers, never on the I/O thread nor on the
// caller's: a download and a picture read back from the disk cache both go there. The workers are
// two lanes of two threads for the process: pictures whose header shows them cheap to decode, and
// the others, so a small picture never waits behind costly ones. Each decode is bounded in work, time and memory, and its picture is reduced to the
// pixel size it is shown at (and to `maxPicturePixels`); the pictures the loader has handed out and
// that are still held count against `heldBytes`. Raw loads complete on a decode worker or on the
// I/O thread (a memory hit or a refusal at once on the caller's); the view helper completes on main
// and drops the earlier load of a reused view, so a late answer never lands in a row that now shows
// another address. Only http and https are fetched and followed; bad answers (an error status, a
// body that is not a picture, a cut, oversized or too costly picture, a stalled server) are logged
// and leave the placeholder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"

namespace platform::ui {

struct ImageLoaderOptions {
  size_t memoryCacheBytes = 64u << 20;  // decoded bytes kept in memory
  std::string diskCacheDir;             // empty: no disk cache
  int timeoutMs = 15000;                // whole transfer
  int stallSeconds = 10;                // no byte for this long ends the transfer
  size_t maxBodyBytes = 16u << 20;      // downloaded bytes of one picture
  uint64_t maxPicturePixels = 2048ull * 2048ull;  // a larger picture is reduced to this many pixels
  size_t heldBytes = 256u << 20;        // decoded bytes of the loader's pictures held at once, process-wide
  double decodeSeconds = 5;             // CPU time of one decode
  double scale = 1;                     // points per pixel of decoded pictures
  double diskMaxAgeSeconds = 7 * 24 * 3600;  // `cleanDisk` removes files older than this
};

struct LoadOptions {
  int priority = 0;
  // An address whose last download failed (an error status, a picture that does not decode, a
  // refused address) is answered "failed before" at once unless this is set. A picture that a
  // bound of the decode refused (size, scans, memory, CPU time) is answered "refused before: ..."
  // at once for the same view size or a larger one, set or not: its bytes would be refused again.
  bool retryFailed = false;
  // The pixel size the picture is shown at (0: not known): the picture handed back covers it and
  // is no larger, unless the file's picture is smaller.
  int maxWidth = 0;
  int maxHeight = 0;
};

class ImageLoader {
 public:
  using RawCompletion = std::function<void(std::shared_ptr<const Image> image, const std::string& error)>;
  struct Stats {
    uint64_t downloads = 0;  // transfers started
    uint64_t memoryHits = 0;
    uint64_t diskHits = 0;
    uint64_t failures = 0;
  };
  class Request;

  explicit ImageLoader(ImageLoaderOptions options = {});
  ~ImageLoader();  // cancels what is in flight
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  // The application's loader, with its disk cache under the app data directory.
  static ImageLoader& shared();
  static std::string defaultDiskCacheDir();

  // `done` runs exactly once: on a decode worker after a download or a read from the disk cache, on
  // the I/O thread when a transfer fails or is cancelled, or at once on this thread for a memory hit
  // or an address that is refused.
  // This form always retries addresses that failed before (list rows ask again when scrolled back).
  std::shared_ptr<Request> load(const std::string& url, int priority, RawCompletion done);
  std::shared_ptr<Request> load(const std::string& url, LoadOptions options, RawCompletion done);
  void cancel(const std::shared_ptr<Request>& request);
  void cancelAll();

  std::shared_ptr<const Image> memoryImage(const std::string& url) const;
  size_t memoryBytes() const;
  void clearMemory();
  Stats stats() const;

  // The cache by key (an address or any text): the memory picture, else the one on disk, read and
  // decoded (within the loader's bounds) on this thread: call it off the main thread.
  std::shared_ptr<const Image> cachedImage(const std::string& key);
  // Keeps the picture in memory and on disk, encoded anew as PNG (the bytes it came from may be
  // gone). False when the disk write failed.
  bool storeImage(const std::shared_ptr<const Image>& image, const std::string& key);
  void removeImage(const std::string& key);
  // Removes disk files older than the options' age; returns how many went.
  int cleanDisk();
  // Removes every disk file of this cache; returns how many went.
  int clearDisk();
  const std::string& diskCacheDir() const;

  // Off: decoded pictures are not kept in the memory cache (they stay on disk and are decoded again
  // when asked), which trades decoding time for memory with large pictures. On by default.
  void setDecompressImages(bool on);
  bool decompressImages() const;

  // Main thread: shows `placeholder` now and the picture when it arrives, at most at the view's
  // pixel size (its bounds at the screen's scale). A later call for the same
  // view replaces this one (its load is cancelled and its answer ignored). `completed(true)` runs
  // on main when the picture was set, `completed(false)` when the placeholder stays.
  void setImage(const std::shared_ptr<ImageView>& view, const std::string& url,
                std::shared_ptr<const Image> placeholder = nullptr, int priority = 0,
                std::function<void(bool)> completed = nullptr);
  void cancelFor(const ImageView& view);
  // The address the view waits for or shows ("" when none).
  std::string addressFor(const ImageView& view) const;

  // Decoded bytes of the pictures the loaders made that are still held somewhere (process-wide).
  static size_t heldPictureBytes();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::ui
