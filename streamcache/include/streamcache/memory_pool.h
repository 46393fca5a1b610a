// The memory pool (`mb_pool_t`): every block of the stream cache and the memory windows that hold
// them. Blocks are made once and recycled. The pool never holds more than the blocks made at init
// (the configured memory), so windows that start while others hold blocks share what is free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streamcache/http_auth.h"
#include "streamcache/interfaces.h"
#include "streamcache/memory_block.h"
#include "streamcache/memory_window.h"
#include "streamcache/shared_obj.h"

namespace streamcache {

class thread_pool_t;

class mb_pool_t {
 public:
  // Windows a pool can ever hold (one per open stream; the table is fixed so that reads can index
  // it without the pool mutex while an open appends).
  static constexpr int kMaxWindows = 1024;
  static constexpr int kInitialWindows = 8;

  mb_pool_t();
  ~mb_pool_t();
  mb_pool_t(const mb_pool_t&) = delete;
  mb_pool_t& operator=(const mb_pool_t&) = delete;

  // Makes 8 idle windows and memory_bytes / 262,144 blocks. Downloads run on `threads` and report
  // to `manager`; blocks are offered to and saved in `storage` (may be null). False when not even
  // the windows could be made.
  bool init(int64_t memory_bytes, storage_base_t* storage, thread_pool_t* threads,
            download_task_state_listener_t* manager);

  // Gives the stream a window started at 0 and, when data must be fetched, waits for the first
  // task's size. Returns the window index, 'GOOM' or 'HSIZ'; `size` in and out (-1 unknown).
  // `identity`, when given, holds the validators of the version the stream's bytes are of.
  int open(int stream_index, const std::string& key, const std::string& url, int64_t& size,
           shared_obj_t<http_auth_state_t> auth, shared_obj_t<resource_identity_t> identity = {});
  // One read step of the window (no lock).
  int read(int window, uint8_t* buffer, int length);
  // Moves the window's read position to `target` (below the size), restarting it when the data in
  // between is not all present. Returns `target`.
  int64_t seek(int window, int64_t target);
  // Stops the window; its blocks go back to the free stack.
  void close(int window);
  // Stops and frees every window and frees every block.
  void clear();

  // --- For windows, with the pool mutex held. ---
  // A free block; `untouched` (when given) says whether it holds nothing: its presence map is
  // clear, and a block never written is still the kernel's zero page, which writing its map would
  // fault in and zero long before the download writes it. Blocks that hold something are handed
  // out first, so that downloads reuse the pages earlier ones touched.
  memory_block_t* take_block_locked(bool* untouched = nullptr);
  // A block back to the free stack; `untouched` when it was taken untouched and nothing was
  // written into it (the blocks past a stream's end learnt after its start). Those go back among
  // the untouched: marked as used, each would have its map cleared by the next window that took
  // it, a fresh page per block (a play list's second entry touched 88 pages of blocks it never
  // used). Their maps are not read to tell: where the system has no shared zero page, reading a
  // page never written makes it too.
  void give_block_locked(memory_block_t* block, bool untouched = false);

  // Caps the number of blocks the pool may ever hold (-1: the blocks made at init, or no cap when
  // init made none), so that tests can run it dry; a window then starts with its whole share
  // while blocks are free.
  void set_block_limit(int max_blocks);
  // How many blocks a window starting now may take: its planned count, lowered under the default
  // cap, while other windows hold blocks, to a third of the free ones (at least 1), so the windows
  // that start later get blocks too.
  int64_t start_share_locked(int64_t planned) const;

  // P: the block count made at init; it sizes every window.
  int initial_blocks() const { return initial_blocks_.load(std::memory_order_relaxed); }
  storage_base_t* storage() const { return storage_; }
  thread_pool_t* threads() const { return threads_; }
  download_task_state_listener_t* manager() const { return manager_; }

  // Statistics for tests and benchmarks.
  int blocks_created() const;
  int free_blocks() const;
  // Bytes of the blocks made at init that are resident: pages the kernel made for them (Linux).
  int64_t resident_block_bytes() const;
  int window_count() const { return window_count_.load(std::memory_order_acquire); }
  mb_queue_imp_t* window(int index) const;

  std::mutex& mutex() { return mutex_; }

 private:
  int add_window_locked();

  // Frees a block made on its own; blocks in the arena go with the arena.
  struct block_deleter_t {
    bool own = true;
    void operator()(memory_block_t* block) const {
      if (own) delete block;
    }
  };
  // The blocks made at init lie in one mapping, kept to small pages: a play list opens a window for
  // each of its first entries, and each writes a few pieces of its first block. With huge pages each
  // such write made and zeroed a whole 2 MiB page, most of it never read: a list's first picture
  // lost more time and memory than the fewer faults of one long stream saved.
  struct arena_t {
    void* address = nullptr;   // the mapping, its guard pages included
    size_t length = 0;
    uint8_t* first = nullptr;  // the first block
    int capacity = 0;          // blocks it holds
    int used = 0;
  };
  // A block from the arena while it lasts, else one of its own; nullptr when memory is out.
  // A new block; `from_arena` (when given) says whether it is one of the arena's, never used.
  memory_block_t* new_block_locked(bool* from_arena = nullptr);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<memory_block_t, block_deleter_t>> blocks_;
  arena_t arena_;
  std::vector<memory_block_t*> free_;
  // The first this many entries of free_ hold nothing (the arena's blocks, pushed first, and
  // blocks given back unwritten); taken last.
  size_t untouched_free_ = 0;
  std::array<shared_obj_t<mb_queue_imp_t>, kMaxWindows> windows_;
  std::atomic<int> window_count_{0};
  storage_base_t* storage_ = nullptr;
  std::atomic<int> initial_blocks_{0};
  int block_limit_ = -1;
  thread_pool_t* threads_ = nullptr;
  download_task_state_listener_t* manager_ = nullptr;
};

}  // namespace streamcache
