#include "streamcache/random_source.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace streamcache {
namespace {
// glibc's rand keeps its state under its own lock; ours only makes the seeding happen once.
std::once_flag g_seeded;
}  // namespace

int library_rand() {
  std::call_once(g_seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
  return std::rand();
}

bool secure_random_bytes(uint8_t* out, size_t length) {
  return RAND_bytes(out, static_cast<int>(length)) == 1;
}

}  // namespace streamcache
