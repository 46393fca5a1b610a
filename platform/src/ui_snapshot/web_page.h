// The web view's page engine: HTML parsed and laid out by litehtml, text measured and drawn with
// Pango in the renderer's face, boxes drawn with Cairo.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>

#include "platform/ui/geometry.h"
#include "platform/ui/web_view.h"

namespace platform::ui::detail {

std::shared_ptr<WebPage> makeWebPage(const std::string& html, const std::string& baseUrl,
                                     const PageWorkBudget& budget, std::string* error);
// Draws the part of `page` inside `visible` (page coordinates) at the current origin of `cr`.
void drawWebPage(cairo_t* cr, WebPage& page, Rect visible);

}  // namespace platform::ui::detail
