// Audio output queue: the caller allocates buffers, fills them with interleaved signed 16-bit PCM
// and enqueues them; the queue's own thread plays them through a sink at real-time pace and hands
// each buffer back through the output callback once it has played.
//
// Contract the engine relies on:
// - the callback runs on the queue's thread for played buffers, and on the calling thread for the
//   buffers that stop() and reset() flush: both return only after every queued buffer came back;
// - after dispose (the destructor) no callback runs;
// - pause() keeps the queued buffers; start() resumes; reset() flushes and keeps the run state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct AudioFormat {
  double sampleRate = 0;  // frames per second
  int channels = 0;       // interleaved
  int bitsPerChannel = 16;
  int bytesPerFrame() const { return channels * bitsPerChannel / 8; }
};

struct AudioQueueBuffer {
  void* audioData = nullptr;
  uint32_t capacity = 0;  // bytes
  uint32_t byteSize = 0;  // bytes to play
  void* userData = nullptr;
  bool played = false;    // set before the callback: true after play, false when stop/reset flushed it
};

// How often a queue was asked to start, pause, reset and stop (what its owner did to it).
struct AudioQueueCounters {
  int starts = 0;
  int pauses = 0;
  int resets = 0;
  int stops = 0;
};

// Where played sound goes. `play` is called on the queue's thread with volume already applied.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void open(const AudioFormat& format) = 0;
  virtual void play(const int16_t* samples, size_t frames) = 0;
  virtual void close() = 0;
};

// Discards the sound; the queue still plays at real-time pace.
std::shared_ptr<AudioSink> make_null_audio_sink();
// Writes a RIFF/WAVE file; the header's sizes are brought up to date at each close. Several queues
// may play into one WAV sink one after the other when their formats agree.
std::shared_ptr<AudioSink> make_wav_audio_sink(const std::string& path);

// The sink new queues use when none is given: the null sink unless set otherwise.
void set_default_audio_sink(std::shared_ptr<AudioSink> sink);
std::shared_ptr<AudioSink> default_audio_sink();

class AudioQueue {
 public:
  using OutputCallback = std::function<void(AudioQueue& queue, AudioQueueBuffer* buffer)>;

  // Null when the format is unusable (rate not above 0, no channels, not 16 bits).
  static std::unique_ptr<AudioQueue> create(const AudioFormat& format, OutputCallback callback,
                                            std::shared_ptr<AudioSink> sink = nullptr);
  ~AudioQueue();  // dispose: stops at once, frees every buffer, no callback afterwards
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // 0 on success, -1 on failure (as the platform's status codes: non-zero is an error).
  int allocateBuffer(uint32_t capacity, AudioQueueBuffer** out);
  int freeBuffer(AudioQueueBuffer* buffer);
  int enqueueBuffer(AudioQueueBuffer* buffer);
  int start();
  int pause();
  int stop(bool immediate);
  int reset();
  void setVolume(float volume);
  float volume() const;

  const AudioFormat& format() const;
  // Frames handed to the sink since creation (the queue's playback clock).
  int64_t playedFrames() const;
  bool isRunning() const;
  size_t allocatedBuffers() const;
  AudioQueueCounters counters() const;

 struct Impl;  // opaque

 private:
  explicit AudioQueue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
