// A race of two of our threads over an FFmpeg frame, made on purpose: one thread writes the
// picture, the other, with nothing ordering the two, frees it with av_frame_unref ("unref") or
// copies it with av_frame_copy ("copy"). ThreadSanitizer must report it under every suppressions
// file of tests/tsan/: the frees and copies FFmpeg makes for us stay visible.
// The relaxed flag only makes the write come first in time; it orders nothing for the tool.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

int main(int argc, char** argv) {
  const bool copy = argc > 1 && std::strcmp(argv[1], "copy") == 0;
  AVFrame* frame = av_frame_alloc();
  AVFrame* other = av_frame_alloc();
  for (AVFrame* f : {frame, other}) {
    if (!f) {
      std::fprintf(stderr, "frame_race_probe: no frame\n");
      return 2;
    }
    f->format = AV_PIX_FMT_GRAY8;
    f->width = 64;
    f->height = 64;
    if (av_frame_get_buffer(f, 0) < 0) {
      std::fprintf(stderr, "frame_race_probe: no frame\n");
      return 2;
    }
  }
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::memset(frame->data[0], 0x80, 64);
    written.store(true, std::memory_order_relaxed);
  });
  std::thread reader([&] {
    while (!written.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
    if (copy) {
      av_frame_copy(other, frame);
    } else {
      av_frame_unref(frame);
    }
  });
  writer.join();
  reader.join();
  av_frame_free(&frame);
  av_frame_free(&other);
  std::puts("frame_race_probe: done");
  return 0;
}
