/*
 * Draws a tree of views into an ARGB32 Cairo surface and returns the pixels as an Image. render()
 * sets up the surface and scale, then drawView() walks the tree back to front: each view's layer
 * body and contents, its sublayers, what its kind adds (wheel, web page, label text), then its
 * subviews. Drawing is in points, with the surface's scale turning them into pixels.
 * renderWithHoles() runs the same walk while g_hole_state is set, so that live layers are cut out
 * and listed instead of painted. installTextMeasure() hands labels the same Pango setup for
 * measuring, and must run before they depend on it.
 */
#include "platform/ui/snapshot_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/log.h"
#include "platform/ui/application.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/screen.h"
#include "platform/ui/web_view.h"
#include "platform/ui/window.h"
#include "text_style.h"
#include "web_page.h"

namespace platform::ui {

void detail::setTextOptions(PangoLayout* layout) {
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), fo);
  // The layout caches its shaping, so it has to be told that its context changed or the old font
  // options could stay in use.
  pango_layout_context_changed(layout);
  cairo_font_options_destroy(fo);
}

namespace {

using detail::kFontFamily;

void setColor(cairo_t* cr, Color c, double extraAlpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * extraAlpha); }

void roundedRect(cairo_t* cr, Rect r, double radius) {
  const double x = r.minX(), y = r.minY(), w = r.width(), h = r.height();
  // A radius beyond half the shorter side would make the arcs overlap: 30 on a 40 x 20 box becomes
  // 10, a pill shape. An empty box brings the radius to 0 or less and falls to the plain
  // rectangle.
  radius = std::min({radius, w / 2, h / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path the first arc would be joined by a line to whatever point the context
  // was at.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Cairo reads the image's pixels in place: both are premultiplied ARGB32 in native order.
cairo_surface_t* surfaceOf(const Image& img) {
  // The surface borrows the pixels, so the image must outlive it. The stride of width * 4 means
  // rows are packed without padding. The const is cast away because Cairo takes a writable
  // pointer, but the surface is used just as a source.
  return cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(img.pixels().data())), CAIRO_FORMAT_ARGB32, img.width(),
      img.height(), img.width() * 4);
}

void drawImage(cairo_t* cr, const Image& img, Rect box, ContentMode mode) {
  const Size natural = img.size();
  if (natural.width <= 0 || natural.height <= 0 || box.isEmpty()) return;
  double sx = box.width() / natural.width, sy = box.height() / natural.height;
  switch (mode) {
    case ContentMode::ScaleToFill:
      break;
    case ContentMode::AspectFit:
      sx = sy = std::min(sx, sy);
      break;
    case ContentMode::AspectFill:
      sx = sy = std::max(sx, sy);
      break;
    case ContentMode::Center:
    case ContentMode::TopLeft:
      sx = sy = 1;
      break;
  }
  // w and h are the drawn size in points. With AspectFit, a natural size of 100 x 50 in a 100 x
  // 100 box gives min(1, 2) = 1, so 100 x 50 drawn 25 points down. AspectFill takes 2 instead and
  // the clip below cuts the overhang.
  const double w = natural.width * sx, h = natural.height * sy;
  double x = box.minX() + (box.width() - w) / 2, y = box.minY() + (box.height() - h) / 2;
  if (mode == ContentMode::TopLeft) {
    x = box.minX();
    y = box.minY();
  }
  cairo_surface_t* s = surfaceOf(img);
  cairo_save(cr);
  cairo_rectangle(cr, box.minX(), box.minY(), box.width(), box.height());
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  // The scale goes from pixels to points, not from the natural size: 200 pixels drawn 100 points
  // wide need 0.5. It comes after the translation, so x and y stay in points.
  cairo_scale(cr, w / img.width(), h / img.height());
  cairo_set_source_surface(cr, s, 0, 0);
  // The filter belongs to the source pattern, so it can be set only once the surface is the
  // source.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

// A layout in the face and font options every text is drawn and measured with.
PangoLayout* textLayout(cairo_t* cr, double size, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  detail::setTextOptions(layout);
  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, kFontFamily);
  // An absolute size is in the context's units, so text is sized in points whatever resolution the
  // font map assumes.
  pango_font_description_set_absolute_size(fd, size * PANGO_SCALE);
  pango_font_description_set_weight(fd, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  // The caller owns the layout and releases it with g_object_unref.
  return layout;
}

// No character the face draws is narrower than this (in ems): a line `width` points wide shows at
// most width / (kNarrowestAdvance * size) characters, and only that much of a text is ever laid out.
// Pango shapes every byte it is given, so a title of a megabyte would otherwise cost its whole
// length at every drawing, for the few dozen characters a row shows.
constexpr double kNarrowestAdvance = 0.05;
constexpr const char* kEllipsis = "\u2026";

// The bytes of `text` that `lines` lines of `width` points can show at `size`, cut at a character;
// the whole text when it is shorter.
size_t shownBytes(const std::string& text, double width, double size, double lines) {
  const double perLine = std::ceil(std::max(0.0, width) / (kNarrowestAdvance * size)) + 1;
  // The cap keeps a huge width or line count within what size_t can hold after the comparison, and
  // a line count below one still counts as one.
  const double most = std::min(perLine * std::max(1.0, lines), 1e9);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // inside a character
    // The count grows at the first byte of a character, so the returned offset is the start of the
    // first one too many and the cut never splits a character.
    if (++chars > most) return i;
  }
  return text.size();
}

void drawText(cairo_t* cr, const std::string& whole, Rect box, double size, bool bold, Color color,
              TextAlignment align, int lines, bool underline = false, const std::vector<TextRun>& wholeRuns = {}) {
  // Written as !(size > 0) so that a NaN size is turned away too, before it is divided by.
  if (whole.empty() || box.isEmpty() || !(size > 0)) return;
  // Lines are at least an em apart: a box shows at most one more line than its height holds.
  const double fit = std::ceil(box.height() / size) + 1;
  // A line count of 0 or less means as many as the box holds. A box 40 high at size 16 gives
  // ceil(2.5) + 1 = 4 lines; a label limited to 2 lines is cut for 2.
  const size_t keep = shownBytes(whole, box.width(), size, lines > 0 ? std::min<double>(lines, fit) : fit);
  std::string cut;
  std::vector<TextRun> cutRuns;
  if (keep < whole.size()) {
    // What could show is laid out, with an ellipsis where the rest was (past the box when the kept
    // part fills it, where Pango ellipsizes as it would have).
    cut = whole.substr(0, keep) + kEllipsis;
    // Runs are byte ranges of the whole text. One starting past the cut goes, one crossing it is
    // shortened: with 100 bytes kept, a run at 90 of length 30 becomes 10 long. The ellipsis takes
    // no run's style.
    for (auto r : wholeRuns) {
      if (r.start >= keep) continue;
      r.length = std::min(r.length, keep - r.start);
      cutRuns.push_back(r);
    }
  }
  // References, so that a text that fits is laid out without being copied.
  const std::string& text = keep < whole.size() ? cut : whole;
  const std::vector<TextRun>& runs = keep < whole.size() ? cutRuns : wholeRuns;
  PangoLayout* layout = textLayout(cr, size, bold);
  pango_layout_set_width(layout, static_cast<int>(box.width() * PANGO_SCALE));
  pango_layout_set_alignment(layout, align == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : align == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                     : PANGO_ALIGN_LEFT);
  if (lines == 1) {
    // With a width set and Pango's default height, ellipsizing keeps the text to one line instead
    // of wrapping.
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  } else {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Pango reads a negative height as a number of lines per paragraph and a positive one as a
    // height in its own units, hence the sign.
    pango_layout_set_height(layout, lines > 0 ? -lines : static_cast<int>(box.height() * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  if (underline || !runs.empty()) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    for (const auto& r : runs) {
      // Pango's indexes are bytes, as the runs' are. The list takes ownership of each attribute,
      // so none is freed here.
      auto put = [&](PangoAttribute* a) {
        a->start_index = static_cast<guint>(r.start);
        a->end_index = static_cast<guint>(r.start + r.length);
        pango_attr_list_insert(attrs, a);
      };
      if (r.underline) put(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (r.color) {
        // Pango takes 16-bit channels: 0.5 becomes 32767. Clamping first keeps an out-of-range
        // channel from wrapping in the cast.
        auto c16 = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535); };
        put(pango_attr_foreground_new(c16(r.color->r), c16(r.color->g), c16(r.color->b)));
      }
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  cairo_save(cr);
  cairo_rectangle(cr, box.minX(), box.minY(), box.width(), box.height());
  cairo_clip(cr);
  setColor(cr, color);
  // A text 20 high in a box of 40 starts 10 down; one 60 high starts 10 above the box and loses
  // both ends to the clip.
  cairo_move_to(cr, box.minX(), box.minY() + (box.height() - h) / 2);  // labels centre vertically
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// One line of text as drawText lays it out: same face, same font options. Past `maxWidth` only the
// part a line that wide can show is measured.
Size measureOneLine(const std::string& text, double size, bool bold, double maxWidth) {
  if (text.empty() || !(size > 0)) return {};
  // An infinite or NaN width sets no limit, so the whole text is measured.
  const size_t keep = std::isfinite(maxWidth) ? shownBytes(text, maxWidth, size, 1) : text.size();
  // Pango needs a Cairo context to make a layout; nothing is drawn on this one-pixel surface.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = textLayout(cr, size, bold);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(keep));
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // The logical extents keep fractions of a point and include the line's full height, not just its
  // ink. No width is set on the layout, so the result may exceed maxWidth.
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

void drawPlaceholder(cairo_t* cr, Rect box, const std::string& text) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 1);
  cairo_set_line_width(cr, 1);
  // The half-point inset keeps the 1-point stroke, which straddles its path, inside the box.
  cairo_rectangle(cr, box.minX() + 0.5, box.minY() + 0.5, std::max(0.0, box.width() - 1), std::max(0.0, box.height() - 1));
  cairo_stroke(cr);
  cairo_restore(cr);
  // The text is a third of the box high, held between 6 and 14: a box of 30 gives 10, a box of 60
  // gives 14.
  drawText(cr, text, box, std::min(14.0, std::max(6.0, box.height() / 3)), false, {0.4, 0.4, 0.4, 1},
           TextAlignment::Center, 1);
}

// Twelve grey spokes around the centre, the one at the current step darkest and each following
// one lighter, as a turning wheel looks in one moment.
void drawActivityIndicator(cairo_t* cr, const ActivityIndicator& wheel, Rect bounds) {
  const double side = std::min(bounds.width(), bounds.height());
  if (side <= 0) return;
  const Point c = bounds.center();
  const double outer = side / 2, inner = side * 0.22, width = side * 0.09;
  cairo_save(cr);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < 12; ++i) {
    // Spoke 0 points up, and as y grows downwards the following ones go clockwise, 30 degrees
    // apart.
    const double angle = -M_PI / 2 + i * M_PI / 6;
    // Steps counted clockwise from the current spoke. At step 2, spoke 2 has age 0 and alpha 1,
    // spoke 3 age 1 and alpha 0.93, spoke 1 age 11 and alpha 0.23. Adding 12 keeps the remainder
    // from going negative.
    const int age = (i - wheel.step() + 12) % 12;
    cairo_set_source_rgba(cr, 0.35, 0.35, 0.35, 1.0 - age * 0.07);
    cairo_move_to(cr, c.x + inner * std::cos(angle), c.y + inner * std::sin(angle));
    // The round cap adds half the line width, so the line stops that much short of the edge.
    cairo_line_to(cr, c.x + (outer - width / 2) * std::cos(angle), c.y + (outer - width / 2) * std::sin(angle));
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// Shadow, background and border of a layer in its own bounds coordinates; clip when asked.
void drawLayerBody(cairo_t* cr, const Layer& layer, Rect bounds) {
  const double radius = layer.cornerRadius();
  const Shadow& sh = layer.shadow();
  // The shadow is the layer's shape, shifted and filled without blur. It is drawn before the clip
  // below, which would otherwise cut off the part outside the bounds.
  if (sh.opacity > 0 && (!layer.backgroundColor().isClear() || layer.opaque())) {
    Rect r = bounds;
    r.origin.x += sh.offset.width;
    r.origin.y += sh.offset.height;
    roundedRect(cr, r, radius);
    setColor(cr, sh.color, sh.opacity);
    cairo_fill(cr);
  }
  // This clip is deliberately left in force on return: it also bounds the contents, sublayers and
  // subviews that the caller draws next, until the caller's own restore or group pop ends it.
  if (layer.masksToBounds()) {
    roundedRect(cr, bounds, radius);
    cairo_clip(cr);
  }
  if (!layer.backgroundColor().isClear()) {
    roundedRect(cr, bounds, radius);
    setColor(cr, layer.backgroundColor());
    cairo_fill(cr);
  }
  if (layer.borderWidth() > 0) {
    Rect r = bounds;
    const double half = layer.borderWidth() / 2;
    // A stroke straddles its path, so the path moves in by half the width to keep the border
    // inside the bounds. A border of 4 on 100 x 50 follows a 96 x 46 path at (2, 2), and a radius
    // of 10 becomes 8.
    r = Rect(r.minX() + half, r.minY() + half, r.width() - 2 * half, r.height() - 2 * half);
    roundedRect(cr, r, std::max(0.0, radius - half));
    cairo_set_line_width(cr, layer.borderWidth());
    setColor(cr, layer.borderColor());
    cairo_stroke(cr);
  }
}

// Set while a picture with holes is rendered (main thread only, one render at a time).
struct HoleState {
  // Null during an ordinary render, where live layers are drawn like others; otherwise it points
  // at a local of renderWithHoles().
  std::vector<LiveLayerHole>* holes = nullptr;
  bool composable = true;
  int groups = 0;  // opacity groups open around what is drawn now
};
HoleState g_hole_state;

// Clears the live layer's place instead of drawing its contents; false when it cannot be done.
bool leaveHole(cairo_t* cr, const Layer& layer, Rect bounds) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // Inside an opacity group the clearing would reach just the group's temporary surface, not the
  // picture. A rotated, skewed or mirrored place is no plain rectangle, and other content modes
  // would not fill it.
  if (g_hole_state.groups > 0 || m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy <= 0 ||
      layer.contentMode() != ContentMode::ScaleToFill)
    return false;
  // The hole refers to its layer, which works only for a layer owned by a shared_ptr.
  auto keep = layer.weak_from_this().lock();
  if (!keep) return false;
  double x0 = bounds.minX(), y0 = bounds.minY(), x1 = bounds.maxX(), y1 = bounds.maxY();
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  // The clip comes in user coordinates and is turned into device pixels like the bounds. At scale
  // 2, bounds of 100 x 100 at (10, 10) give a full rectangle of 200 x 200 at (20, 20); a clip
  // ending at pixel row 120 leaves 200 x 100 visible.
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  cairo_user_to_device(cr, &cx0, &cy0);
  cairo_user_to_device(cr, &cx1, &cy1);
  const Rect full(x0, y0, x1 - x0, y1 - y0);
  const Rect visible = full.intersection(Rect(cx0, cy0, cx1 - cx0, cy1 - cy0));
  cairo_save(cr);
  // CLEAR erases what is already drawn there, the layer's own background included. Whatever is
  // drawn later still lands over the hole.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr, bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
  cairo_fill(cr);
  cairo_restore(cr);
  // A hole clipped away entirely is not listed, yet still counts as done: nothing of the layer
  // could show.
  if (!visible.isEmpty()) g_hole_state.holes->push_back({std::move(keep), full, visible});
  return true;
}

void drawLayerContents(cairo_t* cr, const Layer& layer, Rect bounds) {
  if (g_hole_state.holes && layer.live()) {
    if (leaveHole(cr, layer, bounds)) return;
    // The contents are painted into the picture after all, and the caller learns that its holes do
    // not cover all live layers.
    g_hole_state.composable = false;
  }
  if (auto img = layer.contentsImage()) {
    drawImage(cr, *img, bounds, layer.contentMode());
  } else if (const char* text = layer.placeholderText()) {
    drawPlaceholder(cr, bounds, text);
  }
}

void drawSublayer(cairo_t* cr, const Layer& layer) {
  const LayerGeometry g = layer.geometry();
  if (g.hidden || layer.opacity() <= 0) return;
  cairo_save(cr);
  // Moves the bounds' origin onto the frame's: with a frame at x = 20 and bounds starting at 5,
  // the shift is 15, so what lies at 5 in the layer lands at 20.
  cairo_translate(cr, g.frame.origin.x - g.bounds.origin.x, g.frame.origin.y - g.bounds.origin.y);
  const bool group = layer.opacity() < 1;
  if (group) {
    // The layer and its sublayers are drawn opaque onto a surface of their own and faded once as a
    // whole; fading them one by one would let overlapping parts show through each other.
    cairo_push_group(cr);
    ++g_hole_state.groups;
  }
  drawLayerBody(cr, layer, g.bounds);
  drawLayerContents(cr, layer, g.bounds);
  for (const auto& s : layer.sublayers()) drawSublayer(cr, *s);
  if (group) {
    --g_hole_state.groups;
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, layer.opacity());
  }
  cairo_restore(cr);
}

void drawView(cairo_t* cr, const View& v, bool root) {
  if (v.hidden() || v.alpha() <= 0) return;
  const Layer& layer = *v.layer();
  const LayerGeometry g = layer.geometry();
  cairo_save(cr);
  // A root's frame position is left out, so its bounds start at the current origin; render()
  // places the windows above by its own translation.
  if (!root) cairo_translate(cr, g.frame.origin.x, g.frame.origin.y);
  cairo_translate(cr, -g.bounds.origin.x, -g.bounds.origin.y);
  const bool group = v.alpha() < 1;
  if (group) {
    cairo_push_group(cr);
    ++g_hole_state.groups;
  }
  drawLayerBody(cr, layer, g.bounds);
  if (auto* iv = dynamic_cast<const ImageView*>(&v); iv && !iv->image() && !iv->missingAssetName().empty()) {
    drawPlaceholder(cr, g.bounds, iv->missingAssetName());
  } else {
    drawLayerContents(cr, layer, g.bounds);
  }
  for (const auto& s : layer.sublayers()) drawSublayer(cr, *s);
  if (auto* wheel = dynamic_cast<const ActivityIndicator*>(&v)) drawActivityIndicator(cr, *wheel, g.bounds);
  if (auto* web = dynamic_cast<const WebPageView*>(&v); web && web->page()) {
    // Only the part inside the clip (the scroll view's window on the page) is drawn.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    const Rect visible = Rect(x0, y0, x1 - x0, y1 - y0).intersection(g.bounds);
    if (!visible.isEmpty()) detail::drawWebPage(cr, *web->page(), visible);
  }
  if (auto* label = dynamic_cast<const Label*>(&v)) {
    drawText(cr, label->text(), g.bounds, label->fontSize(), label->bold(), label->textColor(), label->alignment(),
             label->numberOfLines(), label->underline(), label->runs());
  }
  // Subviews come last, in list order, so they cover the view's own drawing and later ones cover
  // earlier ones. They stay inside the view's clip and opacity group.
  for (const auto& sub : v.subviews()) drawView(cr, *sub, false);
  if (group) {
    --g_hole_state.groups;
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, v.alpha());
  }
  cairo_restore(cr);
}

}  // namespace

// Connects labels and web views to the text measuring and page making used here, through function
// pointers. Measuring with the drawing code's font setup keeps measured sizes in line with what is
// drawn.
void SnapshotRenderer::installTextMeasure() {
  Label::setTextMeasure(&measureOneLine);
  WebView::setPageMaker(&detail::makeWebPage);
}

std::shared_ptr<const Image> SnapshotRenderer::render(const View& root, double scale) {
  PLATFORM_UI_ASSERT_MAIN();
  // Zero, negative, NaN and infinite scales fall back to the screen's.
  if (!(scale > 0) || !std::isfinite(scale)) scale = Screen::scale();
  const Rect b = root.bounds();
  const double pw = std::ceil(b.width() * scale), ph = std::ceil(b.height() * scale);
  // Checked in doubles before the casts to int, so a huge size cannot overflow and a NaN fails the
  // first test. Rounding up keeps a partial last pixel: 33.3 points at scale 2 make 67 pixels.
  if (!(pw >= 1 && ph >= 1) || pw * ph > static_cast<double>(Image::kMaxDecodedPixels)) {
    log_error("snapshot: a %.0f x %.0f picture cannot be made", pw, ph);
    return nullptr;
  }
  const int w = static_cast<int>(pw), h = static_cast<int>(ph);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  drawView(cr, root, true);
  // A window comes with the windows above it.
  if (auto* win = dynamic_cast<const Window*>(&root)) {
    if (auto app = Application::shared()) {
      bool above = false;
      // The list runs from back to front, so the windows above are those after this one. Each is
      // shifted by the difference of the two frames' origins, because drawView() ignores a root's
      // own position.
      for (const auto& other : app->windows()) {
        if (other.get() == win) {
          above = true;
          continue;
        }
        if (!above || !other->inWindow()) continue;
        cairo_save(cr);
        cairo_translate(cr, other->frame().origin.x - root.frame().origin.x, other->frame().origin.y - root.frame().origin.y);
        drawView(cr, *other, true);
        cairo_restore(cr);
      }
    }
  }
  cairo_destroy(cr);
  // Pending drawing must reach memory before the pixels are read.
  cairo_surface_flush(surface);
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Copied row by row because Cairo may pad its rows, while the image takes them packed. The
  // surface has to live until this is done.
  for (int y = 0; y < h; ++y) std::memcpy(&px[static_cast<size_t>(y) * w], data + static_cast<size_t>(y) * stride, static_cast<size_t>(w) * 4);
  cairo_surface_destroy(surface);
  return Image::fromPixels(w, h, scale, std::move(px));
}

std::shared_ptr<const Image> SnapshotRenderer::renderWithHoles(const View& root, double scale,
                                                                std::vector<LiveLayerHole>* holes, bool* composable) {
  PLATFORM_UI_ASSERT_MAIN();
  std::vector<LiveLayerHole> found;
  // Set just before the render and reset right after, as it points at the local vector; left set,
  // a later render() would write through a dangling pointer. The composable flag is read before
  // the reset. When the render fails the picture is null with no holes and composable still true,
  // so the picture has to be checked first.
  g_hole_state = HoleState{&found, true, 0};
  auto picture = render(root, scale);
  const bool ok = g_hole_state.composable;
  g_hole_state = HoleState{};
  if (holes) *holes = std::move(found);
  if (composable) *composable = ok;
  return picture;
}

bool writePng(const Image& image, const std::string& path) { return image.writePng(path); }

}  // namespace platform::ui
