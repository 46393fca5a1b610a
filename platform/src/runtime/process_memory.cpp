#include "platform/process_memory.h"

#include <malloc.h>

namespace platform {

void set_up_player_allocator() { mallopt(M_ARENA_MAX, 2); }

}  // namespace platform
