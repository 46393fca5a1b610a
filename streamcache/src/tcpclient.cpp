#include "streamcache/tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"

namespace streamcache {
namespace {

constexpr int kConnectPollMs = 1000;  // one connect wait slice
constexpr int kReadyPollMs = 500;     // one read/write wait slice: the abort latency
constexpr int kReceiveTries = 10;     // receives retried on would-block / interrupted

// Formatted into one buffer: GCC 12 at -O3 warns (-Wrestrict) on chains of std::string operator+
// that start from a literal.
std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  char out[INET6_ADDRSTRLEN + 16] = {};
  if (addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return "unknown";
    std::snprintf(out, sizeof out, "%s:%u", text, unsigned{ntohs(in->sin_port)});
    return out;
  }
  if (addr->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return "unknown";
    std::snprintf(out, sizeof out, "[%s]:%u", text, unsigned{ntohs(in6->sin6_port)});
    return out;
  }
  return "unknown";
}

}  // namespace

tcpclient_t::tcpclient_t(const std::string& host, const std::string& port,
                         const std::atomic<int>* abort_flag, dns_list_t* dns, int lookup_wait_ms)
    : host_(host),
      port_(port),
      abort_flag_(abort_flag),
      dns_(dns ? dns : &dns_list_t::instance()),
      lookup_wait_ms_(lookup_wait_ms) {
  // "DNS-Timeout" and "Connect-Retry-Times" are part of the table but steer nothing here: lookups
  // wait `lookup_wait_ms`, and the number of passes is "DNS-Retry-Times".
  get_int(kDnsRetryTimes, connect_passes_);
  get_int(kTcpConnectionTimeout, connect_timeout_ms_);
  get_int(kTcpReadTimeout, read_timeout_ms_);
  get_int(kTcpWriteTimeout, write_timeout_ms_);
  bad_input_ = !is_valid_host(host_) || normalize_port(port_).empty();
  if (!bad_input_) addresses_ = dns_->lookup(host_, port_, lookup_wait_ms_);
}

tcpclient_t::~tcpclient_t() {
  if (socket_ >= 0) ::close(socket_);
}

bool tcpclient_t::aborted() {
  if (abort_flag_ && abort_flag_->load(std::memory_order_relaxed) != 0) return true;
  return abort_listener_ && abort_listener_->is_aborted();
}

int tcpclient_t::connect() {
  if (bad_input_) return kTARG;
  if (socket_ >= 0) {  // a second connect starts afresh
    ::close(socket_);
    socket_ = -1;
    peer_.clear();
  }
  for (int pass = 0; pass < connect_passes_; ++pass) {
    if (aborted()) return kTABT;
    if (!addresses_ || addresses_->size() == 0)
      addresses_ = dns_->lookup(host_, port_, lookup_wait_ms_);
    if (addresses_) {
      for (const addrinfo* entry = addresses_->list(); entry; entry = entry->ai_next) {
        if (aborted()) return kTABT;
        int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {  // 'TIFD' for this entry: skipped
          last_address_result_ = kTIFD;
          continue;
        }
        socket_ = fd;
        int result = connect_one(entry);
        last_address_result_ = result;
        if (result == 0) {
          peer_ = address_text(entry->ai_addr);
          print_address_lines(entry);
          return 0;
        }
        ::close(fd);
        socket_ = -1;
        if (result == kTABT) return kTABT;
        // The server took the connection and reset it before this thread saw it made (a busy
        // machine runs it late): the server was reached, and another pass would only be one more
        // request to it.
        if (result == ECONNRESET || result == -ECONNRESET) return -ECONNRESET;
      }
    }
    platform::sleep_ms(10);
  }
  return aborted() ? kTABT : kTCNF;
}

int tcpclient_t::connect_one(const addrinfo* entry) {
  int flags = fcntl(socket_, F_GETFL, 0);
  if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  while (!aborted()) {
    if (::connect(socket_, entry->ai_addr, entry->ai_addrlen) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EINPROGRESS && err != EAGAIN && err != EWOULDBLOCK) return -err;
    // Polls of at most a second so an abort is seen; the default 2000 ms gives three of them.
    int slice = std::max(1, std::min(kConnectPollMs, connect_timeout_ms_));
    int polls = std::max(connect_timeout_ms_, 0) / slice + 1;
    for (int i = 0; i < polls; ++i) {
      if (aborted()) return kTABT;
      pollfd pfd{socket_, POLLOUT, 0};
      int n = ::poll(&pfd, 1, slice);
      if (n < 0) {
        if (errno == EINTR) continue;
        return kTPLL;
      }
      if (n == 0) continue;
      int pending = 0;
      socklen_t len = sizeof pending;
      if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) return -errno;
      return pending;  // 0 connected, else the (positive) error of this address
    }
    return aborted() ? kTABT : kTTOT;
  }
  return kTABT;
}

int tcpclient_t::wait_ready(short events, int timeout_ms) {
  int64_t first_empty = -1;
  for (;;) {
    if (aborted()) return kTABT;
    pollfd pfd{socket_, events, 0};
    int n = ::poll(&pfd, 1, kReadyPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n > 0 && (pfd.revents & (events | POLLERR | POLLHUP | POLLNVAL))) return 0;
    if (timeout_ms <= 0) continue;  // no limit
    int64_t now = platform::now_ms();
    if (first_empty < 0) {
      first_empty = now;
    } else if (now - first_empty > timeout_ms) {
      return kTTOT;
    }
  }
}

int tcpclient_t::read(void* buffer, size_t length) {
  if (socket_ < 0) return -EBADF;
  length = std::min<size_t>(length, INT_MAX);  // the count must fit the int result
  // Bytes already waiting are taken at once: a poll before every receive would cost a download that
  // keeps up with its server a system call per receive. Only an empty socket is waited for.
  bool waited = false;
  for (int attempt = 0;;) {
    if (aborted()) return kTABT;
    ssize_t n = ::recv(socket_, buffer, length, 0);
    if (n > 0) {
      if (flow_listener_) flow_listener_->on_received(n);
      return static_cast<int>(n);
    }
    if (n == 0) return 0;  // the peer closed
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -err;
    if (!waited) {
      int ready = wait_ready(POLLIN, read_timeout_ms_);
      if (ready != 0) return ready;
      waited = true;
      continue;
    }
    if (++attempt >= kReceiveTries) return -err;
    platform::sleep_ms(1);
  }
}

int tcpclient_t::write(const void* data, size_t length) {
  if (socket_ < 0) return -EBADF;
  length = std::min<size_t>(length, INT_MAX);
  int ready = wait_ready(POLLOUT, write_timeout_ms_);
  if (ready != 0) return ready;
  // A peer that reset the connection must give an error, not a SIGPIPE that ends the process.
  ssize_t n = ::send(socket_, data, length, MSG_NOSIGNAL);
  if (n > 0) {
    if (flow_listener_) flow_listener_->on_sent(n);
    return static_cast<int>(n);
  }
  if (n == 0) return 0;
  return -errno;
}

void tcpclient_t::print_address_lines(const addrinfo* entry) {
  std::string line = "flags";
  struct flag_name_t {
    int flag;
    const char* name;
  };
  static const flag_name_t kFlags[] = {{AI_PASSIVE, " passive"},   {AI_CANONNAME, " cannon"},
                                       {AI_NUMERICHOST, " numhost"}, {AI_NUMERICSERV, " numserv"},
                                       {AI_V4MAPPED, " v4mapped"},   {AI_ALL, " all"}};
  bool any = false;
  for (const auto& f : kFlags) {
    if (entry->ai_flags & f.flag) {
      line += f.name;
      any = true;
    }
  }
  if (!any) line += " 0";
  line += " family ";
  switch (entry->ai_family) {
    case AF_UNSPEC: line += "unspecified"; break;
    case AF_UNIX: line += "unix"; break;
    case AF_INET: line += "inet"; break;
    case AF_INET6: line += "inet6"; break;
    default: line += "unknown " + std::to_string(entry->ai_family);
  }
  line += " type ";
  switch (entry->ai_socktype) {
    case SOCK_STREAM: line += "stream"; break;
    case SOCK_DGRAM: line += "datagram"; break;
    case SOCK_RAW: line += "raw"; break;
    case SOCK_SEQPACKET: line += "seqpacket"; break;
    default: line += "unknown: " + std::to_string(entry->ai_socktype);
  }
  line += " protocol ";
  switch (entry->ai_protocol) {
    case 0: line += "default"; break;
    case IPPROTO_TCP: line += "TCP"; break;
    case IPPROTO_UDP: line += "UDP"; break;
    case IPPROTO_RAW: line += "raw"; break;
    default: line += "unknown " + std::to_string(entry->ai_protocol);
  }
  platform::log_line(line);

  std::string host_line = "host ";
  host_line += entry->ai_canonname ? entry->ai_canonname : "-";
  if (entry->ai_family == AF_INET && entry->ai_addr) {
    auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    host_line += " address ";
    host_line += inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "unknown";
    host_line += " port " + std::to_string(ntohs(in->sin_port));
  }
  platform::log_line(host_line);
}

}  // namespace streamcache
