// The player process's allocator: large blocks made one after another reuse the pages their
// forerunners touched, and what is left free goes back to the system when asked. Each case runs in
// a child process of its own, so that the settings stay out of the other tests' process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/process_memory.h"

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator stands in for glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

constexpr size_t kMiB = size_t{1} << 20;

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs `check` in a forked child (one thread, the allocator as this process left it) and returns
// its exit status: 0 when every condition held, else the number of the one that failed.
int inChild(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes every page of a fresh block of `bytes`.
char* touched(size_t bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (p) std::memset(p, 1, bytes);
  return p;
}

TEST(PlayerAllocator, LargeBlocksReuseTheirForerunnersPages) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
  // The shapes a play's start has: a block freed before the next, smaller or larger within the
  // bound, is made on the same pages; without the settings each was mapped afresh and faulted in.
  struct Case {
    const char* name;
    size_t first, next;
  };
  const Case cases[] = {
      {"8 MiB then 7 MiB", 8 * kMiB, 7 * kMiB},
      {"16 MiB then 12 MiB", 16 * kMiB, 12 * kMiB},
      {"1 MiB then 1 MiB", 1 * kMiB, 1 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed = inChild([&] {
      set_up_player_allocator();
      char* first = touched(c.first);
      if (!first) return 1;
      std::free(first);
      const long before = minorFaults();
      char* next = touched(c.next);
      if (!next) return 2;
      // A fresh block of `next` bytes would take one fault per 4 KiB page: 1,792 at 7 MiB.
      const long faults = minorFaults() - before;
      std::free(next);
      return faults < static_cast<long>(c.next / 4096 / 8) ? 0 : 3;
    });
    EXPECT_EQ(failed, 0) << "1: no first block, 2: no next block, 3: the next block faulted in fresh pages";
  }
}

TEST(PlayerAllocator, ReleaseGivesFreePagesBack) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
  const int failed = inChild([] {
    set_up_player_allocator();
    // A large block with a small one made after it: freed, the large one lies inside the arena
    // (not at its top), and stays resident until it is released.
    char* large = touched(24 * kMiB);
    char* small = touched(64);
    if (!large || !small) return 1;
    std::free(large);
    const long held = residentKiB();
    release_free_memory();
    const long after = residentKiB();
    std::free(small);
    if (held < 0 || after < 0) return 2;
    return held - after >= static_cast<long>(20 * kMiB / 1024) ? 0 : 3;
  });
  EXPECT_EQ(failed, 0) << "1: no blocks, 2: no resident size, 3: the free block's pages stayed resident";
}

}  // namespace
}  // namespace platform
