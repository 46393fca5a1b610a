// Turns a view tree into a picture (Cairo, text through Pango with "WenQuanYi Micro Hei"), for
// people to look at and for tests to sample. A window is drawn with the windows above it. Output is
// stable: fixed font, hinting off, fixed antialiasing. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace platform::ui {

class SnapshotRenderer {
 public:
  // The picture of `root` at `scale` pixels per point (scale <= 0: the screen's).
  static std::shared_ptr<const Image> render(const View& root, double scale);
  // Makes labels and buttons measure text with the face this renderer draws (see `Label`), and
  // gives web views their page engine (HTML laid out and drawn here, see `WebView`).
  static void installTextMeasure();
};

bool writePng(const Image& image, const std::string& path);

}  // namespace platform::ui
