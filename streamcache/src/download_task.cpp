#include "streamcache/download_task.h"

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/error_tags.h"
#include "streamcache/http_client.h"
#include "streamcache/redirect_manager.h"
#include "streamcache/resource_identity.h"
#include "streamcache/settings.h"
#include "streamcache/task_registry.h"
#include "streamcache/url.h"

namespace streamcache {
namespace {

constexpr int kDefaultOpenTimeoutMs = 6000;
// Read time-outs in a row that a remote download survives; the next one ends it.
constexpr int kToleratedTimeouts = 3;
// Bytes asked of the client at once (a block's worth), received straight into the task's staging
// memory. Few large receives keep the download ahead of the server: each receive that frees room
// sends a window update, and on loopback the receiver then runs the sender's transmit itself, so a
// download that falls behind gets slower still.
constexpr int kReceiveBatch = 256 * 1024;
static_assert(kReceiveBatch >= static_cast<int>(http_client_t::kReceiveBufferSize),
              "batches bypass the client's own buffer");

// Waits between attempts of the first connection: they double from the first to the last.
constexpr int kFirstRetryWaitMs = 10;
constexpr int kMaxRetryWaitMs = 1000;
// The first connection of a stream of unknown size is tried no more often than this in any second.
constexpr int kMaxRequestsPerSecond = 4;

bool stop_requested(const std::atomic<int>* abort_flag, download_task_listener_templete_t& listener) {
  return abort_flag->load(std::memory_order_relaxed) != 0 || listener.is_aborted();
}

// How a failed request bears on asking again; `status` is its answer's HTTP status (200 when none
// came).
task_end_t judge(int code, int status) {
  if (code == 0 || code == kHABT) return task_end_t::kDone;
  // "Request Timeout" and "Too Many Requests" ask the client to come back later.
  if (code == kH4XX && (status == 408 || status == 429)) return task_end_t::kPassing;
  // Refusals, a redirect loop, another version of the resource, a part that cannot be stored where
  // it was asked for or bytes in a coding, input that can never be fetched: another attempt would only repeat them.
  if (code == kH400 || code == kH401 || code == 401 || code == kH403 || code == kH404 || code == kH4XX ||
      code == kTARG || code == kHORD || code == kHCHG || code == kHRNG || code == kHENC) {
    return task_end_t::kFinal;
  }
  // The network and busy servers: the connection's errno values, connections refused or not made in
  // time, answers cut off before their header ended, server errors.
  if ((code < 0 && code > -4096) || code == kTCNF || code == kTTOT || code == kTPLL || code == kTIFD ||
      code == kTAGN || code == kHTOT || code == kHEOF || code == kH5XX) {
    return task_end_t::kPassing;
  }
  // An answer that is no HTTP, one that brought nothing of what it declared, a status this client
  // does not take: the server's doing, unless a passing fault made it once.
  return task_end_t::kSuspect;
}

// The named tag a read ends with: a status this client does not take (a 401 without a usable
// challenge, a 304 or another 3xx without a target, one above 599) comes from the client as the
// bare status; the stream and its player see a negative tag for it.
int named(int code) { return code == 401 ? kH401 : code > 0 ? kHEIO : code; }

int retry_wait_ms(int failures) {
  int wait = kFirstRetryWaitMs;
  for (int i = 1; i < failures && wait < kMaxRetryWaitMs; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWaitMs);
}

// Sleeps `ms` in short steps; false as soon as the task is told to stop.
bool pause(int64_t ms, std::atomic<int>* abort_flag, download_task_listener_templete_t& listener) {
  const int64_t until = platform::now_ms() + ms;
  for (;;) {
    if (stop_requested(abort_flag, listener)) return false;
    const int64_t left = until - platform::now_ms();
    if (left <= 0) return true;
    platform::sleep_ms(static_cast<int>(std::min<int64_t>(left, 10)));
  }
}

// The start times of the first connection's last attempts, to keep them under kMaxRequestsPerSecond.
class request_pacer_t {
 public:
  // Waits until one more request keeps the rate; false when the task was told to stop meanwhile.
  bool next(std::atomic<int>* abort_flag, download_task_listener_templete_t& listener) {
    const int64_t oldest = times_[next_];
    const int64_t since = platform::now_ms() - oldest;
    if (oldest > 0 && since < 1000 && !pause(1000 - since, abort_flag, listener)) return false;
    times_[next_] = platform::now_ms();
    next_ = (next_ + 1) % kMaxRequestsPerSecond;
    return true;
  }

 private:
  int64_t times_[kMaxRequestsPerSecond] = {};
  int next_ = 0;
};

void run_download(download_task_t& task, download_task_listener_templete_t& listener,
                  std::atomic<int>* abort_flag) {
  int open_timeout_ms = kDefaultOpenTimeoutMs;
  get_int(kStreamOpenTimeout, open_timeout_ms);
  const int64_t open_timeout_us = static_cast<int64_t>(open_timeout_ms) * 1000;
  const bool local = url_is_local(task.url);

  shared_obj_t<http_auth_state_t> auth = task.auth;
  shared_obj_t<resource_identity_t> identity =
      task.identity.empty() ? make_shared_obj<resource_identity_t>() : task.identity;
  const int64_t t0 = platform::now_us();
  std::unique_ptr<http_client_t> client;
  int64_t size = task.size;
  int64_t range_end = task.range_end;
  request_pacer_t pacer;

  // When the answer to the last request came (or its failure), and whether that request was
  // counted against the stream's bound on requests to a failing server.
  int64_t answered_ms = 0;
  bool counted = false;
  auto count_request = [&] {
    if (!counted) listener.on_request_sent(answered_ms);
    counted = true;
  };
  // Holds a request to a failing server until it keeps the stream's bound, asked right before it
  // is sent; false when the task was told to stop meanwhile.
  auto hold_for_bound = [&] {
    for (;;) {
      const int64_t wait = listener.request_gate() - platform::now_ms();
      if (wait <= 0) return true;
      if (!pause(wait, abort_flag, listener)) return false;
    }
  };
  // One request for [from, the range's end): the open's result, with an answer for a resource of
  // another size than the stream's taken as another resource ('HCHG'): the server's file changed
  // since the size was learnt (or stored on disk), and its bytes must never land next to the old
  // ones, where the disk cache would keep the mixture under valid checksums. A refused range (416)
  // that names another size says the same of a resource that shrank. The client itself refuses an
  // answer whose validators name another version than the stream's.
  auto connect = [&](int64_t from, int64_t deadline_us) {
    client = std::make_unique<http_client_t>(task.url, auth, abort_flag);
    client->set_flow_listener(&listener);
    client->set_abort_listener(&listener);
    client->set_redirect_listener(&url_redirect_manager_t::instance());
    // Every attempt's header, not only the gaps between attempts, counts against the open time-out.
    if (open_timeout_us > 0) client->set_open_deadline(deadline_us);
    if (!identity.empty()) client->set_expected(identity->get());
    int r = client->open(from, size < 0 ? -1 : range_end);
    answered_ms = platform::now_ms();
    counted = false;
    if ((r == 0 || (r == kH4XX && client->status() == 416)) && size >= 1 && client->size() >= 0 &&
        client->size() != size) {
      r = kHCHG;
    }
    // The stream's first answer names the version every later range must be of; a later answer
    // whose validators do not show it to be that version (another answer may have named it since
    // this request was sent, or the stream's bytes were kept without any) is of another.
    // A transforming proxy's answer (203) is no part of the origin's file: it never joins other
    // bytes, and a stream may only play it alone.
    if (r == 0 && !identity.empty() &&
        !identity->admit(client->validators(), client->answer_date(), client->transformed())) {
      r = kHCHG;
    }
    return r;
  };

  bool size_reported = false;
  if (task.size >= 1) {
    listener.on_size(task.size);
    size_reported = true;
  }
  bool connected = false;
  int result = 0;
  int last_answer = 0;  // the failure of the previous attempt
  int last_status = 200;  // the HTTP status of the last request that failed
  for (int failures = 0;;) {
    if (stop_requested(abort_flag, listener)) {
      result = kHABT;
      break;
    }
    pacer.next(abort_flag, listener);
    // A task that follows a failed one, and every attempt after a failed one, asks a failing server.
    const bool retry = task.retry || failures > 0;
    if (retry && !hold_for_bound()) {
      result = kHABT;
      break;
    }
    int r = connect(task.range_start, t0 + open_timeout_us);
    if (retry) count_request();
    // A chunked answer names no size; that is enough only when the size is already known.
    if (r == 0 && (client->size() > 0 || task.size >= 1)) {
      connected = true;
      break;
    }
    if (r == 0) r = kHSIZ;  // connected, but a stream of unknown size still has none
    count_request();
    // When time runs out during a retry, what the server answered before says more than the cut.
    if (r == kHTOT && last_answer != 0) r = last_answer;
    last_status = client->status();
    const int64_t left_us = open_timeout_us - (platform::now_us() - t0);
    if (task.size >= 1 || judge(r, last_status) == task_end_t::kFinal || stop_requested(abort_flag, listener) ||
        left_us <= 0) {
      result = r;
      break;
    }
    last_answer = r;
    client.reset();
    pause(std::min<int64_t>(retry_wait_ms(++failures), left_us / 1000 + 1), abort_flag, listener);
  }

  int64_t bytes = 0;
  int64_t data_start = 0;
  if (!connected) {
    listener.on_error(named(result));
    if (!size_reported) listener.on_size(task.size < 0 ? -1 : task.size);
  } else {
    if (size <= 0) {
      size = client->size();
      if (size < range_end) range_end = size;
    }
    if (!size_reported) listener.on_size(size);
    listener.on_error(0);

    data_start = platform::now_us();
    int timeouts = 0;
    const int64_t length = range_end - task.range_start;
    int64_t handed_on = 0;  // bytes of the range given to the window (whole pieces)
    int64_t answer_from = task.range_start;  // where the current answer's body began
    // Room for a whole batch after a remainder of less than one piece; the space after a short last
    // chunk pads its piece.
    constexpr int kStagingSize = kReceiveBatch + kPieceSize;
    std::unique_ptr<uint8_t[]> staging(new uint8_t[kStagingSize]);
    int filled = 0;  // received bytes in `staging` not handed on yet
    while (handed_on < length && abort_flag->load(std::memory_order_relaxed) == 0) {
      const int want = static_cast<int>(std::min<int64_t>(kStagingSize - filled, length - handed_on - filled));
      const int n = client->read(staging.get() + filled, want);
      if (n <= 0) {
        if (n == kTTOT) {
          // A local server (the device's own proxy) may pause as long as it likes.
          if (local || ++timeouts <= kToleratedTimeouts) {
            platform::sleep_ms(10);
            continue;
          }
          result = kTTOT;
          count_request();
          break;
        }
        if (n != 0 && n != kHEOF) {
          result = n;
          count_request();
          break;
        }
        // The answer ended (where it said, or cut short) before the range did: the rest is asked
        // for from the byte where it ended; a received part of a piece is kept, not asked again.
        const int64_t at = task.range_start + handed_on + filled;
        if (at == answer_from) {
          result = kHSHT;  // this answer brought nothing: another at once would do the same
          count_request();
          break;
        }
        // A part that ended where it said it would is an honest server's way of answering: the
        // next part is asked for at once, and counts against nothing unless its answer fails. One
        // cut short (or that never said where it ends) failed: the stream decides when to ask
        // again, and the next request keeps its bound.
        const bool retry = client->body_end() < 0 || at < client->body_end();
        if (retry) {
          count_request();
          if (!pause(listener.on_retry(true) - platform::now_ms(), abort_flag, listener)) break;
          if (!hold_for_bound()) break;
        }
        const int r = connect(at, platform::now_us() + open_timeout_us);
        if (retry || r != 0) count_request();
        if (r != 0) {
          result = r;
          last_status = client->status();
          break;
        }
        answer_from = at;
        timeouts = 0;
        continue;
      }
      filled += n;
      bytes += n;
      timeouts = 0;
      if (abort_flag->load(std::memory_order_relaxed) != 0) break;
      // Every whole piece goes on at once; only the last piece of the range may be short, and the
      // window reads only its first bytes, the rest not left stale.
      const bool last = handed_on + filled == length;
      const int pieces = last ? (filled + kPieceSize - 1) / kPieceSize : filled / kPieceSize;
      if (pieces == 0) continue;
      const int whole = pieces * kPieceSize;
      if (last) std::memset(staging.get() + filled, 0, static_cast<size_t>(whole - filled));
      if (!listener.on_pieces(staging.get(), pieces, task.stamp)) break;
      const int kept = last ? 0 : filled - whole;
      handed_on += filled - kept;
      if (kept > 0) std::memmove(staging.get(), staging.get() + whole, static_cast<size_t>(kept));
      filled = kept;
    }
    // A partial piece is not handed on.
    if (result != 0) listener.on_error(named(result));
  }

  if (client) client->close();
  client.reset();
  if (result > 0) {
    platform::log_info("stream %d: the server answered %d, which the stream does not take: %s", task.stream_index,
                       result, tag_text(named(result)).c_str());
  }
  listener.on_outcome(named(result), judge(result, last_status));
  listener.on_finished();
  if (bytes >= 1) {
    const int64_t elapsed = platform::now_us() - data_start;
    if (elapsed >= 1) listener.on_speed_sample(bytes, elapsed);
  }
}

}  // namespace

intptr_t download_task_main(void* record, std::atomic<int>* abort_flag) {
  std::unique_ptr<download_task_t> task(static_cast<download_task_t*>(record));
  if (!task) return 0;
  std::atomic<int> no_abort{0};
  if (abort_flag == nullptr) abort_flag = &no_abort;
  download_task_flag_t& registry =
      task->registry != nullptr ? *task->registry : download_task_flag_t::instance();
  {
    download_task_listener_templete_t listener(task->stream_index, task->task_id, task->manager,
                                               task->window, registry);
    run_download(*task, listener, abort_flag);
  }
  registry.remove(task->task_id);
  task->auth.reset();
  return 0;
}

}  // namespace streamcache
