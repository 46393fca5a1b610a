// Where tests keep generated data (media made with the ffmpeg tool, scratch homes). Generated files
// live in the build tree and are reused between runs; they are never committed.
#pragma once

#include <string>

namespace testsupport {

// The build tree's test data directory (created on first use).
std::string test_data_dir();
// A fresh, empty directory under the test data directory, unique to this process and call.
std::string make_scratch_dir(const std::string& tag);

}  // namespace testsupport
