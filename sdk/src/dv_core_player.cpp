#include "sdk/dv_core_player.h"

#include <atomic>
#include <climits>

#include "engine/controller/pelto_player.h"
#include "platform/log.h"

namespace {

std::atomic<bool> gCacheConfigured{false};

int clampMb(int64_t mb) {
  if (mb < 0) return 0;
  if (mb > INT_MAX) return INT_MAX;
  return static_cast<int>(mb);
}

// FFmpeg 5.1 registers its formats, codecs and protocols itself and our stream scheme is our own
// I/O context, so setting up the engine comes down to the stream cache.
void setUpEngine(const char* dir, int64_t diskMb, int64_t memoryMb) {
  if (PeltoPlayer::initStreamCache(dir, clampMb(diskMb), clampMb(memoryMb)) != 0)
    platform::log_info("DVCorePlayer: the stream cache could not be set up");
}

}  // namespace

void DVCorePlayer::configPeltoFileCacheSystem(const std::string& dir, int64_t diskSize, int64_t memorySize) {
  gCacheConfigured.store(true);
  setUpEngine(dir.c_str(), diskSize, memorySize);
}

bool DVCorePlayer::peltoFileCacheConfigured() { return gCacheConfigured.load(); }
