// Operations on views (groups Common and Adaption), device classes, colours and the font listing.
// Main thread only, like the views they touch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/image_ops.h"
#include "platform/ui/geometry.h"
#include "platform/ui/view.h"

namespace Common {

using platform::ui::View;

double left(const View& v);
double top(const View& v);
double right(const View& v);
double bottom(const View& v);
double centerX(const View& v);
double centerY(const View& v);
double width(const View& v);   // of the bounds
double height(const View& v);  // of the bounds
platform::ui::Point origin(const View& v);
platform::ui::Size size(const View& v);
void setLeft(View& v, double x);
void setTop(View& v, double y);
void setRight(View& v, double r);
void setBottom(View& v, double b);
void setCenterX(View& v, double x);
void setCenterY(View& v, double y);
void setWidth(View& v, double w);
void setHeight(View& v, double h);
void setOrigin(View& v, platform::ui::Point p);
void setSize(View& v, platform::ui::Size s);
void removeAllSubviews(View& v);
// Origin rounded to whole points, halves away from zero.
void makeFrameOriginPointToInteger(View& v);
// The view alone, drawn at the screen's scale into an opaque picture of scale 1; the view goes
// back to its place among its siblings.
apputils::ImageRef imageFromView(const std::shared_ptr<View>& v);

// Trims white space, upper-cases, drops "0X" then "#"; six hexadecimal digits give the colour,
// anything else the clear colour. A pair that is not hexadecimal reads 0.
platform::ui::Color colorWithHex(std::string_view text, double alpha = 1.0);

// A font as the view layer draws text: the snapshot renderer's face at a size in points.
struct TextFont {
  double size = 17;
  bool bold = false;
};
// The bounding size of the text laid out in `font` within `width` points (lines wrap, height
// unbounded); not rounded. An empty text gives the zero size.
platform::ui::Size stringCalHeight(std::string_view text, double width, TextFont font);
// The size of the text on one line; an empty text gives the zero size.
platform::ui::Size stringCalOneLineSize(std::string_view text, TextFont font);

// One line per font family and one per face, as the console shows them ("familyName = …",
// "\tfontName = …"); the lines are written to the log and returned.
std::vector<std::string> printFontFamilyName();

}  // namespace Common

namespace Adaption {

using platform::ui::Rect;
using platform::ui::View;

// 1: 320 x 480, 2: 320 x 568, 3: 375 x 667, 4: 414 x 736 (either orientation), else 0.
int getCurrentDeviceBoundsType();
double scaleCompareFrame(platform::ui::Rect designFrame);
double scaleCompareIphone4();
double scaleCompareIphone5();
double scaleCompareIphone6();
double scaleCompareIphone6_Plus();

// The design-time frame of a view, kept with the view as its text form ("{{x, y}, {w, h}}") and
// released with it; a view without one reads the zero rectangle.
Rect originFrame(const View& v);
void setOriginFrame(View& v, Rect frame);
// The text form of a rectangle and back; a text that does not read gives the zero rectangle.
std::string stringFromRect(Rect r);
Rect rectFromString(std::string_view text);
// Stores the view's current frame as its design frame, then each subview's, depth first.
void setSubsOriginFrameInView(View& v);
// Sets the view's frame to its design frame with x, y, width and height times `scale`, then does
// the same for each subview, depth first.
void adaptorSubsFromView(View& v, double scale);
// adaptorSubsFromView with the factor of the same device (scaleCompareIphone4 and so on).
void adaptorCompareIphone4(View& v);
void adaptorCompareIphone5(View& v);
void adaptorCompareIphone6(View& v);
void adaptorCompareIphone6_Plus(View& v);
void adaptorCompareFrame(View& v, Rect designFrame);

}  // namespace Adaption
