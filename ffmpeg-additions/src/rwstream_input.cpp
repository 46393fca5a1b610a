#include "ffmpeg_additions/rwstream_input.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "ffmpeg_additions/shared_state.h"

namespace ffmpeg_additions {
namespace {

// FFmpeg's own retrying read tried five times at once before it began to pause between tries;
// the pause doubles from a millisecond up to a cap. The cache's read already waits up to its read
// timeout for data inside each try.
constexpr int kImmediateRetries = 5;
constexpr int64_t kFirstRetryPauseUs = 1000;
constexpr int64_t kMaxRetryPauseUs = 64000;

int read_cb(void* opaque, uint8_t* buf, int size) {
  return static_cast<RwstreamInput*>(opaque)->read(buf, size);
}

int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  return static_cast<RwstreamInput*>(opaque)->seek(offset, whence);
}

}  // namespace

bool is_rwstream_url(const char* url) {
  return url && std::strncmp(url, kRwstreamScheme, sizeof kRwstreamScheme - 1) == 0;
}

RwstreamInput::~RwstreamInput() { close(); }

int RwstreamInput::open(const char* url, AVIOInterruptCB interrupt,
                        rwstream_interrupt_callback_t cache_interrupt) {
  close();
  if (!url) return AVERROR(ENOMEM);
  interrupt_ = interrupt;
  if (interrupt.callback && interrupt.opaque && cache_interrupt)
    rwstream_set_interrupt_callback(cache_interrupt);
  int index = rwstream_open(url);
  if (index < 0) {
    index_ = index;
    return index;
  }
  index_ = index;
  uint32_t ip = rwstream_get_cdn_ip(url);
  if (ip == 0) ip = htonl(INADDR_LOOPBACK);
  int as_int;
  std::memcpy(&as_int, &ip, sizeof as_int);
  ff_set_cdn_ip(as_int);
  return 0;
}

int RwstreamInput::read(uint8_t* buffer, int size) {
  if (index_ < 0) return index_;
  if (size <= 0 || !buffer) return AVERROR(EINVAL);
  int64_t pause_us = kFirstRetryPauseUs;
  for (int tries = 0;; ++tries) {
    if (interrupt_.callback && interrupt_.callback(interrupt_.opaque)) return AVERROR_EXIT;
    int r = rwstream_read(index_, buffer, size);
    if (r > 0) return r;
    // Only the stream's own end is the end of the file: a download that was cut short is no end.
    if (r == kRwsEndOfStream) return AVERROR_EOF;
    // No data yet (-EAGAIN while the size is unknown, 'GSTO' while the cache's downloads go on,
    // through a network that went away too): FFmpeg would keep such an error in the context for
    // good, so wait here instead. The player's packet queue runs down meanwhile, which is how it
    // comes to show that it is loading.
    if (r == -EAGAIN || r == kRwsReadTimeout) {
      if (tries >= kImmediateRetries) {
        av_usleep(static_cast<unsigned>(pause_us));
        pause_us = std::min(pause_us * 2, kMaxRetryPauseUs);
      }
      continue;
    }
    // Anything else is final: the resource changed on the server (waiting would never bring bytes
    // that fit the old ones), or the server gave an answer that asking again could only repeat
    // (the cache keeps the reason as the player's last error).
    return AVERROR(EIO);
  }
}

int64_t RwstreamInput::seek(int64_t offset, int whence) {
  if (index_ < 0) return index_;
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return rwstream_seek(index_, 0, kRwsSeekSize);
  return rwstream_seek(index_, offset, whence);
}

void RwstreamInput::close() {
  if (index_ >= 0) rwstream_close(index_);
  index_ = -1;
}

AVIOContext* RwstreamInput::make_avio_context(int buffer_size) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(buffer_size)));
  if (!buffer) return nullptr;
  AVIOContext* ctx = avio_alloc_context(buffer, buffer_size, 0, this, read_cb, nullptr, seek_cb);
  if (!ctx) av_free(buffer);
  return ctx;
}

void RwstreamInput::free_avio_context(AVIOContext** ctx) {
  if (!ctx || !*ctx) return;
  av_freep(&(*ctx)->buffer);
  avio_context_free(ctx);
}

}  // namespace ffmpeg_additions
