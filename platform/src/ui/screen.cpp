/*
 * Answers questions about the screen and the device from the shared device facts, read afresh on
 * each call. Setting the orientation stores the changed facts before it posts the notification, so
 * an observer that asks again gets the new value.
 */
#include "platform/ui/screen.h"

#include "platform/device.h"
#include "platform/notification_center.h"

namespace platform::ui {

double Screen::scale() {
  const double s = device_facts().screen_scale;
  return s > 0 ? s : 1;
}

Rect Screen::bounds() {
  const DeviceFacts f = device_facts();
  return {0, 0, f.screen_width, f.screen_height};
}

UserInterfaceIdiom Device::idiom() {
  const auto phone = device_facts().phone_idiom;
  if (!phone) return UserInterfaceIdiom::Unspecified;
  return *phone ? UserInterfaceIdiom::Phone : UserInterfaceIdiom::Pad;
}

std::string Device::systemVersion() { return device_facts().system_version; }

DeviceOrientation Device::orientation() {
  const int o = device_facts().orientation;
  // A number outside 0 to 4, such as 7, gives Unknown.
  return (o >= 0 && o <= 4) ? static_cast<DeviceOrientation>(o) : DeviceOrientation::Unknown;
}

void Device::setOrientation(DeviceOrientation o) {
  DeviceFacts f = device_facts();
  // Setting the value already held posts nothing.
  if (f.orientation == static_cast<int>(o)) return;
  f.orientation = static_cast<int>(o);
  set_device_facts(f);
  NotificationCenter::defaultCenter().post(kDeviceOrientationDidChange);
}

}  // namespace platform::ui
