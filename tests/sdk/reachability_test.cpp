// The SDK's network watcher: its status rules as one table, its keys, its notifications from a
// network namespace that the test makes (route lookups only, never traffic), and the queue group.
#include "sdk/dv_core_reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "sdk/dv_core_queue.h"
#include "support/netns_thread.h"

namespace {

using namespace platform;

// Feeds flag words straight to networkStatusForFlags, so no network state matters here; the three
// watchers are needed because the same flags can mean different things to each. R alone is WiFi
// for the internet watcher but not reachable for the link-local one, which wants D as well.
TEST(DVCoreReachability, NetworkStatusForFlagsFollowsTheStatusRules) {
  const auto internet = DVCoreReachability::reachabilityForInternetConnection();
  const auto wifi = DVCoreReachability::reachabilityForLocalWiFi();
  const auto host = DVCoreReachability::reachabilityWithHostName("localhost");
  ASSERT_TRUE(internet && wifi && host);
  constexpr uint32_t R = kReachabilityReachable, T = kReachabilityTransientConnection,
                     CR = kReachabilityConnectionRequired, CT = kReachabilityConnectionOnTraffic,
                     IR = kReachabilityInterventionRequired, CD = kReachabilityConnectionOnDemand,
                     L = kReachabilityIsLocalAddress, D = kReachabilityIsDirect, W = kReachabilityIsWWAN;
  struct Case {
    // Borrowed pointer: the shared pointers above own the watchers and outlive the table.
    const DVCoreReachability* watcher;
    uint32_t flags;
    DVCoreNetworkStatus want;
  };
  // Neighbouring rows differ by a flag or two to pin which one decides. For the internet watcher R
  // | CR is WiFi, adding T makes it not reachable, and adding W on top makes it WWAN, so W
  // outranks the connection flags once R is set.
  const Case cases[] = {
      {internet.get(), 0, DVCoreNetworkStatusNotReachable},
      {internet.get(), W | D | T, DVCoreNetworkStatusNotReachable},  // not reachable wins
      {internet.get(), R | W, DVCoreNetworkStatusReachableViaWWAN},
      {internet.get(), R | W | CR | T, DVCoreNetworkStatusReachableViaWWAN},
      {internet.get(), R, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | L | D, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | CR | T, DVCoreNetworkStatusNotReachable},
      {internet.get(), R | CR | T | L | D, DVCoreNetworkStatusNotReachable},
      {internet.get(), R | CR | CD, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | T, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | T | CT, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | CR, DVCoreNetworkStatusReachableViaWiFi},
      {internet.get(), R | CT, DVCoreNetworkStatusNotReachable},
      {internet.get(), R | IR, DVCoreNetworkStatusNotReachable},
      {internet.get(), R | CD, DVCoreNetworkStatusNotReachable},
      {wifi.get(), R | D, DVCoreNetworkStatusReachableViaWiFi},
      {wifi.get(), R, DVCoreNetworkStatusNotReachable},
      {wifi.get(), R | W, DVCoreNetworkStatusNotReachable},
      {wifi.get(), D, DVCoreNetworkStatusNotReachable},
      {host.get(), R | W, DVCoreNetworkStatusReachableViaWWAN},
      {host.get(), R | D, DVCoreNetworkStatusReachableViaWiFi},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.watcher->networkStatusForFlags(c.flags), c.want)
        << c.watcher->key() << " flags 0x" << std::hex << c.flags;
}

TEST(DVCoreReachability, KeysNameWhatIsWatched) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Copied as bytes in network order, so the expected text does not depend on the host's byte
  // order.
  const unsigned char bytes[4] = {10, 0, 0, 7};
  std::memcpy(&a.sin_addr, bytes, 4);
  EXPECT_EQ(DVCoreReachability::makeAddressKey(a), "10.0.0.7");
  // Bytes above 127 would print as negative numbers if the formatter read them as signed chars;
  // the zero must still appear as a part of its own.
  const unsigned char high[4] = {255, 254, 0, 128};
  std::memcpy(&a.sin_addr, high, 4);
  EXPECT_EQ(DVCoreReachability::makeAddressKey(a), "255.254.0.128");

  const auto byAddress = DVCoreReachability::reachabilityWithAddress(a);
  const auto internet = DVCoreReachability::reachabilityForInternetConnection();
  const auto wifi = DVCoreReachability::reachabilityForLocalWiFi();
  const auto host = DVCoreReachability::reachabilityWithHostName("example.invalid");
  ASSERT_TRUE(byAddress && internet && wifi && host);
  EXPECT_EQ(byAddress->key(), "255.254.0.128");
  EXPECT_EQ(internet->key(), "InternetConnection");
  EXPECT_EQ(wifi->key(), "LocalWiFiConnection");
  EXPECT_EQ(host->key(), "example.invalid");
  EXPECT_FALSE(DVCoreReachability::reachabilityWithHostName(""));
  EXPECT_FALSE(DVCoreReachability::initWithReachabilityRef(nullptr));
  // Zeroed, so the family is not AF_INET and the factory must return null.
  sockaddr_in notIpv4{};
  EXPECT_FALSE(DVCoreReachability::reachabilityWithAddress(notIpv4));
  EXPECT_FALSE(DVCoreReachability::accessInstanceVariablesDirectly());

  EXPECT_FALSE(internet->isEqual(wifi.get()));
  EXPECT_FALSE(internet->isEqual(nullptr));
  // A second, separate object: equality goes by key, not by identity.
  const auto other = DVCoreReachability::reachabilityForInternetConnection();
  EXPECT_TRUE(internet->isEqual(other.get()));
  other->setKey("LocalWiFiConnection");
  EXPECT_TRUE(wifi->isEqual(other.get()));
  // The key decides the rules: renamed, a watcher answers as the link-local one.
  EXPECT_EQ(other->networkStatusForFlags(kReachabilityReachable), DVCoreNetworkStatusNotReachable);
}

// A thread running a loop of its own.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.run(); }) {}
  // The loop has to be stopped first, or the join would wait on a run() that has no reason to
  // return.
  ~LoopThread() {
    loop.stop();
    thread_.join();
  }
  // Runs fn on the loop's thread and blocks until it has finished, so the posted lambda may safely
  // refer to this frame's locals. Calling it from the loop's own thread would deadlock, since the
  // wait would hold up the very task it waits for.
  void runAndWait(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    loop.post([&] {
      fn();
      // Held across the notify: the waiter cannot return and destroy cv and m while notify_all is
      // still using them.
      std::lock_guard<std::mutex> l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  }
  // Must stay declared before thread_: members are built in declaration order, and the new thread
  // calls loop.run() at once.
  RunLoop loop;

 private:
  std::thread thread_;
};

// Runs shell commands inside the namespace, where set -e turns a failing step into a failing
// status. The mklink helper tries a dummy link and falls back to a veth pair, so "mklink d0" may
// also leave a peer d0p. Only a failure writes to why.
bool shape(testsupport::NetnsThread& ns, const std::string& commands, std::string* why) {
  int status = 0;
  const std::string out = ns.sh(
      "set -e; mklink() { ip link add \"$1\" type dummy 2>/dev/null || "
      "{ ip link add \"$1\" type veth peer name \"$1p\" && ip link set \"$1p\" up; }; }; " + commands,
      &status);
  if (status != 0) *why = commands + ": " + out;
  return status == 0;
}

TEST(DVCoreReachability, NotifiesOnTheStartingLoopAndStopsFromAnyThread) {
  testsupport::NetnsThread ns;
  if (!ns.ok()) GTEST_SKIP() << "no private network namespace here: " << ns.error();
  std::string why;
  // A trial link tells a machine that cannot make links, which skips the test, from a real failure
  // in the setup below, which fails it.
  if (!shape(ns, "mklink probe0 && ip link del probe0", &why))
    GTEST_SKIP() << "no virtual links in a private network namespace here: " << why;
  // Two links on separate subnets but no default route, so the internet watcher has to begin as
  // not reachable.
  ASSERT_TRUE(shape(ns, "ip link set lo up; mklink d0; ip addr add 10.0.0.2/24 dev d0; ip link set d0 up; "
                        "mklink wwan0; ip addr add 10.1.0.2/24 dev wwan0; ip link set wwan0 up", &why)) << why;

  std::shared_ptr<DVCoreReachability> internet;
  // Made on the namespace's thread because a thread's network namespace decides which routes it
  // sees; the main thread is not the one to create it.
  ns.run([&] { internet = DVCoreReachability::reachabilityForInternetConnection(); });
  ASSERT_TRUE(internet);
  EXPECT_EQ(internet->currentReachabilityStatus(), DVCoreNetworkStatusNotReachable);
  EXPECT_FALSE(internet->isReachable());

  // Atomic because the observer must be able to record a delivery on the wrong thread without
  // itself causing a data race.
  std::atomic<int> notified{0};
  std::atomic<bool> offMain{false};
  // Used only to compare senders; a shared pointer captured by the observer would keep the watcher
  // alive past the final reset.
  const void* const watcher = internet.get();
  auto& center = NotificationCenter::defaultCenter();
  // Unregisters on scope exit, including the early return of a failed ASSERT. Declared after the
  // counters its callback refers to, so it goes before they do.
  struct Observer {
    NotificationCenter::ObserverId id;
    ~Observer() { NotificationCenter::defaultCenter().removeObserver(id); }
  } observer{center.addObserver(this, kDVCoreReachabilityChangedNotification,
                                 [&notified, &offMain, watcher](const Notification& n) {
                                   if (n.sender != watcher) return;
                                   if (!is_main_thread()) offMain = true;
                                   ++notified;
                                 })};

  // A thread without a loop has nowhere to deliver.
  bool startedOffLoop = true;
  std::thread([&] { startedOffLoop = internet->startNotifier(); }).join();
  EXPECT_FALSE(startedOffLoop);

  ASSERT_TRUE(internet->startNotifier());
  // A second start is refused while the first is still active.
  EXPECT_FALSE(internet->startNotifier());
  ASSERT_TRUE(shape(ns, "ip route add default via 10.0.0.1", &why)) << why;
  ASSERT_TRUE(run_main_until([&] { return notified == 1; }, 30000));
  EXPECT_EQ(internet->currentReachabilityStatus(), DVCoreNetworkStatusReachableViaWiFi);
  EXPECT_TRUE(internet->isReachableViaWiFi());
  EXPECT_EQ(internet->reachabilityFlags(), kReachabilityReachable);

  // One replace rather than a delete and an add, so there is no routeless moment that could count
  // as a change of its own.
  ASSERT_TRUE(shape(ns, "ip route replace default via 10.1.0.1 dev wwan0", &why)) << why;
  ASSERT_TRUE(run_main_until([&] { return notified == 2; }, 30000));
  EXPECT_TRUE(internet->isReachableViaWWAN());
  EXPECT_FALSE(internet->isConnectionRequired());

  // A change in flight on the main loop, then a stop from a thread running another loop: the
  // watcher leaves the loop it started on, and the change already posted is not delivered.
  ASSERT_TRUE(shape(ns, "ip route del default", &why)) << why;
  // Waits for the third posted change without running the main loop, so the change sits queued
  // there, undelivered, when the stop comes.
  ASSERT_TRUE(internet->reachabilityRef()->waitForChangesPosted(3, 30000));
  LoopThread other;
  other.runAndWait([&] { internet->stopNotifier(); });
  // runAndWait returned only after the stop, so this drain would deliver the queued change if the
  // stop had left it live; the count must stay 2.
  drain_main_queue();
  EXPECT_EQ(notified, 2);
  // The status is asked for afresh and shows the lost route even though its notification was
  // dropped.
  EXPECT_EQ(internet->currentReachabilityStatus(), DVCoreNetworkStatusNotReachable);

  // Stopped for real: it can start again, and notifies again.
  ASSERT_TRUE(internet->startNotifier());
  ASSERT_TRUE(shape(ns, "ip route add default via 10.0.0.1", &why)) << why;
  ASSERT_TRUE(run_main_until([&] { return notified == 3; }, 30000));
  EXPECT_FALSE(offMain);
  internet.reset();  // stops the notifier on its way out
}

// Covers the order of objects, both empty cases and who owns a dequeued object.
TEST(DVCoreQueue, TakesObjectsInTheOrderTheyCame) {
  std::vector<std::shared_ptr<int>> array;
  EXPECT_EQ(DVCoreQueue::dequeue(array), nullptr);
  DVCoreQueue::enqueue(array, std::make_shared<int>(1));
  // A null is ignored, leaving a size of 2 after three calls; stored, it would look like the null
  // that dequeue returns for an empty array.
  DVCoreQueue::enqueue(array, std::shared_ptr<int>());
  DVCoreQueue::enqueue(array, std::make_shared<int>(2));
  ASSERT_EQ(array.size(), 2u);
  // Watches the object without owning it, so after the clear only the pointer returned by dequeue
  // can be keeping it alive.
  std::weak_ptr<int> firstWeak = array.front();
  auto first = DVCoreQueue::dequeue(array);
  array.clear();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);  // still the caller's after the array let go
  EXPECT_FALSE(firstWeak.expired());
  EXPECT_EQ(DVCoreQueue::dequeue(array), nullptr);
}

}  // namespace
