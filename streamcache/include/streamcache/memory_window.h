// A memory window (`mb_queue_imp_t`): the sliding run of consecutive blocks through which one open
// stream is read. One download task at a time fills it piece by piece; the reader copies only pieces
// whose presence bit is set, without a lock, and slides the window forward by recycling the blocks
// it has passed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/semaphore.h"
#include "streamcache/http_auth.h"
#include "streamcache/interfaces.h"
#include "streamcache/memory_block.h"
#include "streamcache/resource_identity.h"
#include "streamcache/shared_obj.h"
#include "streamcache/task_registry.h"

namespace streamcache {

class mb_pool_t;

class mb_queue_imp_t : public shared_base_t, public download_task_callback_t {
 public:
  static constexpr int kRingSlots = 8192;

  // `number` is the window's index in its pool.
  mb_queue_imp_t(mb_pool_t& pool, int number);

  // download_task_callback_t, called by the running task through its listener.
  void on_size(int64_t size) override;
  bool on_data(const uint8_t* piece, int64_t stamp) override;
  // Stores the pieces at the write position with one copy per block they touch, publishes them
  // with one store per presence-map byte and wakes a waiting reader at most once.
  bool on_pieces(const uint8_t* pieces, int count, int64_t stamp) override;
  void on_finished() override;
  void on_outcome(int code, task_end_t end) override;
  int64_t on_retry(bool brought) override;
  int64_t request_gate() override;
  void on_request_sent(int64_t sent_ms) override;

  // --- Towards the pool. Calls marked "pool mutex" need it held. ---

  // Pool mutex: hands the idle window to a stream.
  void assign(int stream_index, std::string key, std::string url, int64_t size,
              shared_obj_t<http_auth_state_t> auth, shared_obj_t<resource_identity_t> identity = {});
  // Pool mutex, window empty: takes blocks for the range from `position` (offering each to the
  // storage first) and puts the read position there. Returns the number of blocks placed.
  int start_at(int64_t position);
  // No lock: starts a task for the first missing range from `position` (or for the whole window when
  // the size is unknown) and waits for its size. Returns the size, -1 when still unknown.
  int64_t start_download(int64_t position);
  // No lock; the stream's one reader: copies at most `length` bytes of the present pieces from the
  // read position, up to the end of its block (0 when its piece is missing), and starts a download
  // when none runs.
  int read_step(uint8_t* buffer, int length);
  // Pool mutex: true when a seek to `target` can just move the read position.
  bool reachable(int64_t target) const;
  // Pool mutex.
  void set_read_position(int64_t target);
  // No lock: waits up to `timeout_ms` for the downloader to deliver `wanted` bytes (at least 1 MiB)
  // from the read position, to complete the stream or to end its task.
  void wait_for_data(int64_t timeout_ms, int64_t wanted = kPieceSize);
  // Pool mutex: returns the blocks past the end of a stream whose size was learnt after the start.
  void trim_to_size();
  // Pool mutex: abandons the task (waiting for its callbacks in flight) and returns every block.
  void stop();

  // The read side (read steps, and a seek from start to end) keeps its position in plain per-window
  // fields and slides the ring without a lock: it has room for one caller at a time. Debug builds
  // check that; the stream cache makes its readers take turns.
  class reader_turn_t {
   public:
    explicit reader_turn_t(mb_queue_imp_t& window);
    ~reader_turn_t();
    reader_turn_t(const reader_turn_t&) = delete;
    reader_turn_t& operator=(const reader_turn_t&) = delete;

   private:
    [[maybe_unused]] mb_queue_imp_t& window_;
  };

  // The reason the window's downloads gave up on the read position (a negative tag), 0 while they
  // go on. Only an answer that asking again could only repeat, or the same unusable answer coming
  // for 10 s and 4 requests with no byte between, gives up; then no more tasks are started until
  // the window starts afresh (a seek away, a new open). A network that fails, and an unusable
  // answer, are asked again for as long as the reader reads: at once after a first failure, then
  // after waits that grow while requests bring nothing, up to a cap, and never more than
  // kRetriesPerSecond times in any second, however the failures come and however late the
  // machine runs the threads: every request to a failing server (each retry, and each request
  // whose answer failed or brought nothing) counts from when it really went, and the next one is
  // held, right before it is sent, until it keeps the bound.
  int failure() const { return failure_.load(std::memory_order_acquire); }

  static constexpr int kRetriesPerSecond = 3;

  bool idle() const { return idle_.load(std::memory_order_acquire); }
  int64_t size() const { return size_.load(std::memory_order_acquire); }
  int64_t read_position() const { return read_pos_.load(std::memory_order_relaxed); }
  int number() const { return number_; }

  // For tests and statistics.
  int block_count() const;
  int64_t first_block() const { return first_.load(std::memory_order_relaxed); }
  bool task_running() const { return ticket_.load(std::memory_order_acquire) >= 0; }
  int64_t window_end() const;
  int64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  int64_t write_position() const { return write_pos_.load(std::memory_order_relaxed); }

 private:
  ~mb_queue_imp_t() override;

  struct slot_t {
    std::atomic<memory_block_t*> block{nullptr};
    std::atomic<int64_t> number{-1};  // block number held, -1 empty
    // Raised whenever the slot's block leaves it, so a save that lost the race can tell.
    std::atomic<uint32_t> generation{0};
    // The block came from the pool holding nothing (untouched, nothing loaded into it); it is
    // given back as such when it leaves past the stream's end, where no download writes.
    std::atomic<bool> untouched{false};
  };

  static int next_slot(int s) { return (s + 1) % kRingSlots; }
  int slot_of_block(int64_t block_number) const;
  int count() const;
  // The block holding `position` when it is in the window, else nullptr.
  memory_block_t* block_at(int64_t position) const;
  bool piece_present(int64_t position) const;
  // [start, end) of the first missing range at or after `position`; false when there is none.
  bool find_missing_range(int64_t position, int64_t& start, int64_t& end) const;
  int start_task(int64_t start, int64_t end);
  void slide();
  // Takes the head block out of the ring, waiting while the downloader is saving it.
  memory_block_t* take_head();
  void append_tail(memory_block_t* block, int64_t number, bool untouched = false);
  void save(memory_block_t* block, int64_t number, int slot, uint32_t generation);
  void notify_reader();

  // Fields in three groups, each on cache lines of its own: the reader's position changes with
  // every piece it copies and the downloader's with every piece it stores; sharing a line would
  // bounce it between the two cores at every kilobyte.
  std::unique_ptr<slot_t[]> ring_;
  std::string url_;
  std::string key_;
  mb_pool_t& pool_;
  storage_base_t* storage_ = nullptr;
  platform::Semaphore wake_;
  download_task_flag_t& registry_;
  shared_obj_t<http_auth_state_t> auth_;
  shared_obj_t<resource_identity_t> identity_;
  int stream_index_ = -1;
  // Rarely changing state (start, stop, slide, task start and end).
  alignas(64) std::atomic<int64_t> stamp_{0};
  std::atomic<int64_t> size_{-1};
  std::atomic<int> ticket_{-1};
  std::atomic<bool> idle_{true};
  std::atomic<int64_t> first_{0};
  std::atomic<int> head_{1};
  std::atomic<int> tail_{0};
  std::atomic<int> task_id_{-1};
  // Bumped by every on_size, so a starter waits for its own task's size, not an older one's.
  std::atomic<uint64_t> size_reports_{0};
  // How the tasks fare (see failure()): where the running task began, how its end was reported,
  // when the next one may start.
  std::atomic<int64_t> task_from_{0};
  std::atomic<int> outcome_code_{0};
  std::atomic<int> outcome_end_{0};  // a task_end_t
  std::atomic<int64_t> retry_at_ms_{0};
  std::atomic<int> failure_{0};
  // Under retry_mutex_ (a task's callbacks, the reader starting a task, a restart): failed requests
  // in a row that brought nothing, the unusable answer that ended the last failed task (0 when it
  // failed otherwise), how many tasks in a row it ended with no byte between and when the first of
  // them ended, whether the last task failed (the next one is then a retry), and when the stream's
  // last requests to a failing server really went, as their tasks reported them, oldest at
  // sent_next_.
  int64_t reserve_retry_locked(bool brought, int64_t now);
  int64_t request_gate_locked() const;
  std::mutex retry_mutex_;
  int empty_failures_ = 0;
  int last_suspect_ = 0;
  int suspect_count_ = 0;
  int64_t suspect_since_ms_ = 0;
  bool failing_ = false;
  int64_t sent_times_[kRetriesPerSecond] = {};
  int sent_next_ = 0;
  // The block the downloader is handing to the storage right now.
  std::atomic<memory_block_t*> saving_{nullptr};
  // The reader's side.
  alignas(64) std::atomic<int64_t> read_pos_{-1};
  std::atomic<int> read_slot_{-1};
  std::atomic<int> read_piece_{-1};
  // Pieces from the read position up to here are present (-1: not known).
  std::atomic<int64_t> present_until_{-1};
  // Set while the reader sleeps, with the write position at which it wants to be woken: waking it
  // for every piece would make reader and downloader take turns 1 KiB at a time.
  alignas(64) std::atomic<bool> reader_waiting_{false};
  std::atomic<int64_t> wake_at_{0};
  // The downloader's side.
  alignas(64) std::atomic<int64_t> write_pos_{-1};
  std::atomic<int> write_slot_{-1};
  std::atomic<int> write_piece_{-1};
  std::atomic<int64_t> write_block_{-1};
  // Bumped before the reader is woken; a sleeping reader waits on it (futex).
  std::atomic<uint32_t> data_seq_{0};
  // Callers on the read side right now (checked in debug builds only).
  std::atomic<int> readers_inside_{0};
  const int number_;
};

}  // namespace streamcache
