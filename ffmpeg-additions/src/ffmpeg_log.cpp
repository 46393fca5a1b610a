#include "ffmpeg_additions/ffmpeg_log.h"

#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/log.h"

namespace ffmpeg_additions {
namespace {

// FFmpeg hands a line over in pieces; they are joined per thread until the newline so that a URL is
// never split across two redactions.
thread_local std::string t_pending;
thread_local int t_print_prefix = 1;

void redacting_callback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  char piece[1024];
  av_log_format_line(avcl, level, fmt, vl, piece, sizeof piece, &t_print_prefix);
  t_pending += piece;
  if (t_pending.empty() || t_pending.back() != '\n') return;
  const std::string line = platform::redact_urls(t_pending);
  t_pending.clear();
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void install_ffmpeg_log_redaction() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(redacting_callback); });
}

}  // namespace ffmpeg_additions
