// A private directory for a fuzz target's files, removed when the process ends normally.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline std::string fuzz_private_dir(const char* name) {
  static std::string path;
  std::string pattern = (std::filesystem::temp_directory_path() / "zz-fuzz-").string() + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  path = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  });
  return path;
}
