#include "platform/audio_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/thread.h"

namespace platform {
namespace {

// A buffer that starts this late after the previous one ended counts as a gap in the sound.
constexpr std::chrono::milliseconds kLateRestart{50};

class NullSink final : public AudioSink {
 public:
  void open(const AudioFormat&, GiveUp) override {}
  void play(const int16_t*, size_t) override {}
  void close() override {}
};

void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

class WavSink final : public AudioSink {
 public:
  explicit WavSink(std::string path) : path_(std::move(path)) {}
  ~WavSink() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
      write_header();
      std::fclose(file_);
    }
  }

  void open(const AudioFormat& format, GiveUp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
      file_ = std::fopen(path_.c_str(), "wb");
      if (!file_) return;
      format_ = format;
      data_bytes_ = 0;
      write_header();
    } else if (format.channels != format_.channels || format.sampleRate != format_.sampleRate) {
      // One WAV file holds one format; a queue of another format plays into nothing.
      mismatched_ = true;
      return;
    }
    mismatched_ = false;
  }

  void play(const int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || mismatched_) return;
    size_t bytes = frames * static_cast<size_t>(format_.bytesPerFrame());
    std::fwrite(samples, 1, bytes, file_);
    data_bytes_ += bytes;
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    write_header();
    std::fflush(file_);
  }

 private:
  void write_header() {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put_le32(h + 4, static_cast<uint32_t>(36 + data_bytes_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);
    put_le16(h + 22, static_cast<uint16_t>(format_.channels));
    put_le32(h + 24, static_cast<uint32_t>(format_.sampleRate));
    put_le32(h + 28, static_cast<uint32_t>(format_.sampleRate * format_.bytesPerFrame()));
    put_le16(h + 32, static_cast<uint16_t>(format_.bytesPerFrame()));
    put_le16(h + 34, static_cast<uint16_t>(format_.bitsPerChannel));
    std::memcpy(h + 36, "data", 4);
    put_le32(h + 40, static_cast<uint32_t>(data_bytes_));
    long pos = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    if (pos > static_cast<long>(sizeof h)) std::fseek(file_, pos, SEEK_SET);
  }

  std::mutex mutex_;
  std::string path_;
  FILE* file_ = nullptr;
  AudioFormat format_;
  uint64_t data_bytes_ = 0;
  bool mismatched_ = false;
};

std::mutex g_default_mutex;
std::shared_ptr<AudioSink> g_default_sink;
// NoServer: left to choose, no sound server answered yet; each later call looks again, so a server
// started after the program is used from the next play on.
enum class DefaultKind { Unchosen, Null, Wav, Pulse, NoServer };
DefaultKind g_default_kind = DefaultKind::Unchosen;
std::shared_ptr<AudioSink> g_no_server_sink;  // what plays while no sound server answers
std::function<void(const std::string&)> g_silent_default_told;

// Chooses the default by the setting (under g_default_mutex) and logs the choice; leaves it
// unchosen when it is left to the sound server's presence, which the caller probes for.
void choose_default_sink_by_setting() {
  const char* env = std::getenv("ZIZEZER_AUDIO_SINK");
  const std::string want = env ? env : "";
  if (want == "null") {
    g_default_kind = DefaultKind::Null;
    log_plain("audio output: null sink (ZIZEZER_AUDIO_SINK=null)");
  } else if (want == "wav") {
    const char* path = std::getenv("ZIZEZER_AUDIO_WAV");
    const std::string file = path && *path ? path : "zizezer-audio.wav";
    g_default_kind = DefaultKind::Wav;
    g_default_sink = make_wav_audio_sink(file);
    log_plain("audio output: WAV file %s (ZIZEZER_AUDIO_SINK=wav)", file.c_str());
  } else if (want == "pulse") {
    // Asked for by name: used even when no server answers now (each stream logs its own failure).
    g_default_kind = DefaultKind::Pulse;
    log_plain("audio output: sound server (ZIZEZER_AUDIO_SINK=pulse)");
  } else {
    if (!want.empty()) log_plain("audio output: unknown ZIZEZER_AUDIO_SINK \"%s\" (null, wav or pulse)", want.c_str());
  }
}

}  // namespace

std::shared_ptr<AudioSink> make_null_audio_sink() { return std::make_shared<NullSink>(); }
std::shared_ptr<AudioSink> make_wav_audio_sink(const std::string& path) {
  return std::make_shared<WavSink>(path);
}

void set_default_audio_sink(std::shared_ptr<AudioSink> sink) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_default_sink = std::move(sink);
}

void on_silent_default_audio_sink(std::function<void(const std::string& why)> tell) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  g_silent_default_told = std::move(tell);
}

std::shared_ptr<AudioSink> default_audio_sink(GiveUp giveUp) {
  {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (g_default_sink) return g_default_sink;
    if (g_default_kind == DefaultKind::Unchosen) choose_default_sink_by_setting();
    if (g_default_kind == DefaultKind::Pulse) return make_pulse_audio_sink();
    if (g_default_kind == DefaultKind::Null || g_default_kind == DefaultKind::Wav) {
      if (!g_default_sink) g_default_sink = make_null_audio_sink();
      return g_default_sink;
    }
  }
  // Left to the server's presence: probed without the lock, so that nobody else waits for a server
  // slow to answer (only the caller, which may give it up). A server that is not running refuses
  // at once, so looking again at each play while there is none costs nothing.
  std::string server;
  const bool answered = pulse_server_answers("", kSoundServerAnswerMs, &server, giveUp);
  std::function<void(const std::string&)> tell;
  std::shared_ptr<AudioSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (g_default_sink) return g_default_sink;  // set meanwhile
    const bool unchosen = g_default_kind == DefaultKind::Unchosen || g_default_kind == DefaultKind::NoServer;
    if (answered) {
      // The first to find it says so (after none answered, this says the sound goes there now).
      if (unchosen) log_plain("audio output: sound server %s", server.c_str());
      g_default_kind = DefaultKind::Pulse;
      return make_pulse_audio_sink();
    }
    if (giveUp && giveUp->load()) return make_null_audio_sink();  // nothing learnt: chooses nothing
    if (g_default_kind == DefaultKind::Pulse) return make_pulse_audio_sink();  // found by another meanwhile
    if (g_default_kind == DefaultKind::Unchosen) {
      g_default_kind = DefaultKind::NoServer;
      log_plain("audio output: null sink (no sound server answered)");
      tell = g_silent_default_told;
    }
    if (!g_no_server_sink) g_no_server_sink = make_null_audio_sink();
    sink = g_no_server_sink;
  }
  if (tell) tell("no sound server answered");  // outside the lock: it may ask for the sink itself
  return sink;
}

namespace {
// A device sink is written this far ahead of what it has played, at most: what a sound server
// keeps so that a late wake-up on a loaded machine never lets it run dry. More than the engine's
// audio thread keeps ahead (0.5 s), so all of that lead sits in the server: held back here, it
// did not help when this thread, the client library's or the server itself was starved (a 0.4 s
// stall ran a server handed 0.3 s dry for a tenth of a second). Its target latency stays 0.25 s.
constexpr double kDeviceAheadSeconds = 0.55;
// While waiting on a device the queue looks at its position at least this often.
constexpr std::chrono::milliseconds kDevicePoll{20};

struct InFlight {
  AudioQueueBuffer* buffer;
  int64_t end;  // device sink: the sink's frame count at the buffer's end
};
}  // namespace

struct AudioQueue::Impl {
  AudioFormat format;
  OutputCallback callback;
  std::shared_ptr<AudioSink> sink;

  mutable std::mutex mutex;
  std::condition_variable cond;
  std::deque<AudioQueueBuffer*> queued;
  std::set<AudioQueueBuffer*> allocated;
  AudioQueueBuffer* playing = nullptr;  // taken off `queued`, being handed to the sink
  std::deque<InFlight> inflight;         // handed to the sink, not yet played
  bool running = false;
  bool quit = false;
  uint64_t generation = 0;     // bumped by stop/reset so a buffer being written is not handed back twice
  int64_t sink_written = 0;    // frames handed to the sink since open
  std::atomic<float> volume{1.0f};
  std::atomic<int64_t> played_frames{0};
  std::thread thread;
  std::vector<int16_t> scratch;
  AudioQueueCounters counters;

  void run(AudioQueue& self);
};

// The queue's thread. Two ways of keeping time:
// - by the wall clock (null and WAV sinks, a device sink whose device went away): one buffer at a
//   time goes to the sink and comes back when its duration has passed;
// - by the device (a sink that answers deviceFramesPlayed): buffers go to the sink up to a bound
//   ahead of what the device has played, and each comes back once the device played its end.
void AudioQueue::Impl::run(AudioQueue& self) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex);
  Clock::time_point due = Clock::now();  // wall clock: when the buffer in flight has played
  bool was_idle = true;
  uint64_t seen_generation = generation;
  const double rate = format.sampleRate;
  auto duration_of = [rate](int64_t frames) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(frames) / rate));
  };
  while (!quit) {
    lock.unlock();
    const int64_t device = sink->deviceFramesPlayed();
    lock.lock();
    if (quit) break;
    if (seen_generation != generation) {
      seen_generation = generation;  // flushed: what comes next starts the wall clock again
      was_idle = true;
    }
    const bool by_device = device >= 0;
    const Clock::time_point now = Clock::now();

    // Hand back what has played. Buffers written to a device that went away come back at once:
    // their sound is lost, and the clock goes on by the wall from here.
    if (!inflight.empty()) {
      const InFlight done = inflight.front();
      const bool played = done.end >= 0 ? (!by_device || device >= done.end) : now >= due;
      if (played) {
        inflight.pop_front();
        played_frames.fetch_add(static_cast<int64_t>(done.buffer->byteSize / static_cast<uint32_t>(format.bytesPerFrame())));
        done.buffer->played = true;
        lock.unlock();
        callback(self, done.buffer);
        lock.lock();
        cond.notify_all();
        continue;
      }
    }

    // Hand the next buffer to the sink.
    const bool room = by_device ? sink_written - device < static_cast<int64_t>(kDeviceAheadSeconds * rate)
                                : inflight.empty();
    if (running && !queued.empty() && room) {
      AudioQueueBuffer* buf = queued.front();
      queued.pop_front();
      playing = buf;
      const uint64_t gen = generation;
      const size_t frames = buf->byteSize / static_cast<uint32_t>(format.bytesPerFrame());
      // The wall clock starts again after a gap (start, underrun): only continuous play accumulates.
      // Waking up a little after `due` is no gap: restarting the clock there would add every
      // wake-up delay to the played time and the sound would drift behind the wall clock.
      if (!by_device) {
        if (was_idle || due + kLateRestart < now) due = now;
        due += duration_of(static_cast<int64_t>(frames));
      }
      was_idle = false;
      const float vol = volume.load();
      // Played from a copy: the owner may free or refill the buffer once it is handed back.
      const int16_t* data = static_cast<const int16_t*>(buf->audioData);
      const size_t samples = frames * static_cast<size_t>(format.channels);
      scratch.assign(data, data + samples);
      if (vol != 1.0f) {
        for (auto& s : scratch)
          s = static_cast<int16_t>(std::clamp(static_cast<float>(s) * vol, -32768.0f, 32767.0f));
      }
      lock.unlock();
      sink->play(scratch.data(), frames);
      lock.lock();
      sink_written += static_cast<int64_t>(frames);
      // A stop, reset or free while the sink had it took the buffer back already.
      if (playing == buf && generation == gen && !quit) {
        inflight.push_back({buf, by_device ? sink_written : -1});
      }
      if (playing == buf) playing = nullptr;
      cond.notify_all();
      if (generation != gen) {
        // Flushed while the sink was taking it: what it took must not be heard after the flush.
        lock.unlock();
        sink->flush();
        lock.lock();
      }
      continue;
    }

    // Wait for what comes next.
    if (inflight.empty() && (queued.empty() || !running)) {
      was_idle = true;
      cond.wait(lock);
    } else if (by_device) {
      if (!running) {
        cond.wait(lock);  // the device is paused: nothing plays until start, reset or stop
        continue;
      }
      Clock::duration wait = kDevicePoll;
      if (!inflight.empty()) wait = std::min(wait, duration_of(std::max<int64_t>(inflight.front().end - device, 0)));
      cond.wait_until(lock, now + std::max<Clock::duration>(wait, std::chrono::milliseconds(1)));
    } else if (!inflight.empty()) {
      cond.wait_until(lock, due);
    } else {
      cond.wait(lock);
    }
  }
}

std::unique_ptr<AudioQueue> AudioQueue::create(const AudioFormat& format, OutputCallback callback,
                                               std::shared_ptr<AudioSink> sink, GiveUp giveUp) {
  if (!(format.sampleRate > 0) || format.channels < 1 || format.bitsPerChannel != 16 || !callback)
    return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->format = format;
  impl->callback = std::move(callback);
  impl->sink = sink ? std::move(sink) : default_audio_sink(giveUp);
  impl->sink->open(format, giveUp);
  std::unique_ptr<AudioQueue> q(new AudioQueue(std::move(impl)));
  Impl* im = q->impl_.get();
  AudioQueue* self = q.get();
  q->impl_->thread = start_named_thread("audio output", [im, self] { im->run(*self); });
  return q;
}

AudioQueue::AudioQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AudioQueue::~AudioQueue() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->quit = true;
    impl_->cond.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (AudioQueueBuffer* b : impl_->allocated) {
    std::free(b->audioData);
    delete b;
  }
  impl_->sink->close();
}

int AudioQueue::allocateBuffer(uint32_t capacity, AudioQueueBuffer** out) {
  if (!out || capacity == 0) return -1;
  void* data = std::malloc(capacity);
  if (!data) return -1;
  auto* b = new AudioQueueBuffer;
  b->audioData = data;
  b->capacity = capacity;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->allocated.insert(b);
  *out = b;
  return 0;
}

int AudioQueue::freeBuffer(AudioQueueBuffer* buffer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->allocated.erase(buffer)) return -1;
  // A buffer still queued or playing is not freed under the queue's feet.
  auto it = std::find(impl_->queued.begin(), impl_->queued.end(), buffer);
  if (it != impl_->queued.end()) impl_->queued.erase(it);
  if (impl_->playing == buffer) impl_->playing = nullptr;
  auto f = std::find_if(impl_->inflight.begin(), impl_->inflight.end(), [&](const InFlight& x) { return x.buffer == buffer; });
  if (f != impl_->inflight.end()) impl_->inflight.erase(f);
  std::free(buffer->audioData);
  delete buffer;
  return 0;
}

int AudioQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!buffer || !impl_->allocated.count(buffer) || buffer->byteSize > buffer->capacity) return -1;
  if (buffer->byteSize % static_cast<uint32_t>(impl_->format.bytesPerFrame()) != 0) return -1;
  buffer->played = false;
  impl_->queued.push_back(buffer);
  impl_->cond.notify_all();
  return 0;
}

int AudioQueue::start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->running) impl_->sink->resume();
  impl_->running = true;
  ++impl_->counters.starts;
  impl_->cond.notify_all();
  return 0;
}

int AudioQueue::pause() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->running) impl_->sink->pause();
  impl_->running = false;
  ++impl_->counters.pauses;
  impl_->cond.notify_all();
  return 0;
}

namespace {
// Hands back every buffer not yet played (in the sink, being handed to it, queued) on the calling
// thread, and drops what the sink holds.
void flush_all(AudioQueue& q, AudioQueue::Impl& im, std::unique_lock<std::mutex>& lock) {
  std::vector<AudioQueueBuffer*> back;
  for (const InFlight& f : im.inflight) back.push_back(f.buffer);
  im.inflight.clear();
  if (im.playing) back.push_back(im.playing);
  im.playing = nullptr;
  back.insert(back.end(), im.queued.begin(), im.queued.end());
  im.queued.clear();
  ++im.generation;
  im.sink->flush();
  im.cond.notify_all();
  lock.unlock();
  for (AudioQueueBuffer* b : back) {
    b->played = false;
    im.callback(q, b);
  }
  lock.lock();
}
}  // namespace

int AudioQueue::stop(bool immediate) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  ++impl_->counters.stops;
  if (!immediate) {
    // Play out what is queued first.
    impl_->cond.wait(lock, [&] {
      return impl_->quit || !impl_->running || (impl_->queued.empty() && !impl_->playing && impl_->inflight.empty());
    });
  }
  if (impl_->running) impl_->sink->pause();
  impl_->running = false;
  flush_all(*this, *impl_, lock);
  return 0;
}

int AudioQueue::reset() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  ++impl_->counters.resets;
  flush_all(*this, *impl_, lock);
  return 0;
}

void AudioQueue::setVolume(float volume) { impl_->volume.store(std::clamp(volume, 0.0f, 1.0f)); }
float AudioQueue::volume() const { return impl_->volume.load(); }
const AudioFormat& AudioQueue::format() const { return impl_->format; }
int64_t AudioQueue::playedFrames() const { return impl_->played_frames.load(); }
bool AudioQueue::isRunning() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->running;
}
AudioQueueCounters AudioQueue::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}
size_t AudioQueue::allocatedBuffers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->allocated.size();
}

}  // namespace platform
