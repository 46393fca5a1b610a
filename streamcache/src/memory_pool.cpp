#include "streamcache/memory_pool.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "streamcache/error_tags.h"

namespace streamcache {

mb_pool_t::mb_pool_t() = default;

mb_pool_t::~mb_pool_t() { clear(); }

int mb_pool_t::add_window_locked() {
  const int index = window_count_.load(std::memory_order_relaxed);
  if (index >= kMaxWindows) return -1;
  shared_obj_t<mb_queue_imp_t> window(new (std::nothrow) mb_queue_imp_t(*this, index));
  if (!window) return -1;
  windows_[index] = std::move(window);
  // Readers index the table without the mutex: the handle is in place before the count says so.
  window_count_.store(index + 1, std::memory_order_release);
  return index;
}

bool mb_pool_t::init(int64_t memory_bytes, storage_base_t* storage, thread_pool_t* threads,
                     download_task_state_listener_t* manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  storage_ = storage;
  threads_ = threads;
  manager_ = manager;
  for (int i = window_count_.load(std::memory_order_relaxed); i < kInitialWindows; ++i) {
    if (add_window_locked() < 0) return false;
  }
  const int64_t wanted = memory_bytes / kBlockSize;
  if (arena_.address == nullptr && wanted > 0) {
    const size_t length = static_cast<size_t>(wanted) * sizeof(memory_block_t);
    // An inaccessible page either side keeps the blocks a mapping of their own: the system would
    // otherwise join them to a neighbour of the same kind (a thread's stack), and their memory
    // could not be told apart in the process's map.
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* address = mmap(nullptr, length + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t* first = address != MAP_FAILED ? static_cast<uint8_t*>(address) + guard : nullptr;
    if (first && mprotect(first, length, PROT_READ | PROT_WRITE) != 0) {
      munmap(address, length + 2 * guard);
      first = nullptr;
    }
    if (first) {
      // Advice only, and said even where the system would give huge pages unasked: a page is
      // faulted in where a download writes it.
      madvise(first, length, MADV_NOHUGEPAGE);
      arena_ = {address, length + 2 * guard, first, static_cast<int>(wanted), 0};
    }
  }
  int created = 0;
  for (int64_t i = 0; i < wanted; ++i) {
    bool from_arena = false;
    memory_block_t* block = new_block_locked(&from_arena);
    if (!block) break;
    free_.push_back(block);
    if (from_arena && untouched_free_ + 1 == free_.size()) ++untouched_free_;
    ++created;
  }
  initial_blocks_.store(created, std::memory_order_relaxed);
  return true;
}

memory_block_t* mb_pool_t::new_block_locked(bool* from_arena) {
  const bool arena = arena_.used < arena_.capacity;
  if (from_arena) *from_arena = arena;
  if (arena) {
    auto* block = new (arena_.first + static_cast<size_t>(arena_.used++) * sizeof(memory_block_t)) memory_block_t;
    blocks_.emplace_back(block, block_deleter_t{false});
    return block;
  }
  auto* block = new (std::nothrow) memory_block_t;
  if (block) blocks_.emplace_back(block, block_deleter_t{true});
  return block;
}

memory_block_t* mb_pool_t::take_block_locked(bool* untouched) {
  if (untouched) *untouched = false;
  if (!free_.empty()) {
    memory_block_t* block = free_.back();
    free_.pop_back();
    if (free_.size() < untouched_free_) {
      untouched_free_ = free_.size();
      if (untouched) *untouched = true;
    }
    return block;
  }
  const int limit = block_limit_ >= 0 ? block_limit_ : initial_blocks_.load(std::memory_order_relaxed);
  if (limit > 0 && static_cast<int>(blocks_.size()) >= limit) return nullptr;
  if (limit == 0 && block_limit_ >= 0) return nullptr;
  return new_block_locked(untouched);
}

int64_t mb_pool_t::start_share_locked(int64_t planned) const {
  if (block_limit_ >= 0 || initial_blocks_.load(std::memory_order_relaxed) <= 0) return planned;
  // Alone, a window takes its planned count; beside others, a third of what is free, so that eight
  // windows of the pool each get a run of blocks.
  const int64_t free_count = static_cast<int64_t>(free_.size());
  if (free_.size() == blocks_.size()) return planned;
  return std::min(planned, std::max<int64_t>(1, free_count / 3));
}

void mb_pool_t::give_block_locked(memory_block_t* block, bool untouched) {
  if (!block) return;
  if (untouched) {
    free_.insert(free_.begin() + static_cast<std::ptrdiff_t>(untouched_free_), block);
    ++untouched_free_;
  } else {
    free_.push_back(block);
  }
}

int64_t mb_pool_t::resident_block_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (arena_.address == nullptr) return 0;
  // The kernel's count for the blocks' own mapping.
  std::ifstream maps("/proc/self/smaps");
  const auto start = reinterpret_cast<uintptr_t>(arena_.first);
  bool in_arena = false;
  for (std::string line; std::getline(maps, line);) {
    const size_t dash = line.find('-');
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && dash != std::string::npos &&
        dash < line.find(' ')) {
      in_arena = std::strtoull(line.c_str(), nullptr, 16) == start;
    } else if (in_arena && line.rfind("Rss:", 0) == 0) {
      return std::atoll(line.c_str() + 4) * 1024;
    }
  }
  return -1;
}

void mb_pool_t::set_block_limit(int max_blocks) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_limit_ = max_blocks;
}

mb_queue_imp_t* mb_pool_t::window(int index) const {
  if (index < 0 || index >= window_count_.load(std::memory_order_acquire)) return nullptr;
  return windows_[index].get();
}

int mb_pool_t::open(int stream_index, const std::string& key, const std::string& url, int64_t& size,
                    shared_obj_t<http_auth_state_t> auth, shared_obj_t<resource_identity_t> identity) {
  mb_queue_imp_t* window = nullptr;
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = window_count_.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      if (windows_[i]->idle()) {
        index = i;
        break;
      }
    }
    if (index < 0) index = add_window_locked();
    if (index < 0) return kGOOM;
    window = windows_[index].get();
    window->assign(stream_index, key, url, size, std::move(auth), std::move(identity));
    if (window->start_at(0) == 0) {
      // No block at all: the window must not stay busy for ever.
      window->stop();
      return kGOOM;
    }
  }
  const bool size_was_known = size > 0;
  const int64_t reported = window->start_download(0);
  std::lock_guard<std::mutex> lock(mutex_);
  // Block numbers travel to the storage as ints: a size beyond them is a broken answer.
  constexpr int64_t kLargestStream = static_cast<int64_t>(INT32_MAX) * kBlockSize;
  if (reported <= 0 || reported > kLargestStream) {
    window->stop();
    return kHSIZ;
  }
  // Sized for an unknown length, the window may hold blocks past the end: short streams keep only
  // what they need.
  if (!size_was_known) window->trim_to_size();
  size = reported;
  return index;
}

int mb_pool_t::read(int index, uint8_t* buffer, int length) {
  mb_queue_imp_t* w = window(index);
  return w ? w->read_step(buffer, length) : kGOOM;
}

int64_t mb_pool_t::seek(int index, int64_t target) {
  mb_queue_imp_t* w = window(index);
  if (!w) return kGOOM;
  mb_queue_imp_t::reader_turn_t turn(*w);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (w->reachable(target)) {
      w->set_read_position(target);
      return target;
    }
    w->stop();
    w->start_at(target);
  }
  w->start_download(target);
  return target;
}

void mb_pool_t::close(int index) {
  mb_queue_imp_t* w = window(index);
  if (!w) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!w->idle()) w->stop();
}

void mb_pool_t::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int count = window_count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (!windows_[i]->idle()) windows_[i]->stop();
  }
  window_count_.store(0, std::memory_order_release);
  for (int i = 0; i < count; ++i) windows_[i].reset();
  free_.clear();
  untouched_free_ = 0;
  blocks_.clear();
  if (arena_.address != nullptr) munmap(arena_.address, arena_.length);
  arena_ = {};
  initial_blocks_.store(0, std::memory_order_relaxed);
}

int mb_pool_t::blocks_created() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(blocks_.size());
}

int mb_pool_t::free_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(free_.size());
}

}  // namespace streamcache
