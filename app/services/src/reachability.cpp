/*
 * Answers with a forced status when one is set, otherwise maps the platform's reachability flags
 * for the zero IPv4 address to a status.
 */
#include "app/services/reachability.h"

#include <netinet/in.h>

#include <atomic>

#include "platform/reachability.h"

namespace appservices {
namespace {
std::atomic<int> g_override{-2};  // -2: no override
}

void setNetworkStatusOverride(std::optional<NetworkStatus> status) {
  g_override = status ? static_cast<int>(*status) : -2;
}

NetworkStatus currentNetworkStatus() {
  // Loading once into a local keeps the test and the cast on the same value if another thread
  // changes the override in between.
  if (const int o = g_override.load(); o != -2) return static_cast<NetworkStatus>(o);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const auto internet = platform::Reachability::createWithAddress(any);
  const auto flags = internet ? internet->flags() : std::nullopt;
  if (!flags) return NetworkStatus::Unknown;
  if (!(*flags & platform::kReachabilityReachable)) return NetworkStatus::NotReachable;
  return (*flags & platform::kReachabilityIsWWAN) ? NetworkStatus::ReachableViaWWAN : NetworkStatus::ReachableViaWiFi;
}

}  // namespace appservices
