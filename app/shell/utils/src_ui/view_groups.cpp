/*
 * Reads and changes view geometry, draws views into pictures, parses colours, measures text and
 * rescales view trees from a design size to the current screen. Rescaling takes two steps:
 * setSubsOriginFrameInView records the frames of a tree, then an adaptor call sets each view to
 * its recorded frame times a scale. Scaling starts from the record and not from the current frame,
 * so a repeated call doesn't compound. The records sit in one process-wide map without a lock, so
 * these calls belong on one thread.
 */
#include "app/utils/view_groups.h"

#include <pango/pangocairo.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/log.h"
#include "platform/ui/screen.h"
#include "platform/ui/snapshot_renderer.h"

using platform::ui::Point;
using platform::ui::Rect;

namespace Common {

double left(const View& v) { return v.frame().origin.x; }
double top(const View& v) { return v.frame().origin.y; }
double right(const View& v) { return v.frame().origin.x + v.frame().size.width; }
double bottom(const View& v) { return v.frame().origin.y + v.frame().size.height; }
double centerX(const View& v) { return v.center().x; }
double centerY(const View& v) { return v.center().y; }
double width(const View& v) { return v.bounds().size.width; }
double height(const View& v) { return v.bounds().size.height; }
Point origin(const View& v) { return v.frame().origin; }
platform::ui::Size size(const View& v) { return v.frame().size; }

namespace {
// The change works on a copy and setFrame is called once, so the view sees a change of several
// fields as a single step.
void withFrame(View& v, const std::function<void(Rect&)>& change) {
  Rect f = v.frame();
  change(f);
  v.setFrame(f);
}
}  // namespace

void setLeft(View& v, double x) { withFrame(v, [&](Rect& f) { f.origin.x = x; }); }
void setTop(View& v, double y) { withFrame(v, [&](Rect& f) { f.origin.y = y; }); }
// Moves the view and keeps its width: a right edge of 100 with width 30 puts the left at 70. Set
// the width first, since setWidth holds the left edge and shifts the right one.
void setRight(View& v, double r) { withFrame(v, [&](Rect& f) { f.origin.x = r - f.size.width; }); }
void setBottom(View& v, double b) { withFrame(v, [&](Rect& f) { f.origin.y = b - f.size.height; }); }
void setCenterX(View& v, double x) { withFrame(v, [&](Rect& f) { f.origin.x = x - f.size.width / 2; }); }
void setCenterY(View& v, double y) { withFrame(v, [&](Rect& f) { f.origin.y = y - f.size.height / 2; }); }
void setWidth(View& v, double w) { withFrame(v, [&](Rect& f) { f.size.width = w; }); }
void setHeight(View& v, double h) { withFrame(v, [&](Rect& f) { f.size.height = h; }); }
void setOrigin(View& v, Point p) { withFrame(v, [&](Rect& f) { f.origin = p; }); }
void setSize(View& v, platform::ui::Size s) { withFrame(v, [&](Rect& f) { f.size = s; }); }

void removeAllSubviews(View& v) {
  while (!v.subviews().empty()) v.subviews().back()->removeFromSuperview();
}

// Halves round away from zero, so 10.5 becomes 11 and -10.5 becomes -11. The size is untouched, so
// the far edges may still be fractional.
void makeFrameOriginPointToInteger(View& v) {
  withFrame(v, [](Rect& f) {
    f.origin.x = std::round(f.origin.x);
    f.origin.y = std::round(f.origin.y);
  });
}

apputils::ImageRef imageFromView(const std::shared_ptr<View>& v) {
  if (!v) return nullptr;
  auto parent = v->superview();
  // The place among the siblings is noted before the view is taken out for drawing, so that it
  // goes back at the same depth.
  size_t index = 0;
  if (parent) {
    const auto& subs = parent->subviews();
    for (size_t i = 0; i < subs.size(); ++i)
      if (subs[i] == v) index = i;
    v->removeFromSuperview();
  }
  auto picture = platform::ui::SnapshotRenderer::render(*v, platform::ui::Screen::scale());
  if (parent) parent->insertSubview(v, index);
  if (!picture) return nullptr;
  // An opaque context: what the view leaves transparent is black.
  std::vector<uint32_t> px = picture->pixels();
  // Setting alpha alone is enough because the pixels are premultiplied: half-transparent red
  // 0x80800000 becomes 0xFF800000, just what laying it over black gives.
  for (uint32_t& p : px) p |= 0xFF000000u;
  return platform::ui::Image::fromPixels(picture->width(), picture->height(), 1, std::move(px));
}

// Takes six hex digits, with outer whitespace and a leading 0x or # allowed; other lengths give
// the clear colour. "#ff8000" gives red 1, green 128/255 and blue 0. Upper-casing first means that
// the prefix and digit tests need only know capitals.
platform::ui::Color colorWithHex(std::string_view text, double alpha) {
  std::string s(text);
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return platform::ui::Color::clear();
  s = s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.size() < 6) return platform::ui::Color::clear();
  if (s.rfind("0X", 0) == 0) s = s.substr(2);
  if (s.rfind("#", 0) == 0) s = s.substr(1);
  if (s.size() != 6) return platform::ui::Color::clear();
  auto pair = [&](size_t i) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = s[k];
      const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      // A bad digit zeroes its own pair and not the whole colour: "GG8000" gives 0, 128, 0.
      if (d < 0) return 0;
      v = v * 16 + d;
    }
    return v;
  };
  return {static_cast<float>(pair(0)) / 255.0f, static_cast<float>(pair(2)) / 255.0f,
          static_cast<float>(pair(4)) / 255.0f, alpha};
}

namespace {

// Lays the text out without drawing it; the 1 by 1 surface is there only to give Pango a context.
// A width of 0 means no wrapping, so lines then break only where the text itself breaks them.
platform::ui::Size layoutSize(std::string_view text, double width, TextFont font) {
  if (text.empty()) return {};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string("WenQuanYi Micro Hei");
  // An absolute size is in device units, so the result doesn't hang on a screen resolution. Pango
  // counts 1024 to the unit: size 16 is passed as 16384.
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  // The length is passed because a string_view need not end in a zero byte.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    // Breaks between words, and inside a word only when it is too long for a line.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  PangoRectangle logical;
  // The logical box is the one used for placing text; it counts spaces and line height, which the
  // ink box would leave out.
  pango_layout_get_extents(layout, nullptr, &logical);
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace

platform::ui::Size stringCalHeight(std::string_view text, double width, TextFont font) {
  return layoutSize(text, width > 0 ? width : 0, font);
}

platform::ui::Size stringCalOneLineSize(std::string_view text, TextFont font) { return layoutSize(text, 0, font); }

std::vector<std::string> printFontFamilyName() {
  std::vector<std::string> lines;
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoFontFamily** families = nullptr;
  int count = 0;
  // Only the arrays are ours to free, here and for the faces; the families and faces in them
  // belong to Pango. Each description and its string are ours as well.
  pango_font_map_list_families(map, &families, &count);
  for (int i = 0; i < count; ++i) {
    lines.push_back(std::string("familyName = ") + pango_font_family_get_name(families[i]));
    PangoFontFace** faces = nullptr;
    int nfaces = 0;
    pango_font_family_list_faces(families[i], &faces, &nfaces);
    for (int k = 0; k < nfaces; ++k) {
      PangoFontDescription* d = pango_font_face_describe(faces[k]);
      char* name = pango_font_description_to_string(d);
      lines.push_back(std::string("\tfontName = ") + name);
      g_free(name);
      pango_font_description_free(d);
    }
    g_free(faces);
  }
  g_free(families);
  for (const auto& l : lines) platform::log_plain("%s", l.c_str());
  return lines;
}

}  // namespace Common

namespace Adaption {

namespace {
// Types 1 and 2 differ in height alone, so they share a width. 0 marks an unknown screen.
double designWidth(int type) {
  switch (type) {
    case 1:
    case 2: return 320;
    case 3: return 375;
    case 4: return 414;
    default: return 0;
  }
}
}  // namespace

// Matches the exact size in either orientation, so 667 by 375 is type 3 just as 375 by 667 is.
// Other sizes give 0.
int getCurrentDeviceBoundsType() {
  const Rect b = platform::ui::Screen::bounds();
  auto is = [&](double w, double h) {
    return (b.width() == w && b.height() == h) || (b.width() == h && b.height() == w);
  };
  if (is(320, 480)) return 1;
  if (is(320, 568)) return 2;
  if (is(375, 667)) return 3;
  if (is(414, 736)) return 4;
  return 0;
}

// Only widths count. A 320 design on a 414 screen gives 1.29375; an unknown screen or a design of
// zero width gives 1, which leaves the recorded frames at their own size.
double scaleCompareFrame(Rect designFrame) {
  const double w = designWidth(getCurrentDeviceBoundsType());
  if (w == 0 || designFrame.size.width == 0) return 1;
  return w / designFrame.size.width;
}

double scaleCompareIphone4() { return scaleCompareFrame({0, 0, 320, 480}); }
double scaleCompareIphone5() { return scaleCompareFrame({0, 0, 320, 568}); }
double scaleCompareIphone6() { return scaleCompareFrame({0, 0, 375, 667}); }
double scaleCompareIphone6_Plus() { return scaleCompareFrame({0, 0, 414, 736}); }

namespace {

// Design frames by view, as text. The key is the view's address, checked against a weak reference
// so that a new view at a freed address never inherits a frame; entries of views that are gone are
// dropped on every access.
struct StoredFrame {
  std::weak_ptr<View> owner;
  std::string text;
};
std::map<const View*, StoredFrame>& storedFrames() {
  static std::map<const View*, StoredFrame> m;
  return m;
}
void pruneFrames() {
  auto& m = storedFrames();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.owner.expired()) it = m.erase(it);
    else ++it;
  }
}

// 17 significant digits are enough for strtod to give back exactly the same double.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

std::string stringFromRect(Rect r) {
  return "{{" + number(r.origin.x) + ", " + number(r.origin.y) + "}, {" + number(r.size.width) + ", " +
         number(r.size.height) + "}}";
}

Rect rectFromString(std::string_view text) {
  // Four numbers in order, whatever stands between them; anything short of four gives zero.
  double v[4] = {0, 0, 0, 0};
  int n = 0;
  const std::string s(text);
  const char* p = s.c_str();
  while (*p && n < 4) {
    if (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.') {
      char* end = nullptr;
      const double d = std::strtod(p, &end);
      // A sign or dot that starts no number is stepped over, or the loop would stand still: in "-
      // 5" the minus is skipped and 5 is read.
      if (end == p) {
        ++p;
        continue;
      }
      if (!std::isfinite(d)) return {};
      v[n++] = d;
      p = end;
    } else {
      ++p;
    }
  }
  if (n < 4) return {};
  return {v[0], v[1], v[2], v[3]};
}

// A view without a record gives the zero rect, the same as a record of zero.
Rect originFrame(const View& v) {
  pruneFrames();
  auto it = storedFrames().find(&v);
  return it == storedFrames().end() ? Rect{} : rectFromString(it->second.text);
}

void setOriginFrame(View& v, Rect frame) {
  pruneFrames();
  auto& e = storedFrames()[&v];
  e.owner = v.weakSelf<View>();
  e.text = stringFromRect(frame);
}

// Call it while the tree still has its design layout. Calling it after scaling makes the scaled
// frames the new base, and the next adaptor call multiplies those.
void setSubsOriginFrameInView(View& v) {
  setOriginFrame(v, v.frame());
  const auto children = v.subviews();
  for (const auto& sub : children) setSubsOriginFrameInView(*sub);
}

// Scales the view itself as well as those below it: a recorded {10, 20, 100, 50} at 1.5 becomes
// {15, 30, 150, 75}. A view without a record gets a zero frame, so record again after adding
// subviews.
void adaptorSubsFromView(View& v, double scale) {
  const Rect o = originFrame(v);
  v.setFrame({o.origin.x * scale, o.origin.y * scale, o.size.width * scale, o.size.height * scale});
  const auto children = v.subviews();
  for (const auto& sub : children) adaptorSubsFromView(*sub, scale);
}

void adaptorCompareIphone4(View& v) { adaptorSubsFromView(v, scaleCompareIphone4()); }
void adaptorCompareIphone5(View& v) { adaptorSubsFromView(v, scaleCompareIphone5()); }
void adaptorCompareIphone6(View& v) { adaptorSubsFromView(v, scaleCompareIphone6()); }
void adaptorCompareIphone6_Plus(View& v) { adaptorSubsFromView(v, scaleCompareIphone6_Plus()); }
void adaptorCompareFrame(View& v, Rect designFrame) { adaptorSubsFromView(v, scaleCompareFrame(designFrame)); }

}  // namespace Adaption
