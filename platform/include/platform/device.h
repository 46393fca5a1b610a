// Facts about the device that the application reports (system, model, screen, identifiers,
// carrier, camera). They come from the running Linux system by default; tests and programs replace
// them with `set_device_facts` to play a given device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct DeviceFacts {
  std::string system_name;       // e.g. "Linux"
  std::string system_version;    // kernel release, e.g. "6.1.0"
  std::string machine;           // hardware model text, e.g. "x86_64"
  std::optional<bool> phone_idiom;  // true phone, false tablet, nothing when the system has none
  double screen_width = 0;       // main screen bounds in points, current orientation
  double screen_height = 0;
  double screen_scale = 1;       // pixels per point of the main screen
  int orientation = 1;           // 0 unknown, 1 portrait, 2 upside down, 3 landscape left, 4 right
  std::string app_version;       // the application's short version text
  std::string open_device_id;    // stable per-device text shared between applications
  std::string advertising_id;    // advertising identifier as UUID text
  // Interface whose hardware address identifies the device; empty: the first interface other than
  // loopback that has a non-zero hardware address.
  std::string identity_interface;
  std::optional<std::string> carrier_name, carrier_country_code, carrier_network_code;
  bool camera_available = false;
  bool camera_movies = false;
  bool photo_library_movies = false;
  std::string home_dir;
  unsigned notification_types = 0;  // notification kinds the user allows (0: none)
  std::optional<std::string> proxy_host;  // first proxy for the platform's home page, if any
};

// The facts now in force (a copy; safe from any thread).
DeviceFacts device_facts();
void set_device_facts(DeviceFacts facts);
// The facts in force, as a phone held upright whose main screen is `width` x `height` points at
// `scale` pixels per point (the screen a driver shows the application on).
void set_phone_screen(double width, double height, double scale);
// Back to the facts read from the running system.
void reset_device_facts();
// What the running system says, without overrides.
DeviceFacts system_device_facts();

using HardwareAddress = std::array<uint8_t, 6>;

enum class HardwareAddressError { kNoInterface, kListFailed, kNoLinkAddress };

struct HardwareAddressResult {
  std::optional<HardwareAddress> address;
  HardwareAddressError error = HardwareAddressError::kNoInterface;  // meaningful without address
};

// The link-layer address of interface `name` (getifaddrs). An all-zero address counts as none.
HardwareAddressResult hardware_address(const std::string& name);
// The interface chosen when DeviceFacts::identity_interface is empty ("" when there is none).
std::string default_identity_interface();

}  // namespace platform
