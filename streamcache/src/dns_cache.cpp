#include "streamcache/dns_cache.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"

namespace streamcache {

// ---- address lists --------------------------------------------------------------------------

addrinfo_t::xainfo_t::xainfo_t(const addrinfo* src) {
  addrinfo** tail = &head_;
  for (const addrinfo* p = src; p; p = p->ai_next) {
    auto* node = new addrinfo(*p);
    node->ai_next = nullptr;
    node->ai_addr = nullptr;
    node->ai_canonname = nullptr;
    if (p->ai_addr && p->ai_addrlen > 0) {
      node->ai_addr = static_cast<sockaddr*>(::operator new(p->ai_addrlen));
      std::memcpy(node->ai_addr, p->ai_addr, p->ai_addrlen);
    } else {
      node->ai_addrlen = 0;
    }
    if (p->ai_canonname) node->ai_canonname = strdup(p->ai_canonname);
    *tail = node;
    tail = &node->ai_next;
  }
}

addrinfo_t::xainfo_t::~xainfo_t() {
  while (head_) {
    addrinfo* next = head_->ai_next;
    ::operator delete(head_->ai_addr);
    std::free(head_->ai_canonname);
    delete head_;
    head_ = next;
  }
}

int addrinfo_t::xainfo_t::size() const {
  int n = 0;
  for (const addrinfo* p = head_; p; p = p->ai_next) ++n;
  return n;
}

uint32_t addrinfo_t::xainfo_t::first_ipv4() const {
  // The lookup asks for any family, so an IPv6 entry may come first: take the first IPv4 one.
  for (const addrinfo* p = head_; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(sockaddr_in))
      return reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
  }
  return 0;
}

address_list_t make_numeric_list(const std::vector<std::pair<std::string, int>>& entries) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const auto& [address, port] : entries) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* one = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &one) != 0 || !one)
      continue;
    *tail = one;
    while (*tail) tail = &(*tail)->ai_next;
  }
  if (!head) return {};
  address_list_t list(new addrinfo_t::xainfo_t(head));
  // Each piece came from its own getaddrinfo call: free them one call at a time.
  while (head) {
    addrinfo* piece_end = head;
    // getaddrinfo with a numeric host and a socket type answers one entry per call.
    addrinfo* next = piece_end->ai_next;
    piece_end->ai_next = nullptr;
    freeaddrinfo(head);
    head = next;
  }
  return list;
}

// ---- input checks ---------------------------------------------------------------------------

std::string normalize_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return "";
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "";
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return "";
  return std::to_string(v);
}

bool is_valid_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

bool is_ipv4_literal(const std::string& host) {
  if (host.empty() || host.size() > 15) return false;
  // inet_pton takes exactly "d.d.d.d" with numbers up to 255 and no leading zeros, signs or blanks
  // (inet_aton-style octal or short forms are refused).
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool split_host_port(const std::string& url, std::string& host, std::string& port) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  std::string port_text;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    } else {
      host = authority;
    }
  }
  if (host.empty()) return false;
  port = port_text;
  return true;
}

// ---- the cache ------------------------------------------------------------------------------

class dns_list_imp_t : public shared_base_t {
 public:
  dns_list_imp_t(int64_t expiry_ms, dns_list_t::resolver_t resolver, dns_list_t::clock_t clock)
      : expiry_ms_(expiry_ms), resolver_(std::move(resolver)), clock_(std::move(clock)) {}

  address_list_t lookup(const std::string& host, const std::string& port_text, int timeout_ms);
  uint32_t cdn_address(const std::string& url);
  bool wait_idle(int timeout_ms);
  void close() { closing_ = true; }

  std::atomic<int64_t> threads_started{0};
  std::atomic<int64_t> resolver_calls{0};

 private:
  struct entry_t {
    std::string key;
    int64_t stored_at;  // monotonic ms
    address_list_t list;
  };

  ~dns_list_imp_t() override = default;

  address_list_t resolve(const std::string& host, const std::string& port) {
    ++resolver_calls;
    return resolver_(host, port);
  }
  // Call with mutex_ held.
  entry_t* find_entry(const std::string& key) {
    for (auto& e : entries_)
      if (e.key == key) return &e;
    return nullptr;
  }
  // Call with mutex_ held.
  bool is_fresh(const entry_t& e) const { return clock_() - e.stored_at < expiry_ms_; }
  bool is_running(const std::string& key) const {
    return std::find(running_.begin(), running_.end(), key) != running_.end();
  }
  void store(const std::string& key, address_list_t list);
  void store_locked(const std::string& key, address_list_t list);  // call with mutex_ held
  // Starts a lookup thread for `key` unless one runs or a fresh answer is stored; call without
  // mutex_ held.
  void start_lookup(const std::string& key, const std::string& host, const std::string& port);
  void lookup_thread(const std::string& key, const std::string& host, const std::string& port);

  const int64_t expiry_ms_;
  const dns_list_t::resolver_t resolver_;
  const dns_list_t::clock_t clock_;
  std::atomic<bool> closing_{false};

  std::mutex mutex_;
  std::condition_variable changed_;  // a lookup ended
  std::vector<entry_t> entries_;
  std::vector<std::string> running_;
};

void dns_list_imp_t::store(const std::string& key, address_list_t list) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_locked(key, std::move(list));
}

void dns_list_imp_t::store_locked(const std::string& key, address_list_t list) {
  int64_t now = clock_();
  // Holders of the old list keep it until they drop their handle.
  if (entry_t* e = find_entry(key)) {
    e->stored_at = now;
    e->list = std::move(list);
  } else {
    entries_.push_back(entry_t{key, now, std::move(list)});
  }
}

void dns_list_imp_t::start_lookup(const std::string& key, const std::string& host,
                                  const std::string& port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_running(key)) return;
    // The caller looked at the cache before it came here; a lookup that ended in between has
    // stored a fresh answer, which that caller will take, so no second lookup starts.
    if (entry_t* e = find_entry(key); e && e->list && is_fresh(*e)) return;
    // Listed before the thread exists so that a thread that ends at once still finds its key.
    running_.push_back(key);
  }
  shared_obj_t<dns_list_imp_t> self(this);
  // The thread gets its parameters by value, so no hand-over is needed.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) platform::sleep_ms(10);
    bool started = platform::start_detached_thread(
        "dns lookup", [self, key, host, port] { self->lookup_thread(key, host, port); });
    if (started) {
      ++threads_started;
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(std::find(running_.begin(), running_.end(), key));
  changed_.notify_all();
}

void dns_list_imp_t::lookup_thread(const std::string& key, const std::string& host,
                                   const std::string& port) {
  // Nothing may escape a detached thread; an allocation failure counts as a failed lookup, which
  // leaves the cache as it was.
  address_list_t list;
  try {
    if (!closing_) list = resolve(host, port);
  } catch (...) {
  }
  // The answer goes in and the lookup ends in one step. Apart, a caller could take the answer and
  // ask for a refresh while this lookup still counted as running, and that refresh would be dropped
  // as if this lookup were still to answer it.
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    if (list && list->size() > 0 && !closing_) store_locked(key, std::move(list));
  } catch (...) {
  }
  auto it = std::find(running_.begin(), running_.end(), key);
  if (it != running_.end()) running_.erase(it);
  changed_.notify_all();
}

address_list_t dns_list_imp_t::lookup(const std::string& host, const std::string& port_text,
                                      int timeout_ms) {
  std::string port = normalize_port(port_text);
  if (!is_valid_host(host) || port.empty()) return {};
  const std::string key = host + "/" + port;
  const bool literal = is_ipv4_literal(host);

  bool found = false, fresh = false;
  address_list_t list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry_t* e = find_entry(key)) {
      found = true;
      fresh = is_fresh(*e);
      list = e->list;
    }
  }
  if (found) {
    if (literal || fresh) return list;
    start_lookup(key, host, port);  // refresh in the background; the stale list serves meanwhile
    return list;
  }
  if (literal) {
    list = resolve(host, port);
    if (list && list->size() > 0) {
      store(key, list);
      return list;
    }
    return {};
  }
  start_lookup(key, host, port);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] {
    entry_t* e = find_entry(key);
    return !is_running(key) || (e && e->list);
  });
  if (entry_t* e = find_entry(key)) return e->list;
  return {};
}

uint32_t dns_list_imp_t::cdn_address(const std::string& url) {
  std::string host, port_text;
  if (!split_host_port(url, host, port_text)) return 0;
  std::string port = port_text.empty() ? "80" : normalize_port(port_text);
  if (port.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  entry_t* e = find_entry(host + "/" + port);
  if (!e || !e->list) return 0;
  return e->list->first_ipv4();
}

bool dns_list_imp_t::wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                           [&] { return running_.empty(); });
}

// ---- facade ---------------------------------------------------------------------------------

address_list_t dns_list_t::system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0 || !result) return {};
  address_list_t list(new addrinfo_t::xainfo_t(result));
  freeaddrinfo(result);
  return list;
}

dns_list_t::dns_list_t(int64_t expiry_ms, resolver_t resolver, clock_t clock)
    : imp_(new dns_list_imp_t(expiry_ms, resolver ? std::move(resolver) : &system_resolve,
                              clock ? std::move(clock) : clock_t(&platform::now_ms))) {}

dns_list_t::~dns_list_t() {
  // Lookup threads still running keep the object alive but no longer store.
  imp_->close();
}

dns_list_t& dns_list_t::instance() {
  // Never destroyed: detached lookup threads may outlive static destruction at exit.
  static dns_list_t* cache = new dns_list_t();
  return *cache;
}

address_list_t dns_list_t::lookup(const std::string& host, const std::string& port,
                                  int timeout_ms) {
  return imp_->lookup(host, port, timeout_ms);
}

uint32_t dns_list_t::cdn_address(const std::string& url) { return imp_->cdn_address(url); }

int64_t dns_list_t::threads_started() const { return imp_->threads_started.load(); }
int64_t dns_list_t::resolver_calls() const { return imp_->resolver_calls.load(); }
bool dns_list_t::wait_idle(int timeout_ms) { return imp_->wait_idle(timeout_ms); }

}  // namespace streamcache
