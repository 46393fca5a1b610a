// The audio thread ("audioqueue"): takes the connected pipeline's PCM frames and plays them through
// an audio output queue, one queue buffer (a copy) per frame. A frame's pool slot goes back to the
// pipeline as soon as it is copied; the sound queued ahead is bounded by its length (half a second),
// so a sound server keeps a few hundred milliseconds. Each played buffer tells the pipeline what is
// heard (Quvix::noteSoundHeard), the clock its pictures follow. The queue pauses while the pipeline
// is paused and plays on when it resumes; a seek drops what it holds. The thread sleeps while there
// is nothing to do and is woken by what it waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/core/ulock.h"
#include "engine/output/urender.h"
#include "platform/audio_queue.h"

class URenderAudioQueue : public URender {
 public:
  URenderAudioQueue(const char* name, URenderOwner* owner);
  ~URenderAudioQueue() override;

  void stop() override;
  // 0, or -1 (nothing changes) for a null pipeline, a second one, or one without usable sound
  // (channels below 1, sample rate not above 0, sample format outside 0..9). The output queue is
  // made on the audio thread, which may wait for a slow sound server meanwhile; the caller does not.
  int connect(Quvix* player) override;
  // Stops the queue at once (every queued frame goes back to the pipeline) and drops it.
  void disconnect() override;
  void render() override;
  void setVolume(float volume);
  // Whoever pauses or starts the connected pipeline tells the thread, which then pauses or starts
  // the output at once (it sleeps until something happens; without this it looks again within a
  // quarter of a second).
  void playStateChanged();

  // Where new queues play; the platform's default sink when null.
  void setSink(std::shared_ptr<platform::AudioSink> sink);

  // For tests, the demo and benchmarks.
  bool active();
  // PCM frames taken from the pipeline whose sound is queued and not yet played.
  int framesHeld() const { return mFramesHeld.load(); }
  int64_t framesPlayed() const { return mFramesPlayed.load(); }
  // Media time (ms) of the last frame taken: the pipeline's audio clock.
  double lastTakenMs() const { return mLastTakenMs.load(); }
  // Media time (ms) up to which sound has played (end of the last buffer handed back after play).
  double playedUntilMs() const { return mPlayedUntilMs.load(); }
  // Calls the current queue received, zeros without a queue.
  platform::AudioQueueCounters queueCounters();
  int64_t queuePlayedFrames();
  // The longest the thread sleeps without an event (a quarter of a second unless set).
  void setLongestWait(std::chrono::milliseconds limit);
  // Times the thread went to sleep.
  int64_t waits();

 private:
  void onBufferDone(Quvix* player, platform::AudioQueueBuffer* buffer, bool played);
  bool turn(Quvix* player);

  struct Waker;
  const std::shared_ptr<Waker> mWaker;
  std::atomic<int64_t> mLongestWait{0};  // ms

  std::atomic<bool> mRunning{false};
  bool mActive = false;  // under mLock
  ULock mLock{ULock::kRecursive};
  std::unique_ptr<platform::AudioQueue> mQueue;  // under mLock
  // Under mLock: mQueue was paused for the pipeline's pause and plays on when it starts. Kept with
  // the queue rather than by its address, which a queue made after a reconnect may take over.
  bool mQueuePaused = false;
  std::shared_ptr<platform::AudioSink> mSink;    // under mLock
  std::atomic<int> mSampleRate{0};
  std::atomic<int> mFramesHeld{0};
  std::atomic<int64_t> mFramesPlayed{0};
  std::atomic<double> mLastTakenMs{-1};
  std::atomic<double> mPlayedUntilMs{-1};
  void openWanted();
  struct OpenRequest;
  std::unique_ptr<OpenRequest> mOpenWanted;  // under mLock: the connection's output, not made yet
  uint64_t mOpenNumber = 0;                  // under mLock: requests made
  uint64_t mOpening = 0;                     // under mLock: the request being made (0: none)
  std::atomic<bool> mGiveUpOpen{false};      // set under mLock: the open in progress is not wanted
  float mVolume = 1.0f;                      // under mLock
  std::atomic<double> mAheadMs{0};  // sound queued and not yet played (or flushed)
  uint64_t mSeeksSeen = 0;          // the connected pipeline's soundSeeks(), under mLock
};
