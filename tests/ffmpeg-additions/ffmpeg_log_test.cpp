// FFmpeg's own log lines pass through URL redaction once the callback is installed.
#include "ffmpeg_additions/ffmpeg_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace ffmpeg_additions {
namespace {

// Runs `body` with standard error going into a pipe; returns what was written.
template <class F>
std::string capture_stderr(F body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(FfmpegLog, UrlsInFfmpegLinesAreRedacted) {
  install_ffmpeg_log_redaction();
  const std::string out = capture_stderr([] {
    av_log(nullptr, AV_LOG_ERROR, "Opening '%s' ", "http://alice:secret@cdn.example/v.mp4?token=abc123&x=1");
    av_log(nullptr, AV_LOG_ERROR, "for reading\n");
    av_log(nullptr, AV_LOG_DEBUG, "below the level http://h/?sid=zzz\n");
  });
  EXPECT_NE(out.find("for reading"), std::string::npos) << out;
  EXPECT_NE(out.find("cdn.example/v.mp4"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
  EXPECT_EQ(out.find("zzz"), std::string::npos) << out;
}

}  // namespace
}  // namespace ffmpeg_additions
