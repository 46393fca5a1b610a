// The leak checker and a run-time loaded module's thread-local block that starts 16 bytes past a
// page boundary (Mesa's, in the GL tests, now and then). AddressSanitizer's hook on
// __tls_get_addr takes the 16 bytes before such a block for the header that C libraries before
// 2.25 put there; here they are the allocator's own chunk header, and the range read out of it
// starts at a small number, so the leak check at exit crashed in its stop-the-world thread
// ("Tracer caught signal 11") instead of reporting. With the suite's leak-check options the
// probe ends with the report of the one leak it makes on purpose, and the object that only the
// thread-local block holds is not taken for a leak: the block stays reachable through the C
// library's own table of blocks.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kBlockBytes = 48;  // the module's block (tls_block_module.cpp)

// Chunks taken to steer the block: kept to the end (a plain array, which no destructor empties
// before the check), so none is a leak.
void* g_taken[4096];
size_t g_count = 0;

void* take(size_t bytes) { return g_taken[g_count++] = std::malloc(bytes); }

__attribute__((noinline)) void* holdInTheBlock() { return std::malloc(55); }

void* volatile g_lost = nullptr;  // written and cleared, so the chunk is made and then lost

__attribute__((noinline)) void loseOnPurpose() {
  g_lost = std::malloc(77);
  g_lost = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto* tlsBlock = reinterpret_cast<char* (*)()>(dlsym(module, "tls_block"));
  if (!tlsBlock) return 2;
  // Chunks of the block's size come one after the other: take them until the next one starts
  // 16 bytes past a page. That one is the block the C library allocates at the first use below.
  auto* first = static_cast<char*>(take(kBlockBytes));
  auto* second = static_cast<char*>(take(kBlockBytes));
  const uintptr_t step = reinterpret_cast<uintptr_t>(second) - reinterpret_cast<uintptr_t>(first);
  uintptr_t last = reinterpret_cast<uintptr_t>(second);
  while (((last + step) & 4095) != 16 && g_count < 4096) last = reinterpret_cast<uintptr_t>(take(kBlockBytes));
  char* block = tlsBlock();
  std::fprintf(stderr, "thread-local block %lu bytes past a page\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block) & 4095));
  void* held = holdInTheBlock();
  std::memcpy(block, &held, sizeof held);
  held = nullptr;
  loseOnPurpose();
  return 0;
}
