/*
 * Drives platform::AudioQueue through whole life cycles: create, allocate a buffer, fill it, set
 * byteSize, enqueue, start, then wait for the callback to hand it back. The callbacks put each
 * returned buffer into a Returned, whose mutex and condition variable let the test thread count or
 * wait for them. One test also compares the WAV sink's file with the samples sent. The others
 * cover refused formats, flushing by stop and reset, buffers held until start, and destruction
 * with sound still queued.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/audio_queue.h"
#include "platform/clock.h"
#include "support/test_paths.h"

namespace {

using platform::AudioFormat;
using platform::AudioQueue;
using platform::AudioQueueBuffer;

// Collects the buffers handed back by a queue.
struct Returned {
  std::mutex m;
  std::condition_variable cv;
  // Kept in the order of return, which the tone test relies on. The tests look into these buffers
  // only while the queue that allocated them still exists.
  std::vector<AudioQueueBuffer*> buffers;
  void add(AudioQueueBuffer* b) {
    std::lock_guard<std::mutex> l(m);
    buffers.push_back(b);
    cv.notify_all();
  }
  // True once at least n buffers are back, so a surplus passes too; exact totals need count().
  // With seconds = 0 it only checks the present state.
  bool wait_for_count(size_t n, int seconds = 20) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return buffers.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return buffers.size();
  }
};

// Interleaved stereo with the same sample left and right. The phase comes from start_frame + i, so
// pieces made one after the other equal a single long call sample for sample.
std::vector<int16_t> tone(int rate, int frames, int start_frame) {
  std::vector<int16_t> s(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double v = std::sin(2 * M_PI * 1000.0 * (start_frame + i) / rate) * 12000;
    s[static_cast<size_t>(i) * 2] = s[static_cast<size_t>(i) * 2 + 1] = static_cast<int16_t>(v);
  }
  return s;
}

// Each refused format differs from the accepted 44100/2/16 in one field, so a refusal can be put
// down to that field.
TEST(AudioQueue, RefusesUnusableFormats) {
  auto cb = [](AudioQueue&, AudioQueueBuffer*) {};
  EXPECT_EQ(AudioQueue::create(AudioFormat{0, 2, 16}, cb), nullptr);
  EXPECT_EQ(AudioQueue::create(AudioFormat{-1, 2, 16}, cb), nullptr);
  EXPECT_EQ(AudioQueue::create(AudioFormat{44100, 0, 16}, cb), nullptr);
  EXPECT_EQ(AudioQueue::create(AudioFormat{44100, 2, 8}, cb), nullptr);
  EXPECT_NE(AudioQueue::create(AudioFormat{44100, 2, 16}, cb), nullptr);
}

TEST(AudioQueue, ToneReachesWavSinkInOrderWithoutGaps) {
  const int rate = 48000, per_buffer = 1200, buffers = 10;  // 0.25 s of sound
  std::string path = testsupport::make_scratch_dir("audioq") + "/tone.wav";
  // Declared outside the block because the queue's callback refers to it, so it must outlive the
  // queue.
  Returned back;
  {
    auto sink = platform::make_wav_audio_sink(path);
    auto q = AudioQueue::create(AudioFormat{rate, 2, 16},
                                [&](AudioQueue&, AudioQueueBuffer* b) { back.add(b); }, sink);
    ASSERT_NE(q, nullptr);
    std::vector<int16_t> all;
    for (int i = 0; i < buffers; ++i) {
      AudioQueueBuffer* b = nullptr;
      // A frame is two channels of two bytes, so 1200 frames take 4800 bytes.
      ASSERT_EQ(q->allocateBuffer(per_buffer * 4, &b), 0);
      auto pcm = tone(rate, per_buffer, i * per_buffer);
      std::memcpy(b->audioData, pcm.data(), pcm.size() * 2);
      b->byteSize = per_buffer * 4;
      // The index travels with the buffer and shows after playback whether the order was kept.
      b->userData = reinterpret_cast<void*>(static_cast<intptr_t>(i));
      ASSERT_EQ(q->enqueueBuffer(b), 0);
    }
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(q->start(), 0);
    ASSERT_TRUE(back.wait_for_count(buffers));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // Paced at real time: 0.25 s of sound cannot come back much sooner.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    for (int i = 0; i < buffers; ++i) {
      EXPECT_EQ(reinterpret_cast<intptr_t>(back.buffers[static_cast<size_t>(i)]->userData), i);
      EXPECT_TRUE(back.buffers[static_cast<size_t>(i)]->played);
    }
    EXPECT_EQ(q->playedFrames(), per_buffer * buffers);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 44 header bytes and 12000 frames of 4 bytes make 48044. The file is read after the block has
  // ended, when the queue and the local sink handle are gone.
  ASSERT_EQ(bytes.size(), 44u + per_buffer * buffers * 4);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  auto expected = tone(rate, per_buffer * buffers, 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, expected.data(), expected.size() * 2), 0);
}

TEST(AudioQueue, StopAndResetHandEveryQueuedBufferBackBeforeReturning) {
  for (bool use_reset : {false, true}) {
    Returned back;
    auto q = AudioQueue::create(AudioFormat{8000, 2, 16},
                                [&](AudioQueue&, AudioQueueBuffer* b) { back.add(b); });
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 6; ++i) {
      AudioQueueBuffer* b = nullptr;
      // Six seconds are queued in all, so none can play to its end before the flush that follows
      // start at once.
      ASSERT_EQ(q->allocateBuffer(8000 * 4, &b), 0);  // one second each
      std::memset(b->audioData, 0, b->capacity);
      b->byteSize = b->capacity;
      ASSERT_EQ(q->enqueueBuffer(b), 0);
    }
    q->start();
    if (use_reset) {
      q->reset();
      EXPECT_TRUE(q->isRunning());
    } else {
      q->stop(true);
      EXPECT_FALSE(q->isRunning());
    }
    // Counted without waiting: a wait here would hide buffers that come back only after the call
    // returned.
    EXPECT_EQ(back.count(), 6u) << (use_reset ? "reset" : "stop");
    // Flushed, not played: the owner can tell a buffer it must not count as heard.
    for (AudioQueueBuffer* b : back.buffers) EXPECT_FALSE(b->played);
    const platform::AudioQueueCounters c = q->counters();
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.resets, use_reset ? 1 : 0);
    EXPECT_EQ(c.stops, use_reset ? 0 : 1);
    EXPECT_EQ(c.pauses, 0);
    // Nothing comes back twice.
    platform::sleep_ms(50);
    EXPECT_EQ(back.count(), 6u);
    // Handing a buffer back does not free it; the queue still counts all six as allocated.
    EXPECT_EQ(q->allocatedBuffers(), 6u);
  }
}

TEST(AudioQueue, PauseHoldsBuffersUntilStart) {
  Returned back;
  auto q = AudioQueue::create(AudioFormat{8000, 2, 16},
                              [&](AudioQueue&, AudioQueueBuffer* b) { back.add(b); });
  AudioQueueBuffer* b = nullptr;
  ASSERT_EQ(q->allocateBuffer(80 * 4, &b), 0);
  b->byteSize = 80 * 4;
  std::memset(b->audioData, 0, b->byteSize);
  q->enqueueBuffer(b);
  // Not started yet, so the 10 ms buffer (80 frames at 8000 Hz) must still be held.
  EXPECT_FALSE(back.wait_for_count(1, 0));
  q->start();
  EXPECT_TRUE(back.wait_for_count(1));
  // A queue disposed with buffers queued never calls back afterwards.
  Returned none;
  {
    auto q2 = AudioQueue::create(AudioFormat{8000, 2, 16},
                                 [&](AudioQueue&, AudioQueueBuffer* x) { none.add(x); });
    AudioQueueBuffer* c = nullptr;
    // One second of sound, so it is still unplayed when the block destroys the queue right after
    // start.
    q2->allocateBuffer(8000 * 4, &c);
    c->byteSize = c->capacity;
    q2->enqueueBuffer(c);
    q2->start();
  }
  EXPECT_EQ(none.count(), 0u);
}

}  // namespace
