// Reachability flags and change callbacks read from a network namespace that the test makes and
// shapes with `ip`: only route lookups, never traffic.
#include "platform/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "support/netns_thread.h"

namespace {

using namespace platform;
constexpr uint32_t R = kReachabilityReachable;
constexpr uint32_t kLocal = kReachabilityIsLocalAddress;
constexpr uint32_t kDirect = kReachabilityIsDirect;
constexpr uint32_t kWWAN = kReachabilityIsWWAN;

sockaddr_in ipv4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// Runs `ip` commands in the namespace. `mklink NAME` adds a link that is up once set up: a dummy
// link, or where the kernel has none, one end of a veth pair whose other end is already up.
bool shape(testsupport::NetnsThread& ns, const std::string& commands, std::string* why) {
  int status = 0;
  const std::string out = ns.sh(
      "set -e; mklink() { ip link add \"$1\" type dummy 2>/dev/null || "
      "{ ip link add \"$1\" type veth peer name \"$1p\" && ip link set \"$1p\" up; }; }; " + commands,
      &status);
  if (status != 0) *why = commands + ": " + out;
  return status == 0;
}

#define SKIP_WITHOUT_NETNS(ns)                                                               \
  do {                                                                                       \
    if (!(ns).ok()) GTEST_SKIP() << "no private network namespace here: " << (ns).error();   \
    std::string why_;                                                                        \
    if (!shape((ns), "mklink probe0 && ip link del probe0", &why_))          \
      GTEST_SKIP() << "no virtual links in a private network namespace here: " << why_;        \
  } while (0)

TEST(Reachability, FlagsFollowLinksAddressesAndRoutes) {
  testsupport::NetnsThread ns;
  SKIP_WITHOUT_NETNS(ns);

  const char* targets[] = {"0.0.0.0", "127.0.0.1", "10.0.0.7", "10.0.0.2", "192.0.2.1", "169.254.0.0"};
  std::vector<std::shared_ptr<Reachability>> refs;
  ns.run([&] {
    for (const char* t : targets) refs.push_back(Reachability::createWithAddress(ipv4(t)));
  });
  for (const auto& r : refs) ASSERT_TRUE(r);

  struct Step {
    const char* commands;
    uint32_t want[6];  // in the order of `targets`
  };
  const Step steps[] = {
      {"true", {0, 0, 0, 0, 0, 0}},  // a new namespace: loopback down, nothing routed
      {"ip link set lo up", {0, R | kLocal | kDirect, 0, 0, 0, 0}},
      {"mklink d0; ip addr add 10.0.0.2/24 dev d0; ip link set d0 up",
       {0, R | kLocal | kDirect, R | kDirect, R | kLocal | kDirect, 0, 0}},
      {"ip route add default via 10.0.0.1",
       {R, R | kLocal | kDirect, R | kDirect, R | kLocal | kDirect, R, R}},
      {"ip route add 169.254.0.0/16 dev d0",
       {R, R | kLocal | kDirect, R | kDirect, R | kLocal | kDirect, R, R | kDirect}},
      // A cellular modem's link carries its kind in its name.
      {"mklink wwan0; ip addr add 10.1.0.2/24 dev wwan0; ip link set wwan0 up; "
       "ip route replace default via 10.1.0.1 dev wwan0",
       {R | kWWAN, R | kLocal | kDirect, R | kDirect, R | kLocal | kDirect, R | kWWAN, R | kDirect}},
      // An address whose link went down is still set, but nothing is reached through it: a watch
      // of the own Wi-Fi address must see the link go.
      {"ip link set wwan0 down; ip link set d0 down", {0, R | kLocal | kDirect, 0, 0, 0, 0}},
      {"ip link set d0 up", {0, R | kLocal | kDirect, R | kDirect, R | kLocal | kDirect, 0, 0}},
  };
  for (const Step& s : steps) {
    std::string why;
    ASSERT_TRUE(shape(ns, s.commands, &why)) << why;
    for (size_t i = 0; i < refs.size(); ++i) {
      const auto f = refs[i]->flags();
      ASSERT_TRUE(f) << targets[i];
      EXPECT_EQ(*f, s.want[i]) << s.commands << " -> " << targets[i] << " got 0x" << std::hex << *f;
    }
  }
}

TEST(Reachability, NamesAreResolvedOrReadAsAddresses) {
  testsupport::NetnsThread ns;
  SKIP_WITHOUT_NETNS(ns);
  std::string why;
  ASSERT_TRUE(shape(ns, "ip link set lo up", &why)) << why;
  std::shared_ptr<Reachability> numeric, local, empty;
  ns.run([&] {
    numeric = Reachability::createWithName("127.0.0.1");
    local = Reachability::createWithName("localhost");
    empty = Reachability::createWithName("");
  });
  EXPECT_FALSE(empty);
  ASSERT_TRUE(numeric && local);
  EXPECT_EQ(numeric->flags(), R | kLocal | kDirect);
  EXPECT_EQ(local->flags(), R | kLocal | kDirect);
}

// A thread running a loop of its own, the way a watcher may be scheduled off the main thread.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.run(); }) {}
  ~LoopThread() {
    loop.stop();
    thread_.join();
  }
  // Returns after every task posted before it ran.
  void barrier() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    loop.post([&] {
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }
  std::thread::id id() const { return thread_.get_id(); }
  RunLoop loop;

 private:
  std::thread thread_;
};

TEST(Reachability, ChangesArriveOnTheLoopTheyWereScheduledOn) {
  testsupport::NetnsThread ns;
  SKIP_WITHOUT_NETNS(ns);
  // Declared before the reference, so that it leaves its loop before the loop and what its
  // callback touches go.
  LoopThread loop, other;
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> seen;
  bool wrongThread = false;
  std::shared_ptr<Reachability> internet;
  ns.run([&] { internet = Reachability::createWithAddress(ipv4("0.0.0.0")); });
  ASSERT_TRUE(internet);
  internet->setCallback([&](uint32_t flags) {
    std::lock_guard<std::mutex> l(m);
    if (std::this_thread::get_id() != loop.id()) wrongThread = true;
    seen.push_back(flags);
    cv.notify_all();
  });
  ASSERT_TRUE(internet->schedule(ReachabilityLoop::of(&loop.loop)));
  EXPECT_FALSE(internet->schedule(ReachabilityLoop::of(&other.loop)));

  const auto waitFor = [&](size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return seen.size() >= n; });
  };
  std::string why;
  // Links and addresses that leave the default route alone change nothing for this target.
  ASSERT_TRUE(shape(ns, "ip link set lo up; mklink d0; ip addr add 10.0.0.2/24 dev d0; "
                        "ip link set d0 up; mklink wwan0; ip addr add 10.1.0.2/24 dev wwan0; "
                        "ip link set wwan0 up", &why)) << why;
  ASSERT_TRUE(shape(ns, "ip route add default via 10.0.0.1", &why)) << why;
  ASSERT_TRUE(waitFor(1));
  ASSERT_TRUE(shape(ns, "ip route replace default via 10.1.0.1 dev wwan0", &why)) << why;
  ASSERT_TRUE(waitFor(2));
  ASSERT_TRUE(shape(ns, "ip route del default", &why)) << why;
  ASSERT_TRUE(waitFor(3));

  // Unscheduling from a loop it is not on changes nothing; from its own loop it ends delivery.
  EXPECT_FALSE(internet->unschedule(ReachabilityLoop::of(&other.loop)));
  EXPECT_FALSE(internet->unschedule(ReachabilityLoop::main()));
  EXPECT_TRUE(internet->unschedule(ReachabilityLoop::of(&loop.loop)));
  loop.barrier();
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_FALSE(wrongThread);
    EXPECT_EQ(seen, (std::vector<uint32_t>{R, R | kWWAN, 0}));
  }
  EXPECT_EQ(internet->changesPosted(), 3u);
}

}  // namespace
