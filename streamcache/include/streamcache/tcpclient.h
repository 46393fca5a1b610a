// The stream library's TCP connection: resolves its host through the DNS cache, tries the addresses
// in turn with a non-blocking connect, then reads and writes with poll-based time-outs. Every wait
// also watches the caller's abort flag and abort listener, so a download stops within half a second
// (a second while connecting).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "streamcache/dns_cache.h"
#include "streamcache/interfaces.h"
#include "streamcache/shared_obj.h"

namespace streamcache {

class tcpclient_t : public shared_base_t {
 public:
  // Reads the time-outs and the number of connect passes from the settings table and makes the
  // first lookup. `abort_flag` (may be null) is shared with the owner: nonzero means stop. `dns`
  // defaults to the process-wide cache; `lookup_wait_ms` bounds every wait for a lookup.
  tcpclient_t(const std::string& host, const std::string& port, const std::atomic<int>* abort_flag,
              dns_list_t* dns = nullptr, int lookup_wait_ms = dns_list_t::kDefaultLookupWaitMs);
  ~tcpclient_t() override;

  // 0, or 'TABT', 'TCNF', 'TARG' (bad host or port text), -ECONNRESET (a server that took the
  // connection and reset it at once: no further pass is made).
  int connect();
  // Bytes received, 0 when the peer has closed, or 'TABT', 'TTOT', -errno.
  int read(void* buffer, size_t length);
  // Bytes sent, 0, or 'TABT', 'TTOT', -errno. Never raises SIGPIPE.
  int write(const void* data, size_t length);

  void set_flow_listener(flow_listener_t* listener) { flow_listener_ = listener; }
  void set_abort_listener(abort_listener_t* listener) { abort_listener_ = listener; }

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  int socket_fd() const { return socket_; }
  // "address:port" of the connected peer ("" before a connect succeeded).
  const std::string& peer() const { return peer_; }
  int connect_timeout_ms() const { return connect_timeout_ms_; }
  int read_timeout_ms() const { return read_timeout_ms_; }
  int write_timeout_ms() const { return write_timeout_ms_; }
  int connect_passes() const { return connect_passes_; }
  // Result of the last address tried by connect (0, 'TTOT', 'TABT', a positive errno, -errno);
  // for diagnosis: connect itself reports only 0, 'TABT' or 'TCNF'.
  int last_address_result() const { return last_address_result_; }

 private:
  bool aborted();
  int connect_one(const addrinfo* entry);
  // 0 when ready, 'TABT', 'TTOT' or -errno.
  int wait_ready(short events, int timeout_ms);
  void print_address_lines(const addrinfo* entry);

  std::string host_;
  std::string port_;
  int socket_ = -1;
  int connect_passes_ = 10;
  int connect_timeout_ms_ = 2000;
  int read_timeout_ms_ = 2000;
  int write_timeout_ms_ = 2000;
  const std::atomic<int>* abort_flag_;
  flow_listener_t* flow_listener_ = nullptr;
  abort_listener_t* abort_listener_ = nullptr;
  address_list_t addresses_;
  dns_list_t* dns_;
  int lookup_wait_ms_;
  bool bad_input_ = false;
  std::string peer_;
  int last_address_result_ = 0;
};

}  // namespace streamcache
