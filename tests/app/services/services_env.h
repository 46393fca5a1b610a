// Shared set-up of the backend services tests: a scratch app data directory (so settings never
// touch the user's own) and the `openssl` command-line tool as an independent reference.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/services/services_config.h"
#include "platform/env.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace servicestest {

inline std::string use_scratch_home(const std::string& tag) {
  const std::string dir = testsupport::make_scratch_dir(tag);
  platform::set_env_override("ZIZEZER_HOME", dir);
  appservices::reload_services_config();
  return dir;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// Runs `openssl <args>` with `input` on standard input; returns standard output ("" and
// `ok` false when the tool fails).
inline std::string openssl(const std::string& args, const std::string& input, bool* ok = nullptr) {
  const std::string dir = testsupport::make_scratch_dir("openssl");
  write_file(dir + "/in", input);
  int status = 0;
  testsupport::run_command("openssl " + args + " -in " + dir + "/in -out " + dir + "/out", &status);
  if (ok) *ok = status == 0;
  return status == 0 ? read_file(dir + "/out") : std::string();
}

}  // namespace servicestest
