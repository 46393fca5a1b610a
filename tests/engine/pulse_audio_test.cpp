// The engine's sound through a real sound server: a PulseAudio daemon of the test's own with a null
// sink, whose monitor `parec` records. A generated video whose 1 kHz tone starts at 0.5 s plays
// through the pipeline, the audio thread and the platform's PulseAudio sink. What is heard: the
// tone (frequency and level) for the rest of the video, nothing while paused; the audio clock (what
// the queue says the device has played) against the recording stays within kClockBound; a server
// killed mid-play ends nothing but the sound; a frozen one holds no thread that draws or answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/audio_queue.h"
#include "platform/clock.h"
#include "render_test_support.h"
#include "support/pulse_server.h"

using namespace rendertest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 44100;
constexpr double kToneFrom = 0.5;  // seconds into the video
// The audio clock against what the recording heard at the same moment. The clock moves by whole
// decoded frames (1024 samples, 23 ms) and the queue looks at the device every 20 ms at most; the
// null sink hands its monitor each block as it renders it, up to its latency before that block
// plays; the recording is laid on the wall clock to about 10 ms. Typical: 20 to 60 ms. On a loaded
// machine a late wake-up of the queue's thread holds the clock back for a moment, hence a wider
// bound for the worst moment than for the median, widened by how late the machine was measured to
// wake threads meanwhile (at load 16 to 91 the worst moment came to 155 ms).
constexpr double kClockMedianBoundMs = 70;
constexpr double kClockBoundMs = 150;
// ffmpeg's sine source has amplitude 1/8 (RMS 32768 / 8 / sqrt(2)), spread over two channels at
// -3 dB each; the test measures the file's own level to compare with.
constexpr double kToneRms = 32768.0 / 8 / 2;

// RMS of the file's left channel over its tone, as the ffmpeg tool decodes it.
double fileToneRms(const std::string& name) {
  const std::vector<uint8_t> pcm = quvixtest::ffmpegPcm(quvixtest::mediaPath(name));
  const size_t frames = pcm.size() / 4;
  double sum = 0;
  size_t n = 0;
  for (size_t i = static_cast<size_t>((kToneFrom + 0.1) * kRate); i + kRate / 10 < frames; ++i, ++n) {
    int16_t left;
    std::memcpy(&left, pcm.data() + i * 4, 2);
    sum += double(left) * left;
  }
  return n ? std::sqrt(sum / double(n)) : 0;
}

std::string toneVideoArgs(int seconds) {
  return "-f lavfi -i color=c=red:s=128x64:r=25:d=" + std::to_string(seconds) +
         " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds + 1) +
         " -af afade=t=in:st=" + std::to_string(kToneFrom) + ":d=0.002" +
         " -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 -shortest";
}

// The first sample of the recording from which 10 ms blocks carry sound, or npos.
size_t onsetOf(const testsupport::Recording& r, size_t from = 0) {
  const size_t block = kRate / 100;
  for (size_t i = from; i + block <= r.samples.size(); i += block / 4)
    if (r.rms(i, i + block) > kToneRms / 4) {
      size_t j = i;
      while (j < i + block && std::abs(r.samples[j]) < kToneRms / 8) ++j;
      return j;
    }
  return std::string::npos;
}

// The end of the last 1 ms block of [from, to) that carries sound, or `from`.
size_t soundEnd(const testsupport::Recording& r, size_t from, size_t to) {
  const size_t block = kRate / 1000;
  size_t end = from;
  for (size_t i = from; i + block <= std::min(to, r.samples.size()); i += block)
    if (r.rms(i, i + block) > kToneRms / 4) end = i + block;
  return end;
}

// Seconds of the recording in [from, to) whose 10 ms blocks carry sound.
double soundSeconds(const testsupport::Recording& r, size_t from, size_t to) {
  const size_t block = kRate / 100;
  size_t loud = 0;
  for (size_t i = from; i + block <= std::min(to, r.samples.size()); i += block)
    if (r.rms(i, i + block) > kToneRms / 4) ++loud;
  return double(loud) / 100;
}

// The tone's frequency: the median over the 100 ms windows of [from, to) that carry sound (a gap
// from a late decode on a loaded machine, an underrun, would otherwise stretch one long span).
double toneFrequency(const testsupport::Recording& r, size_t from, size_t to) {
  std::vector<double> f;
  for (size_t i = from; i + kRate / 10 <= to; i += kRate / 10)
    if (r.soundHeard(i, i + kRate / 10, kToneRms / 4) >= 0.099) f.push_back(r.frequency(i, i + kRate / 10));
  if (f.empty()) return 0;
  std::sort(f.begin(), f.end());
  return f[f.size() / 2];
}

// The tone's level: the median RMS of the 100 ms windows of [from, to).
double toneLevel(const testsupport::Recording& r, size_t from, size_t to) {
  std::vector<double> l;
  for (size_t i = from; i + kRate / 10 <= to; i += kRate / 10) l.push_back(r.rms(i, i + kRate / 10));
  if (l.empty()) return 0;
  std::sort(l.begin(), l.end());
  return l[l.size() / 2];
}

struct Server {
  testsupport::PulseServer server;
  testsupport::MonitorRecorder recorder;
  std::string why;
  bool start() { return server.start(&why) && recorder.start(server.address(), "zz", kRate, &why); }
};

struct ClockSample {
  Clock::time_point at;
  double playedUntilMs;
};

}  // namespace

TEST(PulseAudio, ToneHeardForTheVideoSilentWhilePausedAndTheClockFollowsTheDevice) {
  Server s;
  if (!s.start()) GTEST_SKIP() << "no sound server for this test: " << s.why;
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  rig.audio->setSink(platform::make_pulse_audio_sink(s.server.address()));
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("pulse-tone-4s.mp4", toneVideoArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());

  std::vector<ClockSample> clock;
  // How late the machine wakes threads over the span the clock is compared on: a late wake-up of
  // the queue's thread holds the clock back for as long, one of this thread reads it late.
  std::optional<testsupport::WakeLateness> lateness(std::in_place);
  auto watch = [&](auto until, int timeoutMs) {
    return waitUntil(
        [&] {
          clock.push_back({Clock::now(), rig.audio->playedUntilMs()});
          return until();
        },
        timeoutMs);
  };
  ASSERT_TRUE(watch([&] { return rig.audio->playedUntilMs() >= 2000; }, 30000));
  const Clock::time_point paused = Clock::now();
  const double lateMs = lateness->worstMs();
  lateness.reset();
  ASSERT_EQ(p.q->pause(), 1);
  rig.audio->playStateChanged();  // as the controller tells it
  ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().pauses >= 1; }));
  // Where the output was paused: the audio thread takes the pause when it runs next, which a loaded
  // machine may give it late; from here the device itself must fall silent.
  const Clock::time_point outputPaused = Clock::now();
  const double untilAtPause = rig.audio->playedUntilMs();
  platform::sleep_ms(1000);  // the pause being recorded, not a wait for anything
  EXPECT_LE(rig.audio->playedUntilMs() - untilAtPause, 100) << "the clock ran on while paused";
  const Clock::time_point resumed = Clock::now();
  ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
  rig.audio->playStateChanged();
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.audio->playedUntilMs() >= 3950; }, 10000));
  const Clock::time_point ended = Clock::now();
  rig.disconnect();
  // The end of the sound reaches the monitor after the server's latency.
  ASSERT_TRUE(waitUntil([&] {
    return s.recorder.samplesSoFar() > 0 && Clock::now() > ended + std::chrono::milliseconds(300);
  }));
  const testsupport::Recording rec = s.recorder.stop();

  const size_t onset = onsetOf(rec);
  ASSERT_NE(onset, std::string::npos) << "no tone was heard";
  const size_t pausedAt = rec.indexAt(paused), resumedAt = rec.indexAt(resumed);
  const size_t outputPausedAt = rec.indexAt(outputPaused);
  // Before the pause: the tone from its start, at its frequency and level.
  const size_t a = onset + kRate / 10, b = pausedAt - kRate / 10;
  ASSERT_LT(a, b);
  EXPECT_NEAR(toneFrequency(rec, a, b), 1000, 10);
  const double level = fileToneRms("pulse-tone-4s.mp4");
  EXPECT_NEAR(level, kToneRms, kToneRms * 0.1);
  EXPECT_NEAR(toneLevel(rec, a, b), level, level * 0.05) << "the tone is heard at another level";
  // While paused: silence, from 300 ms after the output paused up to the monitor's latency before
  // the start. The output stops the server's stream at once, but a loaded machine may hold the
  // request back (libpulse's thread, the server's) while the server plays on what it holds (the
  // queue writes up to 0.3 s ahead): over 300 runs at load 50 to 110 the sound stopped in the
  // recording within 26 ms of the output's pause but twice 100 and 254 ms after it. The sound that
  // comes with the start is in the recording up to the monitor's latency early (kMonitorLatencyMs,
  // 10 ms): over those runs it began up to 9.0 ms before the start, in 32 of them before it; in
  // runs that timed the sink, up to 9.3 ms before the queue had even told the server to play.
  std::printf("the output paused %.0f ms after the pipeline\n",
              std::chrono::duration<double, std::milli>(outputPaused - paused).count());
  std::printf("the sound stopped %.1f ms after the output paused in the recording\n",
              (double(soundEnd(rec, pausedAt - kRate / 10, outputPausedAt + kRate / 2)) - double(outputPausedAt)) *
                  1000 / kRate);
  const size_t silentFrom = outputPausedAt + kRate * 30 / 100;
  const size_t silentUntil = resumedAt - kRate * testsupport::kMonitorLatencyMs / 1000;
  ASSERT_LT(silentFrom, silentUntil);
  const size_t heard = onsetOf(rec, silentFrom);
  EXPECT_LT(rec.rms(silentFrom, silentUntil), 50)
      << "sound while paused; the first loud at "
      << (heard == std::string::npos ? 0.0 : (double(resumedAt) - double(heard)) * 1000 / kRate)
      << " ms before the start in the recording";
  EXPECT_LT(soundSeconds(rec, silentFrom, silentUntil), 0.011);
  // After the pause: the tone again until the video's end.
  const size_t again = onsetOf(rec, silentUntil);
  ASSERT_NE(again, std::string::npos) << "no tone after the pause";
  std::printf("the tone came again %.1f ms after the start in the recording\n",
              (double(again) - double(resumedAt)) * 1000 / kRate);
  EXPECT_NEAR(toneFrequency(rec, again + kRate / 10, rec.indexAt(ended) - kRate / 5), 1000, 10);
  // All told, the tone lasted as long as the video holds it (4 s less the silent start), give or
  // take the frames a pause and resume drop or repeat.
  EXPECT_NEAR(soundSeconds(rec, 0, rec.samples.size()), 4 - kToneFrom, 0.2);

  // The clock: at each moment before the pause, what the queue said was played against the media
  // time heard then (the tone's onset is media time kToneFrom).
  double worst = 0;
  int compared = 0;
  std::vector<double> offsets;
  for (const ClockSample& c : clock) {
    if (c.at > paused || c.playedUntilMs < kToneFrom * 1000 + 200) continue;
    const double heardMs = (kToneFrom + rec.soundHeard(onset, rec.indexAt(c.at), kToneRms / 4)) * 1000;
    worst = std::max(worst, std::abs(c.playedUntilMs - heardMs));
    offsets.push_back(std::abs(c.playedUntilMs - heardMs));
    ++compared;
  }
  ASSERT_GT(compared, 20);
  std::sort(offsets.begin(), offsets.end());
  const double median = offsets[offsets.size() / 2];
  EXPECT_LE(median, kClockMedianBoundMs) << "the audio clock strays from what is heard";
  EXPECT_LE(worst, kClockBoundMs + lateMs) << "the audio clock strays from what is heard; threads woke up to " << lateMs
                                          << " ms late meanwhile";
  std::printf("audio clock against the recording: median %.1f ms, worst %.1f ms over %d samples; threads woke up to "
              "%.1f ms late\n",
              median, worst, compared, lateMs);
}

TEST(PulseAudio, ServerKilledMidPlayEndsOnlyTheSound) {
  Server s;
  if (!s.start()) GTEST_SKIP() << "no sound server for this test: " << s.why;
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  rig.audio->setSink(platform::make_pulse_audio_sink(s.server.address()));
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("pulse-tone-4s.mp4", toneVideoArgs(4), 4, rig.view.get()));
  rig.connect(p.q.get());
  ASSERT_TRUE(waitUntil([&] { return rig.audio->playedUntilMs() >= 1000; }, 30000));
  s.server.kill();
  const Clock::time_point killed = Clock::now();
  const int presentsAtKill = rig.presents();
  const double untilAtKill = rig.audio->playedUntilMs();
  // The rest plays without sound, paced as the null sink paces it, pictures and all.
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.audio->playedUntilMs() >= 3950; }, 10000));
  const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
  const double rest = (rig.audio->playedUntilMs() - untilAtKill) / 1000;
  // Buffers the server held when it went away come back at once (their sound is lost): up to
  // 0.55 s written ahead, plus a decoded frame.
  EXPECT_GE(seconds, rest - 0.6) << "played faster than real time after the server went away";
  // Pictures go on to the video's last frame (at 3.96 s). Not counted against a rate: on a loaded
  // machine the render thread may present its first picture seconds into the play (its start-up
  // under llvmpipe) and then pass over late pictures to catch up with the sound.
  EXPECT_TRUE(waitUntil([&] { return rig.render->lastFrameTimeMs() >= 3900; }, 10000))
      << "pictures stopped with the sound: the last one shown is at " << rig.render->lastFrameTimeMs() << " ms";
  EXPECT_GT(rig.presents(), presentsAtKill) << "pictures stopped with the sound";
  // Pause, resume and a disconnect without a server neither hang nor crash.
  rig.disconnect();
  EXPECT_EQ(rig.audio->framesHeld(), 0);
}

namespace {

// A video ready to play through a sound server of the test's own that has stopped answering
// (SIGSTOP: the kernel still takes connections, nothing answers them).
struct FrozenServer {
  testsupport::PulseServer server;
  std::unique_ptr<Rig> rig;
  Pipeline* p = nullptr;
  std::string why;

  bool start() { return server.start(&why); }
  void open() {
    rig = std::make_unique<Rig>(64, 32, URENDER_MODE_NORMAL);
    rig->audio->setSink(platform::make_pulse_audio_sink(server.address()));
    p = &rig->newPipeline();
    ASSERT_TRUE(p->open("pulse-tone-4s.mp4", toneVideoArgs(4), 4, rig->view.get()));
    server.freeze();
  }
  ~FrozenServer() { server.thaw(); }
};

// The threads of this process: id and name.
std::map<long, std::string> threadsNow() {
  std::map<long, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[std::stol(entry.path().filename().string())] = name;
  }
  return out;
}

// Threads of `now` that `before` did not have.
std::string newThreads(const std::map<long, std::string>& before, const std::map<long, std::string>& now) {
  std::string out;
  for (const auto& [tid, name] : now)
    if (!before.count(tid)) out += " " + std::to_string(tid) + " (" + name + ")";
  return out;
}

}  // namespace

// A sound server that stops answering while a video starts and while the user closes it: the
// output is made off the threads that answer the user and draw. Connecting, disconnecting and
// stopping the audio thread return at once rather than after the server's answer time (10 s), and
// the render thread keeps presenting meanwhile.
TEST(PulseAudio, FrozenServerHoldsNeitherTheCallerNorTheRenderThread) {
  FrozenServer f;
  if (!f.start()) GTEST_SKIP() << "no sound server for this test: " << f.why;
  f.open();
  if (HasFatalFailure()) return;
  Rig& rig = *f.rig;
  // Generous against a loaded machine, and well below the server's answer time.
  constexpr double kPromptSeconds = 4;
  auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  Clock::time_point t0 = Clock::now();
  ASSERT_EQ(rig.render->connect(f.p->q.get()), 0);
  ASSERT_EQ(rig.audio->connect(f.p->q.get()), 0);
  EXPECT_LT(seconds(t0), kPromptSeconds) << "connecting waited for the frozen server";
  EXPECT_TRUE(rig.waitPresents(3, 30000)) << "the render thread stopped presenting while the server was frozen";
  t0 = Clock::now();
  rig.disconnect();
  EXPECT_LT(seconds(t0), kPromptSeconds) << "closing waited for the frozen server";
  t0 = Clock::now();
  rig.audio->stop();
  EXPECT_LT(seconds(t0), kPromptSeconds) << "the audio thread's end waited for the frozen server";
}

// The output made for a connection waits for a frozen server on a thread the audio thread owns: a
// disconnect gives the wait up, and once the audio thread has stopped no thread of its making is
// left (one left behind would go on to use the process's audio settings while the program exits).
TEST(PulseAudio, NoThreadOutlivesTheAudioThreadWhileTheServerIsFrozen) {
  FrozenServer f;
  if (!f.start()) GTEST_SKIP() << "no sound server for this test: " << f.why;
  f.open();
  if (HasFatalFailure()) return;
  const auto before = threadsNow();
  ASSERT_EQ(f.rig->audio->connect(f.p->q.get()), 0);
  // The open is under way once the client library's thread for it runs.
  ASSERT_TRUE(waitUntil([&] { return !newThreads(before, threadsNow()).empty(); }, 30000));
  f.rig->audio->disconnect();
  f.rig->audio->stop();
  EXPECT_EQ(newThreads(before, threadsNow()), "") << "threads left behind by the audio thread";
}
