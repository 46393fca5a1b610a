#include "engine/output/urender_audio_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

// The audio thread sleeps until something it waits for happens (a connection, a pause or a start,
// a buffer played, the queue made, a stop); only the pipeline's decoded sound has no event, so a
// thread waiting for sound looks again after kFramePollFirst, backing off to kFramePollMax.
constexpr std::chrono::milliseconds kFramePollFirst{1};
constexpr std::chrono::milliseconds kFramePollMax{10};
// The longest wait for an event: a pipeline paused or started by a caller that does not tell the
// thread (playStateChanged) is still followed within this.
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr int kMaxSampleFmt = 9;                      // AVSampleFormat values a source may carry
constexpr int kOutputChannels = 2;                    // the audio decoder's output: s16 stereo
// Sound taken from the pipeline and not yet played, at most: the queue hands all of it to the
// sound server (platform/audio_queue.cpp writes up to 0.55 s ahead), so a loaded machine that is
// late to decode, or to run the output, does not let the server run dry.
constexpr double kAheadMs = 500;

// What the audio thread keeps with each queue buffer: where its sound sits in the media.
struct BufferTag {
  double startMs;
  double lengthMs;
  uint64_t seeks;  // the pipeline's soundSeeks() when it was taken
};

}  // namespace

// What wakes the audio thread. Shared with the opener thread, which may outlive the queue.
struct URenderAudioQueue::Waker {
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t events = 0;  // under mutex
  int64_t waits = 0;    // under mutex: waits the thread began

  void post() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++events;
    }
    cond.notify_all();
  }
  uint64_t seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Returns at once when an event came after `seen`, otherwise at the next one or after `limit`.
  void wait(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (events != seen) return;
    ++waits;
    cond.wait_for(lock, limit, [&] { return events != seen; });
  }
};

// A queue being made on a thread of its own: making one opens the sink, and a sound server slow to
// answer is waited for (up to platform::kSoundServerAnswerMs). Neither the caller of connect (the
// controller, answering the user) nor the audio thread waits for it; a disconnect or teardown
// meanwhile abandons it, and the opener disposes of it when it is done.
struct URenderAudioQueue::Opening {
  std::mutex mutex;
  bool done = false;       // under mutex
  bool abandoned = false;  // under mutex
  std::unique_ptr<platform::AudioQueue> queue;  // under mutex, once done

  // Takes the made queue when it is done (null meanwhile, and when none could be made).
  bool take(std::unique_ptr<platform::AudioQueue>* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!done) return false;
    *out = std::move(queue);
    return true;
  }
  // The queue is no longer wanted; returns it when already made (to be disposed of by the caller).
  std::unique_ptr<platform::AudioQueue> abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = true;
    return std::move(queue);
  }
};

URenderAudioQueue::URenderAudioQueue(const char* name, URenderOwner* owner)
    : URender(name, owner), mWaker(std::make_shared<Waker>()) {
  mRunning = true;
  mLongestWait = kLongestWait.count();
}

URenderAudioQueue::~URenderAudioQueue() {
  mRunning = false;
  mWaker->post();
  join();
  std::unique_ptr<platform::AudioQueue> queue, made;
  {
    ULockGuard guard(mLock);
    queue = std::move(mQueue);
    if (mOpening) made = mOpening->abandon();
    mOpening.reset();
    mActive = false;
  }
  // Disposing stops the queue: what is still queued is handed back first.
  if (queue) queue->stop(true);
  queue.reset();
  made.reset();
  mPlayer = nullptr;
}

void URenderAudioQueue::stop() {
  mRunning = false;
  mWaker->post();
  {
    ULockGuard guard(mLock);
    if (mQueue) mQueue->stop(true);
  }
  join();
}

void URenderAudioQueue::playStateChanged() { mWaker->post(); }

void URenderAudioQueue::setLongestWait(std::chrono::milliseconds limit) {
  mLongestWait = limit.count();
  mWaker->post();
}

int64_t URenderAudioQueue::waits() {
  std::lock_guard<std::mutex> lock(mWaker->mutex);
  return mWaker->waits;
}

void URenderAudioQueue::setSink(std::shared_ptr<platform::AudioSink> sink) {
  ULockGuard guard(mLock);
  mSink = std::move(sink);
}

void URenderAudioQueue::setVolume(float volume) {
  // Under the lock: a disconnect on another thread may be disposing of the queue.
  ULockGuard guard(mLock);
  mVolume = volume;
  if (mQueue) mQueue->setVolume(volume);
}

bool URenderAudioQueue::active() {
  ULockGuard guard(mLock);
  return mActive;
}

platform::AudioQueueCounters URenderAudioQueue::queueCounters() {
  ULockGuard guard(mLock);
  return mQueue ? mQueue->counters() : platform::AudioQueueCounters{};
}

int64_t URenderAudioQueue::queuePlayedFrames() {
  ULockGuard guard(mLock);
  return mQueue ? mQueue->playedFrames() : 0;
}

int URenderAudioQueue::connect(Quvix* player) {
  ULockGuard guard(mLock);
  if (player == nullptr || mPlayer.load() != nullptr) return -1;
  // A sample rate of 0 would make a queue that never plays a frame (and divides by it).
  if (player->channels() < 1 || player->sampleRate() <= 0 || player->sampleFmt() < 0 ||
      player->sampleFmt() > kMaxSampleFmt)
    return -1;
  if (!mQueue && !mOpening) {
    platform::AudioFormat format;
    format.sampleRate = static_cast<double>(player->sampleRate());
    format.channels = kOutputChannels;
    format.bitsPerChannel = 16;
    mSampleRate = player->sampleRate();
    mVolume = 1.0f;
    // Each queue serves one pipeline; its callback tells that pipeline only what is heard, so a
    // later connection never hears of an earlier one's sound. It runs only for buffers enqueued,
    // never for a queue abandoned before the audio thread took it.
    auto callback = [this, player](platform::AudioQueue& q, platform::AudioQueueBuffer* buffer) {
      onBufferDone(player, buffer, buffer->played);
      q.freeBuffer(buffer);
    };
    auto opening = std::make_shared<Opening>();
    mOpening = opening;
    const bool started = platform::start_detached_thread("audio open", [opening, format, callback, sink = mSink,
                                                                          waker = mWaker,
                                                                          rate = player->sampleRate()] {
      auto queue = platform::AudioQueue::create(format, callback, sink);
      if (!queue) platform::log_error("URenderAudioQueue::connect AudioQueueNewOutput failed, rate %d", rate);
      std::unique_ptr<platform::AudioQueue> unwanted;
      {
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->done = true;
        if (opening->abandoned) unwanted = std::move(queue);
        else opening->queue = std::move(queue);
      }
      waker->post();
    });
    if (!started) {
      platform::log_error("URenderAudioQueue::connect no thread to open the output, rate %d", player->sampleRate());
      mOpening.reset();
      return -1;
    }
  }
  mSeeksSeen = player->soundSeeks();
  mPlayer = player;
  mActive = true;
  mWaker->post();
  return 0;
}

void URenderAudioQueue::disconnect() {
  std::unique_ptr<platform::AudioQueue> queue, made;
  {
    ULockGuard guard(mLock);
    mActive = false;
    if (mPlayer.load() == nullptr) return;
    // Stop hands every queued buffer back through the callback before it returns: nothing of this
    // pipeline is heard after the disconnect returns.
    if (mQueue) mQueue->stop(true);
    queue = std::move(mQueue);
    mQueuePaused = false;
    if (mOpening) made = mOpening->abandon();
    mOpening.reset();
    mPlayer = nullptr;
  }
  mWaker->post();
  queue.reset();
  made.reset();
}

void URenderAudioQueue::onBufferDone(Quvix* player, platform::AudioQueueBuffer* buffer, bool played) {
  auto* tag = static_cast<BufferTag*>(buffer->userData);
  if (tag == nullptr) return;
  if (played) {
    mFramesPlayed.fetch_add(1);
    const double ms = tag->startMs + tag->lengthMs;
    mPlayedUntilMs = ms;
    // A stopping pipeline is left alone: it may be going away.
    if (!player->stopRequested()) player->noteSoundHeard(tag->seeks, ms, tag->lengthMs);
  }
  const double ahead = mAheadMs.fetch_sub(tag->lengthMs);
  const bool room = ahead >= kAheadMs && ahead - tag->lengthMs < kAheadMs;
  mFramesHeld.fetch_sub(1);
  delete tag;
  buffer->userData = nullptr;
  // Room for more sound: a thread waiting with the queue full goes on.
  if (room) mWaker->post();
}

void URenderAudioQueue::render() {
  auto framePoll = kFramePollFirst;
  while (mRunning.load()) {
    // Taken before looking: an event from here on ends the wait below at once.
    const uint64_t seen = mWaker->seen();
    const std::chrono::milliseconds longest{mLongestWait.load()};
    auto wait = longest;  // until an event, unless the turn below does something
    {
      ULockGuard guard(mLock);
      Quvix* player = mPlayer.load();
      if (!mActive || player == nullptr) {
        // Nothing to play.
      } else if (player->getState() == QUVIX_PAUSED) {
        if (mQueue && !mQueuePaused) {
          mQueue->pause();
          mQueuePaused = true;
        }
      } else if (turn(player)) {
        framePoll = kFramePollFirst;
        continue;
      } else if (mQueue && mAheadMs.load() < kAheadMs) {
        // No sound ready (the decoder is behind, or the sound waits for the first picture): it comes
        // without an event, so the thread looks again soon, less often the longer it waits.
        wait = std::min(framePoll, longest);
        framePoll = std::min(framePoll * 2, kFramePollMax);
      }
    }
    mWaker->wait(seen, wait);
  }
}

// One turn while the pipeline plays: true when a frame was taken (the thread looks again at once).
bool URenderAudioQueue::turn(Quvix* player) {
  if (!mQueue) {
    // Still being made (the opener posts when it is done): nothing can play yet; the sound waits in
    // the pipeline.
    std::unique_ptr<platform::AudioQueue> made;
    if (mOpening && mOpening->take(&made)) {
      mOpening.reset();
      mQueue = std::move(made);
      if (mQueue) {
        mQueue->setVolume(mVolume);
        mQueue->start();
      }
    }
    if (!mQueue) return false;
  }
  // What was queued before the pause plays on from where it stopped.
  if (mQueuePaused) {
    mQueue->start();
    mQueuePaused = false;
  }
  // A seek: what the queue holds of the old position must not be heard after it.
  const uint64_t seeks = player->soundSeeks();
  if (seeks != mSeeksSeen) {
    mSeeksSeen = seeks;
    mQueue->reset();
  }
  // Full: a buffer played (or flushed) posts when there is room again.
  if (mAheadMs.load() >= kAheadMs) return false;
  ULink* frame = player->getAudioFrame(nullptr, false);
  if (frame == nullptr) return false;
  mLastTakenMs = frame->time;
  platform::AudioQueueBuffer* buffer = nullptr;
  const uint32_t bytes = frame->size > 0 ? static_cast<uint32_t>(frame->size) : 0;
  if (bytes > 0 && frame->item && mQueue->allocateBuffer(bytes, &buffer) == 0) {
    // The queue plays a copy, so the frame's pool slot goes back at once: the decoder has only
    // 4, and holding them until played would bound the sound ahead to theirs.
    std::memcpy(buffer->audioData, frame->item, bytes);
    buffer->byteSize = bytes;
    const double lengthMs = 1000.0 * (bytes / (2 * kOutputChannels)) / std::max(1, mSampleRate.load());
    auto* tag = new BufferTag{frame->time, lengthMs, seeks};
    buffer->userData = tag;
    mAheadMs.fetch_add(lengthMs);
    mFramesHeld.fetch_add(1);
    if (mQueue->enqueueBuffer(buffer) != 0) {
      buffer->userData = nullptr;
      mQueue->freeBuffer(buffer);
      mAheadMs.fetch_sub(lengthMs);
      mFramesHeld.fetch_sub(1);
      delete tag;
    }
  }
  player->putAudioFrame(frame);
  return true;
}
