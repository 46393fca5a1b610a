// The public player: the one class through which the application plays every video.
#pragma once

#include <cstdint>
#include <string>

class DVCorePlayer {
 public:
  // Sets up the engine and the process's stream download cache in `dir` with the given sizes in
  // megabytes (the cache bounds them itself) and marks the cache as configured, so that the first
  // play does not set up its default cache. Every call sets the cache up again.
  static void configPeltoFileCacheSystem(const std::string& dir, int64_t diskSize, int64_t memorySize);
  // Whether the stream cache has been set up in this process (never cleared once set).
  static bool peltoFileCacheConfigured();
};
