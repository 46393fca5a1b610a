/*
 * Supplies the scripted peers that the HTTP client's tests talk to. All but one are handlers run
 * by a FaultServer on its connection threads: they build a reply from the parsed request, send it
 * and mark the connection for closing. The Digest peer decides 200 or 401 by recomputing the
 * client's hash, with its nonce state under a mutex. The lying range server works out one set of
 * facts per request (honest or not, which body, which validators), then passes through a chain of
 * early returns to a general 206 whose headers and bytes may disagree on purpose. The exception is
 * a bare listening socket that fills its own accept queue and runs no server.
 */
#include "support/http_faults.h"

#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace testsupport {

// Walks the text once with a single index. For a=b, c="d,e" the bare value b ends at the comma,
// while the comma inside the quotes stays in the value d,e. A key that occurs twice keeps its last
// value.
std::map<std::string, std::string> parse_auth_params(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    // The key is everything up to the next equals sign, so trailing text without one ends the
    // parse and is dropped.
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = text.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        // Skips the backslash so that the character after it is taken literally, which lets an
        // escaped quote stay in the value instead of ending it.
        if (text[i] == '\\' && i + 1 < n) ++i;
        value.push_back(text[i++]);
      }
      // Steps over the closing quote. If the quote was never closed, the index ends up past the
      // end of the text and the outer loop stops.
      ++i;
    } else {
      while (i < n && text[i] != ',' && text[i] != ' ') value.push_back(text[i++]);
    }
    out[key] = value;
  }
  return out;
}

std::string md5_hex_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  // An MD5 digest is 16 bytes, so this yields 32 digits. The zero padding matters: byte 0x0a must
  // give "0a", or the strings compared by digest_response_valid would not line up.
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// Recomputes the hash from the client's own username, realm, nonce and uri, taking only the
// password and method from the caller. A match therefore proves knowledge of the password for
// whatever the client named; DigestPeer::handler() has to compare those names with its own
// settings separately.
bool digest_response_valid(const std::map<std::string, std::string>& p, const std::string& password,
                           const std::string& method) {
  // Looks up without inserting, since the map is const. A missing parameter reads as an empty
  // string, the same as one sent empty.
  auto get = [&](const char* k) {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  std::string ha1 = md5_hex_of(get("username") + ":" + get("realm") + ":" + password);
  // The session variant folds both nonces into the first hash, so the result depends on this
  // exchange and not just on the user, realm and password.
  if (get("algorithm") == "MD5-sess") {
    ha1 = md5_hex_of(ha1 + ":" + get("nonce") + ":" + get("cnonce"));
  }
  std::string ha2 = md5_hex_of(method + ":" + get("uri"));
  std::string want;
  // Without a qop the hash has the older, shorter form, with no request counter and no client
  // nonce in it.
  if (get("qop").empty()) {
    want = md5_hex_of(ha1 + ":" + get("nonce") + ":" + ha2);
  } else {
    want = md5_hex_of(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" +
                      get("qop") + ":" + ha2);
  }
  return !get("response").empty() && want == get("response");
}

DigestPeer::DigestPeer(Options options) : options_(std::move(options)) {
  // The serial makes each nonce differ from the ones before it: the first is nonce-1-a1b2c3, and
  // the first rotation gives nonce-2-d4e5f6.
  nonce_ = "nonce-" + std::to_string(++nonce_serial_) + "-a1b2c3";
}

// The flag stays in force until the next rotation and applies to every Digest answer with a nonce
// other than the current one, not just to the first refused request.
void DigestPeer::rotate_nonce(bool stale) {
  std::lock_guard<std::mutex> lock(mutex_);
  nonce_ = "nonce-" + std::to_string(++nonce_serial_) + "-d4e5f6";
  stale_pending_ = stale;
}

// The hooks are stored here and read by the handler without the mutex, which is why they have to
// be in place before requests run.
void DigestPeer::set_reply_hooks(ReplyHook before_send, ReplyHook after_send) {
  before_send_ = std::move(before_send);
  after_send_ = std::move(after_send);
}

std::string DigestPeer::last_authorization() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_authorization_;
}

// Reads nonce_ without locking. The handler calls it with mutex_ held, and that mutex is not
// recursive, so taking it here would deadlock.
std::string DigestPeer::challenge(bool stale) const {
  std::string c = "Digest realm=\"" + options_.realm + "\", nonce=\"" + nonce_ + "\"";
  if (!options_.qop_offer.empty()) c += ", qop=\"" + options_.qop_offer + "\"";
  if (!options_.algorithm.empty()) c += ", algorithm=" + options_.algorithm;
  c += ", opaque=\"0paque\"";
  if (stale) c += ", stale=true";
  return c;
}

// The returned handler holds a plain pointer to this peer, so the peer must outlive the server
// that runs it.
FaultServer::Handler DigestPeer::handler() {
  return [this](FaultConnection& conn, const HttpRequest& req) {
    std::string auth = req.header("Authorization");
    std::string reply;
    {
      // The nonce check, the decision and the new challenge happen under one lock, so a rotation
      // on another thread cannot fall between refusing a nonce and naming the one to use next.
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded for every request, so one without the header sets it back to an empty string.
      last_authorization_ = auth;
      bool ok = false;
      bool stale = false;
      if (auth.rfind("Digest ", 0) == 0) {
        auto p = parse_auth_params(auth.substr(7));
        // An outdated nonce is refused before the hash is looked at. Wrong credentials under the
        // current nonce leave stale false, so the client is not told that a mere retry would do.
        if (p["nonce"] != nonce_) {
          stale = stale_pending_;
        } else {
          // The qop the client must have chosen. An offer of "auth" or "auth,auth-int" demands
          // "auth"; an offer of "auth-int" alone, or none, demands an answer without any qop.
          std::string want_qop = options_.qop_offer.find("auth") != std::string::npos &&
                                         options_.qop_offer != "auth-int"
                                     ? "auth"
                                     : "";
          // The uri must equal the request target exactly, and opaque must come back as
          // challenge() sent it. A parameter the client left out compares as empty, so an unset
          // algorithm option requires that the client names none.
          ok = p["username"] == options_.user && p["realm"] == options_.realm &&
               p["uri"] == req.target && p["opaque"] == "0paque" && p["qop"] == want_qop &&
               p["algorithm"] == options_.algorithm &&
               digest_response_valid(p, options_.password, req.method);
        }
      }
      if (ok) {
        ++accepted_;
        reply = FaultServer::response(200, "OK", options_.body, {{"Connection", "close"}});
      } else {
        ++challenged_;
        reply = FaultServer::response(401, "Unauthorized", "no",
                                      {{"WWW-Authenticate", challenge(stale)}, {"Connection", "close"}});
      }
    }
    // Runs after the lock is released, with the reply already fixed. A hook can therefore block
    // this request, or call rotate_nonce(), while other requests go on being decided.
    if (before_send_) before_send_(conn, req);
    conn.send(reply);
    if (after_send_) after_send_(conn, req);
    conn.close_after();
  };
}

// On failure the constructor returns early with full_ false and port_ 0, so a test should check
// full() before relying on connects staying unanswered.
UnansweredListener::UnansweredListener(const std::string& host) {
  // No port is set in the address, so the kernel picks a free one. getsockname() reads it back
  // into addr, which the filler connects then use as their target.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (listen_fd_ < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0) {
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Connect until one stays pending: the queue is then full.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that connect() returns at once and the wait is bounded by the poll below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // A connect that completes or fails makes the socket ready, and the loop tries another. Only a
    // time-out of 300 ms means that the connect got no answer, which shows that the queue is full.
    if (::poll(&p, 1, 300) == 0) {
      full_ = true;
      break;
    }
  }
}

UnansweredListener::~UnansweredListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The lambda owns its copy of the body and only reads it, so connections on several threads can
// share the handler.
FaultServer::Handler range_ignoring_handler(std::string body) {
  return [body](FaultConnection& conn, const HttpRequest&) {
    conn.send(FaultServer::response(200, "OK", body, {{"Connection", "close"}}));
    conn.close_after();
  };
}

FaultServer::Handler range_serving_handler(std::string body) {
  return [body](FaultConnection& conn, const HttpRequest& req) {
    long long start = 0, end = -1;
    if (!req.range(start, end)) {
      conn.send(FaultServer::response(200, "OK", body, {{"Connection", "close"}}));
    } else {
      const long long size = static_cast<long long>(body.size());
      // An open or too distant end becomes the last byte. For a body of 10 bytes, "bytes=4-" gives
      // end 9, a part of 6 bytes and "bytes 4-9/10".
      if (end < 0 || end >= size) end = size - 1;
      // Also catches every range on an empty body, where size is 0.
      if (start >= size) {
        conn.send(FaultServer::response(416, "Range Not Satisfiable", "",
                                        {{"Content-Range", "bytes */" + std::to_string(size)}}));
      } else {
        std::string part = body.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
        conn.send(FaultServer::response(
            206, "Partial Content", part,
            {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                   std::to_string(size)},
             {"Connection", "close"}}));
      }
    }
    conn.close_after();
  };
}

namespace {

// Formats the time in UTC, as the fixed GMT suffix requires; local time would shift the date.
std::string http_date(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

}  // namespace

std::string LyingRangeServer::transformed(const std::string& body) {
  std::string out = body;
  // XOR with a non-zero constant changes every byte and keeps the length, so the result cannot be
  // told from the original by size. Applying it twice restores the input.
  for (auto& c : out) c = static_cast<char>(c ^ 0x3c);
  return out;
}

// server_ is the last member, so it is built after the state its handler reads and destroyed
// before it. A member that answer() uses should be declared above it.
LyingRangeServer::LyingRangeServer(std::string old_body, std::string new_body, Lie lie, int honest_requests,
                                   long long honest_part, std::string host, Validators validators)
    : old_body_(std::move(old_body)),
      new_body_(std::move(new_body)),
      lie_(lie),
      honest_requests_(honest_requests),
      honest_part_(honest_part),
      validators_(validators),
      fresh_date_(http_date(std::time(nullptr) - 1)),
      server_([this](FaultConnection& c, const HttpRequest& r) { answer(c, r); }, std::move(host)) {}

std::vector<long long> LyingRangeServer::request_times_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

// The date is fixed by the first call and stays the same afterwards, so all answers about the new
// file agree. It locks mutex_, so callers must not hold it.
std::string LyingRangeServer::new_date() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (new_date_.empty()) new_date_ = http_date(std::time(nullptr));
  return new_date_;
}

// Decides in a fixed order: honest or lying, which body, which validators, then the answers that
// ignore Range, then the shape of the part. Each later step relies on the earlier ones having
// returned.
void LyingRangeServer::answer(FaultConnection& conn, const HttpRequest& req) {
  {
    // The lock covers only this block, because new_date() takes the same mutex further down.
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count());
  }
  conn.close_after();
  // With honest_requests 2, requests 1 and 2 are honest and the lie starts at request 3. For
  // kEmptyPartsFourTimes, requests 3 to 6 are empty and request 7 is honest again.
  const bool honest = conn.request_number() <= honest_requests_ || lie_ == Lie::kNone ||
                      (lie_ == Lie::kEmptyPartsFourTimes && conn.request_number() > honest_requests_ + 4);
  // Stays true for kNamedLateThenChanged after the file has changed too. The validators then come
  // from the changed branches, which are tested first, but the halved part size below still
  // applies.
  const bool named_late = !honest && (lie_ == Lie::kNamedLate || lie_ == Lie::kNamedLateThenChanged ||
                                      lie_ == Lie::kNamedLateTagOnly || lie_ == Lie::kNamedLateBadDate);
  // For kNamedLateThenChanged with honest_requests 2, request 3 still serves the old file and
  // request 4 is the first to serve the new one.
  const bool changed = !honest && (lie_ == Lie::kNewVersionIgnoringIfRange || lie_ == Lie::kNewVersionHonouringIfRange ||
                                   lie_ == Lie::kNewDateOnly || lie_ == Lie::kNewVersionSameDate ||
                                   lie_ == Lie::kNewVersionSameTag ||
                                   lie_ == Lie::kNewVersionSameTagIgnoringIfRange ||
                                   lie_ == Lie::kNewVersionWholeBare ||
                                   (lie_ == Lie::kNamedLateThenChanged && conn.request_number() > honest_requests_ + 1));
  const std::string& body = changed ? new_body_ : old_body_;
  const long long size = static_cast<long long>(body.size());
  const std::string tag = validators_ == Validators::kWeakTagAndDate ? weak_etag() : old_etag();
  std::vector<std::pair<std::string, std::string>> validators;
  // The order of this chain matters: the lies that alter validators come first, and the kind
  // chosen at construction applies only when none of them did.
  if (changed && (lie_ == Lie::kNewVersionSameTag || lie_ == Lie::kNewVersionSameTagIgnoringIfRange)) {
    validators = {{"ETag", tag}, {"Last-Modified", new_date()}};
  } else if (changed) {
    if (lie_ != Lie::kNewDateOnly) validators.push_back({"ETag", new_etag()});
    validators.push_back({"Last-Modified", lie_ == Lie::kNewVersionSameDate ? old_date() : new_date()});
  } else if (!honest && lie_ == Lie::kSameTagNewDate) {
    validators = {{"ETag", tag}, {"Last-Modified", new_date()}};
  } else if (named_late && lie_ == Lie::kNamedLateTagOnly) {
    validators = {{"ETag", old_etag()}};
  } else if (named_late && lie_ == Lie::kNamedLateBadDate) {
    validators = {{"ETag", old_etag()}, {"Last-Modified", "the day before yesterday"}};
  } else if (named_late) {
    validators = {{"ETag", old_etag()}, {"Last-Modified", origin_date()}};
  } else if (validators_ == Validators::kOldDateOnly) {
    validators = {{"Last-Modified", origin_date()}};
  } else if (validators_ == Validators::kFreshDateOnly) {
    validators = {{"Last-Modified", fresh_date_}};
  } else if (validators_ != Validators::kNone) {
    validators = {{"ETag", tag}, {"Last-Modified", old_date()}};
  }
  validators.push_back({"Date", http_date(std::time(nullptr))});
  // The validator a request's "If-Range" must name for a part of what is served now.
  const std::string current = changed && lie_ == Lie::kNewDateOnly ? new_date()
                              : changed && lie_ != Lie::kNewVersionSameTag &&
                                      lie_ != Lie::kNewVersionSameTagIgnoringIfRange
                                  ? new_etag()
                              : named_late ? old_etag()
                                           : tag;
  const std::string if_range = req.header("If-Range");
  // An exact string comparison, so a date sent in If-Range counts as stale against a tag. Only the
  // two lies that honour If-Range act on the result.
  const bool stale_if_range = !if_range.empty() && if_range != current;
  if (!honest && lie_ == Lie::kNotModified) {
    conn.send("HTTP/1.1 304 Not Modified\r\nDate: " + http_date(std::time(nullptr)) + "\r\n\r\n");
    return;
  }
  if (!honest && lie_ == Lie::kTransformed203) {
    conn.send(FaultServer::response(203, "Non-Authoritative Information", transformed(body), validators));
    return;
  }
  if (!honest && lie_ == Lie::kRedirectLoop) {
    conn.send(FaultServer::response(302, "Found", "", {{"Location", req.target}}));
    return;
  }
  long long start = 0, last = -1;
  const bool ranged = req.range(start, last);
  // An open end arrives as -1 and becomes the last byte, as does an end beyond the file.
  if (last < 0 || last >= size) last = size - 1;
  if (!ranged || (!honest && lie_ == Lie::kIgnoresRange) ||
      (changed && (lie_ == Lie::kNewVersionHonouringIfRange || lie_ == Lie::kNewVersionSameTag) &&
                  stale_if_range)) {
    conn.send(FaultServer::response(200, "OK", body, validators));
    return;
  }
  // Sent without the validators list, so nothing in that list tells the client that the file was
  // replaced. A request without a range has already been answered above, with validators.
  if (changed && lie_ == Lie::kNewVersionWholeBare && !if_range.empty()) {
    conn.send(FaultServer::response(200, "OK", body));
    return;
  }
  // Past this point start is a valid offset, which the substr() calls below depend on.
  if (start >= size) {
    conn.send(FaultServer::response(416, "Range Not Satisfiable", "", {{"Content-Range", "bytes */" + std::to_string(size)}}));
    return;
  }
  // Only honest and late-named parts are capped; other lying answers run to the end asked for.
  // With honest_part 1000, "bytes=1000-" on a large file gives 1000-1999 when honest and 1000-1499
  // when named late.
  if (honest) last = std::min(last, start + honest_part_ - 1);
  if (named_late) last = std::min(last, start + honest_part_ / 2 - 1);
  long long from = start;
  // Only the start moves; the end stays where it was. Asked for offset 65536, kStartsLater begins
  // at 69632 and kStartsEarlier at 4096. The clamps keep the offset inside the file.
  if (!honest && lie_ == Lie::kStartsLater) from = std::min(start + kShift, size - 1);
  if (!honest && lie_ == Lie::kStartsEarlier) from = std::max(0LL, start - kEarlyShift);
  long long declared_last = last;
  if (!honest && lie_ == Lie::kPartEndsEarlyWithJunk) declared_last = std::min(last, from + kJunkDeclared - 1);
  std::string part = body.substr(static_cast<size_t>(from), static_cast<size_t>(declared_last - from + 1));
  // Taken before any junk is added or bytes are removed, so Content-Length describes the declared
  // part and not what is really sent.
  long long length = static_cast<long long>(part.size());
  std::string sent = part;
  const std::string junk(static_cast<size_t>(kJunkBytes), '\x5a');
  if (!honest && lie_ == Lie::kPartEndsEarlyWithJunk) sent += junk;
  if (!honest && lie_ == Lie::kLengthShortWithJunk) {
    // Content-Range keeps the whole range while Content-Length shrinks. For a part of 100000 bytes
    // the header says 16384, and 81920 bytes are sent: 16384 of the file, then 65536 of junk.
    length = std::min(length, kJunkDeclared);
    sent = part.substr(0, static_cast<size_t>(length)) + junk;
  }
  // Rounds up, so a part of 5 bytes sends 3. Content-Length still promises all of them, and the
  // close then cuts the body short.
  if (!honest && lie_ == Lie::kHalfBodyThenClose) sent = part.substr(0, (part.size() + 1) / 2);
  if (!honest && (lie_ == Lie::kEmptyParts || lie_ == Lie::kEmptyPartsFourTimes)) sent.clear();
  if (!honest && lie_ == Lie::kRangeWithoutStart) {
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */" + std::to_string(size) + "\r\n";
    for (const auto& h : validators) head += h.first + ": " + h.second + "\r\n";
    // Sends as many bytes as the part asked for would have, but from the start of the file, so the
    // length gives no hint that the offset is wrong.
    conn.send(head + "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + body.substr(0, part.size()));
    return;
  }
  if (!honest && lie_ == Lie::kMultipart) {
    const std::string boundary = "zz-parts-3d9f";
    // The range stands only in the inner part's headers, and Content-Length counts the boundaries
    // and those headers as well as the file's bytes.
    std::string multi = "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                        std::to_string(from) + "-" + std::to_string(declared_last) + "/" + std::to_string(size) +
                        "\r\n\r\n" + part + "\r\n--" + boundary + "--\r\n";
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + boundary + "\r\n";
    for (const auto& h : validators) head += h.first + ": " + h.second + "\r\n";
    conn.send(head + "Content-Length: " + std::to_string(multi.size()) + "\r\n\r\n" + multi);
    return;
  }
  if (!honest && lie_ == Lie::kGzip) {
    // A compressing proxy's part: the bytes on the wire are not the file's (a stand-in for the
    // deflated stream: only its header says what it is).
    sent = part;
    for (auto& c : sent) c = static_cast<char>(c ^ 0x5a);
    // The list is simply the headers written below, so the encoding goes out beside the unchanged
    // validators. The altered bytes keep their number, and Content-Length still fits.
    validators.push_back({"Content-Encoding", "gzip"});
  }
  // Honest parts and all remaining lies end here. The head is built from from, declared_last and
  // length, the body from sent; a lie consists in letting these disagree.
  std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                     std::to_string(declared_last) + "/" + std::to_string(size) + "\r\n";
  for (const auto& h : validators) head += h.first + ": " + h.second + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  conn.send(head + sent);
}

}  // namespace testsupport
