#include "platform/process_memory.h"

#include <malloc.h>

namespace platform {

void set_up_player_allocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPlayerMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kPlayerTrimThreshold));
}

void release_free_memory() { malloc_trim(0); }

}  // namespace platform
