// A private directory for a fuzz target's files, removed when the process ends normally. In memory
// (/dev/shm) where there is one: the stores write their files with fsync, which on a busy disk would
// cost more than the parsing under test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline std::string fuzz_private_dir(const char* name) {
  static std::string path;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "zz-fuzz-").string() + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  path = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  });
  return path;
}
