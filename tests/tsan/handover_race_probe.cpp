// Our own hand-over of an FFmpeg structure, made on purpose, in the shape our queues, players and
// sessions have: one thread makes a packet with av_packet_alloc() ("packet") or a frame with
// av_frame_alloc() ("frame") and passes the pointer on with nothing ordering the two, and the other
// writes into it. FFmpeg's allocator makes both, so ThreadSanitizer must report the race under
// every suppressions file of tests/tsan/: no entry may silence FFmpeg's allocator as a whole.
// The relaxed pointer only makes the allocation come first in time; it orders nothing for the tool.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace {

template <typename T>
int handOver(T* (*make)(), void (*drop)(T**), void (*touch)(T*)) {
  std::atomic<T*> handed{nullptr};
  std::thread maker([&] { handed.store(make(), std::memory_order_relaxed); });
  std::thread user([&] {
    T* made = nullptr;
    while (!(made = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    touch(made);
  });
  maker.join();
  user.join();
  T* made = handed.load();
  drop(&made);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "frame") == 0) {
    handOver<AVFrame>(av_frame_alloc, av_frame_free, [](AVFrame* frame) {
      frame->width = 64;
      frame->height = 64;
    });
  } else {
    handOver<AVPacket>(av_packet_alloc, av_packet_free, [](AVPacket* packet) {
      packet->pts = 42;
      packet->stream_index = 1;
    });
  }
  std::puts("handover_race_probe: done");
  return 0;
}
