#include "engine/output/urender_audio_queue.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

constexpr std::chrono::milliseconds kIdlePoll{30};   // inactive or paused
constexpr std::chrono::milliseconds kFramePoll{1};   // connected, no frame ready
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

URenderAudioQueue::URenderAudioQueue(const char* name, URenderOwner* owner) : URender(name, owner) {
  mRunning = true;
}

URenderAudioQueue::~URenderAudioQueue() {
  mRunning = false;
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
  {
    ULockGuard guard(mLock);
    if (mQueue) mQueue->stop(true);
  }
  join();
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
    if (mOpening) made = mOpening->abandon();
    mOpening.reset();
    mPlayer = nullptr;
  }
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
  mAheadMs.fetch_sub(tag->lengthMs);
  mFramesHeld.fetch_sub(1);
  delete tag;
  buffer->userData = nullptr;
}

void URenderAudioQueue::render() {
  while (mRunning.load()) {
    bool pausedSeen = false;
    for (;;) {
      mLock.lock();
      Quvix* player = mPlayer.load();
      if (!mActive || player == nullptr) {
        mLock.unlock();
        std::this_thread::sleep_for(kIdlePoll);
        if (!mRunning.load()) return;
        continue;
      }
      if (player->getState() == QUVIX_PAUSED) {
        if (!pausedSeen && mQueue) mQueue->pause();
        mLock.unlock();
        std::this_thread::sleep_for(kIdlePoll);
        pausedSeen = true;
        if (!mRunning.load()) return;
        continue;
      }
      break;  // the lock stays held
    }
    Quvix* player = mPlayer.load();
    if (!mQueue) {
      // Still being made: nothing can play yet; the sound waits in the pipeline.
      std::unique_ptr<platform::AudioQueue> made;
      if (mOpening && mOpening->take(&made)) {
        mOpening.reset();
        mQueue = std::move(made);
        if (mQueue) {
          mQueue->setVolume(mVolume);
          mQueue->start();
        }
      }
      if (!mQueue) {
        mLock.unlock();
        std::this_thread::sleep_for(kFramePoll);
        continue;
      }
    }
    // What was queued before the pause plays on from where it stopped.
    if (pausedSeen) mQueue->start();
    // A seek: what the queue holds of the old position must not be heard after it.
    const uint64_t seeks = player->soundSeeks();
    if (seeks != mSeeksSeen) {
      mSeeksSeen = seeks;
      mQueue->reset();
    }
    if (mAheadMs.load() >= kAheadMs) {
      mLock.unlock();
      std::this_thread::sleep_for(kFramePoll);
      continue;
    }
    ULink* frame = player->getAudioFrame(nullptr, false);
    if (frame != nullptr) {
      mLastTakenMs = frame->time;
      platform::AudioQueueBuffer* buffer = nullptr;
      const uint32_t bytes = frame->size > 0 ? static_cast<uint32_t>(frame->size) : 0;
      if (mQueue && bytes > 0 && frame->item && mQueue->allocateBuffer(bytes, &buffer) == 0) {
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
      mLock.unlock();
    } else {
      mLock.unlock();
      std::this_thread::sleep_for(kFramePoll);
    }
  }
}
