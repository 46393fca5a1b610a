/*
 * Makes a folder through the error_code overloads, so a failed creation is logged and answered
 * with false instead of thrown.
 */
#include "app/utils/file_refer.h"

#include <filesystem>

#include "platform/log.h"

bool FileRefer::makedir(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    platform::log_plain("%s is exists.", path.c_str());
    // The path may name a plain file, which is no folder.
    return std::filesystem::is_directory(path, ec);
  }
  if (!std::filesystem::create_directories(path, ec) || ec) {
    platform::log_plain("%s", ("cannot create " + path + ": " + ec.message()).c_str());
    return false;
  }
  return true;
}
