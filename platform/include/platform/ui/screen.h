// The main screen and the device, from the platform's device facts (settable per test).
#pragma once

#include <string>

#include "platform/ui/geometry.h"

namespace platform::ui {

enum class UserInterfaceIdiom { Unspecified = -1, Phone = 0, Pad = 1 };
enum class DeviceOrientation { Unknown = 0, Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 3, LandscapeRight = 4 };

inline constexpr const char* kDeviceOrientationDidChange = "UIDeviceOrientationDidChangeNotification";

class Screen {
 public:
  static double scale();  // pixels per point
  static Rect bounds();   // points, current orientation
};

class Device {
 public:
  static UserInterfaceIdiom idiom();
  static std::string systemVersion();
  static DeviceOrientation orientation();
  // Sets the orientation and posts the orientation notification when it changed.
  static void setOrientation(DeviceOrientation o);
};

}  // namespace platform::ui
