// Points, sizes, rectangles and colours of the view layer, in points (1/scale of a pixel).
#pragma once

#include <algorithm>
#include <cmath>

namespace platform::ui {

// Plain value types that the view layer copies freely; they share no state and need no order of
// calls. A rectangle keeps its origin and size as given, even with a negative size, and its edge
// methods put them in order. The tests for emptiness, containment and overlap build on those
// edges, so they work for either sign.
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
  bool finite() const { return std::isfinite(x) && std::isfinite(y); }
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Equality compares the stored numbers, so (10, 0, -4, 5) and (6, 0, 4, 5) differ although both
// span x from 6 to 10.
struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  bool operator==(const Rect&) const = default;

  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
  // The negated form also makes a NaN size count as empty, since every comparison with NaN is
  // false.
  bool isEmpty() const { return !(width() > 0 && height() > 0); }
  // Half-open on the far edges, as touches at a view's right or bottom edge belong to its neighbour.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  // Strict comparisons: rectangles that merely share an edge do not intersect.
  bool intersects(const Rect& r) const {
    return !isEmpty() && !r.isEmpty() && minX() < r.maxX() && r.minX() < maxX() && minY() < r.maxY() &&
           r.minY() < maxY();
  }
  // (0, 0, 10, 10) with (6, 4, 10, 10) gives (6, 4, 4, 6). Without overlap the result is the zero
  // rectangle, whose origin means nothing.
  Rect intersection(const Rect& r) const {
    if (!intersects(r)) return {};
    const double x0 = std::max(minX(), r.minX()), y0 = std::max(minY(), r.minY());
    return {x0, y0, std::min(maxX(), r.maxX()) - x0, std::min(maxY(), r.maxY()) - y0};
  }
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

// Straight (not premultiplied) RGBA, each 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
  bool isClear() const { return a <= 0; }
  // Channels run 0 to 255 but alpha 0 to 1, and nothing is clamped: 51 becomes 0.2.
  static Color rgb(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
  static Color clear() { return {}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
};

}  // namespace platform::ui
