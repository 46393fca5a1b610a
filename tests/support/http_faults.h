// Canned misbehaving and authenticating peers for the HTTP client's tests, built on FaultServer:
// a Digest-authenticating peer (qop "auth" or "auth-int" only, MD5 or MD5-sess, nonce rotation), a
// server that ignores Range, and the parsing of authentication parameters.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fault_server.h"

namespace testsupport {

// "a=b, c=\"d,e\"" into {a: b, c: d,e}; backslash escapes inside quotes are undone.
std::map<std::string, std::string> parse_auth_params(const std::string& text);

// Lower-case hex MD5 of `text` (OpenSSL, independent of the library under test).
std::string md5_hex_of(const std::string& text);

// Whether the "response" of Digest parameters `p` (as parsed from an Authorization line) is right
// for `password` and `method`, by RFC 2617.
bool digest_response_valid(const std::map<std::string, std::string>& p, const std::string& password,
                           const std::string& method);

class DigestPeer {
 public:
  struct Options {
    std::string realm = "zz-digest";
    std::string user = "mufasa";
    std::string password = "circle of life";
    std::string algorithm;          // "", "MD5" or "MD5-sess" (sent as given when not empty)
    std::string qop_offer = "auth"; // the qop list offered ("" offers none)
    std::string body = "digest-protected body";
  };
  explicit DigestPeer(Options options);

  // The handler to give a FaultServer. Answers 200 with the body for a valid answer to the current
  // nonce, else 401 with a challenge.
  FaultServer::Handler handler();

  // From now on the current nonce is refused: with `stale`, the 401 says stale=true.
  void rotate_nonce(bool stale);
  // For tests of overlapping requests: called on the request's connection thread once the reply
  // is decided (with the nonce current at that moment), just before and just after it is sent.
  // A hook may hold its request there; set them before the first request.
  using ReplyHook = std::function<void(FaultConnection&, const HttpRequest&)>;
  void set_reply_hooks(ReplyHook before_send, ReplyHook after_send);
  int accepted() const { return accepted_.load(); }
  int challenged() const { return challenged_.load(); }
  std::string last_authorization() const;

 private:
  std::string challenge(bool stale) const;

  Options options_;
  mutable std::mutex mutex_;
  std::string nonce_;
  int nonce_serial_ = 0;
  bool stale_pending_ = false;
  std::string last_authorization_;
  ReplyHook before_send_;
  ReplyHook after_send_;
  std::atomic<int> accepted_{0};
  std::atomic<int> challenged_{0};
};

// A listening socket on `host` whose accept queue is full, so that a further connect to it stays
// unanswered (the kernel drops the SYN): a server that never completes a connection.
class UnansweredListener {
 public:
  explicit UnansweredListener(const std::string& host = "127.0.0.2");
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Answers every GET with 200 and the whole `body`, whatever Range asked for.
FaultServer::Handler range_ignoring_handler(std::string body);

// Serves `body` honouring "Range: bytes=a-b" with 206 and Content-Range (200 without Range).
FaultServer::Handler range_serving_handler(std::string body);

}  // namespace testsupport
