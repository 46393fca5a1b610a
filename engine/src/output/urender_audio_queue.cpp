#include "engine/output/urender_audio_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "platform/log.h"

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

// What wakes the audio thread.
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

// The output a connection asked for, which the audio thread makes.
struct URenderAudioQueue::OpenRequest {
  uint64_t number = 0;
  platform::AudioFormat format;
  platform::AudioQueue::OutputCallback callback;
  std::shared_ptr<platform::AudioSink> sink;
};

URenderAudioQueue::URenderAudioQueue(const char* name, URenderOwner* owner)
    : URender(name, owner), mWaker(std::make_shared<Waker>()) {
  mRunning = true;
  mLongestWait = kLongestWait.count();
}

URenderAudioQueue::~URenderAudioQueue() {
  stop();
  std::unique_ptr<platform::AudioQueue> queue;
  {
    ULockGuard guard(mLock);
    queue = std::move(mQueue);
    mOpenWanted.reset();
    mActive = false;
  }
  // Disposing stops the queue: what is still queued is handed back first.
  if (queue) queue->stop(true);
  queue.reset();
  mPlayer = nullptr;
}

void URenderAudioQueue::stop() {
  mRunning = false;
  {
    ULockGuard guard(mLock);
    // An output being made for a server slow to answer is given up: the thread ends at once.
    if (mOpening != 0) mGiveUpOpen = true;
    if (mQueue) mQueue->stop(true);
  }
  mWaker->post();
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
  if (!mQueue && !mOpenWanted) {
    auto request = std::make_unique<OpenRequest>();
    request->number = ++mOpenNumber;
    request->format.sampleRate = static_cast<double>(player->sampleRate());
    request->format.channels = kOutputChannels;
    request->format.bitsPerChannel = 16;
    // Each queue serves one pipeline; its callback tells that pipeline only what is heard, so a
    // later connection never hears of an earlier one's sound. It runs only for buffers enqueued,
    // never for a queue made after its connection ended.
    request->callback = [this, player](platform::AudioQueue& q, platform::AudioQueueBuffer* buffer) {
      onBufferDone(player, buffer, buffer->played);
      q.freeBuffer(buffer);
    };
    request->sink = mSink;
    mOpenWanted = std::move(request);
    mSampleRate = player->sampleRate();
    mVolume = 1.0f;
  }
  mSeeksSeen = player->soundSeeks();
  mPlayer = player;
  mActive = true;
  mWaker->post();
  return 0;
}

void URenderAudioQueue::disconnect() {
  std::unique_ptr<platform::AudioQueue> queue;
  {
    ULockGuard guard(mLock);
    mActive = false;
    if (mPlayer.load() == nullptr) return;
    // Stop hands every queued buffer back through the callback before it returns: nothing of this
    // pipeline is heard after the disconnect returns.
    if (mQueue) mQueue->stop(true);
    queue = std::move(mQueue);
    mQueuePaused = false;
    mOpenWanted.reset();
    // An output still being made is no longer wanted: a server slow to answer is not waited for.
    if (mOpening != 0) mGiveUpOpen = true;
    mPlayer = nullptr;
  }
  mWaker->post();
  queue.reset();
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

// Makes the output the connection asked for, when it asked for one. Opening it may wait for a
// sound server (up to platform::kSoundServerAnswerMs): the wait runs without the lock, so neither
// connect nor disconnect (the controller, answering the user) waits for it, and a disconnect or a
// stop meanwhile gives it up.
void URenderAudioQueue::openWanted() {
  OpenRequest request;
  {
    ULockGuard guard(mLock);
    // Looked at under the lock, which stop() takes after clearing it: either stop sees this open
    // and gives it up, or this sees the stop.
    if (!mOpenWanted || !mRunning.load()) return;
    request = *mOpenWanted;
    mOpening = request.number;
    mGiveUpOpen = false;
  }
  auto queue = platform::AudioQueue::create(request.format, request.callback, request.sink, &mGiveUpOpen);
  if (!queue)
    platform::log_error("URenderAudioQueue::connect AudioQueueNewOutput failed, rate %d",
                        static_cast<int>(request.format.sampleRate));
  std::unique_ptr<platform::AudioQueue> unwanted;
  {
    ULockGuard guard(mLock);
    mOpening = 0;
    if (mOpenWanted && mOpenWanted->number == request.number) {
      // A queue that could not be made leaves the connection without sound.
      mOpenWanted.reset();
      mQueue = std::move(queue);
      if (mQueue) {
        mQueue->setVolume(mVolume);
        mQueue->start();
      }
    } else {
      unwanted = std::move(queue);
    }
  }
  unwanted.reset();
}

void URenderAudioQueue::render() {
  auto framePoll = kFramePollFirst;
  while (mRunning.load()) {
    // Taken before looking: an event from here on ends the wait below at once.
    const uint64_t seen = mWaker->seen();
    openWanted();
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
  // Not made (yet): nothing can play; the sound waits in the pipeline.
  if (!mQueue) return false;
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
