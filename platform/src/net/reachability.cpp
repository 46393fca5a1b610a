/*
 * Tells whether an IPv4 address or a named host can be reached, by asking the Linux kernel over
 * netlink for the route and the state of its link. One socket only signals that links, addresses
 * or routes changed; the other carries requests and their answers. While scheduled, a watcher
 * thread reads the flags again after each burst of events and posts a task to the chosen loop when
 * they differ from the last ones. The state is shared with that thread, while posted tasks hold it
 * weakly. Where both are needed, `delivery` is locked before `mutex`.
 */
#include "platform/reachability.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/run_loop.h"
#include "platform/thread.h"

#ifndef ARPHRD_RAWIP
#define ARPHRD_RAWIP 519
#endif
#ifndef IFF_LOWER_UP
#define IFF_LOWER_UP 0x10000  // carrier on (linux/if.h, which clashes with net/if.h)
#endif

namespace platform {
namespace {

// NLMSG_OK with its comparisons made between like types (the macro mixes signed and unsigned).
bool messageFits(const nlmsghdr* h, int len) {
  // The middle test matters for the walk: a message claiming length 0 would never move it forward.
  // With 36 bytes left, a message claiming 40 is refused.
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

// With `groups` 0 the socket receives no broadcasts and serves requests only.
int open_route_socket(unsigned groups) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // A kernel that never answers must not hang a flag read.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Request {
  nlmsghdr h;
  union {
    rtmsg r;
    ifinfomsg i;
    ifaddrmsg a;
  };
  char attrs[64];
};

// `nlmsg_len` must already cover the header and the body. For a route request it is 16 + 12 = 28,
// so a 4-byte address goes in at offset 28 with `rta_len` 8 and the length becomes 36. That offset
// lies inside the union, whose largest member is 16 bytes, not at `attrs`.
void add_attr(Request& q, unsigned short type, const void* data, size_t len) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&q) + NLMSG_ALIGN(q.h.nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(a), data, len);
  q.h.nlmsg_len = NLMSG_ALIGN(q.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

struct LinkInfo {
  bool up = false;
  bool wwan = false;
};

// `oif` stays 0 when the route names no interface.
struct RouteInfo {
  int type = 0;
  int oif = 0;
  bool gateway = false;
};

}  // namespace

struct Reachability::State {
  // What is watched.
  bool byName = false;
  std::string host;
  in_addr address{};

  int eventFd = -1;  // joined to the link, address and route groups
  int queryFd = -1;
  mutable std::mutex queryMutex;  // one request at a time on queryFd
  // Used under `queryMutex`, like the socket it numbers requests for.
  mutable uint32_t seq = 1;

  std::mutex mutex;  // everything below but `delivery`
  // Held while a callback runs and while unscheduling, so that `unschedule` returns only when no
  // callback runs; recursive because a callback may unschedule its own reference.
  std::recursive_mutex delivery;
  Callback callback;
  // Empty while not scheduled.
  std::optional<ReachabilityLoop> loop;
  uint64_t generation = 0;  // bumped on every unschedule: callbacks posted before it are void
  uint32_t lastFlags = 0;
  std::thread watcher;
  int wakeFd = -1;
  std::condition_variable postedChanged;
  uint64_t posted = 0;

  // The watcher thread owns a reference to the state, so these descriptors cannot be closed while
  // it polls.
  ~State() {
    if (eventFd >= 0) close(eventFd);
    if (queryFd >= 0) close(queryFd);
  }

  // Sends one request and hands each answer message to `on` until the answer ends. False when the
  // socket failed; `*error` gets a netlink error answer (0 for none).
  bool transact(Request& q, bool dump, const std::function<void(const nlmsghdr*)>& on, int* error) const {
    *error = 0;
    q.h.nlmsg_seq = ++seq;
    // A dump may arrive in several reads and ends with NLMSG_DONE; a plain request ends with its
    // first answer or an error.
    q.h.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(queryFd, &q, q.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    std::vector<char> buf(32768);
    for (;;) {
      const ssize_t n = recv(queryFd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); messageFits(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != q.h.nlmsg_seq) continue;  // a late answer to an abandoned request
        if (h->nlmsg_type == NLMSG_DONE) return true;
        // The kernel sends a negative errno, so -101 is handed out as 101. The result is still
        // true, because the socket itself worked.
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
            *error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          return true;
        }
        on(h);
        if (!dump) return true;
      }
    }
  }

  // Empty when the socket failed, which callers pass on as unknown rather than as down.
  std::optional<LinkInfo> link(int index) const {
    Request q{};
    q.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    q.h.nlmsg_type = RTM_GETLINK;
    q.i.ifi_family = AF_UNSPEC;
    q.i.ifi_index = index;
    LinkInfo info;
    int error = 0;
    bool seen = false;
    const bool ok = transact(q, false, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWLINK) return;
      const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      seen = true;
      // Being switched on is not enough: an Ethernet link with its cable pulled keeps IFF_UP but
      // loses its carrier, and counts as down.
      info.up = (i->ifi_flags & IFF_UP) && (i->ifi_flags & (IFF_RUNNING | IFF_LOWER_UP));
      info.wwan = i->ifi_type == ARPHRD_PPP || i->ifi_type == ARPHRD_RAWIP;
      int alen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(i); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != IFLA_IFNAME) continue;
        const auto* text = static_cast<const char*>(RTA_DATA(a));
        const std::string name(text, strnlen(text, RTA_PAYLOAD(a)));
        // Cellular modems that show up as plain links carry these names.
        if (name.rfind("wwan", 0) == 0 || name.rfind("rmnet", 0) == 0) info.wwan = true;
      }
    }, &error);
    if (!ok) return std::nullopt;
    if (!seen) return LinkInfo{};  // the link went away: not up
    return info;
  }

  // The index of the interface that holds `a` as one of its own addresses; 0 when none does (an
  // address of a local range such as 127.0.0.5) or the addresses cannot be read.
  int address_holder(in_addr a) const {
    Request q{};
    q.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    q.h.nlmsg_type = RTM_GETADDR;
    q.a.ifa_family = AF_INET;
    int holder = 0;
    int error = 0;
    if (!transact(q, true, [&](const nlmsghdr* h) {
          // The dump is read to its end in any case; the first match stands.
          if (h->nlmsg_type != RTM_NEWADDR || holder != 0) return;
          const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
          int alen = static_cast<int>(IFA_PAYLOAD(h));
          for (auto* at = IFA_RTA(m); RTA_OK(at, alen); at = RTA_NEXT(at, alen)) {
            // On a point-to-point link IFA_ADDRESS is the peer's address, while IFA_LOCAL is the
            // interface's own.
            if (at->rta_type != IFA_LOCAL || RTA_PAYLOAD(at) < sizeof(in_addr)) continue;
            in_addr local{};
            std::memcpy(&local, RTA_DATA(at), sizeof local);
            if (local.s_addr == a.s_addr) holder = static_cast<int>(m->ifa_index);
          }
        }, &error) || error != 0)
      return 0;
    return holder;
  }

  static RouteInfo parse_route(const nlmsghdr* h, int* table) {
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    RouteInfo info;
    info.type = r->rtm_type;
    *table = r->rtm_table;
    int alen = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&info.oif, RTA_DATA(a), sizeof(int));
      if (a->rta_type == RTA_GATEWAY) info.gateway = true;
      // `rtm_table` has only 8 bits, so the 32-bit attribute replaces it when present.
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t t = 0;
        std::memcpy(&t, RTA_DATA(a), sizeof t);
        *table = static_cast<int>(t);
      }
      // A multipath route is represented by its first next hop and counted as going through a
      // gateway.
      if (a->rta_type == RTA_MULTIPATH && info.oif == 0 && RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
        const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
        info.oif = nh->rtnh_ifindex;
        info.gateway = true;
      }
    }
    return info;
  }

  // The default route of the main table whose link is up.
  std::optional<uint32_t> default_route_flags() const {
    Request q{};
    q.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    q.h.nlmsg_type = RTM_GETROUTE;
    q.r.rtm_family = AF_INET;
    std::vector<RouteInfo> candidates;
    int error = 0;
    if (!transact(q, true, [&](const nlmsghdr* h) {
          if (h->nlmsg_type != RTM_NEWROUTE) return;
          // A destination prefix of length 0 marks a default route.
          if (static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_dst_len != 0) return;
          int table = 0;
          const RouteInfo r = parse_route(h, &table);
          if (table == RT_TABLE_MAIN && r.type == RTN_UNICAST && r.oif > 0) candidates.push_back(r);
        }, &error) || error != 0)
      return std::nullopt;
    // Links are asked for only after the dump has ended: a request made inside its callback would
    // read from the same socket and swallow the rest of the dump.
    for (const RouteInfo& r : candidates) {
      const auto l = link(r.oif);
      if (!l) return std::nullopt;
      if (l->up) return kReachabilityReachable | (l->wwan ? kReachabilityIsWWAN : 0u);
    }
    return 0u;
  }

  std::optional<uint32_t> address_flags(in_addr a) const {
    if (a.s_addr == 0) return default_route_flags();
    Request q{};
    q.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    q.h.nlmsg_type = RTM_GETROUTE;
    q.r.rtm_family = AF_INET;
    // A full 32-bit prefix without a dump asks for the one route the kernel would use for this
    // host.
    q.r.rtm_dst_len = 32;
    add_attr(q, RTA_DST, &a, sizeof a);
    RouteInfo route;
    bool seen = false;
    int error = 0;
    if (!transact(q, false, [&](const nlmsghdr* h) {
          if (h->nlmsg_type != RTM_NEWROUTE) return;
          int table = 0;
          route = parse_route(h, &table);
          seen = true;
        }, &error))
      return std::nullopt;
    // No route (unreachable network, unreachable or prohibiting route): readable, not reachable.
    if (error != 0 || !seen) return 0u;
    uint32_t f = 0;
    if (route.type == RTN_LOCAL)
      f = kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect;
    else if (route.type == RTN_UNICAST)
      f = kReachabilityReachable | (route.gateway ? 0u : kReachabilityIsDirect);
    else
      return 0u;
    // A local address answers through `lo`, whose link is always up: what counts is the link that
    // holds the address, so a Wi-Fi link taken down with its address still set is not reachable.
    if (route.type == RTN_LOCAL) {
      const int holder = address_holder(a);
      if (holder > 0) route.oif = holder;
    }
    if (route.oif > 0) {
      const auto l = link(route.oif);
      if (!l) return std::nullopt;
      if (!l->up) return 0u;
      if (l->wwan) f |= kReachabilityIsWWAN;
    }
    return f;
  }

  // A name is resolved anew on each call, and its first IPv4 address is used. This happens before
  // `queryMutex` is taken, so a slow lookup does not hold up other queries. A name that does not
  // resolve counts as not reachable, not as unknown.
  std::optional<uint32_t> read_flags() const {
    in_addr a = address;
    if (byName) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return 0u;
      a = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
      freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> lock(queryMutex);
    return address_flags(a);
  }

  void post(const std::shared_ptr<State>& self, ReachabilityLoop where, uint64_t gen, uint32_t flags) {
    std::weak_ptr<State> weak = self;
    Task task = [weak, gen, flags] {
      const auto s = weak.lock();
      if (!s) return;
      std::lock_guard<std::recursive_mutex> d(s->delivery);
      Callback cb;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Both tests are needed. A change posted in generation 0, followed by `unschedule` and a
        // new `schedule`, finds a loop set again but generation 1, and is dropped.
        if (!s->loop || s->generation != gen) return;
        cb = s->callback;
      }
      // Runs with `mutex` released, so the callback can call `setCallback` or `unschedule`;
      // `delivery` is still held.
      if (cb) cb(flags);
    };
    if (where.loop)
      where.loop->post(std::move(task));
    else
      main_post(std::move(task), "reachability change");
  }

  // The content of the events is not used, since the flags are read afresh afterwards. Ends once
  // the socket is empty.
  void drain_events() {
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(eventFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0 || errno == EINTR || errno == ENOBUFS) continue;  // an overrun only means "changed"
      return;
    }
  }

  void watch(const std::shared_ptr<State>& self, int wake) {
    pollfd fds[2] = {{eventFd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Drained before the read, not after: a change that arrives during the read leaves a new
      // event, and `poll` returns again.
      drain_events();
      const uint32_t flags = read_flags().value_or(0);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // `unschedule` may have cleared `loop` during the read; then nothing is posted.
        if (loop && flags != lastFlags) {
          lastFlags = flags;
          post(self, *loop, generation, flags);
          ++posted;
        }
      }
      postedChanged.notify_all();
    }
  }
};

Reachability::Reachability(std::shared_ptr<State> state) : state_(std::move(state)) {}

namespace {
std::shared_ptr<Reachability::State> open_state() {
  auto s = std::make_shared<Reachability::State>();
  s->eventFd = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  s->queryFd = open_route_socket(0);
  // Whichever socket did open is closed by the destructor of `State`.
  if (s->eventFd < 0 || s->queryFd < 0) return nullptr;
  return s;
}
}  // namespace

std::shared_ptr<Reachability> Reachability::createWithAddress(const sockaddr_in& address) {
  if (address.sin_family != AF_INET) return nullptr;
  auto s = open_state();
  if (!s) return nullptr;
  s->address = address.sin_addr;
  return std::shared_ptr<Reachability>(new Reachability(std::move(s)));
}

std::shared_ptr<Reachability> Reachability::createWithName(const std::string& host) {
  // An embedded zero byte would cut the name short at `c_str`.
  if (host.empty() || host.find('\0') != std::string::npos) return nullptr;
  auto s = open_state();
  if (!s) return nullptr;
  if (inet_pton(AF_INET, host.c_str(), &s->address) != 1) {
    s->byName = true;
    s->host = host;
  }
  return std::shared_ptr<Reachability>(new Reachability(std::move(s)));
}

Reachability::~Reachability() {
  std::optional<ReachabilityLoop> where;
  {
    // Copied and released first, because `unschedule` locks this mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(state_->mutex);
    where = state_->loop;
  }
  if (where) unschedule(*where);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->callback = nullptr;
}

std::optional<uint32_t> Reachability::flags() const { return state_->read_flags(); }

// A change already queued uses the callback that is set when its task runs.
bool Reachability::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->callback = std::move(callback);
  return true;
}

// One loop at a time: false when already scheduled. Holding `delivery` throughout keeps a second
// `schedule` or an `unschedule` from slipping in between the check and the assignment.
bool Reachability::schedule(ReachabilityLoop where) {
  State& s = *state_;
  std::lock_guard<std::recursive_mutex> d(s.delivery);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.loop) return false;
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return false;
  // Changes from before the schedule are part of the starting point, not news.
  s.drain_events();
  // Read without `mutex`, since a name lookup can take long. A change after the drain leaves an
  // event that the new watcher picks up.
  const uint32_t start = s.read_flags().value_or(0);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loop = where;
  s.lastFlags = start;
  s.wakeFd = wake;
  std::shared_ptr<State> self = state_;
  s.watcher = start_named_thread("reachability", [self, wake] { self->watch(self, wake); });
  return true;
}

// False unless `where` is the loop it was scheduled on.
bool Reachability::unschedule(ReachabilityLoop where) {
  State& s = *state_;
  std::lock_guard<std::recursive_mutex> d(s.delivery);
  // Moved out so that the join happens without `mutex`, which the watcher takes before posting.
  // Holding `delivery` meanwhile is harmless to it, as the watcher does not lock that one.
  std::thread watcher;
  int wake = -1;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.loop || !(*s.loop == where)) return false;
    s.loop.reset();
    ++s.generation;
    watcher = std::move(s.watcher);
    wake = std::exchange(s.wakeFd, -1);
  }
  const uint64_t one = 1;
  if (write(wake, &one, sizeof one) != sizeof one) {
    // An eventfd write fails only on counter overflow, which one write cannot reach.
  }
  // Joined before the close, so the watcher does not poll a closed or reused descriptor. The join
  // can last as long as a flag read in progress.
  if (watcher.joinable()) watcher.join();
  close(wake);
  return true;
}

// Counts tasks posted, including those later dropped as void.
uint64_t Reachability::changesPosted() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->posted;
}

// `count` is a total since creation and is not reset by `schedule`: to wait for the next change,
// pass `changesPosted()` + 1. False when the time runs out first.
bool Reachability::waitForChangesPosted(uint64_t count, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->postedChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&] { return state_->posted >= count; });
}

}  // namespace platform
