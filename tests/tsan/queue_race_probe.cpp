// A race of two of our threads over a packet queue node's buffer, made on purpose: one thread has
// the queue's buffer allocator copy a picture into a fresh node buffer (as a queue's put does) and
// hands the buffer over with nothing ordering the two, and the other writes into it.
// ThreadSanitizer must report it under every suppressions file of tests/tsan/: the FFmpeg entries
// that silence the allocation side of FFmpeg's own hand-overs never hide our queues' buffers.
// The relaxed pointer only makes the copy come first in time; it orders nothing for the tool.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/uqueue.h"

int main() {
  constexpr int kBytes = 64 * 64;
  std::vector<unsigned char> picture(kBytes, 0x10);
  UVideoYUVAllocator allocator;
  ULink node;
  node.item = picture.data();
  node.size = kBytes;
  std::atomic<unsigned char*> handed{nullptr};
  std::thread producer([&] {
    auto* copy = static_cast<unsigned char*>(allocator.alloc(&node));
    if (!copy) return;
    handed.store(copy, std::memory_order_relaxed);
  });
  std::thread consumer([&] {
    unsigned char* copy = nullptr;
    while (!(copy = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    std::memset(copy, 0x80, kBytes);
  });
  producer.join();
  consumer.join();
  allocator.release(&node);
  std::puts("queue_race_probe: done");
  return 0;
}
