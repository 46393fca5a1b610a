// The app's image store by key: a cache of its own made under the name "ImageStore", whose
// operations all act on the image loader's shared cache, the one every screen's pictures go through.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/image_loader.h"

class MXImageCache {
 public:
  static constexpr const char* kNamespace = "ImageStore";

  // Made once for the process. Every call also turns decompression off on the shared loader (it is
  // both the shared cache and the shared downloader here), trading decode time for memory.
  static MXImageCache& sharedImageCache();

  std::shared_ptr<const platform::ui::Image> imageFromKey(const std::string& key);
  // Memory and disk; the disk copy is encoded anew from the picture. False when the disk write
  // failed (the memory copy is kept).
  bool storeImage(const std::shared_ptr<const platform::ui::Image>& image, const std::string& key);
  void removeImageForKey(const std::string& key);
  int cleanDisk();  // expired files only
  int clearDisk();  // every file

  const std::string& nameSpace() const { return name_; }
  // The folder of this cache's own storage, which the operations above leave alone.
  const std::string& ownDiskCacheDir() const { return own_.diskCacheDir(); }

 private:
  MXImageCache();
  std::string name_ = kNamespace;
  platform::ui::ImageLoader own_;
};
