/*
 * Picks the artwork folder at each call and hands it to the image class.
 */
#include "app/bundle/app_bundle.h"

#include "platform/env.h"
#include "platform/ui/image.h"

namespace appbundle {

std::string directory() {
  // A variable set but empty counts as unset.
  if (auto dir = platform::get_env("ZIZEZER_BUNDLE_DIR"); dir && !dir->empty()) return *dir;
  return ZZ_APP_BUNDLE_DIR;
}

void useForNamedImages() { platform::ui::Image::setAssetDirectory(directory()); }

}  // namespace appbundle
