// What reaches Pango: every text the renderer and the page engine give a Pango layout passes through
// this test binary's own `pango_layout_set_text` on its way to the real one, which counts it.
#pragma once

#include <cstddef>

namespace ui_test {

// The longest text the calling thread gave a layout since its last reset.
size_t longestLayoutTextOnThisThread();
void resetLongestLayoutTextOnThisThread();
// Texts given to layouts by every thread since the process started.
size_t layoutTextsSet();

}  // namespace ui_test
