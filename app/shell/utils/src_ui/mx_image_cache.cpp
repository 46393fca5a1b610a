/*
 * Passes image lookups, stores, removals and disk cleaning to the process-wide image loader, so
 * entries stored here share that loader's cache with its other users. Callers reach it through one
 * shared instance.
 */
#include "app/utils/mx_image_cache.h"

#include "platform/paths.h"

namespace {

platform::ui::ImageLoaderOptions ownOptions() {
  platform::ui::ImageLoaderOptions o;
  o.diskCacheDir = platform::app_data_dir() + "/" + MXImageCache::kNamespace;
  return o;
}

}  // namespace

MXImageCache::MXImageCache() : own_(ownOptions()) {}

MXImageCache& MXImageCache::sharedImageCache() {
  static MXImageCache* cache = new MXImageCache();  // lives to the end of the process
  // Runs on each call, not just the first, so asking for the cache sets this option on the shared
  // loader again.
  platform::ui::ImageLoader::shared().setDecompressImages(false);
  return *cache;
}

std::shared_ptr<const platform::ui::Image> MXImageCache::imageFromKey(const std::string& key) {
  return platform::ui::ImageLoader::shared().cachedImage(key);
}

bool MXImageCache::storeImage(const std::shared_ptr<const platform::ui::Image>& image, const std::string& key) {
  return platform::ui::ImageLoader::shared().storeImage(image, key);
}

void MXImageCache::removeImageForKey(const std::string& key) { platform::ui::ImageLoader::shared().removeImage(key); }

int MXImageCache::cleanDisk() { return platform::ui::ImageLoader::shared().cleanDisk(); }

int MXImageCache::clearDisk() { return platform::ui::ImageLoader::shared().clearDisk(); }
