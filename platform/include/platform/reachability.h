// Reachability of an IPv4 address or host from the kernel's routing state. The answer is a set of
// flag bits in the shape callers of a system reachability reference expect; it is computed from a
// route lookup over netlink (NETLINK_ROUTE), never from traffic. A watcher thread listens to link,
// address and route changes and, when the flags of the target change, calls the callback on the
// run loop that the reference is scheduled on.
//
// Everything is read through netlink sockets opened when the reference is made, so a reference
// made on a thread inside another network namespace keeps answering for that namespace.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class RunLoop;

// Flag bits (their values are the ones the callers compare with).
enum ReachabilityFlag : uint32_t {
  kReachabilityTransientConnection = 0x1,
  kReachabilityReachable = 0x2,
  kReachabilityConnectionRequired = 0x4,
  kReachabilityConnectionOnTraffic = 0x8,
  kReachabilityInterventionRequired = 0x10,
  kReachabilityConnectionOnDemand = 0x20,
  kReachabilityIsLocalAddress = 0x10000,
  kReachabilityIsDirect = 0x20000,
  kReachabilityIsWWAN = 0x40000,
};

// Where callbacks run: the main run loop, or a thread's own `RunLoop`.
struct ReachabilityLoop {
  RunLoop* loop = nullptr;  // nullptr: the main run loop
  bool operator==(const ReachabilityLoop&) const = default;
  static ReachabilityLoop main() { return {}; }
  static ReachabilityLoop of(RunLoop* l) { return {l}; }
};

class Reachability {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  // nullptr when no netlink socket can be opened. The zero address watches the default route.
  static std::shared_ptr<Reachability> createWithAddress(const sockaddr_in& address);
  // A numeric IPv4 text is taken as that address; any other name is resolved (IPv4) each time
  // the flags are read. nullptr for an empty name or when netlink is unavailable.
  static std::shared_ptr<Reachability> createWithName(const std::string& host);

  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // nullopt when the routing state cannot be read.
  std::optional<uint32_t> flags() const;

  // Replaces the callback (an empty one removes it); it runs on the scheduled loop.
  bool setCallback(Callback callback);
  // Starts watching and delivers changes to `loop`. False when already scheduled on a loop.
  bool schedule(ReachabilityLoop loop);
  // Stops delivery to `loop`; false (and nothing changes) when not scheduled on that loop. Once it
  // returns, no callback runs any more, not even one posted before (a callback that runs on
  // another thread at that moment is waited for).
  bool unschedule(ReachabilityLoop loop);

  // Changes posted to the loop so far (counted when posted, before they run): lets a test hold a
  // change in flight, or know one was seen, without waiting on time.
  uint64_t changesPosted() const;
  // Waits until at least `count` changes were posted; false after `timeout_ms`.
  bool waitForChangesPosted(uint64_t count, int64_t timeout_ms) const;

  struct State;

 private:
  explicit Reachability(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
