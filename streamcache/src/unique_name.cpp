#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "streamcache/unique_name.h"

namespace streamcache {

std::string make_unique_name() {
  static std::mutex mutex;
  static bool seeded = false;
  static unsigned long counter = 0;
  // rand() is not thread-safe; the whole draw is made under one lock.
  std::lock_guard<std::mutex> lock(mutex);
  if (!seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    seeded = true;
  }
  ++counter;
  int a = std::rand();
  int b = std::rand();
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(counter);
}

}  // namespace streamcache
