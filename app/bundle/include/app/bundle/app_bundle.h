// Where the app's artwork lives: the bundle directory drawn at build time, or the folder named by
// $ZIZEZER_BUNDLE_DIR (an installed copy).
#pragma once

#include <string>

namespace appbundle {

std::string directory();
// Makes the bundle directory the one that named images come from.
void useForNamedImages();

}  // namespace appbundle
