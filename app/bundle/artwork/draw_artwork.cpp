// Draws the app's artwork (share targets, the player overlay's buttons, bars and loading ring, the
// home bar's and side menu's icons, the login's backdrop and its buttons' marks, the list rows'
// placeholders and state icons, the about page's logo) into the bundle directory given as the only
// argument, at scales 1, 2 and 3. Everything is drawn in points; the scale is a Cairo transform, so
// the three files of a name show the same picture.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Components run from 0 to 1 as Cairo expects, and the colour is not premultiplied by its alpha.
struct Rgba {
  double r, g, b, a;
};

constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kPink{1.0, 0.251, 0.506, 1};  // the selected and highlighted state
constexpr Rgba kGrey{0.72, 0.72, 0.72, 1};   // a target whose app is not installed
constexpr Rgba kWechat{0.102, 0.678, 0.098, 1};
constexpr Rgba kQq{0.071, 0.718, 0.961, 1};
constexpr Rgba kWeibo{0.902, 0.157, 0.157, 1};
constexpr Rgba kMore{0.45, 0.45, 0.45, 1};

void setColour(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Only builds the path; the caller fills it. Cairo joins each arc to the end of the one before
// with a straight line, which gives three of the sides, and closing the path adds the top. The new
// sub-path prevents a stray line from an earlier point. r must not exceed half the shorter side.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Covers the whole square, so it has to be drawn before the figure on it.
void tile(cairo_t* cr, double s, Rgba c) {
  roundedRect(cr, 0, 0, s, s, s * 0.22);
  setColour(cr, c);
  cairo_fill(cr);
}

// Adds a unit circle, stretched by the radii, to the path. The path survives cairo_restore, and
// undoing the stretch before the caller strokes keeps the line equally thick all round. Neither
// radius may be 0, since Cairo cannot invert such a scale.
void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry) {
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

// Two chat bubbles.
void wechatFriend(cairo_t* cr, double s, Rgba c) {
  tile(cr, s, c);
  setColour(cr, kWhite);
  ellipse(cr, s * 0.42, s * 0.42, s * 0.24, s * 0.19);
  cairo_fill(cr);
  ellipse(cr, s * 0.62, s * 0.62, s * 0.19, s * 0.15);
  cairo_fill(cr);
  // A smaller ellipse in the tile's colour leaves a white rim 0.04 of the side wide, which sets
  // the second bubble apart from the first.
  setColour(cr, c);
  ellipse(cr, s * 0.62, s * 0.62, s * 0.15, s * 0.11);
  cairo_fill(cr);
}

// An aperture: a ring with six blades.
void wechatCircle(cairo_t* cr, double s, Rgba c) {
  tile(cr, s, c);
  setColour(cr, kWhite);
  cairo_set_line_width(cr, s * 0.06);
  cairo_arc(cr, s / 2, s / 2, s * 0.28, 0, 2 * M_PI);
  cairo_stroke(cr);
  // Each blade runs from radius 0.1 to the ring at 0.28, turned 0.9 radians further on, so the
  // lines slant instead of pointing at the centre.
  for (int i = 0; i < 6; ++i) {
    const double a = i * M_PI / 3;
    cairo_move_to(cr, s / 2 + s * 0.1 * std::cos(a), s / 2 + s * 0.1 * std::sin(a));
    cairo_line_to(cr, s / 2 + s * 0.28 * std::cos(a + 0.9), s / 2 + s * 0.28 * std::sin(a + 0.9));
  }
  cairo_stroke(cr);
}

// A round figure with a head.
void qq(cairo_t* cr, double s, Rgba c) {
  tile(cr, s, c);
  setColour(cr, kWhite);
  ellipse(cr, s / 2, s * 0.6, s * 0.2, s * 0.2);
  cairo_fill(cr);
  ellipse(cr, s / 2, s * 0.34, s * 0.14, s * 0.13);
  cairo_fill(cr);
  // The eyes take the tile's colour, so they look like holes in the white head, also in the grey
  // variant.
  setColour(cr, c);
  ellipse(cr, s * 0.45, s * 0.33, s * 0.025, s * 0.035);
  cairo_fill(cr);
  ellipse(cr, s * 0.55, s * 0.33, s * 0.025, s * 0.035);
  cairo_fill(cr);
}

// An eye.
void weibo(cairo_t* cr, double s, Rgba c) {
  tile(cr, s, c);
  setColour(cr, kWhite);
  ellipse(cr, s / 2, s / 2, s * 0.3, s * 0.18);
  cairo_fill(cr);
  setColour(cr, c);
  ellipse(cr, s / 2, s / 2, s * 0.09, s * 0.09);
  cairo_fill(cr);
}

void more(cairo_t* cr, double s) {
  tile(cr, s, kMore);
  setColour(cr, kWhite);
  // The centres lie at 0.3, 0.5 and 0.7 of the side: 18, 30 and 42 on a tile of 60.
  for (int i = -1; i <= 1; ++i) {
    cairo_arc(cr, s / 2 + i * s * 0.2, s / 2, s * 0.065, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

void closeCross(cairo_t* cr, double s) {
  setColour(cr, kWhite);
  // The width is in points and does not follow s, unlike the margin: at 44 the strokes run between
  // 13.2 and 30.8.
  cairo_set_line_width(cr, 2.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  const double m = s * 0.3;
  cairo_move_to(cr, m, m);
  cairo_line_to(cr, s - m, s - m);
  cairo_move_to(cr, s - m, m);
  cairo_line_to(cr, m, s - m);
  cairo_stroke(cr);
}

// Head-mounted viewer: a band with two lenses.
void goggles(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  roundedRect(cr, s * 0.15, s * 0.3, s * 0.7, s * 0.4, s * 0.1);
  cairo_fill(cr);
  // Clearing makes the lenses and the nose notch transparent, so whatever lies behind the icon
  // shows through. The operator stays in force for later drawing on the context, which is why it
  // is set back at the end.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_arc(cr, s * 0.35, s / 2, s * 0.09, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, s * 0.65, s / 2, s * 0.09, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_move_to(cr, s * 0.44, s * 0.7);
  cairo_line_to(cr, s * 0.5, s * 0.6);
  cairo_line_to(cr, s * 0.56, s * 0.7);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

// Three nodes joined by two lines.
void shareNodes(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  const double ax = s * 0.68, ay = s * 0.3, bx = s * 0.32, by = s * 0.5, cx = s * 0.68, cy = s * 0.7;
  // This width is fixed in points too, so the lines look heavier on the 24-point icon than on the
  // 40-point ones. The dots come afterwards and cover the line ends.
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, ax, ay);
  cairo_line_to(cr, bx, by);
  cairo_line_to(cr, cx, cy);
  cairo_stroke(cr);
  for (auto [x, y] : {std::pair{ax, ay}, std::pair{bx, by}, std::pair{cx, cy}}) {
    cairo_arc(cr, x, y, s * 0.09, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

void heart(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  const double cx = s / 2;
  // Starts at the lower tip, curves up the left side to the notch at 0.35 and returns down the
  // right. The second curve uses the mirrored control points in reverse order, which keeps the
  // halves symmetrical.
  cairo_move_to(cr, cx, s * 0.75);
  cairo_curve_to(cr, s * 0.1, s * 0.5, s * 0.2, s * 0.18, cx, s * 0.35);
  cairo_curve_to(cr, s * 0.8, s * 0.18, s * 0.9, s * 0.5, cx, s * 0.75);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// The fill keeps the path so that the same circle can be stroked. At 96 the radius is 46, and half
// the 3-point line takes the outer edge to 47.5, still inside the picture.
void ringAround(cairo_t* cr, double s) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_arc(cr, s / 2, s / 2, s / 2 - 2, 0, 2 * M_PI);
  cairo_fill_preserve(cr);
  setColour(cr, kWhite);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);
}

void pauseBars(cairo_t* cr, double s) {
  ringAround(cr, s);
  setColour(cr, kWhite);
  // The bars span 0.36 to 0.45 and 0.55 to 0.64, equally far from the middle.
  cairo_rectangle(cr, s * 0.36, s * 0.3, s * 0.09, s * 0.4);
  cairo_rectangle(cr, s * 0.55, s * 0.3, s * 0.09, s * 0.4);
  cairo_fill(cr);
}

void playTriangle(cairo_t* cr, double s) {
  ringAround(cr, s);
  setColour(cr, kWhite);
  // The corners average about 0.507 across, so the triangle's centre of mass sits almost at the
  // ring's centre although its box lies to the right.
  cairo_move_to(cr, s * 0.4, s * 0.28);
  cairo_line_to(cr, s * 0.72, s * 0.5);
  cairo_line_to(cr, s * 0.4, s * 0.72);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Three quarters of a ring: turning, it reads as loading.
void loadingRing(cairo_t* cr, double s) {
  setColour(cr, kWhite);
  cairo_set_line_width(cr, s * 0.1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Angles grow clockwise on screen, because y points down: the arc goes from the right through
  // the bottom and left to the top, leaving the upper right quarter open. It is centred in the
  // picture, so it turns without wobbling.
  cairo_arc(cr, s / 2, s / 2, s * 0.38, 0, 1.5 * M_PI);
  cairo_stroke(cr);
}

// A bar's shade: dark at `darkTop` (top or bottom), clear at the other edge.
void barShade(cairo_t* cr, double w, double h, bool darkTop) {
  // Both stops are black and only the alpha changes, so the shade darkens what is behind it
  // without tinting it. The context holds its own reference to the pattern, and the one created
  // here is released at the end.
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, darkTop ? 0.6 : 0);
  cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 0, darkTop ? 0 : 0.6);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

constexpr Rgba kIconGrey{0.46, 0.46, 0.46, 1};  // icons on white: menu entries, row buttons
constexpr Rgba kPaleGrey{0.62, 0.62, 0.62, 1};  // the empty and error rows' icons
constexpr Rgba kBlue{0.059, 0.447, 0.776, 1};   // the app's bar colour

// Three bullets, each with its line.
void bulletedList(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  for (int i = 0; i < 3; ++i) {
    // The rows lie at 0.3, 0.5 and 0.7 of the side, and each line starts 0.04 higher to be centred
    // on its bullet.
    const double y = s * (0.3 + 0.2 * i);
    cairo_arc(cr, s * 0.22, y, s * 0.06, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_rectangle(cr, s * 0.36, y - s * 0.04, s * 0.48, s * 0.08);
    cairo_fill(cr);
  }
}

void dotsInRow(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  for (int i = -1; i <= 1; ++i) {
    cairo_arc(cr, s / 2 + i * s * 0.26, s / 2, s * 0.09, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

// A clock face whose rim turns back into an arrow.
void clockBack(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  cairo_set_line_width(cr, s * 0.08);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The rim sweeps 1.8 pi clockwise from just below the left edge, leaving a gap at the lower
  // left. The arrowhead sits over the start of the arc and points down, against the sweep.
  cairo_arc(cr, s * 0.54, s / 2, s * 0.34, M_PI * 0.95, M_PI * 2.75);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.08, s * 0.44);
  cairo_line_to(cr, s * 0.2, s * 0.6);
  cairo_line_to(cr, s * 0.32, s * 0.44);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_move_to(cr, s * 0.54, s * 0.3);
  cairo_line_to(cr, s * 0.54, s * 0.52);
  cairo_line_to(cr, s * 0.68, s * 0.62);
  cairo_stroke(cr);
}

void infoCircle(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  cairo_arc(cr, s / 2, s / 2, s * 0.42, 0, 2 * M_PI);
  cairo_fill(cr);
  // The dot and stem are painted white, not cut out, so they stay white on any background.
  setColour(cr, kWhite);
  cairo_arc(cr, s / 2, s * 0.3, s * 0.06, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_rectangle(cr, s * 0.45, s * 0.42, s * 0.1, s * 0.32);
  cairo_fill(cr);
}

// A head and shoulders on a pale disc.
void person(cairo_t* cr, double s, Rgba back, Rgba fore) {
  setColour(cr, back);
  cairo_arc(cr, s / 2, s / 2, s / 2, 0, 2 * M_PI);
  cairo_fill(cr);
  // The shoulders reach down to 1.2 of the side, so they are clipped to the disc. The circle is
  // traced again because the fill above used up the path, and cairo_restore removes the clip.
  cairo_save(cr);
  cairo_arc(cr, s / 2, s / 2, s / 2, 0, 2 * M_PI);
  cairo_clip(cr);
  setColour(cr, fore);
  cairo_arc(cr, s / 2, s * 0.4, s * 0.18, 0, 2 * M_PI);
  cairo_fill(cr);
  ellipse(cr, s / 2, s * 0.92, s * 0.34, s * 0.28);
  cairo_fill(cr);
  cairo_restore(cr);
}

void chevronLeft(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  cairo_set_line_width(cr, s * 0.08);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, s * 0.58, s * 0.3);
  cairo_line_to(cr, s * 0.4, s * 0.5);
  cairo_line_to(cr, s * 0.58, s * 0.7);
  cairo_stroke(cr);
}

// The login buttons' marks: white, on the button's blue.
void chatMark(cairo_t* cr, double s) {
  setColour(cr, kWhite);
  // The two bubbles overlap and share one colour, so they merge into a single outline on a
  // transparent ground.
  ellipse(cr, s * 0.4, s * 0.42, s * 0.3, s * 0.24);
  cairo_fill(cr);
  ellipse(cr, s * 0.66, s * 0.64, s * 0.24, s * 0.19);
  cairo_fill(cr);
}

void penguinMark(cairo_t* cr, double s) {
  setColour(cr, kWhite);
  // The body begins at 0.26 of the height and the head ends at 0.44, so they join without a gap.
  ellipse(cr, s / 2, s * 0.58, s * 0.26, s * 0.32);
  cairo_fill(cr);
  cairo_arc(cr, s / 2, s * 0.26, s * 0.18, 0, 2 * M_PI);
  cairo_fill(cr);
}

// A cover still loading: a pale panel with an unrolled globe (a grid of meridians and parallels).
void coverPlaceholder(cairo_t* cr, double w, double h) {
  cairo_set_source_rgb(cr, 0.88, 0.89, 0.9);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  // The grid is twice as wide as high and centred. For 360 by 180, side is 72, so the grid
  // measures 144 by 72 and starts at 108, 54.
  const double side = std::min(w, h) * 0.4;
  const double x = (w - side * 2) / 2, y = (h - side) / 2;
  cairo_set_source_rgb(cr, 0.7, 0.72, 0.75);
  // The line follows the grid's size but is never thinner than one point, which would matter for a
  // side below 25.
  cairo_set_line_width(cr, std::max(1.0, side * 0.04));
  cairo_rectangle(cr, x, y, side * 2, side);
  for (int i = 1; i < 4; ++i) {
    cairo_move_to(cr, x + side * 2 * i / 4, y);
    cairo_line_to(cr, x + side * 2 * i / 4, y + side);
  }
  cairo_move_to(cr, x, y + side / 2);
  cairo_line_to(cr, x + side * 2, y + side / 2);
  cairo_stroke(cr);
}

void errorOutline(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  cairo_set_line_width(cr, s * 0.08);
  cairo_arc(cr, s / 2, s / 2, s * 0.38, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_rectangle(cr, s * 0.46, s * 0.28, s * 0.08, s * 0.26);
  cairo_fill(cr);
  cairo_arc(cr, s / 2, s * 0.66, s * 0.05, 0, 2 * M_PI);
  cairo_fill(cr);
}

void sorryFace(cairo_t* cr, double s, Rgba c) {
  setColour(cr, c);
  cairo_set_line_width(cr, s * 0.07);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, s / 2, s / 2, s * 0.38, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, s * 0.37, s * 0.42, s * 0.05, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, s * 0.63, s * 0.42, s * 0.05, 0, 2 * M_PI);
  cairo_fill(cr);
  // The arc passes over the top of a circle centred below the face's middle, so the mouth curves
  // down; its highest point is at 0.6 of the side.
  cairo_arc(cr, s / 2, s * 0.78, s * 0.18, M_PI * 1.2, M_PI * 1.8);
  cairo_stroke(cr);
}

// The app's mark: a globe with a play triangle on the bar colour.
void aboutLogo(cairo_t* cr, double s) {
  tile(cr, s, kBlue);
  setColour(cr, kWhite);
  cairo_set_line_width(cr, s * 0.04);
  cairo_arc(cr, s / 2, s / 2, s * 0.32, 0, 2 * M_PI);
  cairo_stroke(cr);
  // This ellipse is as tall as the globe but narrower, and so reads as a meridian. The line below
  // it spans the full diameter, 0.18 to 0.82.
  ellipse(cr, s / 2, s / 2, s * 0.14, s * 0.32);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.18, s / 2);
  cairo_line_to(cr, s * 0.82, s / 2);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.62, s * 0.62);
  cairo_line_to(cr, s * 0.86, s * 0.76);
  cairo_line_to(cr, s * 0.62, s * 0.9);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// The login's backdrop: a dusk sky over a globe's grid, dark enough for white buttons and text.
void loginBackdrop(cairo_t* cr, double w, double h) {
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.05, 0.18, 0.36);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.02, 0.07, 0.16);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, sky);
  cairo_fill(cr);
  cairo_pattern_destroy(sky);
  // For 375 by 667 the radius is 157.5 and the centre lies at 187.5, 240.12, which places the
  // globe in the upper part of the screen.
  const double r = w * 0.42, cx = w / 2, cy = h * 0.36;
  cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
  cairo_set_line_width(cr, 1.2);
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_stroke(cr);
  // Ellipses at a quarter, half and three quarters of the radius stand in for meridians and
  // parallels. Each is stroked by itself, so the translucent lines add up and look slightly
  // brighter where they cross.
  for (int i = 1; i < 4; ++i) {
    ellipse(cr, cx, cy, r * i / 4, r);
    cairo_stroke(cr);
    ellipse(cr, cx, cy, r, r * i / 4);
    cairo_stroke(cr);
  }
}

// One picture: name is the file name without scale suffix and extension, and draw receives the
// size in points, not pixels.
struct Art {
  const char* name;
  double width, height;  // points
  std::function<void(cairo_t*, double w, double h)> draw;
};

// Renders one picture at one scale on a new, fully transparent surface with its own context, so
// line caps, clips and colours do not carry over to the next picture. At scale 3 a picture of 375
// by 80 points becomes 1125 by 240 pixels, and its name ends in @3x.png; scale 1 adds no suffix.
bool writeOne(const std::string& dir, const Art& a, int scale) {
  const int w = static_cast<int>(std::lround(a.width * scale));
  const int h = static_cast<int>(std::lround(a.height * scale));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);  // the same bytes on every machine
  cairo_scale(cr, scale, scale);
  a.draw(cr, a.width, a.height);
  cairo_destroy(cr);
  const std::string path = dir + "/" + a.name + (scale == 1 ? std::string() : "@" + std::to_string(scale) + "x") + ".png";
  // Cairo calls on a failed surface do nothing, so a surface that could not be created is reported
  // here as well, through the status of the write.
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

// Exits with 2 for a wrong number of arguments and 1 when a picture cannot be written; files
// written before that stay in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle directory>\n", argv[0]);
    return 2;
  }
  // mkdir creates only the last part of the path. Its result is not tested, as the directory may
  // exist already; if it is missing after all, the first write fails.
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  const double tileSide = 60;  // share targets: drawn once, shown at the row's width
  using Draw = std::function<void(cairo_t*, double, double)>;
  // Adapts a drawing that takes one side length to the signature Art needs. It passes the width
  // and ignores the height, so it suits entries whose two sizes are equal. f is captured by value
  // because the returned function outlives this call.
  auto square = [](std::function<void(cairo_t*, double)> f) -> Draw { return [f](cairo_t* cr, double w, double) { f(cr, w); }; };
  const std::vector<Art> art = {
      {"ic_share_wx_friend", tileSide, tileSide, square([](cairo_t* cr, double s) { wechatFriend(cr, s, kWechat); })},
      {"ic_share_wx_friend_disable", tileSide, tileSide, square([](cairo_t* cr, double s) { wechatFriend(cr, s, kGrey); })},
      {"ic_share_wx_circle", tileSide, tileSide, square([](cairo_t* cr, double s) { wechatCircle(cr, s, kWechat); })},
      {"ic_share_wx_circle_disable", tileSide, tileSide, square([](cairo_t* cr, double s) { wechatCircle(cr, s, kGrey); })},
      {"ic_share_qq", tileSide, tileSide, square([](cairo_t* cr, double s) { qq(cr, s, kQq); })},
      {"ic_share_qq_disable", tileSide, tileSide, square([](cairo_t* cr, double s) { qq(cr, s, kGrey); })},
      {"ic_share_weibo", tileSide, tileSide, square([](cairo_t* cr, double s) { weibo(cr, s, kWeibo); })},
      {"ic_share_weibo_disable", tileSide, tileSide, square([](cairo_t* cr, double s) { weibo(cr, s, kGrey); })},
      {"ic_more", tileSide, tileSide, square([](cairo_t* cr, double s) { more(cr, s); })},
      {"ic_close_white", 44, 44, square(closeCross)},
      {"ic_vr_white", 40, 40, square([](cairo_t* cr, double s) { goggles(cr, s, kWhite); })},
      {"ic_vr_check", 40, 40, square([](cairo_t* cr, double s) { goggles(cr, s, kPink); })},
      {"ic_share_white", 40, 40, square([](cairo_t* cr, double s) { shareNodes(cr, s, kWhite); })},
      {"ic_share_pink", 40, 40, square([](cairo_t* cr, double s) { shareNodes(cr, s, kPink); })},
      {"ic_favorite_white", 40, 40, square([](cairo_t* cr, double s) { heart(cr, s, kWhite); })},
      {"ic_favorite_pink", 40, 40, square([](cairo_t* cr, double s) { heart(cr, s, kPink); })},
      {"ic_pause", 96, 96, square(pauseBars)},
      {"ic_play", 96, 96, square(playTriangle)},
      {"ic_loading", 44, 44, square(loadingRing)},
      {"topview_bg", 375, 80, [](cairo_t* cr, double w, double h) { barShade(cr, w, h, true); }},
      {"buttom_bg", 375, 80, [](cairo_t* cr, double w, double h) { barShade(cr, w, h, false); }},
      {"ic_format_list_bulleted_white", 24, 24, square([](cairo_t* cr, double s) { bulletedList(cr, s, kWhite); })},
      {"ic_more_horiz_white", 24, 24, square([](cairo_t* cr, double s) { dotsInRow(cr, s, kWhite); })},
      {"ic_history", 24, 24, square([](cairo_t* cr, double s) { clockBack(cr, s, kIconGrey); })},
      {"ic_favorite", 24, 24, square([](cairo_t* cr, double s) { heart(cr, s, kIconGrey); })},
      {"ic_info", 24, 24, square([](cairo_t* cr, double s) { infoCircle(cr, s, kIconGrey); })},
      {"ic_share", 24, 24, square([](cairo_t* cr, double s) { shareNodes(cr, s, kIconGrey); })},
      {"ic_anonymous", 80, 80, square([](cairo_t* cr, double s) { person(cr, s, {0.85, 0.87, 0.9, 1}, kWhite); })},
      {"ic_default_channel", 32, 32, square([](cairo_t* cr, double s) { person(cr, s, {0.8, 0.8, 0.8, 1}, kWhite); })},
      {"ic_chevron_left_white_48pt", 48, 48, square([](cairo_t* cr, double s) { chevronLeft(cr, s, kWhite); })},
      {"ic_weixin_register", 24, 24, square(chatMark)},
      {"ic_qq_register", 24, 24, square(penguinMark)},
      {"ic_default_cover", 360, 180, coverPlaceholder},
      {"ic_default_cover_small", 120, 68, coverPlaceholder},
      {"ic_error_outline_48pt", 48, 48, square([](cairo_t* cr, double s) { errorOutline(cr, s, kPaleGrey); })},
      {"ic_sorry_gray", 48, 48, square([](cairo_t* cr, double s) { sorryFace(cr, s, kPaleGrey); })},
      {"about_logo", 96, 96, square(aboutLogo)},
      {"bg_register", 375, 667, loginBackdrop},
  };
  for (const auto& a : art) {
    for (int scale = 1; scale <= 3; ++scale) {
      if (!writeOne(dir, a, scale)) return 1;
    }
  }
  return 0;
}
