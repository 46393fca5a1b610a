#include "engine/output/urender_audio_queue.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "platform/log.h"

namespace {

constexpr std::chrono::milliseconds kIdlePoll{30};   // inactive or paused
constexpr std::chrono::milliseconds kFramePoll{1};   // connected, no frame ready
constexpr int kMaxSampleFmt = 9;                      // AVSampleFormat values a source may carry
constexpr int kOutputChannels = 2;                    // the audio decoder's output: s16 stereo

}  // namespace

URenderAudioQueue::URenderAudioQueue(const char* name, URenderOwner* owner) : URender(name, owner) {
  mRunning = true;
}

URenderAudioQueue::~URenderAudioQueue() {
  mRunning = false;
  join();
  std::unique_ptr<platform::AudioQueue> queue;
  {
    ULockGuard guard(mLock);
    queue = std::move(mQueue);
    mActive = false;
  }
  // Disposing stops the queue: a frame still queued would otherwise keep its pool slot.
  if (queue) queue->stop(true);
  queue.reset();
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
  if (!mQueue) {
    platform::AudioFormat format;
    format.sampleRate = static_cast<double>(player->sampleRate());
    format.channels = kOutputChannels;
    format.bitsPerChannel = 16;
    mSampleRate = player->sampleRate();
    // Each queue serves one pipeline; its callback hands frames back to that pipeline only, so a
    // later connection never receives frames of an earlier one.
    auto queue = platform::AudioQueue::create(
        format,
        [this, player](platform::AudioQueue& q, platform::AudioQueueBuffer* buffer) {
          onBufferDone(player, buffer, buffer->played);
          q.freeBuffer(buffer);
        },
        mSink);
    if (!queue) {
      platform::log_error("URenderAudioQueue::connect AudioQueueNewOutput failed, rate %d", player->sampleRate());
      return -1;
    }
    queue->setVolume(1.0f);
    queue->start();
    mQueue = std::move(queue);
  }
  mPlayer = player;
  mActive = true;
  return 0;
}

void URenderAudioQueue::disconnect() {
  std::unique_ptr<platform::AudioQueue> queue;
  {
    ULockGuard guard(mLock);
    mActive = false;
    if (mPlayer.load() == nullptr) return;
    // Stop hands every queued frame back through the callback before it returns, so all of the
    // pipeline's PCM slots are back in its pool when the disconnect returns.
    if (mQueue) mQueue->stop(true);
    queue = std::move(mQueue);
    mPlayer = nullptr;
  }
  queue.reset();
}

void URenderAudioQueue::onBufferDone(Quvix* player, platform::AudioQueueBuffer* buffer, bool played) {
  auto* frame = static_cast<ULink*>(buffer->userData);
  if (played && frame != nullptr) {
    mFramesPlayed.fetch_add(1);
    const double ms = frame->time + 1000.0 * (buffer->byteSize / 4) / std::max(1, mSampleRate.load());
    mPlayedUntilMs = ms;
  }
  if (frame != nullptr) {
    // A stopping pipeline is left alone: its decoders may be going away.
    if (!player->stopRequested()) player->putAudioFrame(frame);
    mFramesHeld.fetch_sub(1);
  }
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
    if (pausedSeen && mQueue) {
      mQueue->reset();
      mQueue->start();
    }
    ULink* frame = player->getAudioFrame(nullptr, false);
    if (frame != nullptr) {
      mFramesHeld.fetch_add(1);
      mLastTakenMs = frame->time;
      platform::AudioQueueBuffer* buffer = nullptr;
      const uint32_t bytes = frame->size > 0 ? static_cast<uint32_t>(frame->size) : 0;
      if (mQueue && bytes > 0 && frame->item && mQueue->allocateBuffer(bytes, &buffer) == 0) {
        std::memcpy(buffer->audioData, frame->item, bytes);
        buffer->byteSize = bytes;
        buffer->userData = frame;
        if (mQueue->enqueueBuffer(buffer) != 0) {
          buffer->userData = nullptr;
          mQueue->freeBuffer(buffer);
          player->putAudioFrame(frame);
          mFramesHeld.fetch_sub(1);
        }
      } else {
        // Not played, but its pool slot goes back: the decoder has only 4.
        player->putAudioFrame(frame);
        mFramesHeld.fetch_sub(1);
      }
      mLock.unlock();
    } else {
      mLock.unlock();
      std::this_thread::sleep_for(kFramePoll);
    }
  }
}
