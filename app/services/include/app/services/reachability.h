// The network kinds the app tells apart, read from the machine's interfaces (getifaddrs): none
// when no interface but loopback is up with an address, Wi-Fi for a wireless interface, mobile
// data for a point-to-point or cellular-named one, and otherwise Wi-Fi (a wired link counts as the
// unmetered kind). Tests pin the answer with the override.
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
