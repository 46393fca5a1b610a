// The stream cache (`cache_manager_t`): one process-wide instance behind the rwstream_* function
// interface. It owns the stream table, the download thread pool, the memory pool and the storage,
// and receives every download task's reports.
//
// Lock order: the table mutex, then the memory pool's mutex, then the task registry's write side.
// No download callback takes the table or pool mutex; reads, seeks and the callbacks index the
// table without a lock (slots are fixed and never removed, only emptied).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "streamcache/cache_file.h"
#include "streamcache/interfaces.h"
#include "streamcache/memory_pool.h"
#include "streamcache/rwstream.h"
#include "streamcache/thread_pool.h"

namespace streamcache {

class cache_manager_t : public download_task_state_listener_t {
 public:
  // Stream indexes a process can hold open at once.
  static constexpr int kMaxStreams = 4096;
  static constexpr int kPlayerSlots = 256;

  // The process-wide instance, made on first use.
  static cache_manager_t& instance();
  // The instance when it exists (no creation); for the storage's key lookups.
  static cache_manager_t* existing();
  // Destroys the instance (only after a failed set-up, and by tests between cases).
  static void destroy_instance();

  cache_manager_t();
  ~cache_manager_t() override;
  cache_manager_t(const cache_manager_t&) = delete;
  cache_manager_t& operator=(const cache_manager_t&) = delete;

  // Sizing: storage (disk cache under `home`, else memory only), memory pool, thread pool. Does
  // nothing when already sized. `disk_bytes` and `memory_bytes` are already clamped.
  bool size(const std::string& home, int64_t disk_bytes, int64_t memory_bytes);
  bool sized() const { return sized_.load(std::memory_order_acquire); }

  int open(const char* address);
  int read(int index, uint8_t* buffer, int length);
  int64_t seek(int index, int64_t offset, int whence);
  void close(int index);

  // A copy of the key of the stream in slot `index` (empty when the slot is empty); the storage
  // turns stream indexes into keys with it.
  std::string key_of(int index) const;
  // Forwards to the storage.
  virtual int trash(const char* address);
  int copy_cached(const char* file_id, const char* path);

  void set_interrupt_callback(rwstream_interrupt_callback_t callback);
  int player_stat(int kind, int player_id);
  uint32_t speed() const;
  void reset_speed_stats();
  void speed_stats(int64_t* average, int64_t* maximum, int64_t* minimum) const;

  // download_task_state_listener_t
  void on_speed_sample(int index, int64_t bytes, int64_t microseconds) override;
  void on_received(int index, int64_t count) override;
  void on_sent(int index, int64_t count) override;
  bool is_interrupted(int index) override;
  void on_error(int index, int code) override;
  void on_redirect_delay(int index, int64_t microseconds) override;

  // For tests and benchmarks.
  mb_pool_t& pool() { return pool_; }
  storage_base_t* storage() const { return storage_.get(); }
  thread_pool_t* threads() const { return threads_.get(); }
  const std::string& home() const { return home_; }
  int open_streams() const;
  int read_timeout_ms() const { return read_timeout_ms_; }

  // The player's slot in the per-player tables: a non-negative modulo.
  static int player_slot(int player_id) { return ((player_id % kPlayerSlots) + kPlayerSlots) % kPlayerSlots; }

 private:
  cache_file_t* stream(int index) const;
  void close_locked(int index);

  std::mutex table_mutex_;
  std::array<std::atomic<cache_file_t*>, kMaxStreams> table_{};
  std::atomic<int> table_size_{0};
  std::unique_ptr<thread_pool_t> threads_;
  mb_pool_t pool_;
  std::unique_ptr<storage_base_t> storage_;
  bool disk_storage_ = false;  // false: a storage that keeps nothing, or none
  std::string home_;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> sent_{0};
  int read_timeout_ms_ = 200;
  std::atomic<bool> sized_{false};
  std::atomic<rwstream_interrupt_callback_t> interrupt_{nullptr};
  std::array<std::atomic<int>, kPlayerSlots> last_error_{};
  std::array<std::atomic<int>, kPlayerSlots> redirect_delay_ms_{};
  mutable std::mutex speed_mutex_;
  int64_t total_us_ = 0;
  int64_t total_bytes_ = 0;
  int64_t average_ = 0;
  int64_t maximum_ = -1;
  int64_t minimum_ = -1;
};

}  // namespace streamcache
