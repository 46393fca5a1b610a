// Memory for whole pictures (a 4K one is 12 MB): asked of the kernel in huge pages where it
// offers them, so that a fresh process's first pictures do not fault in thousands of small pages
// (a start's largest cost on a busy or virtualised machine). Freed with free() or av_free().
#pragma once

#include <cstddef>

extern "C" {
struct AVBufferRef;
}

namespace platform {

// Null when out of memory. The contents are not zeroed.
void* picture_memory_alloc(size_t bytes);

// An allocator for av_buffer_pool_init: buffers of picture memory, not zeroed.
AVBufferRef* picture_buffer_alloc(size_t bytes);

}  // namespace platform
