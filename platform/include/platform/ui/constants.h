// Gesture and timing constants of the view layer.
#pragma once

namespace platform::ui {

constexpr double kTapSlop = 10;           // points a tap may move and still count
constexpr double kPanStart = 10;          // points of movement before a pan begins
constexpr double kPinchStart = 8;         // points the span must change before a pinch begins
constexpr double kEdgeWidth = 20;         // points from the left window edge where an edge pan starts
constexpr double kMultiTapInterval = 0.35;  // seconds allowed between taps of a double tap
constexpr double kTapHold = 0.05;         // seconds the driver holds a tap down
constexpr double kMinVisibleAlpha = 0.01;  // below this a view is invisible to touches and the driver

}  // namespace platform::ui
