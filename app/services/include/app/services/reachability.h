// The network kinds the app tells apart, read from the kernel's routes (the platform
// reachability of the default route): none without a default route on a link that is up, mobile
// data when that link is a cellular one (point-to-point or raw-IP modem, or named like one), and
// otherwise Wi-Fi (a wired link counts as the unmetered kind); unknown when the routes cannot be
// read. Tests pin the answer with the override.
#pragma once

#include <optional>

namespace appservices {

enum class NetworkStatus { Unknown = -1, NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

NetworkStatus currentNetworkStatus();
inline bool isReachable() {
  const NetworkStatus s = currentNetworkStatus();
  return s == NetworkStatus::ReachableViaWWAN || s == NetworkStatus::ReachableViaWiFi;
}
// std::nullopt: back to the interfaces.
void setNetworkStatusOverride(std::optional<NetworkStatus> status);

}  // namespace appservices
