// Process-wide unique names for stream keys of URLs that carry no file id.
#pragma once

#include <string>

namespace streamcache {

// "<rand>-<rand>-<counter>": two draws of rand() (seeded once from the current time) and a
// process-wide counter that starts at 1. Thread-safe.
std::string make_unique_name();

}  // namespace streamcache
