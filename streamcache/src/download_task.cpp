#include "streamcache/download_task.h"

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "streamcache/error_tags.h"
#include "streamcache/http_client.h"
#include "streamcache/redirect_manager.h"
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

bool stop_requested(const std::atomic<int>* abort_flag, download_task_listener_templete_t& listener) {
  return abort_flag->load(std::memory_order_relaxed) != 0 || listener.is_aborted();
}

// Answers that another attempt would only repeat.
bool final_answer(int code) {
  return code == kH400 || code == kH401 || code == kH403 || code == kH404 || code == kH4XX ||
         code == kTARG;
}

void run_download(download_task_t& task, download_task_listener_templete_t& listener,
                  std::atomic<int>* abort_flag) {
  int open_timeout_ms = kDefaultOpenTimeoutMs;
  get_int(kStreamOpenTimeout, open_timeout_ms);
  const int64_t open_timeout_us = static_cast<int64_t>(open_timeout_ms) * 1000;
  const bool local = url_is_local(task.url);
  const int64_t request_end = task.size < 0 ? -1 : task.range_end;

  shared_obj_t<http_auth_state_t> auth = task.auth;
  const int64_t t0 = platform::now_us();
  bool size_reported = false;
  std::unique_ptr<http_client_t> client;
  bool connected = false;
  int last_answer = 0;  // the failure of the previous attempt

  for (;;) {
    client = std::make_unique<http_client_t>(task.url, auth, abort_flag);
    client->set_flow_listener(&listener);
    client->set_abort_listener(&listener);
    client->set_redirect_listener(&url_redirect_manager_t::instance());
    // Every attempt's header, not only the gaps between attempts, counts against the open time-out.
    if (open_timeout_us > 0) client->set_open_deadline(t0 + open_timeout_us);
    if (task.size >= 1 && !size_reported) {
      listener.on_size(task.size);
      size_reported = true;
    }
    if (stop_requested(abort_flag, listener)) {
      listener.on_error(kHABT);
      break;
    }
    int r = client->open(task.range_start, request_end);
    // An answer for a resource of another size than the stream's is another resource: the server's
    // file changed since the size was learnt (or stored on disk). Its bytes must never land next to
    // the old ones, where the disk cache would keep the mixture under valid checksums.
    // A refused range (416) that names another size says the same of a resource that shrank.
    if ((r == 0 || (r == kH4XX && client->status() == 416)) && task.size >= 1 && client->size() >= 0 &&
        client->size() != task.size) {
      r = kHCHG;
    }
    // A chunked answer names no size; that is enough only when the size is already known.
    if (r == 0 && (client->size() > 0 || task.size >= 1)) {
      connected = true;
      break;
    }
    if (r == 0) r = kHSIZ;  // connected, but a stream of unknown size still has none
    // When time runs out during a retry, what the server answered before says more than the cut.
    if (r == kHTOT && last_answer != 0) r = last_answer;
    if (task.size >= 1 || final_answer(r) || stop_requested(abort_flag, listener) ||
        platform::now_us() - t0 >= open_timeout_us) {
      listener.on_error(r);
      break;
    }
    last_answer = r;
    client.reset();
    platform::sleep_ms(10);
  }

  int64_t bytes = 0;
  int64_t data_start = 0;
  if (!connected) {
    if (!size_reported) listener.on_size(task.size < 0 ? -1 : task.size);
  } else {
    int64_t size = task.size;
    int64_t range_end = task.range_end;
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
          listener.on_error(kTTOT);
        } else {
          listener.on_error(n == 0 || n == kHEOF ? 0 : n);
        }
        break;  // a partial piece is not handed on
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
  }

  client->close();
  client.reset();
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
