/*
 * Picks the test data directory, from ZZ_TEST_DATA when set and not empty or else the built-in
 * path, and makes numbered scratch directories under it.
 */
#include "support/test_paths.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

std::string test_data_dir() {
  const char* env = std::getenv("ZZ_TEST_DATA");
  std::filesystem::path dir = env && *env ? env : ZZ_TEST_DATA_DIR;
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string make_scratch_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::path(test_data_dir()) / "scratch" /
                              (tag + "-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
  // Process ids come round again, so an earlier run may have left this same name behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace testsupport
