// Draws the app's artwork (share targets, the player overlay's buttons, bars and loading ring) into
// the bundle directory given as the only argument, at scales 1, 2 and 3. Everything is drawn in
// points; the scale is a Cairo transform, so the three files of a name show the same picture.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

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

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void tile(cairo_t* cr, double s, Rgba c) {
  roundedRect(cr, 0, 0, s, s, s * 0.22);
  setColour(cr, c);
  cairo_fill(cr);
}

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
  for (int i = -1; i <= 1; ++i) {
    cairo_arc(cr, s / 2 + i * s * 0.2, s / 2, s * 0.065, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

void closeCross(cairo_t* cr, double s) {
  setColour(cr, kWhite);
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
  cairo_move_to(cr, cx, s * 0.75);
  cairo_curve_to(cr, s * 0.1, s * 0.5, s * 0.2, s * 0.18, cx, s * 0.35);
  cairo_curve_to(cr, s * 0.8, s * 0.18, s * 0.9, s * 0.5, cx, s * 0.75);
  cairo_close_path(cr);
  cairo_fill(cr);
}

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
  cairo_rectangle(cr, s * 0.36, s * 0.3, s * 0.09, s * 0.4);
  cairo_rectangle(cr, s * 0.55, s * 0.3, s * 0.09, s * 0.4);
  cairo_fill(cr);
}

void playTriangle(cairo_t* cr, double s) {
  ringAround(cr, s);
  setColour(cr, kWhite);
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
  cairo_arc(cr, s / 2, s / 2, s * 0.38, 0, 1.5 * M_PI);
  cairo_stroke(cr);
}

// A bar's shade: dark at `darkTop` (top or bottom), clear at the other edge.
void barShade(cairo_t* cr, double w, double h, bool darkTop) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, darkTop ? 0.6 : 0);
  cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 0, darkTop ? 0 : 0.6);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

struct Art {
  const char* name;
  double width, height;  // points
  std::function<void(cairo_t*, double w, double h)> draw;
};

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
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  const double tileSide = 60;  // share targets: drawn once, shown at the row's width
  using Draw = std::function<void(cairo_t*, double, double)>;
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
  };
  for (const auto& a : art) {
    for (int scale = 1; scale <= 3; ++scale) {
      if (!writeOne(dir, a, scale)) return 1;
    }
  }
  return 0;
}
