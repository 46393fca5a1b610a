// The stream library's name cache: one address list per host and port, kept for five minutes,
// resolved on short-lived detached threads so that no caller waits on the resolver longer than its
// time-out, and handed out stale (at once) while a refresh runs.
#pragma once

#include <netdb.h>

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streamcache/shared_obj.h"

namespace streamcache {

struct addrinfo_t {
  // One address list as the resolver returns it (a deep copy, so that lists from any source can be
  // held the same way). Empty handle: no addresses.
  class xainfo_t : public shared_base_t {
   public:
    // Copies the list `src` (which stays the caller's); nullptr gives an empty list.
    explicit xainfo_t(const addrinfo* src);
    const addrinfo* list() const { return head_; }
    int size() const;
    // The first IPv4 address in network byte order, 0 when the list has none.
    uint32_t first_ipv4() const;

   protected:
    ~xainfo_t() override;

   private:
    addrinfo* head_ = nullptr;
  };
};

using address_list_t = shared_obj_t<addrinfo_t::xainfo_t>;

// A list of numeric addresses ("127.0.0.1", "::1") with their ports, in the given order, as stream
// sockets; for resolvers that answer from a table (tools, tests). Entries that do not parse are left
// out; an empty handle when none is left.
address_list_t make_numeric_list(const std::vector<std::pair<std::string, int>>& entries);

// Canonical decimal text of a port in 1..65535, or "" when `text` is anything else (signs, blanks,
// service names, leading zeros, out of range).
std::string normalize_port(const std::string& text);
// True for a host text we are willing to hand to the resolver: 1..253 characters of letters,
// digits, '.', '-', '_', and ':' / '%' for IPv6 literals; never blanks or control characters.
bool is_valid_host(const std::string& host);
// A dotted IPv4 literal: exactly four decimal numbers of at most 255 with '.' between them and
// nothing else (no signs, blanks or leading zeros).
bool is_ipv4_literal(const std::string& host);

class dns_list_imp_t;

class dns_list_t {
 public:
  // Answers the address list of host and port, or an empty handle on failure. Called on lookup
  // threads (or on the caller's thread for an IPv4 literal).
  using resolver_t = std::function<address_list_t(const std::string& host, const std::string& port)>;
  // Monotonic milliseconds; tests substitute a clock they move themselves.
  using clock_t = std::function<int64_t()>;

  static constexpr int64_t kDefaultExpiryMs = 300000;  // five minutes
  static constexpr int kDefaultLookupWaitMs = 3000;

  explicit dns_list_t(int64_t expiry_ms = kDefaultExpiryMs, resolver_t resolver = {},
                      clock_t clock = {});
  ~dns_list_t();
  dns_list_t(const dns_list_t&) = delete;
  dns_list_t& operator=(const dns_list_t&) = delete;

  // The process-wide cache, made on first use with the default expiry and the system resolver.
  static dns_list_t& instance();

  // The cached or freshly resolved list of host and port, possibly empty; waits at most
  // `timeout_ms` for a lookup that has to run first. Bad host or port texts give an empty handle.
  address_list_t lookup(const std::string& host, const std::string& port, int timeout_ms);

  // The first cached IPv4 address (network byte order) of the URL's host and port (80 when the URL
  // names none), whatever the entry's age; 0 when none is cached. Never starts a lookup.
  uint32_t cdn_address(const std::string& url);

  // Diagnosis and tests: lookup threads started, resolver calls made, whether a lookup runs.
  int64_t threads_started() const;
  int64_t resolver_calls() const;
  // Waits up to `timeout_ms` until no lookup thread of this cache runs; true when none runs.
  bool wait_idle(int timeout_ms);

  // The system resolver: any family, stream sockets.
  static address_list_t system_resolve(const std::string& host, const std::string& port);

 private:
  shared_obj_t<dns_list_imp_t> imp_;
};

// Host and port of an http(s) URL ("" port when none is given; the host without IPv6 brackets);
// false for a URL we cannot split.
bool split_host_port(const std::string& url, std::string& host, std::string& port);

}  // namespace streamcache
