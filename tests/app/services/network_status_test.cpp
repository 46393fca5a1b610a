// The app's network kind read from a network namespace that the test makes (route lookups only).
#include <gtest/gtest.h>

#include "app/services/reachability.h"
#include "support/netns_thread.h"

namespace {

using appservices::NetworkStatus;

// Walks one namespace through a chain of link and route changes, each step starting from what the
// last one left, and reads the status after each. Skips where the namespace or virtual links
// cannot be made.
TEST(NetworkStatus, FollowsTheDefaultRouteAndItsLink) {
  testsupport::NetnsThread ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace here: " << ns.error();
  // Falls back to a veth pair where dummy links are missing; the peer is brought up because a veth
  // end has carrier only while both ends are up. With set -e a failing command fails its step.
  const std::string mklink =
      "set -e; mklink() { ip link add \"$1\" type dummy 2>/dev/null || "
      "{ ip link add \"$1\" type veth peer name \"$1p\" && ip link set \"$1p\" up; }; }; ";
  int status = 0;
  std::string out = ns.sh(mklink + "mklink probe0 && ip link del probe0", &status);
  if (status != 0) GTEST_SKIP() << "no virtual links in a private network namespace here: " << out;

  struct Step {
    const char* commands;
    NetworkStatus want;
  };
  // Replacing the default route leaves d0 with only its address, so taking wwan0 down, which drops
  // its routes, leaves no way out.
  const Step steps[] = {
      {"true", NetworkStatus::NotReachable},
      // An address on a link is not a way out.
      {"ip link set lo up; mklink d0; ip addr add 10.0.0.2/24 dev d0; ip link set d0 up", NetworkStatus::NotReachable},
      {"ip route add default via 10.0.0.1", NetworkStatus::ReachableViaWiFi},
      {"mklink wwan0; ip addr add 10.1.0.2/24 dev wwan0; ip link set wwan0 up; "
       "ip route replace default via 10.1.0.1 dev wwan0",
       NetworkStatus::ReachableViaWWAN},
      {"ip link set wwan0 down", NetworkStatus::NotReachable},
  };
  for (const Step& s : steps) {
    out = ns.sh(mklink + s.commands, &status);
    ASSERT_EQ(status, 0) << s.commands << ": " << out;
    // No step wants Unknown, so an unset result cannot pass.
    NetworkStatus got = NetworkStatus::Unknown;
    ns.run([&] { got = appservices::currentNetworkStatus(); });
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.want)) << s.commands;
  }
  // The override still wins.
  appservices::setNetworkStatusOverride(NetworkStatus::ReachableViaWWAN);
  // The last step left NotReachable, so ReachableViaWWAN can only come from the override.
  NetworkStatus pinned = NetworkStatus::Unknown;
  ns.run([&] { pinned = appservices::currentNetworkStatus(); });
  appservices::setNetworkStatusOverride(std::nullopt);
  EXPECT_EQ(static_cast<int>(pinned), static_cast<int>(NetworkStatus::ReachableViaWWAN));
}

}  // namespace
