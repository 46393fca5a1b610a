// Where the application keeps its own files. The app data directory takes the place of the
// platform's "Documents" folder: $ZIZEZER_HOME when set, else $XDG_DATA_HOME/zizezer, else
// ~/.local/share/zizezer. It is created (mode 0700) on first use.
#pragma once

#include <string>

namespace platform {

std::string app_data_dir();

// The settings store's file inside the app data directory.
std::string settings_file_path();

// Creates a new file beside `path` to be renamed over it later: named path + ".tmp-<pid>-<n>",
// opened with O_CREAT | O_EXCL (an existing file or link of that name is never opened or followed)
// and given exactly `mode` whatever the umask. Returns the descriptor (close-on-exec) with the
// name in `tmp_path`, or -1 with the reason in `error`.
int create_temp_beside(const std::string& path, unsigned mode, std::string* tmp_path,
                       std::string* error = nullptr);

// Writes `data` to `path` atomically: a temporary file in the same directory (created with `mode`),
// flushed to disk and renamed over `path`. On failure nothing is left behind and `path` keeps its
// old content; `error` (when given) receives the reason.
bool write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           std::string* error = nullptr);

}  // namespace platform
