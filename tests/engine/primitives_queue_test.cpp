/*
 * Exercises the node queues, shared allocators, semaphore, message queue and thread base class
 * beneath a media pipeline. Most queue tests pair a UQUEUE_TYPE_PACKET pool, created full of ULink
 * nodes, with a data queue that starts empty: a node is taken from the pool, given an item and
 * size, put into the data queue, taken out and handed back. flush_get(1) waits for a node, while
 * flush_get(0) answers at once with nullptr if there is none. Allocators are shared by all users
 * of a type, so checks on hasAllocator need every earlier queue of that type to be gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/pipeline/quvix.h"
#include "engine/core/umsgqueue.h"
#include "engine/core/uqueue.h"
#include "engine/core/usemaphore.h"
#include "engine/capture/uscreenshoter.h"
#include "engine/core/uthread.h"
#include "platform/log.h"

namespace {

TEST(EngineQueue, RejectedParametersGiveAnEmptyClosedQueue) {
  struct Case {
    int type, count, dataType;
  };
  // Rows one and four differ only in the count, 0 against 10001; the last two keep a count of 4
  // and vary the data type.
  const Case cases[] = {{1, 0, 2}, {2, 5, 2}, {6, 0, 2}, {1, 10001, 2}, {1, 4, 1}, {1, 4, 6}};
  for (const auto& c : cases) {
    UQueue q(c.type, c.count, c.dataType);
    EXPECT_TRUE(q.isClosed()) << c.type << "," << c.count << "," << c.dataType;
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.flush_get(0), nullptr);
    // The blocking form has to return as well: on a rejected queue no node could ever arrive to
    // wake it.
    EXPECT_EQ(q.flush_get(1), nullptr);
  }
}

TEST(EngineQueue, EmptyPoolBlocksTheTakerUntilANodeComesBack) {
  UQueue pool(UQUEUE_TYPE_PACKET, 4, UQUEUE_TYPE_PCM);
  std::vector<ULink*> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(pool.flush_get(1));
  for (ULink* l : taken) ASSERT_NE(l, nullptr);
  EXPECT_EQ(pool.flush_get(0), nullptr);
  std::atomic<ULink*> fifth{nullptr};
  std::atomic<bool> done{false};
  // The put may run before or after the taker starts waiting. Both orders end the same way,
  // because taken[2] is then the only node in the pool.
  std::thread taker([&] {
    fifth = pool.flush_get(1);
    done = true;
  });
  pool.put(taken[2]);
  taker.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(fifth.load(), taken[2]);
}

TEST(EngineQueue, CloseReleasesOneWaiterAndEndsEveryLaterGet) {
  UQueue pool(UQUEUE_TYPE_PACKET, 2, UQUEUE_TYPE_PCM);
  ULink* a = pool.flush_get(1);
  ULink* b = pool.flush_get(1);
  ASSERT_TRUE(a && b);
  std::atomic<int> returned{0};
  // Starts as a non-null dummy that is never dereferenced, so reading nullptr later proves the
  // waiter stored what flush_get returned.
  std::atomic<ULink*> got{reinterpret_cast<ULink*>(1)};
  std::thread waiter([&] {
    got = pool.flush_get(1);
    returned = 1;
  });
  pool.close();
  waiter.join();
  EXPECT_EQ(got.load(), nullptr);
  // A closed queue still accepts nodes. The size is 1, not 2, because b is still held by the test.
  pool.put(a);
  EXPECT_EQ(pool.size(), 1);
  EXPECT_EQ(pool.flush_get(0), nullptr);  // nodes in the list, but the queue is closed
}

// Picture queue round trip: the data queue copies into the node's own buffer, which survives
// the return to the pool; a producer writing straight into that buffer costs no copy.
TEST(EngineQueue, DataQueueCopiesIntoTheNodesKeptBuffer) {
  UQueue pool(UQUEUE_TYPE_PACKET, 2, UQUEUE_TYPE_YUV);
  UQueue frames(UQUEUE_TYPE_YUV, 0, 0);
  std::vector<uint8_t> picture(6000, 7);
  ULink* l = pool.flush_get(0);
  ASSERT_NE(l, nullptr);
  l->item = picture.data();
  l->size = static_cast<int>(picture.size());
  // The counter is shared by all queues, so only its change from this reading is compared, not its
  // absolute value.
  uint64_t copies = UQueueCopyStats::copies.load();
  frames.put(l);
  EXPECT_EQ(UQueueCopyStats::copies.load(), copies + 1);
  ULink* out = frames.flush_get(0);
  ASSERT_EQ(out, l);
  EXPECT_NE(out->item, static_cast<void*>(picture.data()));
  EXPECT_EQ(out->item, out->buffer);
  EXPECT_EQ(std::memcmp(out->item, picture.data(), picture.size()), 0);
  void* kept = out->buffer;
  pool.put(out);
  ULink* again = pool.flush_get(0);
  // The pool holds two nodes and the test doesn't rely on which comes out first. If the other one
  // does, it is kept aside and the next get must yield l.
  ULink* other = again == l ? nullptr : again;
  if (other) again = pool.flush_get(0);
  ASSERT_EQ(again, l);
  EXPECT_EQ(again->buffer, kept);
  std::memset(again->buffer, 9, 100);
  // Pointing item at the node's own buffer tells put that the data is already in place, so the
  // copy counter must not move.
  again->item = again->buffer;
  again->size = 100;
  copies = UQueueCopyStats::copies.load();
  frames.put(again);
  EXPECT_EQ(UQueueCopyStats::copies.load(), copies);
  EXPECT_EQ(static_cast<uint8_t*>(frames.flush_get(0)->item)[99], 9);
  pool.put(again);
  if (other) pool.put(other);
}

TEST(EngineQueue, FailedCopyKeepsTheNodeOutOfTheQueue) {
  UQueue pool(UQUEUE_TYPE_PACKET, 1, UQUEUE_TYPE_PCM);
  UQueue pcm(UQUEUE_TYPE_PCM, 0, 0);
  ULink* l = pool.flush_get(0);
  // Two inputs are refused in turn: no item with a positive size, then a valid item with size 0.
  // The node stays with the caller after each refusal, which is why it can be refilled and finally
  // returned to the pool.
  l->item = nullptr;
  l->size = 10;
  pcm.put(l);
  EXPECT_EQ(pcm.size(), 0);
  uint8_t b[4] = {};
  l->item = b;
  l->size = 0;
  pcm.put(l);
  EXPECT_EQ(pcm.size(), 0);
  pool.put(l);
}

// The lines that name what failed or went: a copy refused by the PCM and picture allocators, the
// last release of a shared allocator, and the capture thread's queues when it is released.
TEST(EngineQueue, FailedCopiesAndReleasesAreLogged) {
  std::vector<std::string> lines;
  std::mutex m;
  platform::set_log_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(line);
  });
  // Counts exact matches of a whole line, so a repeated message fails the checks for 1 just as a
  // missing one does.
  auto has = [&](const std::string& want) {
    std::lock_guard<std::mutex> l(m);
    return std::count(lines.begin(), lines.end(), want);
  };
  // Each type gets one null item and one zero size, so each allocator logs each of its two
  // messages exactly once.
  for (int type : {UQUEUE_TYPE_PCM, UQUEUE_TYPE_YUV}) {
    UQueue pool(UQUEUE_TYPE_PACKET, 1, type);
    UQueue data(type, 0, 0);
    ULink* l = pool.flush_get(0);
    ASSERT_NE(l, nullptr);
    l->item = nullptr;
    l->size = 10;
    EXPECT_FALSE(data.put(l));
    uint8_t b[4] = {};
    l->item = b;
    l->size = 0;
    EXPECT_FALSE(data.put(l));
    pool.put(l);
  }
  for (const char* name : {"UAudioPCMAllocator", "UVideoYUVAllocator"}) {
    EXPECT_EQ(has(std::string("quvix_err:") + name + "::alloc:av_malloc link->item == NULL"), 1) << name;
    EXPECT_EQ(has(std::string("quvix_err:") + name + "::alloc:link->size <= 0"), 1) << name;
  }
  // The release below only logs if it is the last one, so nobody else may hold this allocator when
  // the test gets it.
  ASSERT_FALSE(UAllocatorFactory::hasAllocator(UALLOCATOR_TYPE_PACKET)) << "another user holds it";
  UAllocatorFactory::DestoryAllocator(UAllocatorFactory::GetAllocator(UALLOCATOR_TYPE_PACKET));
  EXPECT_EQ(has("quvix:UAllocatorFactory::DestoryAllocator UALLOCATOR_TYPE_PACKET"), 1);
  {
    Quvix player(77);
    UScreenShoter shoter("ScreenShoter", &player);
    ASSERT_EQ(shoter.init(), 0);
    shoter.release();
  }
  // The sink captures local variables by reference, so it has to be removed before they go out of
  // scope.
  platform::set_log_sink(nullptr);
  int deletes = 0;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const auto& line : lines)
    if (line.rfind("quvix_err:MemoryMonitor**--[delete] uscreenshoter:", 0) == 0) ++deletes;
  EXPECT_EQ(deletes, 2) << "the pool and the data queue";
}

// Reads the keys from head to tail without taking nodes out; at() gives nullptr past the end,
// which stops the loop.
std::vector<double> keysOf(UQueue& q) {
  std::vector<double> keys;
  for (int i = 0; ULink* l = q.at(i); ++i) keys.push_back(l->key);
  return keys;
}

TEST(EngineQueue, SortedPutKeepsKeyOrderAndSortsTimes) {
  struct Case {
    std::vector<double> keys;
    std::vector<double> want;
  };
  // The limit is inclusive. With 20000 at the head, 10000 is exactly 10000 lower and becomes the
  // new head; 9999 is one further away and lands directly behind 20000, ahead of 30000, although
  // it is the smallest key.
  const Case cases[] = {
      {{40, 80, 60}, {40, 60, 80}},
      {{1000, 2000, 1000 - 5000}, {-4000, 1000, 2000}},       // up to 10 s before the head: new head
      {{20000, 20000 - 10000}, {10000, 20000}},
      {{20000, 30000, 20000 - 10001}, {20000, 9999, 30000}},  // wrapped: behind the head, kept
      {{40, 0, 80, 120, 160}, {0, 40, 80, 120, 160}},
  };
  for (const auto& c : cases) {
    UQueue pool(UQUEUE_TYPE_PACKET, 8, UQUEUE_TYPE_YUV);
    UQueue sorted(UQUEUE_TYPE_YUV, 0, 0);
    uint8_t pic[4] = {};
    for (double k : c.keys) {
      ULink* l = pool.flush_get(0);
      l->item = pic;
      l->size = 4;
      l->key = k;
      l->time = k;
      sorted.putSorted(l);
    }
    EXPECT_EQ(keysOf(sorted), c.want);
    EXPECT_EQ(sorted.size(), static_cast<int>(c.keys.size()));
  }
  // Equal keys go in front of the existing node; times are re-sorted while pictures stay.
  UQueue pool(UQUEUE_TYPE_PACKET, 8, UQUEUE_TYPE_YUV);
  UQueue sorted(UQUEUE_TYPE_YUV, 0, 0);
  uint8_t pics[3][4] = {{1}, {2}, {3}};
  // Picture 1 has key 50, pictures 2 and 3 share key 60. Picture 3 arrives last and goes in front
  // of 2, giving 1, 3, 2. The times 30, 10, 20 end up ascending over those positions, so picture 1
  // leaves with time 10 though it was put with 30.
  const double times[] = {30, 10, 20};
  const double keys[] = {50, 60, 60};
  for (int i = 0; i < 3; ++i) {
    ULink* l = pool.flush_get(0);
    l->item = pics[i];
    l->size = 4;
    l->key = keys[i];
    l->time = times[i];
    sorted.putSorted(l);
  }
  std::vector<int> picOrder;
  std::vector<double> timeOrder;
  for (int i = 0; ULink* l = sorted.at(i); ++i) {
    picOrder.push_back(static_cast<uint8_t*>(l->item)[0]);
    timeOrder.push_back(l->time);
  }
  EXPECT_EQ(picOrder, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(timeOrder, (std::vector<double>{10, 20, 30}));
}

TEST(EngineQueue, PacketQueueHoldsAReferenceNotTheProducersPacket) {
  UQueue pool(UQUEUE_TYPE_PACKET, 2, UQUEUE_TYPE_AVPACKET);
  UQueue packets(UQUEUE_TYPE_AVPACKET, 0, 0);
  AVPacket* pkt = av_packet_alloc();
  ASSERT_EQ(av_new_packet(pkt, 64), 0);
  std::memset(pkt->data, 5, 64);
  ULink* l = pool.flush_get(0);
  l->item = pkt;
  l->flags = kLinkFlagKey;
  packets.put(l);
  av_packet_free(&pkt);  // the producer's copy goes away; the queue's stays valid
  ULink* out = packets.flush_get(0);
  ASSERT_NE(out, nullptr);
  auto* q = static_cast<AVPacket*>(out->item);
  EXPECT_EQ(q->size, 64);
  EXPECT_EQ(q->data[63], 5);
  // The pool still owns the node, so its fields can be read after the put; item and flags must
  // have been reset for the next user.
  pool.put(out);  // releases the packet
  EXPECT_EQ(out->item, nullptr);
  EXPECT_EQ(out->flags, 0);
}

TEST(EngineQueue, CaptureRecordsOwnTheirPictureAndMarkers) {
  UQueue pool(UQUEUE_TYPE_PACKET, 3, UQUEUE_TYPE_AVDATA);
  UQueue data(UQUEUE_TYPE_AVDATA, 0, 0);
  // NV12 at 16x8 needs 128 bytes of luma plus 64 of interleaved chroma, 192 in all, so the second
  // plane starts at pixels + 128.
  auto* pixels = static_cast<uint8_t*>(av_malloc(16 * 8 * 3 / 2));
  UAVData picture{1, pixels, pixels, 1, AV_PIX_FMT_NV12, 16, 8};
  UAVData marker{-1, nullptr, nullptr, 0, -1, 0, 0};
  UAVData bogus{7, nullptr, nullptr, 0, -1, 0, 0};
  picture.capture = 7;
  ULink* a = pool.flush_get(0);
  a->item = &picture;
  // The queued record takes over the pixel buffer: the test never frees it, and returning the node
  // to the pool does.
  data.put(a);
  ULink* b = pool.flush_get(0);
  b->item = &marker;
  data.put(b);
  ULink* c = pool.flush_get(0);
  c->item = &bogus;
  data.put(c);
  // Three puts but only two entries: the record of kind 7 is refused, and its node goes back to
  // the pool from the caller's hands.
  EXPECT_EQ(data.size(), 2);
  pool.put(c);
  ULink* first = data.flush_get(0);
  auto* rec = static_cast<UAVDataRecord*>(first->item);
  EXPECT_EQ(rec->kind, 1);
  EXPECT_EQ(rec->capture, 7u) << "the capture it was queued for";
  EXPECT_EQ(static_cast<AVFrame*>(rec->frame)->data[1], pixels + 16 * 8);
  pool.put(first);  // frees the picture (checked by the address sanitizer)
  pool.put(data.flush_get(0));
}

TEST(EngineAllocatorFactory, SharedAllocatorIsDeletedWithItsLastUser) {
  EXPECT_EQ(UAllocatorFactory::GetAllocator(0), nullptr);
  EXPECT_EQ(UAllocatorFactory::GetAllocator(5), nullptr);
  // Both calls yield the same object, yet each counts as a user, so it takes two releases before
  // the allocator is gone.
  IAllocator* a = UAllocatorFactory::GetAllocator(UALLOCATOR_TYPE_PCM);
  IAllocator* b = UAllocatorFactory::GetAllocator(UALLOCATOR_TYPE_PCM);
  EXPECT_EQ(a, b);
  UAllocatorFactory::DestoryAllocator(a);
  EXPECT_TRUE(UAllocatorFactory::hasAllocator(UALLOCATOR_TYPE_PCM));
  UAllocatorFactory::DestoryAllocator(b);
  EXPECT_FALSE(UAllocatorFactory::hasAllocator(UALLOCATOR_TYPE_PCM));
  IAllocator* c = UAllocatorFactory::GetAllocator(UALLOCATOR_TYPE_PCM);
  ASSERT_NE(c, nullptr);
  UAllocatorFactory::DestoryAllocator(c);
  UAllocatorFactory::DestoryAllocator(nullptr);
}

// Many threads making and dropping queues of one type at once share one allocator safely.
TEST(EngineAllocatorFactory, ConcurrentQueuesShareTheAllocatorSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([] {
      // Both queues die at the end of each turn, so one thread's last release can collide with
      // another thread's request for the same allocator.
      for (int i = 0; i < 300; ++i) {
        UQueue pool(UQUEUE_TYPE_PACKET, 2, UQUEUE_TYPE_YUV);
        UQueue frames(UQUEUE_TYPE_YUV, 0, 0);
        ASSERT_FALSE(pool.isClosed());
        ASSERT_FALSE(frames.isClosed());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(UAllocatorFactory::hasAllocator(UALLOCATOR_TYPE_YUV));
}

TEST(EngineQueue, ProducersAndConsumersLoseNoNode) {
  // Sixteen nodes limit what is in flight: producers wait in flush_get(1) until consumers return
  // nodes.
  UQueue pool(UQUEUE_TYPE_PACKET, 16, UQUEUE_TYPE_PCM);
  UQueue pcm(UQUEUE_TYPE_PCM, 0, 0);
  constexpr int kPerProducer = 2000;
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ULink* l = pool.flush_get(1);
        int value = p * kPerProducer + i;
        // value lives on the producer's stack for one turn only. This works because put copies it
        // into the node's buffer before returning.
        l->item = &value;
        l->size = sizeof value;
        pcm.put(l);
      }
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      // Two consumers taking 2000 each match the 4000 nodes produced, so all threads finish
      // without closing a queue.
      for (int i = 0; i < kPerProducer; ++i) {
        ULink* l = pcm.flush_get(1);
        sum += *static_cast<int*>(l->item);
        pool.put(l);
      }
    });
  for (auto& th : threads) th.join();
  // The producers send 0 to 1999 and 2000 to 3999, so the sum must be 4000 * 3999 / 2 = 7998000; a
  // lost value other than 0 would change it.
  const int64_t n = 2 * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(pool.size(), 16);
}

// What a consumer sees at the head it can take: a render thread that finds the next picture there
// and due takes it now, not after the decoder thread that put it gets a core again.
TEST(EngineQueue, ANodeSeenAtTheHeadCanBeTakenAtOnce) {
  for (const bool sortedPut : {false, true}) {
    UQueue pool(UQUEUE_TYPE_PACKET, 4, UQUEUE_TYPE_YUV);
    UQueue frames(UQUEUE_TYPE_YUV, 0, 0);
    constexpr int kNodes = 10000;
    uint8_t pic[4] = {};
    std::thread producer([&] {
      for (int i = 0; i < kNodes; ++i) {
        ULink* l = pool.flush_get(1);
        l->item = pic;
        l->size = sizeof pic;
        // Keys rise with i, so the sorted put also appends and both variants deliver in the same
        // order.
        l->key = l->time = i;
        if (sortedPut) frames.putSorted(l);
        else frames.put(l);
      }
    });
    int taken = 0, seenButNotTaken = 0;
    while (taken < kNodes) {
      double head = 0;
      // This thread is the only taker, so a head seen here can't be taken by anyone else. A
      // nullptr from the next get therefore means the node was visible before it could be taken;
      // the loop counts that and tries again.
      if (!frames.headTime(&head)) continue;
      if (ULink* l = frames.flush_get(0)) {
        ++taken;
        pool.put(l);
      } else {
        ++seenButNotTaken;
      }
    }
    producer.join();
    EXPECT_EQ(seenButNotTaken, 0) << (sortedPut ? "sorted put" : "put");
  }
}

TEST(EngineSemaphore, CountsPostsAndTimesOut) {
  // The initial count of 2 pays for two tryWait calls; the third, and the timed wait with nobody
  // posting, return -1.
  USemaphore sem(2);
  EXPECT_EQ(sem.tryWait(), 0);
  EXPECT_EQ(sem.tryWait(), 0);
  EXPECT_EQ(sem.tryWait(), -1);
  EXPECT_EQ(sem.timedWait(20), -1);
  std::thread poster([&] { sem.post(); });
  // Returns whether the post comes before or after it, and uses that post up, leaving the count at
  // 0.
  sem.wait();
  poster.join();
  EXPECT_EQ(sem.count(), 0);
}

TEST(EngineMsgQueue, DeliversInOrderAcrossThreads) {
  UMsgQueue q;
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) q.send(i, i * 2, -i);
  });
  for (int i = 0; i < 1000; ++i) {
    UMsg m = q.recv();
    ASSERT_EQ(m.msg, i);
    ASSERT_EQ(m.p1, i * 2);
    ASSERT_EQ(m.p2, -i);
  }
  sender.join();
  UMsg none;
  // All 1000 messages have been received, so a timed receive must give up; a duplicate delivery
  // would show here.
  EXPECT_FALSE(q.recvFor(10, &none));
}

// Spins and counts turns until told to stop. The destructor stops and joins here, while mStop and
// mTurns still exist, because the running loop uses both. stop() sets the flag before joining, or
// the join would never end.
class CountingThread : public UThread {
 public:
  CountingThread() : UThread("counting thread") {}
  ~CountingThread() override { stop(); }
  void stop() override {
    mStop = true;
    join();
  }
  int handleRun() override {
    // Testing the flag after the increment gives at least one turn even if stop() is called before
    // the loop begins, which the final check on mTurns relies on.
    do ++mTurns;
    while (!mStop);
    return 0;
  }
  std::atomic<bool> mStop{false};
  std::atomic<int64_t> mTurns{0};
};

TEST(EngineThread, StartsJoinsAndCanStartAgain) {
  CountingThread t;
  EXPECT_FALSE(t.isStarted());
  t.join();  // never started: nothing happens
  ASSERT_EQ(t.start(), 0);
  EXPECT_TRUE(t.isStarted());
  t.stop();
  EXPECT_FALSE(t.isStarted());
  // stop() leaves the flag set, so without this reset the second run would end after a single
  // turn.
  t.mStop = false;
  ASSERT_EQ(t.start(), 0);
  t.stop();
  EXPECT_GT(t.mTurns.load(), 0);
}

}  // namespace
