// One play of a stream in a process of its own (disk_play_probe), so that the disk cache is torn
// down between plays as when an application ends; what the play read, parsed from its one line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/media.h"

namespace disktest {

struct Play {
  bool ok = false;  // read to the end
  int64_t bytes = 0;
  std::string sha;
  int64_t received_kb = -1;
  int64_t total_us = 0;
  int result = 0;
  int last_error = 0;  // the player's last download error when the play ended
  std::string line;
};

// `timeout_ms` bounds the reads and the open's retries of a server that is gone.
// `open_timeout_ms` (when given) replaces the open time-out that follows from `timeout_ms`.
inline Play play(const std::string& home, const std::string& url, int64_t timeout_ms = 60000,
                 int64_t open_timeout_ms = -1) {
  if (open_timeout_ms < 0) open_timeout_ms = std::min<int64_t>(timeout_ms, 10000);
  std::string cmd = std::string("'") + DISK_PLAY_PROBE + "' '" + home + "' '" + url + "' 32 16 " +
                    std::to_string(timeout_ms) + " " + std::to_string(open_timeout_ms) + " 2>&1";
  int status = 0;
  Play p;
  p.line = testsupport::run_command(cmd, &status);
  p.ok = status == 0;
  std::istringstream in(p.line.substr(p.line.rfind("bytes=") == std::string::npos ? 0 : p.line.rfind("bytes=")));
  std::string field;
  while (in >> field) {
    auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if (k == "bytes") p.bytes = std::stoll(v);
    if (k == "sha256") p.sha = v;
    if (k == "received_kb") p.received_kb = std::stoll(v);
    if (k == "total_us") p.total_us = std::stoll(v);
    if (k == "result") p.result = std::atoi(v.c_str());
    if (k == "last_error") p.last_error = std::atoi(v.c_str());
  }
  return p;
}

}  // namespace disktest
