// A race of two of our threads over a fresh picture buffer, made on purpose: one thread takes a
// buffer and hands the pointer over with nothing ordering the two, and the other writes the picture
// into it. The buffer comes from platform::picture_memory_alloc ("alloc") or from an FFmpeg buffer
// pool that makes its buffers with platform::picture_buffer_alloc, as the H.264 session's frame
// pool does ("pool"). ThreadSanitizer must report it under every suppressions file of tests/tsan/:
// the allocation side of FFmpeg's own hand-overs is silenced by FFmpeg's allocator only, never by
// the system call or the pool that our own picture memory goes through.
// The relaxed pointer only makes the allocation come first in time; it orders nothing for the tool.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
}

#include "platform/picture_memory.h"

namespace {

constexpr size_t kBytes = 64 * 64;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "alloc";
  AVBufferPool* pool = mode == "pool" ? av_buffer_pool_init(kBytes, platform::picture_buffer_alloc) : nullptr;
  AVBufferRef* pooled = nullptr;
  std::atomic<unsigned char*> handed{nullptr};
  std::thread maker([&] {
    unsigned char* picture = nullptr;
    if (mode == "pool") {
      pooled = av_buffer_pool_get(pool);
      picture = pooled ? pooled->data : nullptr;
    } else {
      picture = static_cast<unsigned char*>(platform::picture_memory_alloc(kBytes));
    }
    if (!picture) std::abort();
    handed.store(picture, std::memory_order_relaxed);
  });
  std::thread painter([&] {
    unsigned char* picture = nullptr;
    while (!(picture = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    std::memset(picture, 0x80, kBytes);
  });
  maker.join();
  painter.join();
  if (mode == "pool") {
    av_buffer_unref(&pooled);
    av_buffer_pool_uninit(&pool);
  } else {
    std::free(handed.load());
  }
  std::puts("memory_race_probe: done");
  return 0;
}
