// The download task: one byte range of one URL, fetched by the stream library's HTTP client on a
// thread-pool slot and handed to a memory window in 1 KiB pieces.
//
// How a memory window starts a task:
//
//   auto* task = new download_task_t;       // plain new: the body deletes it
//   task->window = this;                    // download_task_callback_t
//   task->manager = &cache_manager;         // download_task_state_listener_t
//   task->range_start = start; task->range_end = end;   // [start, end)
//   task->stamp = stamp_; task->size = size_;           // size -1 when unknown
//   task->stream_index = index; task->task_id = id;     // id already add()ed to the registry
//   task->url = url; task->auth = auth_state;
//   int ticket = pool.run(&download_task_main, task);
//   if (ticket < 0) delete task;            // nothing runs: the record is still the caller's
//
// What the task guarantees (all calls go through download_task_listener_templete_t, so they reach
// the window and the manager only while the task id is registered; the final speed sample
// excepted):
//   - `on_size` exactly once, before any data: the known size at once, else the size learnt from the
//     first successful connection, else -1 after giving up (the first connection of a stream of
//     unknown size is retried for "Stream-Open_Timeout" ms, with waits doubling from 10 ms up to a
//     second, except after 4xx answers, a redirect loop and aborts);
//   - the time from the task's start to a complete answer header, for every task, is bounded by
//     "Stream-Open_Timeout" ('HTOT' past it), however slowly the server sends its header;
//   - `on_error(0)` after a successful connection, `on_error(code)` for a failure;
//   - consecutive 1,024-byte pieces from range_start (after a short last piece only its first bytes
//     count), stopping when the window answers false; they come through `on_pieces`, all the whole
//     pieces of one receive in one call;
//   - only bytes of one version of the resource: the stream's first answer names its version in the
//     stream's identity (its validators, or none), later requests carry "If-Range" with them where
//     HTTP allows, and an answer of another size or version, or one whose validators cannot show it
//     to be the stream's version, ends the task with 'HCHG'; no byte past the end an answer declared
//     is handed on;
//   - an answer that ends before the range does is asked again from the byte where it ended (a
//     partial piece is kept): at once when it ended where it said it would (an honest server's
//     part), else not before the time the window's `on_retry` names; one that brings nothing ends
//     the task with 'HSHT';
//   - every request to a failing server (the first of a task marked `retry`, every attempt after a
//     failed one, the request after a part cut short) is held right before it is sent until the
//     window's `request_gate` lets it go, and every such request, and every request whose answer
//     failed or brought nothing, is reported through `on_request_sent` when its answer came;
//   - `on_outcome(code, end)` (how the end bears on asking again: done, a passing fault of the
//     network or a busy server, an unusable answer, or final), then `on_finished()` at its end,
//     then `on_speed_sample` when it moved data;
//   - finally it removes task_id from the registry, drops its auth reference and deletes the record.
// The task ends early when the pool's abort flag is set (`thread_pool_t::stop`, eviction) or the
// listener's `is_aborted` answers true (task id removed, or the manager's `is_interrupted`).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "streamcache/http_auth.h"
#include "streamcache/interfaces.h"
#include "streamcache/resource_identity.h"
#include "streamcache/shared_obj.h"

namespace streamcache {

class download_task_flag_t;

struct download_task_t {
  download_task_callback_t* window = nullptr;
  download_task_state_listener_t* manager = nullptr;
  int64_t range_start = 0;
  int64_t range_end = 0;  // exclusive
  int64_t stamp = 0;
  int64_t size = -1;      // size of the whole resource, -1 unknown
  int window_index = -1;  // the window's number in its pool; not used by the body
  int stream_index = -1;
  int task_id = 0;
  std::string url;
  shared_obj_t<http_auth_state_t> auth;  // required
  // The validators of the stream's resource, learnt from its first answer (or its disk entry) and
  // shared by its tasks; empty: the task keeps its own.
  shared_obj_t<resource_identity_t> identity;
  // The task follows one that failed: every request it sends keeps the window's bound on requests
  // to a failing server (`request_gate`), and counts against it.
  bool retry = false;
  // The registry the task id lives in; nullptr means the process-wide one.
  download_task_flag_t* registry = nullptr;
};

// The body handed to thread_pool_t::run; `record` is a download_task_t made with new. Returns 0.
intptr_t download_task_main(void* record, std::atomic<int>* abort_flag);

}  // namespace streamcache
