#include "platform/process_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace platform {

void set_up_player_allocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPlayerMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kPlayerTrimThreshold));
}

void release_free_memory() { malloc_trim(0); }

namespace {

// The thread that gives free memory back for release_free_memory_soon: one for the process, made
// at the first call, left running at exit (it holds nothing but the allocator's own locks).
class Releaser {
 public:
  Releaser() {
    try {
      std::thread(&Releaser::run, this).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
  }
  // False when there is no thread to do it.
  bool ask() {
    if (!started_) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
    return true;
  }

 private:
  void run() {
    set_current_thread_name("memory-release");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return asked_; });
      asked_ = false;
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
  }

  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
};

}  // namespace

void release_free_memory_soon() {
  // Never destroyed: the thread may still be giving memory back while the process ends.
  static Releaser* releaser = new Releaser();
  if (!releaser->ask()) release_free_memory();
}

namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// A piece: below the least size the allocator maps a block of its own for (128 KiB), so that it
// always comes from the thread's heap.
constexpr size_t kPiece = 64 * 1024 - 64;
constexpr uintptr_t kPage = 4096;

}  // namespace

HeapMappedAhead::HeapMappedAhead(size_t bytes) {
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (size_t taken = 0; taken < bytes; taken += kPiece) {
    void* piece = std::malloc(kPiece);
    if (!piece) break;
    pieces.push_back(piece);
  }
  if (pieces.size() < 2) {
    for (void* piece : pieces) std::free(piece);
    return;
  }
  for (void* piece : pieces) {
    const auto at = reinterpret_cast<uintptr_t>(piece);
    const uintptr_t begin = (at + kPage - 1) & ~(kPage - 1), end = (at + kPiece) & ~(kPage - 1);
    // An older system does not know the call: the pages are mapped as they are touched.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) break;
  }
  last_ = pieces.back();
  pieces.pop_back();
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
}

HeapMappedAhead::~HeapMappedAhead() { std::free(last_); }

}  // namespace platform
