// The interfaces between a download task, its memory window, the stream cache and the storage.
// Pure operations only; the declaration order is the order the system lists them in.
#pragma once

#include <cstdint>

#include "streamcache/resource_identity.h"

namespace streamcache {

// One 256 KiB block of a memory window with its presence map (defined by the memory windows).
struct memory_block_t;

// Size of the pieces a download task hands to its window.
constexpr int kPieceSize = 1024;

// What a download task reports about itself to the stream cache; `index` is the stream index.
class download_task_state_listener_t {
 public:
  virtual void on_speed_sample(int index, int64_t bytes, int64_t microseconds) = 0;
  virtual void on_received(int index, int64_t count) = 0;
  virtual void on_sent(int index, int64_t count) = 0;
  virtual bool is_interrupted(int index) = 0;
  virtual void on_error(int index, int code) = 0;
  virtual void on_redirect_delay(int index, int64_t microseconds) = 0;

 protected:
  virtual ~download_task_state_listener_t() = default;
};

// How the end of a download task bears on asking again.
enum class task_end_t : int {
  kDone,     // the whole range came, or the task was told to stop (its code is then 'HABT' or 0)
  kPassing,  // the network or a busy server failed it (a refused, reset or timed-out connection, a
             // 5xx, 408 or 429 answer): asking again later, for as long as the reader waits, may
             // well succeed
  kSuspect,  // the server answered in a way that cannot be used: asked again as a passing fault
             // is; the same answer coming for seconds with no byte between is taken as final
  kFinal,    // asking again could only bring the same answer (a refusal, a redirect loop, another
             // version of the resource, a range that cannot be stored)
};

// What a download task hands to the memory window it fills.
class download_task_callback_t {
 public:
  // Once, before any data: the size of the whole resource, -1 when unknown.
  virtual void on_size(int64_t size) = 0;
  // One piece of kPieceSize bytes (after a short last chunk only its first bytes count); false tells
  // the task to stop.
  virtual bool on_data(const uint8_t* piece, int64_t stamp) = 0;
  virtual void on_finished() = 0;
  // `count` consecutive pieces lying back to back: the same as one on_data per piece, stopping at the
  // first false. A task hands on all the whole pieces one receive brought in one call, so a window
  // can store them with one copy and wake its reader once. Declared last, so the operations above
  // keep their order in the table of virtual operations.
  virtual bool on_pieces(const uint8_t* pieces, int count, int64_t stamp) {
    for (int i = 0; i < count; ++i) {
      if (!on_data(pieces + static_cast<int64_t>(i) * kPieceSize, stamp)) return false;
    }
    return true;
  }
  // Just before on_finished: how the task ended. `code` 0 when it delivered its whole range, else
  // the reason it did not; `end` how that bears on asking again. Declared last, after on_pieces,
  // for the same reason.
  virtual void on_outcome(int code, task_end_t end) {
    (void)code;
    (void)end;
  }
  // A request of the task failed or was cut short (`brought`: after some of its bytes came) and the
  // task means to ask again: the time (platform::now_ms) before which it must not. The stream, not
  // the task, keeps this pace, so that tasks that follow one another cannot step around it.
  virtual int64_t on_retry(bool brought) {
    (void)brought;
    return 0;
  }
  // The stream's bound on requests to a server that is failing: the time (platform::now_ms) before
  // which the task must not send the next such request (a retry, or any request of a task started
  // as one), asked right before it is sent, after any wait, so that a thread that runs late keeps
  // the bound as well; 0 when it may go now.
  virtual int64_t request_gate() { return 0; }
  // A request to a failing server went at or before `sent_ms` (platform::now_ms): a retry, or a
  // request whose answer failed or brought nothing. Requests of one stream go one after another, so
  // the time its answer (or its failure) came is taken: it is never earlier than the sending, and
  // never later than the next request.
  virtual void on_request_sent(int64_t sent_ms) { (void)sent_ms; }

 protected:
  virtual ~download_task_callback_t() = default;
};

// Listeners the HTTP client and the TCP client call.
class error_listener_t {
 public:
  virtual void on_error(int code) = 0;

 protected:
  virtual ~error_listener_t() = default;
};

class flow_listener_t {
 public:
  virtual void on_received(int64_t count) = 0;
  virtual void on_sent(int64_t count) = 0;
  virtual void on_redirect_delay(int64_t microseconds) = 0;

 protected:
  virtual ~flow_listener_t() = default;
};

class abort_listener_t {
 public:
  virtual bool is_aborted() = 0;

 protected:
  virtual ~abort_listener_t() = default;
};

// Persistent storage behind the stream cache (the disk cache implements it). A stream is named by its
// stream index; the storage finds the stream's key through the stream cache.
class storage_base_t {
 public:
  virtual ~storage_base_t() = default;
  // kind: 1 main video, 0 advertisement.
  virtual bool open_stream(int index, int kind) = 0;
  virtual bool get_size(int index, int64_t& size) = 0;
  virtual bool set_size(int index, int64_t size) = 0;
  virtual bool has_block(int index, int block_number) = 0;
  // Loads a stored block into `block`, whose presence map is clear on entry. False (nothing
  // stored, or not verified): no bit of the map is set, and where nothing is stored the block is
  // best left untouched (a block never used is still unfaulted memory).
  virtual bool load_block(int index, int block_number, memory_block_t* block) = 0;
  virtual bool save_block(int index, int block_number, memory_block_t* block) = 0;
  virtual bool init() = 0;
  virtual bool release() = 0;
  virtual int trash(const char* address) = 0;
  virtual int copy_to(const char* file_id, const char* path) = 0;
  // Forgets at once what is stored for the stream (its size and every block), because the resource
  // changed on the server: none of it may be loaded again. True when nothing of it is left. Declared
  // last, so the operations above keep their order in the table of virtual operations.
  virtual bool drop_stream(int index) {
    (void)index;
    return true;  // a storage that keeps nothing has nothing to forget
  }
  // The validators kept with the stream's size (entity tag and date of the version whose blocks are
  // stored); false when none are kept, as for an entry stored before they were. Declared last.
  virtual bool get_validators(int index, validators_t& out) {
    (void)index;
    (void)out;
    return false;
  }
  // Keeps the validators with the stream's size (which must be set already).
  virtual bool set_validators(int index, const validators_t& validators) {
    (void)index;
    (void)validators;
    return false;
  }
};

}  // namespace streamcache
