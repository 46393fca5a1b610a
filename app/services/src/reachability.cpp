#include "app/services/reachability.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <cstring>
#include <string>

namespace appservices {
namespace {
std::atomic<int> g_override{-2};  // -2: no override
}

void setNetworkStatusOverride(std::optional<NetworkStatus> status) {
  g_override = status ? static_cast<int>(*status) : -2;
}

NetworkStatus currentNetworkStatus() {
  if (const int o = g_override.load(); o != -2) return static_cast<NetworkStatus>(o);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return NetworkStatus::Unknown;
  NetworkStatus best = NetworkStatus::NotReachable;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING) || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    const std::string name = a->ifa_name ? a->ifa_name : "";
    const bool mobile = (a->ifa_flags & IFF_POINTOPOINT) || name.rfind("wwan", 0) == 0 || name.rfind("rmnet", 0) == 0;
    if (!mobile) {
      best = NetworkStatus::ReachableViaWiFi;
      break;
    }
    best = NetworkStatus::ReachableViaWWAN;
  }
  freeifaddrs(list);
  return best;
}

}  // namespace appservices
