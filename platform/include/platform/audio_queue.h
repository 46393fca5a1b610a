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

#include <atomic>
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

// Lets one thread end another's wait for a sound server (a connection, a stream, a probe) early:
// once it is set, the wait ends within kGiveUpNoticedMs as if no answer came. Null: never given up.
using GiveUp = const std::atomic<bool>*;
constexpr int kGiveUpNoticedMs = 25;

// Where played sound goes. `play` is called on the queue's thread with volume already applied.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // A sink that waits for a device gives up when `giveUp` is set; it then plays nothing.
  virtual void open(const AudioFormat& format, GiveUp giveUp) = 0;
  virtual void play(const int16_t* samples, size_t frames) = 0;
  virtual void close() = 0;

  // A sink in front of a sound device keeps time: it answers how many of the frames handed to
  // `play` since `open` the device has played, its latency counted. The queue then writes ahead
  // and hands each buffer back once that count has passed the buffer's end. Other sinks, and a
  // device sink whose device went away, answer -1: the queue paces by the wall clock.
  virtual int64_t deviceFramesPlayed() { return -1; }
  // What the device reports as its latency (written to heard), in seconds; -1 when none.
  virtual double latencySeconds() { return -1; }
  // The queue paused, started again, or dropped what it handed over and the device has not played.
  virtual void pause() {}
  virtual void resume() {}
  virtual void flush() {}
};

// Discards the sound; the queue still plays at real-time pace.
std::shared_ptr<AudioSink> make_null_audio_sink();
// Writes a RIFF/WAVE file; the header's sizes are brought up to date at each close. Several queues
// may play into one WAV sink one after the other when their formats agree.
std::shared_ptr<AudioSink> make_wav_audio_sink(const std::string& path);

// Plays through a sound server over the PulseAudio protocol (PipeWire speaks it too); `server` as
// libpulse names servers ("unix:/path/native"), empty for the user's default server. One stream
// per open. When the server cannot be reached, or goes away while playing, it logs once and the
// sound goes nowhere: the queue plays on, paced like the null sink.
std::shared_ptr<AudioSink> make_pulse_audio_sink(const std::string& server = "");
// For tests, what a slow machine and a sound card do to a sink of make_pulse_audio_sink, on
// purpose. While the result of the first lives, the sink's main loop is held, as in a process
// starved of processor time: the server plays on, but its answers and notices wait unread and the
// sound played meanwhile waits unsent. The thread that holds it may call the sink (the loop's lock
// is recursive); null when the sink is no open sound server sink. The second makes the server's
// device hold `ms` more sound than the server says in every answer read from then on (a sound
// card's own buffer, which does not drain while the stream plays nothing; the tests' null sink
// reports next to none).
std::shared_ptr<void> hold_pulse_audio_sink_for_testing(AudioSink& sink);
void add_pulse_device_latency_for_testing(AudioSink& sink, int ms);
// For tests, a process whose loop is starved just after an answer of the server reached it: the
// sink's loop waits as the answer to its next timing request comes (the one on its way, else one
// asked now), before the sink takes it in, while `starved` runs (the server plays on); then it takes
// the answer in and waits again while `taken` runs, before it reads anything more. Both run on the
// calling thread and may call the sink. False, with neither run, when the sink is no open sound
// server sink or no answer came within kSoundServerAnswerMs.
bool starve_pulse_audio_sink_at_answer_for_testing(AudioSink& sink, const std::function<void()>& starved,
                                                   const std::function<void()>& taken);
// How long a sound server may take to answer a connection, a stream or a probe: a server that is
// not running is refused at once; one that runs but is slow (starting on its first connection, a
// loaded machine) is waited for rather than given up on.
constexpr int kSoundServerAnswerMs = 10000;
// Whether a sound server answers at `server` (empty: the default) within `timeoutMs`; never starts
// one. `name` receives the server's address on success.
bool pulse_server_answers(const std::string& server, int timeoutMs, std::string* name = nullptr,
                          GiveUp giveUp = nullptr);

// The sink new queues use when none is given. Unless set here, it is chosen at the first call and
// the choice logged: $ZIZEZER_AUDIO_SINK "null", "wav" (to $ZIZEZER_AUDIO_WAV, else
// "zizezer-audio.wav") or "pulse" picks one; unset, the sound server when one answers, the null
// sink otherwise. While none has answered, each call looks again (a server not running refuses at
// once; one slow to answer is waited for by the caller alone, which may give it up), so a server
// started after the program plays from the next queue on, and finding it is logged too. With the
// server each call gives a sink of its own (a stream per queue). A probe given up chooses nothing:
// that call gives the null sink and the next one probes again.
void set_default_audio_sink(std::shared_ptr<AudioSink> sink);
std::shared_ptr<AudioSink> default_audio_sink(GiveUp giveUp = nullptr);
// `tell` hears, once and on the thread that chose, why the default chosen plays nothing when
// nothing silent was asked for (no sound server answered, the first time none did): what a
// program says to its user.
void on_silent_default_audio_sink(std::function<void(const std::string& why)> tell);

class AudioQueue {
 public:
  using OutputCallback = std::function<void(AudioQueue& queue, AudioQueueBuffer* buffer)>;

  // Null when the format is unusable (rate not above 0, no channels, not 16 bits). Opening the sink
  // may wait for a sound server (up to kSoundServerAnswerMs); `giveUp` ends that wait early, and
  // the queue then plays into nothing.
  static std::unique_ptr<AudioQueue> create(const AudioFormat& format, OutputCallback callback,
                                            std::shared_ptr<AudioSink> sink = nullptr, GiveUp giveUp = nullptr);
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
