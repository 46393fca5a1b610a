// Authentication state of one cached file, shared by every HTTP client that fetches it: a challenge
// learnt by one request (Basic or Digest, RFC 2617) answers the requests that follow.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "streamcache/shared_obj.h"

namespace streamcache {

class http_auth_state_t : public shared_base_t {
 public:
  http_auth_state_t() = default;

  // Takes a challenge ("WWW-Authenticate", "Proxy-Authenticate") or an "Authentication-Info" update.
  // A Basic challenge never replaces a Digest one.
  void handle_header(std::string_view name, std::string_view value);

  // The challenge a request's "Authorization" line was made from (none, Basic, or Digest with its
  // nonce) and the version of the fields it was read from.
  struct basis_t {
    uint64_t generation = 0;
    int auth_type = 0;  // 0 none, 1 Basic, 2 Digest
    std::string nonce;
  };

  // The "Authorization: ...\r\n" line that answers the current challenge with the URL's user info
  // ("user:password", percent-encoded), or the empty text when there is nothing to answer with.
  // Values carrying control characters give no line; quotes and backslashes are escaped.
  // `basis`, when given, receives what the line was made from, for `take_challenge`.
  std::string create_response(std::string_view user_info, std::string_view request_target,
                              std::string_view method, basis_t* basis = nullptr);

  // A challenge header of the answer to a request made from `basis`. The fields take it only
  // while they still hold what that request answered (another download's answer may have moved
  // them on since, and this one may be the older challenge); then `basis` moves along with them.
  // True when the challenge is a fresh one for that request: Digest in place of Basic, or a
  // Digest nonce other than the one answered, or one called stale.
  bool take_challenge(std::string_view name, std::string_view value, basis_t& basis);

  // Parameter handlers of the challenge parser; `key` includes its '='.
  static void handle_basic_params(http_auth_state_t& state, std::string_view key,
                                  std::string_view value);
  static void handle_digest_params(http_auth_state_t& state, std::string_view key,
                                   std::string_view value);
  static void handle_digest_update(http_auth_state_t& state, std::string_view key,
                                   std::string_view value);

  // A consistent copy of the fields, for the HTTP client's retry decision and for tests.
  struct snapshot_t {
    int auth_type = 0;  // 0 none, 1 Basic, 2 Digest
    std::string realm, nonce, algorithm, qop, opaque, stale;
    uint32_t nonce_count = 0;
    int stale_flag = 0;
  };
  snapshot_t snapshot() const;
  int auth_type() const;

 private:
  ~http_auth_state_t() override = default;

  void take_locked(std::string_view name, std::string_view value);
  std::string make_digest(const std::string& user, const std::string& password,
                          std::string_view request_target, std::string_view method);

  // Downloads of one stream overlap (the window's task and a re-open after a seek), so every field
  // is read and written under this lock.
  mutable std::mutex mutex_;
  int auth_type_ = 0;
  std::string realm_;
  std::string nonce_;
  std::string algorithm_;
  std::string qop_;
  std::string opaque_;
  std::string stale_;
  uint32_t nonce_count_ = 0;
  int stale_flag_ = 0;
  // Counts the changes of the challenge (type, realm, nonce, opaque, algorithm, qop).
  uint64_t generation_ = 0;
};

}  // namespace streamcache
