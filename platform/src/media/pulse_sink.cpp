// The audio sink in front of a sound server, over libpulse's threaded main loop. Everything that
// touches the context or the stream holds the main loop's lock; the callbacks only wake waiters.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/audio_queue.h"
#include "platform/log.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to answer a connection and a new stream. A running server answers in
// milliseconds, and one that is not running is refused at once, so only a server that is slow
// waits this out: one started on its first connection (socket activation at login) or starved on
// a loaded machine. Giving up on it early would lose the sound for the whole item, so the limit is
// generous; it stays well below libpulse's own 30 s limit for any answer.
constexpr int kConnectTimeoutMs = kSoundServerAnswerMs;
// The latency asked of the server, how much it must hold before it starts to play (again, after
// running dry), and the least it asks for at once. A server that holds only tens of milliseconds
// runs dry whenever a loaded machine is late to hand it more (gaps of 10 to 300 ms were heard at
// 60 ms), so it keeps a quarter of a second as desktop players do; the pictures follow the sound as
// heard, its latency counted, so the depth costs no sync. The queue writes further ahead than
// that (all the sound the player keeps ahead) and the server holds it.
constexpr pa_usec_t kTargetLatencyUs = 250 * 1000;
constexpr pa_usec_t kStartThresholdUs = 100 * 1000;
constexpr pa_usec_t kLeastRequestUs = 20 * 1000;
// Unplayed sound that does not move for this long is started by hand (the server waits for its
// start threshold, which the last buffers of an item may not reach) ...
constexpr std::chrono::milliseconds kNudgeAfter{100};
// ... and after this long the server counts as gone, once it answered a request asked that long
// after the last progress and still showed none: a process starved for seconds (a loaded machine)
// reads its answers late, and a server that played on meanwhile is no gone server ...
constexpr std::chrono::milliseconds kStalledAfter{3000};
// ... or when it has not answered at all for this long.
constexpr std::chrono::milliseconds kUnansweredAfter{10000};
// The server is asked where playback is this often while the queue looks ...
constexpr std::chrono::milliseconds kTimingEvery{10};
// ... and between its answers the position moves on by the clock for at most this long: a server
// that falls behind (a loaded machine) must not make the queue hand back sound not yet heard.
constexpr std::chrono::milliseconds kExtrapolateAtMost{30};

// A main loop with a context connected to a server; waits are bounded by a deadline timer.
class Connection {
 public:
  ~Connection() { close(); }

  // Empty string on success, else why it failed (kGivenUp when `giveUp` ended the wait). Call
  // without the lock.
  std::string open(const std::string& server, const char* name, int timeoutMs, GiveUp giveUp) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return "no main loop";
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    if (!ctx_) return "no context";
    pa_context_set_state_callback(ctx_, &Connection::wake, this);
    // The loop's thread makes libpulse's own per-thread state as it starts, handed over through the
    // library's atomics: our first lock waits for the thread's first turn, so that state is made
    // before we use it, in an order a thread checker can see too.
    std::atomic<bool> turned{false};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_defer_event* first = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* user) {
          a->defer_enable(e, 0);
          static_cast<std::atomic<bool>*>(user)->store(true);
        },
        &turned);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      api->defer_free(first);
      return "main loop did not start";
    }
    while (!turned.load()) std::this_thread::yield();
    Lock lock(*this);
    api->defer_free(first);
    // Never start a server: one that is not running is no server.
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return pa_strerror(pa_context_errno(ctx_));
    if (!waitFor([this] {
          const pa_context_state_t st = pa_context_get_state(ctx_);
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        }, timeoutMs, giveUp))
      return givenUp(giveUp) ? kGivenUp : "no answer in time";
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return pa_strerror(pa_context_errno(ctx_));
    return {};
  }

  void close() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  bool good() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  std::string serverName() const {
    const char* s = ctx_ ? pa_context_get_server(ctx_) : nullptr;
    return s ? s : "";
  }
  pa_context* context() const { return ctx_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // With the lock held: waits until `done`, `timeoutMs` passed or `giveUp` is set (a timer on the
  // loop wakes us at the deadline, and while it may be given up, every kGiveUpNoticedMs).
  template <typename Pred>
  bool waitFor(Pred done, int timeoutMs, GiveUp giveUp = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    while (!done() && !givenUp(giveUp)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int64_t slice = giveUp ? std::min<int64_t>(left, kGiveUpNoticedMs) : left;
      bool expired = false;
      struct Alarm {
        pa_threaded_mainloop* loop;
        bool* expired;
      } alarm{loop_, &expired};
      timeval tv;
      pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(slice) * 1000);
      pa_time_event* ev = api->time_new(
          const_cast<pa_mainloop_api*>(api), &tv,
          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
            auto* a = static_cast<Alarm*>(user);
            *a->expired = true;
            pa_threaded_mainloop_signal(a->loop, 0);
          },
          &alarm);
      while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
      api->time_free(ev);
    }
    return done();
  }

  static bool givenUp(GiveUp giveUp) { return giveUp && giveUp->load(); }
  static constexpr const char* kGivenUp = "given up";

  static void wake(pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<Connection*>(user)->loop_, 0); }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

void drop(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

class PulseSink final : public AudioSink {
  // A test's hold of the answer to the next timing request: 1 once it came, 2 once taken in.
  struct AnswerHold {
    int stage = 0;
  };

 public:
  explicit PulseSink(std::string server) : server_(std::move(server)) {}
  ~PulseSink() override { close(); }

  void open(const AudioFormat& format, GiveUp giveUp) override {
    close();
    format_ = format;
    written_ = played_ = 0;
    corked_ = false;
    gone_logged_ = false;
    timing_pending_ = false;
    timing_at_ = 0;
    answer_asked_ = 0;
    timing_asked_ = Clock::time_point{};
    flushed_ = dry_ = gap_unsaid_ = false;
    flushed_at_ = 0;
    dry_reach_ = -1;
    conn_ = std::make_unique<Connection>();
    const std::string err = conn_->open(server_, "zizezer", kConnectTimeoutMs, giveUp);
    if (err == Connection::kGivenUp) return givenUp();
    if (!err.empty()) return fail("cannot reach the sound server: " + err);
    Connection::Lock lock(*conn_);
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, static_cast<uint32_t>(format.sampleRate),
                        static_cast<uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&sampleFormat)) return failLocked("the server cannot take this format");
    stream_ = pa_stream_new(conn_->context(), "playback", &sampleFormat, nullptr);
    if (!stream_) return failLocked(pa_strerror(pa_context_errno(conn_->context())));
    pa_stream_set_state_callback(stream_, &PulseSink::wake, conn_->loop());
    pa_stream_set_underflow_callback(stream_, &PulseSink::ranDry, this);
    pa_stream_set_started_callback(stream_, &PulseSink::startedAgain, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &sampleFormat));
    attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kStartThresholdUs, &sampleFormat));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kLeastRequestUs, &sampleFormat));
    attr.fragsize = static_cast<uint32_t>(-1);
    // No interpolation by libpulse: it runs on past a server that stalls and then holds still
    // until the sound catches up. The sink extrapolates itself, a bounded step past each answer.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0)
      return failLocked(pa_strerror(pa_context_errno(conn_->context())));
    const bool ready = conn_->waitFor(
        [this] {
          const pa_stream_state_t st = pa_stream_get_state(stream_);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        kConnectTimeoutMs, giveUp);
    if (!ready && Connection::givenUp(giveUp)) return givenUp();
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return failLocked(std::string("the server refused the stream: ") + pa_strerror(pa_context_errno(conn_->context())));
    last_progress_ = Clock::now();
    alive_ = true;
  }

  void play(const int16_t* samples, size_t frames) override {
    if (!alive_) return;
    Connection::Lock lock(*conn_);
    if (!checkLocked()) return;
    const size_t bytes = frames * static_cast<size_t>(format_.bytesPerFrame());
    if (pa_stream_write(stream_, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      goneLocked(pa_strerror(pa_context_errno(conn_->context())));
      return;
    }
    if (written_ == played_) last_progress_ = Clock::now();  // the wait for progress starts now
    written_ += static_cast<int64_t>(frames);
  }

  int64_t deviceFramesPlayed() override {
    if (!alive_) return -1;
    Connection::Lock lock(*conn_);
    if (!checkLocked()) return -1;
    const auto now = Clock::now();
    if (!timing_pending_ && now - timing_asked_ >= kTimingEvery) askTiming(now);
    pa_usec_t latency = 0;
    int negative = 0;
    int64_t played = played_;
    // The latency is the time from the write index to what the device played at the server's
    // last answer: the server's buffers and the device's own latency. Before the first answer
    // there is none.
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
      const int64_t pendingUs = signedLatencyUs(latency, negative);
      played = pendingUs <= 0 ? written_
                              : written_ - static_cast<int64_t>(static_cast<double>(pendingUs) * format_.sampleRate / 1e6);
      const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
      const Clock::rep answered = timing_at_.load();
      if (ti && ti->playing && !corked_ && answered != 0) {
        const auto since = std::min<Clock::duration>(now - Clock::time_point(Clock::duration(answered)), kExtrapolateAtMost);
        played += static_cast<int64_t>(std::chrono::duration<double>(since).count() * format_.sampleRate);
      } else if (ti && !ti->playing && !corked_ && !ti->write_index_corrupt && !ti->read_index_corrupt &&
                 ti->read_index >= ti->write_index) {
        // The server ran dry having read every frame written (libpulse adds each write since the
        // answer to its write index): at the end of the sound, in a gap, or after a flush emptied
        // it. The latency still counts the device's own, which no longer drains while the stream
        // plays nothing, so the position would never reach the end: all of it has gone out.
        played = written_;
      }
    }
    played = std::clamp(played, played_, written_);
    // The server played past all it could reach when it last ran dry: that gap has ended.
    if (gap_unsaid_ && played * format_.bytesPerFrame() > dry_reach_) sayGap();
    if (played > played_ || played == written_ || corked_) {
      last_progress_ = now;
    } else if (now - last_progress_ > kStalledAfter &&
               (answeredSince(last_progress_ + kStalledAfter) || now - last_progress_ > kUnansweredAfter)) {
      goneLocked("it stopped playing");
      return -1;
    } else if (now - last_progress_ > kNudgeAfter) {
      drop(pa_stream_trigger(stream_, nullptr, nullptr));
    }
    played_ = played;
    return played;
  }

  double latencySeconds() override {
    if (!alive_) return -1;
    Connection::Lock lock(*conn_);
    pa_usec_t latency = 0;
    int negative = 0;
    if (!checkLocked() || pa_stream_get_latency(stream_, &latency, &negative) != 0) return -1;
    return static_cast<double>(std::max<int64_t>(signedLatencyUs(latency, negative), 0)) / 1e6;
  }

  std::shared_ptr<void> hold() {
    if (!alive_) return nullptr;
    pa_threaded_mainloop* loop = conn_->loop();
    pa_threaded_mainloop_lock(loop);
    return std::shared_ptr<void>(loop, [](void* l) { pa_threaded_mainloop_unlock(static_cast<pa_threaded_mainloop*>(l)); });
  }

  // For a test: the loop waits as the answer to the next timing request comes, before the sink
  // takes it in, while `starved` runs; then it takes it in and waits again while `taken` runs.
  bool starveAtAnswer(const std::function<void()>& starved, const std::function<void()>& taken) {
    if (!alive_) return false;
    Connection::Lock lock(*conn_);
    if (!checkLocked()) return false;
    AnswerHold held;
    answer_hold_ = &held;
    if (!timing_pending_) askTiming(Clock::now());
    if (!conn_->waitFor([&] { return held.stage == 1; }, kConnectTimeoutMs)) {
      answer_hold_ = nullptr;
      return false;
    }
    starved();
    // The loop goes on as soon as it has the lock, which the wait lets go of.
    pa_threaded_mainloop_accept(conn_->loop());
    while (held.stage != 2) pa_threaded_mainloop_wait(conn_->loop());
    taken();
    pa_threaded_mainloop_accept(conn_->loop());
    return true;
  }

  void addDeviceLatency(int ms) {
    if (!alive_) return;
    Connection::Lock lock(*conn_);
    device_latency_us_ += int64_t{ms} * 1000;
  }

  void pause() override { cork(true); }
  void resume() override { cork(false); }

  void flush() override {
    if (!alive_) return;
    Connection::Lock lock(*conn_);
    if (!checkLocked()) return;
    drop(pa_stream_flush(stream_, nullptr, nullptr));
    // The server empties the stream's buffer and says it ran dry, unless more sound reaches it
    // before it next reads: no gap in the sound, which starts afresh here. That notice is let pass.
    flushed_ = true;
    flushed_at_ = written_;
    dry_ = false;
    // A gap not yet said was heard before the sound started afresh here.
    if (gap_unsaid_) sayGap();
  }

  void close() override {
    alive_ = false;
    if (!conn_) return;
    {
      Connection::Lock lock(*conn_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    conn_.reset();
  }

 private:
  // From the write index back to what the device played, as libpulse reads it from the server's
  // last answer (negative: the device is past the write index), with what a device of a test adds.
  int64_t signedLatencyUs(pa_usec_t latency, int negative) const {
    const auto us = static_cast<int64_t>(latency);
    return (negative ? -us : us) + device_latency_us_;
  }

  // Whether the server answered a timing request asked after `since`. An answer tells of the
  // server as it was when asked, or a little later, however late it is read: one that reached a
  // process just before it was starved is read only after the starvation, and shows none of what
  // the server played meanwhile.
  bool answeredSince(Clock::time_point since) const {
    const Clock::rep asked = answer_asked_.load();
    return asked != 0 && Clock::time_point(Clock::duration(asked)) > since;
  }

  // With the lock held: asks the server where playback is.
  void askTiming(Clock::time_point now) {
    timing_pending_ = true;
    timing_asked_ = now;
    drop(pa_stream_update_timing_info(stream_, &PulseSink::timingDone, this));
  }

  // On the main loop's thread, its lock held.
  static void timingDone(pa_stream*, int, void* user) {
    auto* self = static_cast<PulseSink*>(user);
    AnswerHold* held = self->answer_hold_;
    if (held) self->waitForTheTest(*held, 1);
    self->timing_at_ = Clock::now().time_since_epoch().count();
    self->answer_asked_ = self->timing_asked_.time_since_epoch().count();
    self->timing_pending_ = false;
    if (held) {
      self->answer_hold_ = nullptr;
      self->waitForTheTest(*held, 2);
    }
  }

  // On the main loop's thread: tells the test's thread how far the answer got and waits, the lock
  // let go, until that thread lets the loop go on.
  void waitForTheTest(AnswerHold& held, int stage) {
    held.stage = stage;
    pa_threaded_mainloop_signal(conn_->loop(), 1);
  }

  // The server had nothing left to play: at the end of the sound, after a flush, or a gap heard
  // because the sound came too late. Which one is known only when it plays again, so this notes
  // what the server held: everything that had reached it was played (the server's read index when
  // it ran dry), and what was written beyond that had been handed to it but had not reached it yet
  // (still in this process's queue to the server, on the socket, or in the server's own queue
  // between its threads). libpulse keeps the write index as written, corrected by each timing
  // answer after a flush.
  static void ranDry(pa_stream* s, void* user) {
    auto* self = static_cast<PulseSink*>(user);
    const int64_t played = pa_stream_get_underflow_index(s);
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    const int64_t onTheWay =
        played >= 0 && ti && !ti->write_index_corrupt ? std::max<int64_t>(ti->write_index - played, 0) : -1;
    if (self->flushed_) {
      // The flush's own notice comes before any of the sound written after the flush was played.
      // The server sends none when that sound reached it before it next read (the usual case), so
      // a notice that comes after some of it was played is one like any other. Not known (no
      // timing answer since the flush), it counts as the flush's.
      const int64_t sinceFlush = (self->written_ - self->flushed_at_) * self->format_.bytesPerFrame();
      if (onTheWay < 0 || onTheWay >= sinceFlush) return;
      self->flushed_ = false;
    }
    self->dry_ = true;
    if (self->gap_unsaid_) {
      // It started again with only what was on its way when it ran dry, and ran dry again having
      // played no further: one gap, as heard (that sound, counted as played, was not heard).
      self->gap_unsaid_ = false;
      if (played >= 0 && played <= self->dry_reach_) return;
      self->sayGap();
      self->dry_ = true;
    }
    const double bytesPerSecond = self->format_.sampleRate * self->format_.bytesPerFrame();
    self->dry_played_ = played >= 0 ? static_cast<double>(played) / bytesPerSecond : -1;
    self->dry_on_the_way_ = onTheWay >= 0 ? static_cast<double>(onTheWay) / bytesPerSecond : -1;
    self->dry_reach_ = onTheWay >= 0 ? played + onTheWay : -1;
  }

  // The server plays again after it ran dry: a gap was heard, unless it was the flush's. Said
  // once, with what the server held when it ran dry. The end of the sound is never followed by
  // this, so the drain at the end says nothing. How long it was silent is not said: the two notices
  // come through this process's loop thread, which a loaded machine starves just when it matters
  // (a gap of 1.6 s was heard between notices that came 1 ms apart). When nothing was written
  // beyond what was on its way as it ran dry (that sound reached it, and the sink started it), it
  // plays only that and runs dry again unless more comes in time: the gap is said once it plays
  // past that, or it flushes, and a second notice that it ran dry, no further on, is the same gap
  // (a gap of 213 ms was heard once and said twice, the 46 ms on its way between the two notices
  // counted as played and never heard).
  static void startedAgain(pa_stream*, void* user) {
    auto* self = static_cast<PulseSink*>(user);
    self->flushed_ = false;
    if (!self->dry_) return;
    self->dry_ = false;
    if (self->dry_reach_ >= 0 && self->written_ * self->format_.bytesPerFrame() <= self->dry_reach_) {
      self->gap_unsaid_ = true;
      return;
    }
    self->sayGap();
  }

  // With the lock held: the gap that began when the server last ran dry, with what it held then.
  void sayGap() {
    gap_unsaid_ = false;
    char onTheWay[96] = "how much more was on its way is not known (it was flushed since)";
    if (dry_on_the_way_ >= 0.0005)
      std::snprintf(onTheWay, sizeof onTheWay, "%.3f s more had been handed to it but had not reached it",
                    dry_on_the_way_);
    else if (dry_on_the_way_ >= 0)
      std::snprintf(onTheWay, sizeof onTheWay, "nothing more had been handed to it");
    log_info("audio output: the sound server ran dry after %.3f s of sound: it had played all it held, and %s",
             dry_played_, onTheWay);
  }

  static void wake(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  void cork(bool on) {
    if (!alive_) return;
    Connection::Lock lock(*conn_);
    if (!checkLocked()) return;
    drop(pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr));
    corked_ = on;
    last_progress_ = Clock::now();
  }

  bool checkLocked() {
    if (!alive_) return false;
    if (conn_->good() && pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
    goneLocked(pa_strerror(pa_context_errno(conn_->context())));
    return false;
  }

  void goneLocked(const std::string& why) {
    alive_ = false;
    if (!gone_logged_) {
      gone_logged_ = true;
      log_plain("audio output: the sound server went away (%s); playing on without sound", why.c_str());
    }
  }

  void fail(const std::string& why) {
    log_plain("audio output: %s; playing on without sound", why.c_str());
    gone_logged_ = true;
  }
  void failLocked(const std::string& why) { fail(why); }
  // Whoever opened it no longer wants it: not a failure to tell the user of.
  void givenUp() {
    log_info("audio output: opening the sound server's stream given up");
    gone_logged_ = true;
  }

  std::string server_;
  AudioFormat format_;
  std::unique_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> alive_{false};
  // Under the main loop's lock:
  int64_t written_ = 0;  // frames written since open
  int64_t played_ = 0;   // frames the device has played, as last seen
  bool corked_ = false;
  bool gone_logged_ = false;
  Clock::time_point last_progress_;
  // Also written by the main loop's thread (atomics: the lock it holds then is libpulse's own).
  std::atomic<bool> timing_pending_{false};   // a timing request is on its way
  std::atomic<Clock::rep> timing_at_{0};      // when the last answer came, 0 before the first
  std::atomic<Clock::rep> answer_asked_{0};   // when the last answer was asked for, 0 before the first
  Clock::time_point timing_asked_;
  // Under the main loop's lock; the callbacks above run on its thread with it held.
  bool flushed_ = false;  // flushed, and not played since: a notice that it ran dry is the flush's
  bool dry_ = false;      // ran dry, and not played since
  double dry_played_ = 0;      // seconds of sound the server had played when it ran dry, -1 unknown
  double dry_on_the_way_ = 0;  // seconds written beyond that, -1 unknown
  int64_t dry_reach_ = -1;     // bytes of the stream it could play then without more, -1 unknown
  bool gap_unsaid_ = false;    // started again after running dry, with no more than it could reach then
  int64_t flushed_at_ = 0;      // frames written when last flushed
  int64_t device_latency_us_ = 0;  // what a test's device holds beyond what the server says
  AnswerHold* answer_hold_ = nullptr;  // a test's, while it holds the next answer; else null
};

}  // namespace

std::shared_ptr<AudioSink> make_pulse_audio_sink(const std::string& server) {
  return std::make_shared<PulseSink>(server);
}

std::shared_ptr<void> hold_pulse_audio_sink_for_testing(AudioSink& sink) {
  auto* pulse = dynamic_cast<PulseSink*>(&sink);
  return pulse ? pulse->hold() : nullptr;
}

bool starve_pulse_audio_sink_at_answer_for_testing(AudioSink& sink, const std::function<void()>& starved,
                                                   const std::function<void()>& taken) {
  auto* pulse = dynamic_cast<PulseSink*>(&sink);
  return pulse && pulse->starveAtAnswer(starved, taken);
}

void add_pulse_device_latency_for_testing(AudioSink& sink, int ms) {
  if (auto* pulse = dynamic_cast<PulseSink*>(&sink)) pulse->addDeviceLatency(ms);
}

bool pulse_server_answers(const std::string& server, int timeoutMs, std::string* name, GiveUp giveUp) {
  Connection c;
  if (!c.open(server, "zizezer probe", timeoutMs, giveUp).empty()) return false;
  if (name) {
    Connection::Lock lock(c);
    *name = c.serverName();
  }
  return true;
}

}  // namespace platform
