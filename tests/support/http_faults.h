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

// A media file served over Range requests as a media server does, with validators of a chosen kind,
// whose answers begin to lie from a given request on. Until then (the honest answers) every part is
// at most `honest_part` bytes, as a server that caps its parts, so that later requests must come.
// Every answer closes its connection. The arrival time of every request is kept.
class LyingRangeServer {
 public:
  enum class Lie {
    kNone,
    kNewVersionIgnoringIfRange,   // the file is replaced (same size, new tag and date); "If-Range" is
                                  // ignored: parts of the new file under its new validators
    kNewVersionHonouringIfRange,  // the same, and a stale "If-Range" gets the whole new file (200)
    kNewDateOnly,                 // the same, answers carry only the new date, no entity tag
    kNewVersionSameDate,          // the same, under a new strong tag and the old date
    kNewVersionSameTag,           // the file is replaced under the same entity tag and a new date; a
                                  // stale "If-Range" gets the whole new file (200), a request without
                                  // one a part of it (as HTTP has it for a weak tag)
    kNewVersionSameTagIgnoringIfRange,  // the same, but parts of the new file whatever is asked
    kNewVersionWholeBare,         // the file is replaced; a request with "If-Range" gets the whole new
                                  // file (200) without any validator, one without a part of it
    kPartEndsEarlyWithJunk,       // "Content-Range" ends 16 KiB on, 64 KiB of junk follow it
    kLengthShortWithJunk,         // the range asked for, "Content-Length" 16 KiB: junk after that
    kStartsLater,                 // "Content-Range" (and its bytes) start 4 KiB after the offset asked
    kStartsEarlier,               // honest: "Content-Range" (and its bytes) start 60 KiB before it
    kHalfBodyThenClose,           // the range asked for, but only half its bytes, then the close
    kRedirectLoop,                // 302 to the same path again, for ever
    kRangeWithoutStart,           // 206 "Content-Range: bytes */<size>", the file from its first byte
    kMultipart,                   // 206 "multipart/byteranges": boundary, part headers, the part
    kGzip,                        // the part asked for gzip-encoded, under the same validators
    kIgnoresRange,                // honest: the whole file (200) whatever is asked, with its validators
    kSameTagNewDate,              // honest: the same file under the same tag, another date (another
                                  // node of the service)
    kNamedLate,                   // honest: the same file, parts of at most half a part, now with the
                                  // old tag and origin_date (a cache edge that passed its first miss
                                  // through)
    kNamedLateThenChanged,        // as kNamedLate for one answer; then parts of the new file under
                                  // its own validators, whatever "If-Range" says
    kEmptyPartsFourTimes,         // a part's header and no byte of it, then the close, four times;
                                  // honest after that (a proxy whose upstream was away a moment)
    kEmptyParts,                  // the same, for ever
    kNamedLateTagOnly,            // honest: as kNamedLate, with the old strong tag alone (a cache edge
                                  // that sends no date on its hits)
    kNamedLateBadDate,            // honest: as kNamedLate, the old tag beside a date that cannot be read
    kTransformed203,              // a transforming proxy: 203 with the whole file changed (see
                                  // transformed()), under the old validators
    kNotModified,                 // 304 to every request
  };
  // What the honest answers (and the old file's) carry. Every answer carries a "Date" (now).
  enum class Validators {
    kStrongTagAndDate,
    kWeakTagAndDate,
    kNone,
    kOldDateOnly,    // only a "Last-Modified" of years ago (origin_date)
    kFreshDateOnly,  // only a "Last-Modified" a second before the server started (fresh_date)
  };
  static constexpr long long kJunkDeclared = 16 * 1024;
  static constexpr long long kJunkBytes = 64 * 1024;
  static constexpr long long kShift = 4 * 1024;
  static constexpr long long kEarlyShift = 60 * 1024;

  LyingRangeServer(std::string old_body, std::string new_body, Lie lie, int honest_requests,
                   long long honest_part, std::string host = "127.0.0.1",
                   Validators validators = Validators::kStrongTagAndDate);
  bool start() { return server_.start(); }
  void stop() { server_.stop(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  int requests_seen() const { return server_.requests_seen(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // Milliseconds of the steady clock at which each request arrived, in order.
  std::vector<long long> request_times_ms() const;
  static const char* old_etag() { return "\"v1-etag\""; }
  static const char* new_etag() { return "\"v2-etag\""; }
  static const char* weak_etag() { return "W/\"v-weak\""; }
  static const char* old_date() { return "Tue, 01 Dec 2026 08:00:00 GMT"; }
  // The date the file was last modified, as a cache edge passes on an origin's.
  static const char* origin_date() { return "Sun, 06 Nov 1994 08:49:37 GMT"; }
  // The new file's date: when the server began to serve it (its first lying answer), as a server
  // dates a file it replaced.
  std::string new_date();
  // The date of a file modified a second before the server started.
  const std::string& fresh_date() const { return fresh_date_; }
  // The bytes a transforming proxy makes of `body`.
  static std::string transformed(const std::string& body);

 private:
  void answer(FaultConnection& conn, const HttpRequest& req);

  const std::string old_body_;
  const std::string new_body_;
  const Lie lie_;
  const int honest_requests_;
  const long long honest_part_;
  const Validators validators_;
  mutable std::mutex mutex_;
  std::vector<long long> times_;
  std::string new_date_;
  const std::string fresh_date_;
  FaultServer server_;
};

}  // namespace testsupport
