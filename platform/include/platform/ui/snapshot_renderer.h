// Turns a view tree into a picture (Cairo, text through Pango with "WenQuanYi Micro Hei"), for
// people to look at and for tests to sample. A window is drawn with the windows above it. Output is
// stable: fixed font, hinting off, fixed antialiasing. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace platform::ui {

// Where a live layer (one whose contents change on a thread of their own, see `Layer::live`) sits in
// a picture rendered with holes: its bounds in the picture's pixels and the part of them not
// clipped away (in which the picture is cleared for the layer's contents to go under it).
struct LiveLayerHole {
  std::shared_ptr<const Layer> layer;
  Rect bounds;   // pixels
  Rect visible;  // pixels, inside `bounds`
};

class SnapshotRenderer {
 public:
  // The picture of `root` at `scale` pixels per point (scale <= 0: the screen's).
  static std::shared_ptr<const Image> render(const View& root, double scale);
  // The same with each live layer left out and its place cleared to transparent, so that the layer's
  // latest contents can be put under the picture without drawing it again. False in `composable`
  // when a live layer could not be left out that way (under a group opacity, or turned): the
  // picture then holds it as `render` draws it.
  static std::shared_ptr<const Image> renderWithHoles(const View& root, double scale,
                                                      std::vector<LiveLayerHole>* holes, bool* composable);
  // Makes labels and buttons measure text with the face this renderer draws (see `Label`), and
  // gives web views their page engine (HTML laid out and drawn here, see `WebView`).
  static void installTextMeasure();
};

bool writePng(const Image& image, const std::string& path);

}  // namespace platform::ui
