// The runtime layer: locks, the in-process semaphore, named threads, the monotonic clock, the
// environment override, memory mapped ahead for a thread's allocator.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/mutex.h"
#include "platform/process_memory.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Small blocks that stay, made on a fresh thread (an allocator heap of its own) after `ahead` bytes
// were mapped ahead for it: the pages the thread first touched making them.
long faultsMakingBlocks(size_t ahead, size_t blocks, size_t blockSize) {
  long faults = -1;
  std::thread maker([&] {
    const auto minorFaults = [] {
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      return u.ru_minflt;
    };
    std::vector<std::unique_ptr<char[]>> kept;
    kept.reserve(blocks);
    std::unique_ptr<HeapMappedAhead> mapped;
    if (ahead) mapped = std::make_unique<HeapMappedAhead>(ahead);
    const long before = minorFaults();
    for (size_t i = 0; i < blocks; ++i) {
      kept.emplace_back(new char[blockSize]);
      kept.back()[0] = static_cast<char>(i);
      kept.back()[blockSize - 1] = static_cast<char>(i);
    }
    faults = minorFaults() - before;
    for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(kept[i][blockSize - 1], static_cast<char>(i));
  });
  maker.join();
  return faults;
}

TEST(HeapMappedAhead, BlocksMadeAfterFindTheirPagesMapped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap of the thread's own";
#endif
  {
    void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool known = madvise(probe, 4096, 23 /* MADV_POPULATE_WRITE */) == 0;
    munmap(probe, 4096);
    if (!known) GTEST_SKIP() << "the system maps no pages ahead";
  }
  // 8 MiB of 304-byte blocks (a segment's address): about 2,000 fresh pages.
  const size_t blocks = 27000, size = 296;
  const long alone = faultsMakingBlocks(0, blocks, size);
  ASSERT_GT(alone, 1500) << "each fresh page is first touched while the blocks are made";
  const long ahead = faultsMakingBlocks(blocks * 320, blocks, size);
  EXPECT_LT(ahead, alone / 8) << "the pages were mapped ahead";
  // Nothing mapped ahead of nothing, or of less than two pieces: the same as alone.
  EXPECT_GT(faultsMakingBlocks(1000, blocks, size), 1500);
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared()) << "a second reader enters";
  EXPECT_FALSE(lock.try_lock()) << "no writer while readers are inside";
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared()) << "no reader while a writer is inside";
  lock.unlock();
}

TEST(RwLock, WaitingWriterGoesAheadOfNewReaders) {
  RwLock lock;
  lock.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock<RwLock> w(lock);
    writer_in = true;
  });
  // Once the writer queues, new readers are turned away until it has been in.
  while (lock.try_lock_shared()) {
    lock.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer_in.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(RwLock, CountersStayConsistentUnderContention) {
  RwLock lock;
  int value = 0;
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock<RwLock> r(lock);
        if (value % 2 != 0) ++bad_reads;  // a writer leaves it even
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      std::unique_lock<RwLock> w(lock);
      ++value;
      ++value;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 1000);
  EXPECT_EQ(bad_reads, 0);
}

TEST(RecursiveMutex, SameThreadMayLockTwice) {
  RecursiveMutex m;
  std::lock_guard<RecursiveMutex> a(m);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(Semaphore, PostWaitTryWaitAndTimedWait) {
  Semaphore sem(1);
  EXPECT_TRUE(sem.try_wait());
  EXPECT_FALSE(sem.try_wait());
  EXPECT_FALSE(sem.timed_wait(20));
  sem.post();
  sem.post();
  sem.wait();
  EXPECT_TRUE(sem.timed_wait(0));
  std::thread poster([&] { sem.post(); });
  EXPECT_TRUE(sem.timed_wait(30000));
  poster.join();
}

TEST(Semaphore, TwoInstancesNeverShareACount) {
  // In-process: unlike named semaphores, two objects are two counts.
  Semaphore a, b;
  a.post();
  EXPECT_FALSE(b.try_wait());
  EXPECT_TRUE(a.try_wait());
}

TEST(NamedThread, NamesAreCutToFifteenCharacters) {
  std::string seen;
  std::thread t = start_named_thread("a-very-long-thread-name", [&] { seen = current_thread_name(); });
  t.join();
  EXPECT_EQ(seen, "a-very-long-thr");
  Semaphore done;
  ASSERT_TRUE(start_detached_thread("detached", [&] { done.post(); }));
  EXPECT_TRUE(done.timed_wait(30000));
}

TEST(Clock, MonotonicMillisecondsAndMicrosecondsAdvance) {
  int64_t ms = now_ms();
  int64_t us = now_us();
  sleep_ms(5);
  EXPECT_GE(now_ms() - ms, 5);
  EXPECT_GE(now_us() - us, 5000);
}

TEST(Env, OverrideHidesAndReplacesTheRealEnvironment) {
  ASSERT_TRUE(get_env("PATH").has_value());
  set_env_override("PATH", std::nullopt);
  EXPECT_FALSE(get_env("PATH").has_value());
  set_env_override("ZZ_NOT_SET_ANYWHERE", "x");
  EXPECT_EQ(get_env("ZZ_NOT_SET_ANYWHERE"), "x");
  clear_env_override("PATH");
  clear_env_override("ZZ_NOT_SET_ANYWHERE");
  EXPECT_TRUE(get_env("PATH").has_value());
  EXPECT_FALSE(get_env("ZZ_NOT_SET_ANYWHERE").has_value());
}

// Spinning threads and processes that this test makes run at the idle policy: the kernel counts
// them as runnable all the same, but they take a processor only when nothing else wants it. At the
// normal policy two hundred of them held every other test beside them on a small machine (under
// the thread checker for minutes: a player test there saw no picture for 20 s).
void runWhenIdleOnly() {
  sched_param param{};
  ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &param), 0);
}

// The threads of other processes that are running or want to run count; this process's own do
// not, however many: a decoder that judges the machine crowded must not count its own start.
TEST(RunnableThreads, OthersCountAndTheProcessOwnDoNot) {
  constexpr int kOwn = 200, kOthers = 4;
  {
    std::atomic<bool> stop{false};
    std::atomic<int> spinning{0};
    std::vector<std::thread> own;
    for (int i = 0; i < kOwn; ++i)
      own.emplace_back([&] {
        // Counted before going idle: on a busy machine an idle thread may wait long for a turn.
        spinning.fetch_add(1);
        runWhenIdleOnly();
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    while (spinning.load() < kOwn) std::this_thread::yield();
    const int others = others_runnable_threads_now();
    stop = true;
    for (auto& t : own) t.join();
    EXPECT_GE(others, 0);
    EXPECT_LT(others, kOwn) << "the process's own spinning threads were counted";
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kOthers; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Never left spinning: the child goes with this process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(0);
      sched_param param{};
      sched_setscheduler(0, SCHED_IDLE, &param);
      for (;;) {
      }
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  // A spinning process is runnable from its start to its end: the count reaches them.
  int others = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (children.size() == kOthers && (others = others_runnable_threads_now()) < kOthers &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the count, not syncing
  for (const pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(children.size(), static_cast<size_t>(kOthers)) << "fork failed";
  EXPECT_GE(others, kOthers);
  set_runnable_threads_for_testing(3);
  EXPECT_EQ(others_runnable_threads_now(), 3);
  set_runnable_threads_for_testing(-1);
  EXPECT_GE(others_runnable_threads_now(), 0);
}

}  // namespace
}  // namespace platform
