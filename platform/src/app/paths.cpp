/*
 * Finds the program's data directory and writes files so that a reader sees either the old
 * contents or the new, not a mixture. The write goes to a temporary file in the same directory, is
 * flushed to disk and is then renamed over the target.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/env.h"

namespace platform {

// An empty variable counts as unset. ZIZEZER_HOME is used exactly as given, while the other
// choices add a subdirectory: HOME=/home/u gives /home/u/.local/share/zizezer.
std::string app_data_dir() {
  std::filesystem::path dir;
  if (auto home = get_env("ZIZEZER_HOME"); home && !home->empty()) {
    dir = *home;
  } else if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    dir = std::filesystem::path(*xdg) / "zizezer";
  } else {
    auto user_home = get_env("HOME");
    dir = std::filesystem::path(user_home && !user_home->empty() ? *user_home : "/tmp") /
          ".local/share/zizezer";
  }
  // Errors are collected here instead of thrown, and the path is returned regardless, so a
  // returned path does not prove that the directory exists.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    chmod(dir.c_str(), 0700);
  }
  return dir.string();
}

std::string settings_file_path() {
  return (std::filesystem::path(app_data_dir()) / "settings.json").string();
}

// On success the caller owns the descriptor and the file, and has to close it and rename or unlink
// it. tmp_path must not be null; error may be.
int create_temp_beside(const std::string& path, unsigned mode, std::string* tmp_path,
                       std::string* error) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // A name already taken (left by an earlier process of the same id, or planted) is passed over.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The process id separates processes and the counter separates threads and calls, as in
    // settings.json.tmp-1234-0.
    tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    if (error) *error = std::string("create: ") + std::strerror(errno);
    return -1;
  }
  // The umask may have narrowed the mode; the file must not end up wider than asked either.
  fchmod(fd, static_cast<mode_t>(mode));
  *tmp_path = tmp;
  return fd;
}

bool write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           std::string* error) {
  std::string tmp;
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  };
  const int fd = create_temp_beside(path, mode, &tmp, error);
  if (fd < 0) return false;
  size_t off = 0;
  // A write may take only part: if 4096 of 10000 bytes go out, the next call starts at offset
  // 4096. An interrupted call is repeated from the same offset.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (fsync(fd) != 0) {
    close(fd);
    return fail("fsync");
  }
  if (close(fd) != 0) return fail("close");
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return true;
}

}  // namespace platform
