// The stream library's own HTTP/1.1 client. One client serves one attempt of a download task:
// constructed for a URL, opened on a byte range (following redirects and answering Basic and Digest
// challenges, optionally through the proxy named by "http_proxy"), read, closed and destroyed.
// Every wait watches the caller's abort flag and abort listener.
//
// Only "http" URLs are fetched; anything else ends at once with 'H400'. URLs, user info and
// redirect targets that carry control characters are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "streamcache/error_tags.h"
#include "streamcache/http_auth.h"
#include "streamcache/interfaces.h"
#include "streamcache/redirect_manager.h"
#include "streamcache/resource_identity.h"
#include "streamcache/shared_obj.h"
#include "streamcache/tcpclient.h"

namespace streamcache {

// The answer to a ranged request is a part that starts elsewhere than the requested offset (or ends
// before it), so the bytes asked for cannot be delivered from it.
// A part (206) without one well-formed "Content-Range" ("bytes */N", a multipart answer) says no
// place for its bytes either.
constexpr int kHRNG = err_tag('H', 'R', 'N', 'G');
// The answer's bytes are in a coding ("Content-Encoding" or "Transfer-Encoding" other than identity
// and chunked): they are not the resource's bytes. Requests ask for "identity".
constexpr int kHENC = err_tag('H', 'E', 'N', 'C');

class http_client_t {
 public:
  // Most redirects one open follows; the next redirect answer fails with 'HORD'.
  static constexpr int kMaxRedirects = 11;
  // Body bytes are received in blocks of this size and handed out in whatever lengths `read` is
  // asked for: fewer system calls per megabyte. A read of at least this length receives straight
  // into the caller's memory.
  static constexpr size_t kReceiveBufferSize = 64 * 1024;
  // Header lines keep at most this many characters; the rest of a longer line is dropped.
  static constexpr size_t kMaxHeaderLine = 4095;
  // A header of more lines than this is not an HTTP header ('HEIO').
  static constexpr int kMaxHeaderLines = 256;

  // `auth` is required (an empty handle gets a private state); `abort_flag` may be null.
  http_client_t(std::string url, shared_obj_t<http_auth_state_t> auth,
                const std::atomic<int>* abort_flag, bool head = false);
  ~http_client_t();
  http_client_t(const http_client_t&) = delete;
  http_client_t& operator=(const http_client_t&) = delete;

  // Requests [start, end) (end <= 0: to the end of the resource). 0 when the body can be read;
  // otherwise a negative tag ('HABT', 'HORD', 'HEOF', 'HEIO', 'HRNG', 'HENC', 'HCHG', 'H400'..'H5XX', the
  // connection's tags), 401 (no usable challenge) or the status of an answer that is neither
  // success nor a followed redirect (other 3xx, above 599).
  int open(int64_t start, int64_t end);
  // Up to `length` body bytes; 0 at the end of the body or when aborted; a negative error
  // ('HEOF' when reading at or past a known size, 'HEIO', the connection's tags). Bytes past the
  // end the answer declared ("Content-Range", "Content-Length") are never handed out: the body
  // ends there.
  int read(void* buffer, int length);
  // One past the last body byte the answer declared, as a resource offset; -1 when it declared no
  // end (a chunked or unsized body). A read that ended before it was cut short.
  int64_t body_end() const { return body_end_; }
  // Size of the whole resource, -1 when unknown. Also set by a refused range (416) that names it.
  int64_t size() const { return size_; }
  int close();

  // Bounds all that `open` does before the body (connecting, sending, every header line of every
  // redirect and challenge) by a point on the monotonic clock (`platform::now_us`); past it the
  // open ends with 'HTOT'. A server that dribbles its header, or sends header lines without end,
  // cannot hold an open for longer. 0: no bound. Body reads are never bounded by it.
  void set_open_deadline(int64_t deadline_us) { open_deadline_us_ = deadline_us; }
  // The validators of the version already held: every request carries "If-Range" with them where
  // HTTP allows it (a strong entity tag, else a strong date when no entity tag is held), and an answer
  // that names another version (any validator it shares differs; a whole answer to an "If-Range"
  // request that does not carry the validator sent) ends the open with 'HCHG'.
  void set_expected(validators_t expected) { expected_ = std::move(expected); }
  // The validators of the last answer (empty fields for those it did not carry).
  const validators_t& validators() const { return answer_validators_; }
  // The "Date" of the last answer, in seconds since 1970; -1 when it carried none that can be read.
  int64_t answer_date() const { return answer_date_; }
  // Whether the last answer's content is a transforming proxy's change of the origin's (203): it is
  // read as a whole answer, but it is not the resource's bytes.
  bool transformed() const { return status_ == 203; }

  void set_abort_listener(abort_listener_t* listener) { abort_listener_ = listener; }
  void set_flow_listener(flow_listener_t* listener) { flow_listener_ = listener; }
  void set_redirect_listener(url_redirect_listener_t* listener) { redirect_listener_ = listener; }

  // For diagnosis and tests.
  int status() const { return status_; }
  const std::string& url() const { return url_; }
  int64_t offset() const { return offset_; }
  int redirects_followed() const { return redirects_; }

 private:
  struct target_t;
  // What the connection asks at each of its waits: the caller's abort listener, and the open's
  // deadline while the open runs.
  class open_guard_t : public abort_listener_t {
   public:
    explicit open_guard_t(const http_client_t& client) : client_(client) {}
    bool is_aborted() override { return client_.aborted(); }

   private:
    const http_client_t& client_;
  };
  bool aborted_by_caller() const;
  bool past_deadline() const;
  // Either of the two above.
  bool aborted() const;
  // The tag for an open that had to stop: 'HTOT' when only its time ran out, else 'HABT'.
  int stop_code() const;
  int request_once(const target_t& target, const std::string& auth_line);
  int send_all(const std::string& text);
  int read_header();
  // One line without its CR LF, cut to `max_length`; 0, or 'HEOF', 'HABT', a negative error.
  int read_line(std::string& line, size_t max_length);
  // Refills the empty receive buffer for header and chunk lines; 0, 'HEOF', 'HABT' or an error.
  int refill_for_line();
  // Reads and drops `count` body bytes (an answer that ignored the range).
  int skip_body(int64_t count);
  void release_connection();

  std::string url_;
  std::string extra_headers_;
  std::string user_agent_;
  int64_t size_ = -1;
  int64_t chunk_left_ = -1;
  bool chunk_done_ = false;
  int64_t offset_ = 0;
  int64_t end_ = 0;
  const std::atomic<int>* abort_flag_;
  abort_listener_t* abort_listener_ = nullptr;
  flow_listener_t* flow_listener_ = nullptr;
  url_redirect_listener_t* redirect_listener_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_pos_ = 0;
  size_t buffer_end_ = 0;
  shared_obj_t<tcpclient_t> connection_;
  shared_obj_t<http_auth_state_t> auth_;
  int line_count_ = 0;
  int status_ = 200;
  bool head_ = false;
  bool close_ = false;
  int redirects_ = 0;
  int64_t open_deadline_us_ = 0;
  bool deadline_armed_ = false;  // only while `open` runs
  open_guard_t open_guard_{*this};
  // Per response.
  std::string location_;
  bool have_location_ = false;
  bool chunked_ = false;
  int64_t range_start_ = -1;  // start of "Content-Range", -1 when none came
  int64_t body_end_ = -1;     // see body_end()
  bool part_placed_ = false;  // a 206 with one well-formed "Content-Range" (not multipart)
  bool plain_codings_ = true; // no coding but identity and chunked was named
  validators_t answer_validators_;
  int64_t answer_date_ = -1;
  validators_t expected_;
  std::string if_range_sent_;  // the "If-Range" value of the last request, empty when none
  // What the request's "Authorization" line answered, and whether its answer brought a challenge
  // worth a retry.
  http_auth_state_t::basis_t auth_basis_;
  bool fresh_challenge_ = false;
};

}  // namespace streamcache
