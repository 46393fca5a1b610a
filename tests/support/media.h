// Media made with the ffmpeg tool at test time, cached in the build tree and reused. Safe to call
// from many test processes at once (ctest -j): the first maker holds a lock, the others wait.
#pragma once

#include <string>

namespace testsupport {

// Returns the path of `name` under the test data directory's "media" folder, making it first with
// `ffmpeg -y -hide_banner -loglevel error <ffmpeg_args> <path>` when it does not exist yet. The
// arguments are the input side and encoding options (everything but the output path). Fails the
// calling test (ADD_FAILURE) and returns "" when ffmpeg fails.
std::string ensure_media(const std::string& name, const std::string& ffmpeg_args);

// Same, but runs an arbitrary shell command template where "{out}" stands for the output path
// (for files that need more than one ffmpeg call, or another tool).
std::string ensure_file(const std::string& name, const std::string& command_template);

// Runs a shell command and returns its standard output; `status` receives the exit status.
std::string run_command(const std::string& command, int* status = nullptr);

// SHA-256 of a file's bytes or of a buffer, as lower-case hex.
std::string sha256_file(const std::string& path);
std::string sha256_hex(const void* data, size_t size);

}  // namespace testsupport
