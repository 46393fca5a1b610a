#include "streamcache/http_client.h"

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/env.h"
#include "streamcache/settings.h"
#include "streamcache/text_codec.h"
#include "streamcache/url.h"

namespace streamcache {
namespace {

constexpr int kDefaultPort = 80;
constexpr int kRangeNotSatisfiable = 416;
constexpr size_t kMaxChunkLine = 127;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Non-negative decimal; false for anything else (signs, blanks inside, overflow).
bool parse_decimal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Leading digits of `text`, with the position after them.
bool leading_decimal(std::string_view text, int64_t& out, size_t& used) {
  used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') ++used;
  return parse_decimal(text.substr(0, used), out);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the extra-header text already names `name` ("Name: "), at its start or after a CR LF.
bool extra_names(const std::string& extra, std::string_view name_colon) {
  if (istarts_with(extra, name_colon)) return true;
  std::string lower = ascii_lower(extra);
  std::string needle = "\r\n" + ascii_lower(name_colon);
  return lower.find(needle) != std::string::npos;
}

int status_tag(int status) {
  switch (status) {
    case 400: return kH400;
    case 401: return kH401;
    case 403: return kH403;
    case 404: return kH404;
    default: break;
  }
  if (status >= 400 && status <= 499) return kH4XX;
  if (status >= 500 && status <= 599) return kH5XX;
  return 0;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool transient(int code) {
  return code == kTAGN || code == -EAGAIN || code == -EWOULDBLOCK || code == -EINTR;
}

// "Content-Range" (RFC 9110 §14.4): "bytes <first>-<last>/<total>" (the total may be "*"), or
// "bytes */<total>" for a range that could not be served. A first byte only for the first form,
// with first <= last; anything else places no byte. (A last byte at or past the total is cut to it
// where the body's end is worked out.)
struct content_range_t {
  int64_t first = -1;  // -1 when the answer places no byte
  int64_t last = -1;
  int64_t total = -1;  // -1 when not given ("*") or not readable
};

content_range_t parse_content_range(std::string_view header_value) {
  content_range_t out;
  const std::string trimmed = trim(header_value);
  std::string_view value = trimmed;
  if (!istarts_with(value, "bytes") || value.size() < 6 || !is_space_or_tab(value[5])) return out;
  value.remove_prefix(6);
  while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return out;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  int64_t size = -1;
  if (total != "*" && !parse_decimal(total, size)) return out;
  out.total = size;
  if (span == "*") return out;
  const size_t dash = span.find('-');
  int64_t first = 0;
  int64_t last = 0;
  if (dash == std::string_view::npos || !parse_decimal(span.substr(0, dash), first) ||
      !parse_decimal(span.substr(dash + 1), last) || last < first) {
    out.total = -1;
    return out;
  }
  out.first = first;
  out.last = last;
  return out;
}

// Whether a coding named in "Content-Encoding" or "Transfer-Encoding" leaves the bytes as they
// are; `allow_chunked` for the latter, whose chunks are undone here.
bool plain_coding(std::string_view value, bool allow_chunked) {
  size_t at = 0;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string coding = trim(value.substr(at, comma - at));
    if (!coding.empty() && !iequals(coding, "identity") && !(allow_chunked && iequals(coding, "chunked"))) {
      return false;
    }
    at = comma + 1;
  }
  return true;
}

// Spaces are not allowed in a request target; anything below them was refused before.
std::string encode_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

struct http_client_t::target_t {
  std::string connect_host;
  int connect_port = kDefaultPort;
  std::string host_value;
  std::string request_target;
  std::string user_info;              // the origin's credentials
  std::string proxy_authorization;    // "Proxy-Authorization: ...\r\n" or empty
};

http_client_t::http_client_t(std::string url, shared_obj_t<http_auth_state_t> auth,
                             const std::atomic<int>* abort_flag, bool head)
    : url_(std::move(url)),
      abort_flag_(abort_flag),
      buffer_(new uint8_t[kReceiveBufferSize]),
      auth_(std::move(auth)),
      head_(head) {
  if (auth_.empty()) auth_ = make_shared_obj<http_auth_state_t>();
  get_string(kHttpHeader, extra_headers_);
  get_string(kUserAgent, user_agent_);
}

http_client_t::~http_client_t() { release_connection(); }

bool http_client_t::aborted_by_caller() const {
  if (abort_flag_ != nullptr && abort_flag_->load(std::memory_order_relaxed) != 0) return true;
  return abort_listener_ != nullptr && (abort_listener_->is_aborted() & 1) != 0;
}

bool http_client_t::past_deadline() const {
  return deadline_armed_ && open_deadline_us_ > 0 && platform::now_us() >= open_deadline_us_;
}

bool http_client_t::aborted() const { return aborted_by_caller() || past_deadline(); }

int http_client_t::stop_code() const {
  return !aborted_by_caller() && past_deadline() ? kHTOT : kHABT;
}

void http_client_t::release_connection() { connection_.reset(); }

int http_client_t::close() {
  release_connection();
  return 0;
}

int http_client_t::open(int64_t start, int64_t end) {
  std::optional<std::string> proxy = platform::get_env("http_proxy");
  const bool use_proxy = proxy.has_value() && !platform::get_env("no_proxy").has_value() &&
                         proxy->compare(0, 7, "http://") == 0;
  url_parts_t proxy_parts;
  if (use_proxy) proxy_parts = url_split(*proxy);

  offset_ = start;
  end_ = end;
  redirects_ = 0;
  int64_t first_redirect_us = 0;
  bool challenge_retry_used = false;
  int result = 0;
  // The deadline is checked inside every wait of the connection and between header lines, not
  // only between requests: one request alone could otherwise last for ever.
  deadline_armed_ = open_deadline_us_ > 0;

  for (;;) {
    offset_ = start;
    if (aborted()) {
      result = stop_code();
      break;
    }
    if (has_control_chars(url_)) {
      result = kH400;
      break;
    }
    url_parts_t parts = url_split(url_);
    // Only clear-text HTTP is spoken here; https (or anything else) must not turn into a
    // plain request to port 80.
    if (!iequals(parts.scheme, "http") || parts.host.empty() || parts.bad_port) {
      result = kH400;
      break;
    }
    target_t target;
    target.host_value = url_join("", "", parts.host, parts.port);
    target.user_info = parts.user_info;
    if (use_proxy) {
      if (proxy_parts.host.empty() || proxy_parts.bad_port || has_control_chars(*proxy)) {
        result = kH400;
        break;
      }
      target.connect_host = proxy_parts.host;
      target.connect_port = proxy_parts.port;
      // The absolute form, without the origin's user info: those credentials are for the origin's
      // challenges only, never for the proxy's eyes.
      target.request_target = "http://" + target.host_value +
                              (parts.path.empty() ? std::string("/") : parts.path);
      if (!proxy_parts.user_info.empty()) {
        std::string decoded = url_decode(proxy_parts.user_info);
        if (!has_control_chars(decoded)) {
          target.proxy_authorization =
              "Proxy-Authorization: Basic " + base64_encode(decoded) + "\r\n";
        }
      }
    } else {
      target.connect_host = parts.host;
      target.connect_port = parts.port;
      target.request_target = parts.path.empty() ? std::string("/") : parts.path;
    }
    target.request_target = encode_spaces(target.request_target);
    if (target.connect_port < 0) target.connect_port = kDefaultPort;

    if (!connection_.empty()) {
      release_connection();
      platform::sleep_ms(50);
    }

    const char* method = head_ ? "HEAD" : "GET";
    std::string auth_line =
        auth_->create_response(target.user_info, target.request_target, method, &auth_basis_);
    int r = request_once(target, auth_line);
    if (r < 0) {
      result = r;
      break;
    }

    if (status_ == 401) {
      if (auth_basis_.auth_type == 0 && auth_->auth_type() != 0) continue;
      // A nonce that went stale or was replaced (the server rotated it, perhaps under another
      // download of this stream) is worth one more try, answering the challenge the state holds
      // now: this answer's, or a later one.
      if (fresh_challenge_ && !challenge_retry_used) {
        challenge_retry_used = true;
        continue;
      }
      result = auth_basis_.auth_type == 0 ? 401 : kH401;
      break;
    }

    if (is_followed_redirect(status_) && have_location_) {
      if (has_control_chars(location_) || location_.empty()) {
        result = kHORD;
        break;
      }
      if (redirects_ == 0) first_redirect_us = platform::now_us();
      if (redirects_ >= kMaxRedirects) {
        result = kHORD;
        break;
      }
      ++redirects_;
      std::string next = url_resolve(url_, location_);
      if (redirect_listener_ != nullptr) redirect_listener_->on_redirect(url_, next);
      url_ = std::move(next);
      challenge_retry_used = false;
      continue;
    }

    if (status_ < 200 || status_ > 299) {
      // Other 3xx (a redirect without a target included), and anything above 599.
      result = status_;
      break;
    }

    // Bytes of a coding (gzip, a compressing proxy's) are not the resource's bytes: nothing of
    // them may be stored as media.
    if (!plain_codings_) {
      result = kHENC;
      break;
    }
    // An answer of another version of the resource than the one held (a server that ignored
    // "If-Range", or honoured it with the whole new resource) must not be read at all. A whole
    // answer to an "If-Range" request says that the validator sent no longer names the resource,
    // unless it carries that very validator (a server that ignores ranges altogether).
    if (expected_.conflicts_with(answer_validators_)) {
      result = kHCHG;
      break;
    }
    if (status_ != 206 && !head_ && !if_range_sent_.empty() &&
        (expected_.etag.empty() ? answer_validators_.last_modified : answer_validators_.etag) != if_range_sent_) {
      result = kHCHG;
      break;
    }
    // The body must serve the requested offset: a server that ignored the range answers 200 with
    // the whole resource, whose first bytes are skipped; a part (206) is placed where its one
    // well-formed "Content-Range" says, and may start before the offset asked (HTTP lets a server
    // send more than asked when it says where its bytes are): its leading bytes are skipped. A part
    // that does not say where it starts, or starts after the offset, is no answer to this request.
    // The header is complete: what follows is body, which may take as long as it needs.
    deadline_armed_ = false;
    if (status_ == 206 && !part_placed_) {
      result = kHRNG;
      break;
    }
    const int64_t body_start = status_ == 206 ? range_start_ : 0;
    offset_ = body_start;
    if (body_start > start || (start > 0 && body_end_ >= 0 && body_end_ <= start && !head_)) {
      result = kHRNG;
      break;
    }
    if (body_start < start && !head_) {
      int s = skip_body(start - body_start);
      if (s < 0) {
        result = s;
        break;
      }
    }
    if (redirects_ > 0 && flow_listener_ != nullptr) {
      flow_listener_->on_redirect_delay(platform::now_us() - first_redirect_us);
    }
    return 0;
  }

  deadline_armed_ = false;
  release_connection();
  if (redirect_listener_ != nullptr) redirect_listener_->on_failure(url_);
  return result;
}

int http_client_t::request_once(const target_t& target, const std::string& auth_line) {
  // The user agent is a setting, not outside input, but it must not be able to split a header.
  if (has_control_chars(user_agent_)) return kH400;
  std::string text = head_ ? "HEAD " : "GET ";
  text += target.request_target;
  text += " HTTP/1.1\r\n";
  if (!extra_names(extra_headers_, "User-Agent: ")) {
    text += "User-Agent: " + user_agent_ + "\r\n";
  }
  if (!extra_names(extra_headers_, "Accept: ")) text += "Accept: */*\r\n";
  if (!extra_names(extra_headers_, "Range: ")) {
    text += "Range: bytes=" + std::to_string(offset_) + "-";
    if (end_ > 0) text += std::to_string(end_ - 1);
    text += "\r\n";
  }
  // A coding would have to be undone before the bytes are the resource's: none is accepted.
  if (!extra_names(extra_headers_, "Accept-Encoding: ")) text += "Accept-Encoding: identity\r\n";
  // Validators came from an earlier answer; one that could split the header is not sent.
  if_range_sent_ = expected_.if_range();
  if (has_control_chars(if_range_sent_)) if_range_sent_.clear();
  if (!if_range_sent_.empty()) text += "If-Range: " + if_range_sent_ + "\r\n";
  if (!extra_names(extra_headers_, "Connection: ")) text += "Connection: close\r\n";
  if (!extra_names(extra_headers_, "Host: ")) text += "Host: " + target.host_value + "\r\n";
  text += target.proxy_authorization;
  text += auth_line;
  text += "\r\n";
  // Every part above was checked where it came in; this last guard keeps any control character
  // other than the line ends off the wire whatever a later change brings in.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7f) return kH400;
  }

  connection_ = make_shared_obj<tcpclient_t>(target.connect_host,
                                             std::to_string(target.connect_port), abort_flag_);
  if (connection_.empty()) return kHEIO;
  connection_->set_abort_listener(&open_guard_);
  connection_->set_flow_listener(flow_listener_);
  int r = connection_->connect();
  if (r < 0) return r == kTABT ? stop_code() : r;
  r = send_all(text);
  if (r < 0) return r;
  r = read_header();
  return r < 0 ? r : 0;
}

int http_client_t::send_all(const std::string& text) {
  size_t sent = 0;
  int immediate_left = 5;
  while (sent < text.size()) {
    if (aborted()) return stop_code();
    int n = connection_->write(text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (immediate_left < 2) immediate_left = 2;
      continue;
    }
    if (n == kTABT) return stop_code();
    if (n == -EINTR) continue;
    if (n == 0 || n == kTAGN || n == -EAGAIN || n == -EWOULDBLOCK) {
      if (immediate_left > 0) {
        --immediate_left;
      } else {
        platform::sleep_ms(1);
      }
      continue;
    }
    return n;
  }
  return 0;
}

int http_client_t::refill_for_line() {
  int retries = 0;
  for (;;) {
    if (aborted()) return stop_code();
    int n = connection_->read(buffer_.get(), kReceiveBufferSize);
    if (n > 0) {
      buffer_pos_ = 0;
      buffer_end_ = static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) return kHEOF;
    if (n == kTABT) return stop_code();
    if (transient(n)) {
      if (n != -EINTR && ++retries % 4 == 0) platform::sleep_ms(1);
      continue;
    }
    return n;
  }
}

int http_client_t::read_line(std::string& line, size_t max_length) {
  line.clear();
  for (;;) {
    if (buffer_pos_ >= buffer_end_) {
      int r = refill_for_line();
      if (r < 0) return r;
    }
    const uint8_t* begin = buffer_.get() + buffer_pos_;
    const uint8_t* stop = buffer_.get() + buffer_end_;
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(begin, '\n', stop - begin));
    const uint8_t* take_end = lf != nullptr ? lf : stop;
    size_t room = max_length > line.size() ? max_length - line.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(take_end - begin));
    line.append(reinterpret_cast<const char*>(begin), take);
    buffer_pos_ = lf != nullptr ? static_cast<size_t>(lf - buffer_.get()) + 1 : buffer_end_;
    if (lf != nullptr) {
      // Only the CR of a CR LF pair goes; a line cut at max_length keeps its last character.
      if (!line.empty() && line.back() == '\r' && (lf == begin || lf[-1] == '\r')) line.pop_back();
      return 0;
    }
  }
}

int http_client_t::read_header() {
  line_count_ = 0;
  buffer_pos_ = buffer_end_ = 0;
  size_ = -1;
  chunk_left_ = -1;
  chunk_done_ = false;
  close_ = false;
  have_location_ = false;
  location_.clear();
  chunked_ = false;
  range_start_ = -1;
  body_end_ = -1;
  part_placed_ = false;
  plain_codings_ = true;
  answer_validators_ = validators_t{};
  answer_date_ = -1;
  fresh_challenge_ = false;
  int64_t range_total = -1;
  int64_t range_last = -1;  // last byte of "Content-Range", -1 when none came
  int content_ranges = 0;
  bool multipart = false;
  int64_t content_length = -1;
  bool reading_interim = false;
  std::string line;
  for (;;) {
    if (aborted()) return stop_code();
    int r = read_line(line, kMaxHeaderLine);
    if (r < 0) return r;
    if (line_count_ >= kMaxHeaderLines) return kHEIO;
    if (line_count_ == 0) {
      ++line_count_;
      // "HTTP/1.1 206 Partial Content": the number after the first word.
      if (!istarts_with(line, "HTTP/")) return kHEIO;
      size_t i = 0;
      while (i < line.size() && !is_space_or_tab(line[i])) ++i;
      while (i < line.size() && is_space_or_tab(line[i])) ++i;
      int64_t status = 0;
      size_t used = 0;
      if (!leading_decimal(std::string_view(line).substr(i), status, used) || used != 3) {
        return kHEIO;
      }
      status_ = static_cast<int>(status);
      reading_interim = status_ >= 100 && status_ <= 199;
      int tag = status_tag(status_);
      // A 401 is read to its end so that its challenge is always taken, a 416 so that its
      // "Content-Range: bytes */<size>" tells the caller the resource's size.
      if (tag != 0 && status_ != 401 && status_ != kRangeNotSatisfiable) return tag;
      continue;
    }
    if (line.empty()) {
      if (reading_interim) {
        // "100 Continue" and friends come before the real answer.
        line_count_ = 0;
        continue;
      }
      break;
    }
    ++line_count_;
    if (reading_interim) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    if (iequals(name, "Location")) {
      // Only blanks are trimmed: a bare CR or other control character must stay visible to the
      // check in open, which refuses such a target.
      while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
      location_ = std::string(value);
      have_location_ = true;
    } else if (iequals(name, "Content-Length")) {
      int64_t v = 0;
      if (parse_decimal(trim(value), v)) content_length = v;
    } else if (iequals(name, "Content-Range")) {
      ++content_ranges;
      const content_range_t range = parse_content_range(value);
      range_start_ = range.first;
      range_last = range.last;
      range_total = range.total;
    } else if (iequals(name, "Content-Type")) {
      // The parts of a multipart answer come with headers of their own between them.
      multipart = istarts_with(trim(value), "multipart/");
    } else if (iequals(name, "Content-Encoding")) {
      if (!plain_coding(value, false)) plain_codings_ = false;
    } else if (iequals(name, "ETag")) {
      answer_validators_.etag = std::string(trim(value));
    } else if (iequals(name, "Last-Modified")) {
      answer_validators_.last_modified = std::string(trim(value));
    } else if (iequals(name, "Date")) {
      int64_t date = 0;
      if (parse_http_date(trim(value), date)) answer_date_ = date;
    } else if (iequals(name, "Transfer-Encoding")) {
      if (!plain_coding(value, true)) plain_codings_ = false;
      if (istarts_with(value, "chunked")) chunked_ = true;
    } else if (iequals(name, "WWW-Authenticate")) {
      if (auth_->take_challenge(name, value, auth_basis_)) fresh_challenge_ = true;
    } else if (iequals(name, "Authentication-Info")) {
      auth_->handle_header(name, value);
    } else if (iequals(name, "Connection")) {
      if (iequals(trim(value), "close")) close_ = true;
    }
  }
  // A date is a strong validator only beside a "Date" of the same answer at least a minute later.
  int64_t modified = 0;
  answer_validators_.strong_date = answer_date_ >= 0 &&
                                    parse_http_date(answer_validators_.last_modified, modified) &&
                                    modified <= answer_date_ - 60;
  // A part is placed by its one "Content-Range"; two of them, or one that names no first byte,
  // leave its bytes nowhere.
  if (content_ranges != 1) {
    range_start_ = -1;
    range_last = -1;
    if (content_ranges > 1) range_total = -1;
  }
  part_placed_ = status_ == 206 && range_start_ >= 0 && !multipart;
  // The size of the whole resource: the total of "Content-Range" when given; else the length of a
  // whole (non-partial, non-chunked) body of the resource, never that of an error page.
  if (range_total >= 0) {
    size_ = range_total;
  } else if (!chunked_ && status_ >= 200 && status_ <= 299 && status_ != 206 && content_length >= 0) {
    size_ = content_length;
  }
  if (range_start_ >= 0 && status_ == 206) offset_ = range_start_;
  // Where the body ends: what the part's range and its length declare (the nearer of the two), or
  // the length of a whole answer. A part whose range ends before it starts declares nothing usable.
  // Both numbers are the server's: an end they put past the largest offset is cut to it, and a
  // length that reaches past it is never the nearer end.
  if (status_ == 206) {
    if (range_start_ >= 0 && range_last >= 0) {
      body_end_ = range_last < range_start_ ? range_start_ : range_last == INT64_MAX ? INT64_MAX : range_last + 1;
    }
    if (size_ >= 0 && body_end_ > size_) body_end_ = std::max(size_, range_start_);
    const int64_t from = range_start_ >= 0 ? range_start_ : offset_;
    if (!chunked_ && content_length >= 0 && content_length <= INT64_MAX - from &&
        (body_end_ < 0 || from + content_length < body_end_)) {
      body_end_ = from + content_length;
    }
  } else if (!chunked_ && status_ >= 200 && status_ <= 299 && content_length >= 0) {
    body_end_ = content_length;
  }
  if (chunked_) chunk_left_ = 0;
  if (status_ == kRangeNotSatisfiable) return status_tag(status_);
  return 0;
}

int http_client_t::skip_body(int64_t count) {
  uint8_t scratch[4096];
  while (count > 0) {
    int want = static_cast<int>(std::min<int64_t>(count, sizeof scratch));
    int n = read(scratch, want);
    if (n < 0) return n;
    if (n == 0) return aborted() ? kHABT : kHEOF;
    count -= n;
  }
  return 0;
}

int http_client_t::read(void* buffer, int length) {
  if (connection_.empty()) return kHEIO;
  if (length <= 0) return 0;
  if (body_end_ >= 0) {
    if (offset_ >= body_end_) return 0;
    if (length > body_end_ - offset_) length = static_cast<int>(body_end_ - offset_);
  }
  if (chunk_left_ >= 0) {
    if (chunk_done_) return 0;
    if (chunk_left_ == 0) {
      if (aborted()) return 0;
      std::string line;
      do {
        if (read_line(line, kMaxChunkLine) < 0) return kHEIO;
      } while (line.empty());
      int64_t value = 0;
      size_t digits = 0;
      for (char c : line) {
        int d = hex_digit(c);
        if (d < 0) break;
        if (value > (INT64_MAX >> 4)) return kHEIO;
        value = value * 16 + d;
        ++digits;
      }
      if (digits == 0) return kHEIO;
      if (value == 0) {
        chunk_done_ = true;  // trailers are not read
        return 0;
      }
      chunk_left_ = value;
    }
    if (length > chunk_left_) length = static_cast<int>(chunk_left_);
  }

  int n = 0;
  if (buffer_pos_ < buffer_end_) {
    n = static_cast<int>(std::min<size_t>(static_cast<size_t>(length), buffer_end_ - buffer_pos_));
    std::memcpy(buffer, buffer_.get() + buffer_pos_, static_cast<size_t>(n));
    buffer_pos_ += static_cast<size_t>(n);
  } else {
    if (!close_ && size_ >= 0 && offset_ >= size_) return kHEOF;
    if (abort_flag_ != nullptr && abort_flag_->load(std::memory_order_relaxed) != 0) return 0;
    // A caller asking for a whole receive buffer's worth gets the bytes straight from the socket:
    // a second copy through the buffer would cost the download as much as the receive itself.
    const bool direct = static_cast<size_t>(length) >= kReceiveBufferSize;
    uint8_t* target = direct ? static_cast<uint8_t*>(buffer) : buffer_.get();
    const size_t room = direct ? static_cast<size_t>(length) : kReceiveBufferSize;
    int got = 0;
    for (int attempt = 0;; ++attempt) {
      if (abort_listener_ != nullptr && (abort_listener_->is_aborted() & 1) != 0) return 0;
      got = connection_->read(target, room);
      if (got >= 0) break;
      if (got == kTABT) return 0;
      if (got == -EINTR || got == -EAGAIN || got == -EWOULDBLOCK || got == kTAGN) {
        if (attempt >= 4) return got;
        platform::sleep_ms(20);
        if (abort_flag_ != nullptr && abort_flag_->load(std::memory_order_relaxed) != 0) return got;
        continue;
      }
      return got;
    }
    if (got == 0) return 0;
    n = std::min(length, got);
    if (!direct) {
      buffer_end_ = static_cast<size_t>(got);
      std::memcpy(buffer, buffer_.get(), static_cast<size_t>(n));
      buffer_pos_ = static_cast<size_t>(n);
    }
  }
  offset_ += n;
  if (chunk_left_ > 0) chunk_left_ -= n;
  return n;
}

}  // namespace streamcache
