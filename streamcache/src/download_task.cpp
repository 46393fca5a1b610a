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

  for (;;) {
    client = std::make_unique<http_client_t>(task.url, auth, abort_flag);
    client->set_flow_listener(&listener);
    client->set_abort_listener(&listener);
    client->set_redirect_listener(&url_redirect_manager_t::instance());
    if (task.size >= 1 && !size_reported) {
      listener.on_size(task.size);
      size_reported = true;
    }
    if (stop_requested(abort_flag, listener)) {
      listener.on_error(kHABT);
      break;
    }
    int r = client->open(task.range_start, request_end);
    // A chunked answer names no size; that is enough only when the size is already known.
    if (r == 0 && (client->size() > 0 || task.size >= 1)) {
      connected = true;
      break;
    }
    if (r == 0) r = kHSIZ;  // connected, but a stream of unknown size still has none
    if (task.size >= 1 || final_answer(r) || stop_requested(abort_flag, listener) ||
        platform::now_us() - t0 >= open_timeout_us) {
      listener.on_error(r);
      break;
    }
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
    int64_t remaining = range_end - task.range_start;
    uint8_t piece[kPieceSize];
    while (remaining > 0 && abort_flag->load(std::memory_order_relaxed) == 0) {
      const int chunk = static_cast<int>(std::min<int64_t>(remaining, kPieceSize));
      int filled = 0;
      bool phase_over = false;
      while (filled < chunk && abort_flag->load(std::memory_order_relaxed) == 0) {
        int n = client->read(piece + filled, chunk - filled);
        if (n > 0) {
          filled += n;
          bytes += n;
          timeouts = 0;
          continue;
        }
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
        phase_over = true;
        break;
      }
      if (phase_over || filled < chunk || abort_flag->load(std::memory_order_relaxed) != 0) break;
      // The window reads only `chunk` bytes of a short last piece; the rest is not left stale.
      if (chunk < kPieceSize) std::memset(piece + chunk, 0, kPieceSize - chunk);
      if (!listener.on_data(piece, task.stamp)) break;
      remaining -= chunk;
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
