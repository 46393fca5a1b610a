#include "platform/picture_memory.h"

#include <sys/mman.h>

#include <cstdlib>

extern "C" {
#include <libavutil/buffer.h>
}

namespace platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

void freeBuffer(void*, uint8_t* data) { std::free(data); }

}  // namespace

void* picture_memory_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  // Smaller than a huge page: the heap serves it as well as anything.
  if (bytes < kHugePage) return posix_memalign(&p, 64, bytes) == 0 ? p : nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
  // Advice only: where the kernel has no huge pages to give (or none are enabled) the pages come
  // one by one as before.
  madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  return p;
}

AVBufferRef* picture_buffer_alloc(size_t bytes) {
  auto* data = static_cast<uint8_t*>(picture_memory_alloc(bytes));
  if (!data) return nullptr;
  AVBufferRef* ref = av_buffer_create(data, bytes, freeBuffer, nullptr, 0);
  if (!ref) std::free(data);
  return ref;
}

}  // namespace platform
