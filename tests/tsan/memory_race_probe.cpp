// A race of two of our threads over a fresh picture buffer, made on purpose: one thread takes a
// buffer from platform::picture_memory_alloc and hands the pointer over with nothing ordering the
// two, and the other writes the picture into it. ThreadSanitizer must report it under every
// suppressions file of tests/tsan/: the allocation side of FFmpeg's own hand-overs is silenced by
// FFmpeg's allocator only, never by the system call our picture memory shares with it.
// The relaxed pointer only makes the allocation come first in time; it orders nothing for the tool.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/picture_memory.h"

int main() {
  std::atomic<unsigned char*> handed{nullptr};
  std::thread maker([&] {
    handed.store(static_cast<unsigned char*>(platform::picture_memory_alloc(64 * 64)),
                 std::memory_order_relaxed);
  });
  std::thread painter([&] {
    unsigned char* picture = nullptr;
    while (!(picture = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    std::memset(picture, 0x80, 64 * 64);
  });
  maker.join();
  painter.join();
  std::free(handed.load());
  std::puts("memory_race_probe: done");
  return 0;
}
