// What the snapshot renderer's texts share: the face and the font options (stable output).
#pragma once

#include <pango/pangocairo.h>

namespace platform::ui::detail {

inline constexpr const char* kFontFamily = "WenQuanYi Micro Hei";

// Hinting off, hint metrics off, grey antialiasing: text measures and draws alike at every scale.
void setTextOptions(PangoLayout* layout);

}  // namespace platform::ui::detail
