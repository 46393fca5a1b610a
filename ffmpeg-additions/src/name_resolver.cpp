/*
 * Resolves a host name on a detached thread while the caller polls for the answer, so a lookup
 * that blocks can be given up on a timeout or an interrupt. resolve_url_host takes host and port
 * from an http or https URL and hands them to resolve_host_name, which starts the thread and
 * waits. Both sides meet in a mutex-guarded Request. A found address goes out through
 * ff_set_cdn_ip; the return value is just 0 or an AVERROR code.
 */
#include "ffmpeg_additions/name_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

#include "ffmpeg_additions/shared_state.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace ffmpeg_additions {
namespace {

// Interrupts are looked at this often inside each look interval, so that a stopped pipeline does
// not wait out a whole interval.
constexpr int64_t kInterruptPollUs = 10000;

std::mutex g_timing_mutex;
NameResolverTiming g_timing;

// What the lookup thread and the caller share; the thread keeps it alive after an abandoned caller
// has gone.
struct Request {
  std::mutex mutex;
  bool done = false;
  // Set under the mutex by a caller that leaves before done; the thread tests it under the same
  // mutex before it publishes an address.
  bool abandoned = false;
  // A getaddrinfo code, 0 for success, meaningful once done is set.
  int result = -1;
  uint32_t ip = 0;
};

// Takes the first IPv4 entry. A host with IPv6 addresses alone gives 0 with *ip left at 0, and no
// address is then published.
int getaddrinfo_lookup(const std::string& host, const std::string& port, uint32_t* ip) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (r != 0) return r;
  *ip = 0;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      *ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(list);
  return 0;
}

bool interrupted(const AVIOInterruptCB& cb) { return cb.callback && cb.callback(cb.opaque); }

std::string ip_text(uint32_t ip) {
  // The address is in network byte order, so reading it in memory order gives the octets left to
  // right on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

void set_default_name_resolver_timing(const NameResolverTiming& timing) {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  g_timing = timing;
}

NameResolverTiming default_name_resolver_timing() {
  std::lock_guard<std::mutex> lock(g_timing_mutex);
  return g_timing;
}

int resolve_host_name(const std::string& host, int port, AVIOInterruptCB interrupt,
                      const NameResolverTiming& timing, NameLookup lookup) {
  if (host.empty()) {
    platform::log_error("in getaddrinof_t parameter is NULL!");
    return AVERROR(EINVAL);
  }
  if (port < 1 || port > 65535) {
    platform::log_error("Port missing in uri");
    return AVERROR(EINVAL);
  }
  if (!lookup) lookup = getaddrinfo_lookup;
  auto request = std::make_shared<Request>();
  std::string port_text = std::to_string(port);
  // Captures are copies because the thread can outlive this call and its arguments.
  bool started = platform::start_detached_thread("getaddrinfo", [request, host, port_text, lookup] {
    platform::log_info("get addr info thread, host %s, port %s", host.c_str(), port_text.c_str());
    uint32_t ip = 0;
    // Runs before the lock is taken, so the caller can keep looking while the lookup blocks.
    int r = lookup(host, port_text, &ip);
    std::lock_guard<std::mutex> lock(request->mutex);
    if (r == 0) {
      platform::log_info("getaddrindo thread success! ip %s", ip_text(ip).c_str());
      // An abandoned request's answer is dropped, the CDN address included.
      if (!request->abandoned && ip != 0) {
        int as_int;
        std::memcpy(&as_int, &ip, sizeof as_int);
        ff_set_cdn_ip(as_int);
      }
    } else {
      platform::log_info("get addr info thread failed,  ret = %d", r);
    }
    request->result = r;
    request->ip = ip;
    request->done = true;
  });

  const char* why = "lookup thread could not start";
  bool ok = false;
  bool was_interrupted = false;
  if (started) {
    why = "timed out";
    int64_t budget = timing.budget_us;
    while (budget > 0) {
      platform::log_info("get addr info in check loop");
      // The budget is counted in whole intervals: 1000000 with an interval of 300000 gives four
      // looks, about 1.2 s. At least 1 is taken off each turn, so the loop ends.
      const int64_t interval = std::max<int64_t>(timing.look_interval_us, 1);
      const int64_t until = platform::now_us() + interval;
      for (int64_t now = platform::now_us(); now < until; now = platform::now_us()) {
        if (interrupted(interrupt)) break;
        platform::sleep_us(std::min(kInterruptPollUs, until - now));
      }
      // Tested ahead of done, so an interrupt wins over an answer that has already arrived.
      if (interrupted(interrupt)) {
        was_interrupted = true;
        why = "interrupted";
        break;
      }
      budget -= interval;
      std::lock_guard<std::mutex> lock(request->mutex);
      if (request->done) {
        ok = request->result == 0;
        if (!ok) why = gai_strerror(request->result);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(request->mutex);
    if (!request->done) request->abandoned = true;
  }

  if (!ok) {
    platform::log_error("Failed to resolve hostname %s: %s", host.c_str(), why);
    ff_set_status_code(kFfStatusNameUnresolved);
    // The playlist reader stops its open attempts on AVERROR_EXIT but repeats them on EIO.
    return was_interrupted ? AVERROR_EXIT : AVERROR(EIO);
  }
  ff_set_status_code(kFfStatusNameResolved);
  return 0;
}

int resolve_url_host(const std::string& url, AVIOInterruptCB interrupt,
                     const NameResolverTiming& timing) {
  char proto[16], auth[256], host[256], path[8];
  int port = -1;
  av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path, sizeof path,
               url.c_str());
  int default_port;
  if (av_strcasecmp(proto, "http") == 0)
    default_port = 80;
  else if (av_strcasecmp(proto, "https") == 0)
    default_port = 443;
  else
    return AVERROR(EINVAL);
  // A URL without a port leaves -1 here; an explicit 0 is kept and refused by the range check.
  if (port < 0) port = default_port;
  return resolve_host_name(host, port, interrupt, timing);
}

}  // namespace ffmpeg_additions
