/*
 * Forwards image loads and cancels to the process-wide loader and keeps no list of its own. The
 * operation a load returns is the handle that cancel takes, while cancelAll is asked of the whole
 * loader, not only for loads begun here.
 */
#include "app/utils/mx_image_manager.h"

MXImageManager& MXImageManager::sharedManager() {
  static MXImageManager* manager = new MXImageManager();  // lives to the end of the process
  return *manager;
}

std::shared_ptr<MXImageManager::Operation> MXImageManager::downloadImageWithURL(const std::string& url,
                                                                                platform::ui::LoadOptions options,
                                                                                Progress, Completion completed) {
  return platform::ui::ImageLoader::shared().load(url, options, std::move(completed));
}

void MXImageManager::cancel(const std::shared_ptr<Operation>& operation) {
  platform::ui::ImageLoader::shared().cancel(operation);
}

void MXImageManager::cancelAll() { platform::ui::ImageLoader::shared().cancelAll(); }
