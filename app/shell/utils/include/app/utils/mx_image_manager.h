// The app's download manager: a process-wide front of the image loader's shared downloads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/image_loader.h"

class MXImageManager {
 public:
  using Operation = platform::ui::ImageLoader::Request;
  using Completion = platform::ui::ImageLoader::RawCompletion;
  // Bytes received and expected; the loader reports no progress, so it is never called.
  using Progress = std::function<void(long long received, long long expected)>;

  static MXImageManager& sharedManager();

  // The completion runs once: on the loader's I/O thread after a download, or at once on this thread
  // for a cached picture, a refused address or one that failed before (without `retryFailed`).
  std::shared_ptr<Operation> downloadImageWithURL(const std::string& url, platform::ui::LoadOptions options,
                                                  Progress progress, Completion completed);
  void cancel(const std::shared_ptr<Operation>& operation);
  void cancelAll();

 private:
  MXImageManager() = default;
};
