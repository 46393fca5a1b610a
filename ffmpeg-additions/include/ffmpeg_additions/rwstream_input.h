// The "rwstream" input: a byte source over the stream cache's function interface, usable as an
// FFmpeg AVIOContext. FFmpeg 5.1 takes no new protocols, so an input whose URL starts with
// "rwstream://" is opened through this class and handed to FFmpeg as custom I/O.
//
// A custom read callback must never return EAGAIN or another transient error: FFmpeg keeps such an
// error in pb->error / eof_reached and the input is dead. So read() waits for data itself, in the
// rhythm of FFmpeg's own retrying read (five immediate retries, then one try per millisecond; each
// cache read waits up to its own read timeout), checking the interrupt callback before every try,
// until data arrives, the stream ends (AVERROR_EOF) or the interrupt fires (AVERROR_EXIT).
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "streamcache/rwstream.h"

namespace ffmpeg_additions {

inline constexpr char kRwstreamScheme[] = "rwstream://";

// True when `url` is a "rwstream://" address.
bool is_rwstream_url(const char* url);

class RwstreamInput {
 public:
  RwstreamInput() = default;
  ~RwstreamInput();  // closes
  RwstreamInput(const RwstreamInput&) = delete;
  RwstreamInput& operator=(const RwstreamInput&) = delete;

  // Opens `url` with rwstream_open. When `interrupt` has a callback, `cache_interrupt` (if set) is
  // installed with rwstream_set_interrupt_callback first. Records the CDN address (ff_set_cdn_ip:
  // the cache's DNS answer for the host, else 127.0.0.1). 0, AVERROR(ENOMEM) for a null url, or
  // the cache's negative result (its tag, e.g. 'HSIZ' when the first connection gave no size).
  int open(const char* url, AVIOInterruptCB interrupt = {nullptr, nullptr},
           rwstream_interrupt_callback_t cache_interrupt = nullptr);

  // 1..size bytes, AVERROR_EOF at the end, AVERROR_EXIT when interrupted; a negative index (failed
  // or no open) is returned as is. Never EAGAIN.
  int read(uint8_t* buffer, int size);
  // rwstream_seek; AVSEEK_SIZE answers the size. AVSEEK_FORCE is ignored.
  int64_t seek(int64_t offset, int whence);
  void close();

  int index() const { return index_; }

  // A new AVIOContext (read-only, seekable) whose callbacks go to this input. The caller frees it
  // with free_avio_context() before this input goes away.
  AVIOContext* make_avio_context(int buffer_size = 32768);
  static void free_avio_context(AVIOContext** ctx);

 private:
  int index_ = -1;
  AVIOInterruptCB interrupt_ = {nullptr, nullptr};
};

}  // namespace ffmpeg_additions
