// The audio thread with a real pipeline and the platform's audio queue: sound plays in order,
// without gaps and at real-time pace into the WAV sink; pause and resume reach the queue once each;
// a disconnect hands every PCM frame back; refusals; a thread with nothing to do sleeps, and a pause
// or a start told to it is taken without waiting for its next look.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/clock.h"
#include "render_test_support.h"
#include "support/media.h"

using namespace rendertest;

namespace {

const char* kToneName = "render-tone-3s.mov";
const char* kToneArgs = "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le";
// A tone long enough to pause, resume and disconnect in the middle of.
const char* kLongToneName = "render-tone-8s.mov";
const char* kLongToneArgs = "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=8 -ac 2 -c:a pcm_s16le";

std::vector<uint8_t> wavData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return {};
  return std::vector<uint8_t>(bytes.begin() + 44, bytes.end());
}

// How much a thread of this process has run: the times it went to sleep of its own accord (each
// wait, sleep or poll of the audio thread is one) and its CPU time.
struct ThreadUse {
  int64_t sleeps = -1;
  int64_t cpuNs = -1;
};

// The one thread of this process named `name` (-1 when none or several are).
long threadNamed(const std::string& name) {
  long found = -1;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) {
      found = std::stol(entry.path().filename().string());
      ++count;
    }
  }
  return count == 1 ? found : -1;
}

ThreadUse threadUse(long tid) {
  ThreadUse use;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stoll(line.substr(24));
  }
  std::ifstream schedstat(dir + "/schedstat");
  schedstat >> use.cpuNs;
  return use;
}

TEST(AudioRender, ToneReachesTheWavSinkInOrderWithoutGapsAtRealTimePace) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  const std::string wav = testing::TempDir() + "/audio-render-tone-" + std::to_string(getpid()) + ".wav";
  std::filesystem::remove(wav);
  rig.audio->setSink(platform::make_wav_audio_sink(wav));
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open(kToneName, kToneArgs, 3, rig.view.get()));
  const std::vector<uint8_t> want = quvixtest::ffmpegPcm(quvixtest::mediaPath(kToneName));
  ASSERT_EQ(want.size(), 3u * 44100 * 4);
  const int64_t t0 = platform::now_ms();
  ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 60000));
  ASSERT_TRUE(waitUntil([&] { return rig.audio->playedUntilMs() >= 2990; }, 30000));
  const int64_t elapsed = platform::now_ms() - t0;
  rig.audio->disconnect();
  EXPECT_GE(elapsed, 2700) << "played faster than real time";
  const std::vector<uint8_t> got = wavData(wav);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "sound out of order or with gaps";
  EXPECT_EQ(rig.audio->framesHeld(), 0);
}

// Two segments made one by one with the ffmpeg tool's defaults, as the backend makes its videos
// (their sound alone here: the pictures change nothing of it): each AAC stream has the encoder's
// priming in front and its padding behind, both marked in the MP4's edit list. Through the
// pipeline, the audio thread and the WAV sink the sound is what they declare, 4 s each: no silent
// 10 ms window anywhere (a player that plays the padding has 17 ms of silence at the join) and 8 s
// in all.
TEST(AudioRender, SegmentsMadeApartJoinWithoutASilenceAndLastWhatTheyDeclare) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  // Of this process: builds of other kinds may run the same case at the same time.
  const std::string wav = testing::TempDir() + "/audio-render-join-" + std::to_string(getpid()) + ".wav";
  std::filesystem::remove(wav);
  rig.audio->setSink(platform::make_wav_audio_sink(wav));
  std::vector<std::pair<std::string, double>> items;
  for (const int tone : {330, 440}) {
    const std::string url = quvixtest::serveMedia(
        "render-apart-" + std::to_string(tone) + "hz-4s.m4a",
        "-f lavfi -i sine=frequency=" + std::to_string(tone) + ":sample_rate=44100:duration=4 -c:a aac -ac 2");
    ASSERT_FALSE(url.empty());
    items.push_back({url, 4});
  }
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.openItems(items, rig.view.get()));
  ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
  ASSERT_TRUE(p.log->waitFor(MEDIA_INFO_COMPLETED, 120000));
  rig.audio->disconnect();
  const std::vector<uint8_t> pcm = wavData(wav);
  // The left channel; ffmpeg's sine source has amplitude 1/8 (RMS 2896 in 16 bits).
  std::vector<int16_t> left(pcm.size() / 4);
  for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], pcm.data() + i * 4, 2);
  EXPECT_EQ(left.size(), 2u * 4 * 44100) << "samples played against the 8 s the segments declare";
  const size_t window = 441, step = 44;
  const double quiet = 32768.0 / 8 / std::sqrt(2.0) / 4;
  std::string silentAt;
  double lastAt = -1;
  for (size_t i = 0; i + window <= left.size(); i += step) {
    double sum = 0;
    for (size_t k = i; k < i + window; ++k) sum += double(left[k]) * left[k];
    const double at = double(i) / 44100;
    if (std::sqrt(sum / window) <= quiet && at > lastAt + 0.05) silentAt += " " + std::to_string(at) + " s";
    if (std::sqrt(sum / window) <= quiet) lastAt = at;
  }
  EXPECT_TRUE(silentAt.empty()) << "silent 10 ms windows at" << silentAt;
  std::filesystem::remove(wav);
}

// A sound device whose position the test moves: it plays nothing until told, as a device whose
// consumer (the server, the client library's thread, the queue's output thread) is stalled.
struct HeldDevice final : platform::AudioSink {
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> played{0};
  void open(const platform::AudioFormat&, platform::GiveUp) override {}
  void play(const int16_t*, size_t frames) override { written += static_cast<int64_t>(frames); }
  void close() override {}
  int64_t deviceFramesPlayed() override { return played.load(); }
  double aheadMs() const { return 1000.0 * double(written.load() - played.load()) / 44100; }
};

// The lead that carries the sound through a stall: while the device plays nothing, the audio thread
// has handed it half a second of sound (a loaded machine that starves the threads feeding the
// server for less than that is not heard); each time the device plays some, it is topped up to half
// a second again. A thread that kept only 60 ms ahead ran a server dry at every stall longer.
TEST(AudioRender, HandsTheDeviceHalfASecondAheadThroughAStall) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  auto device = std::make_shared<HeldDevice>();
  rig.audio->setSink(device);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open("render-tone-aac-8s.mp4", "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=8 -c:a aac -ac 2",
                     8, rig.view.get()));
  ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
  constexpr double kLeadMs = 480;  // the thread keeps 500 ms, in whole decoded frames of 23 ms
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(waitUntil([&] { return device->aheadMs() >= kLeadMs; }, 20000))
        << "the device holds " << device->aheadMs() << " ms of sound ahead";
    // The device plays a quarter of a second and stalls again.
    device->played += 44100 / 4;
  }
  rig.audio->disconnect();
}

// Pause and resume reach the queue once each; what it holds at the pause plays on after it (a
// reset there would drop what the sound server and the queue hold, a skip of up to half a second).
TEST(AudioRender, PauseReachesTheQueueOnceAndResumeStartsOnceKeepingWhatIsQueued) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open(kLongToneName, kLongToneArgs, 8, rig.view.get()));
  ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
  ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= 3; }));
  auto c = rig.audio->queueCounters();
  EXPECT_EQ(c.starts, 1);
  EXPECT_EQ(c.pauses, 0);
  ASSERT_EQ(p.q->pause(), 1);
  ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().pauses >= 1; }));
  // However long the pause lasts (many 30 ms polls), one pause.
  const int64_t heldPlayed = rig.audio->queuePlayedFrames();
  platform::sleep_ms(400);
  c = rig.audio->queueCounters();
  EXPECT_EQ(c.pauses, 1);
  EXPECT_EQ(c.resets, 0);
  EXPECT_LE(rig.audio->queuePlayedFrames() - heldPlayed, 4096) << "the paused queue plays on";
  const double untilAtPause = rig.audio->playedUntilMs();
  ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
  ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().starts >= 2; }));
  const int64_t played = rig.audio->framesPlayed();
  ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= played + 1; }));
  // The next buffer after the pause (one frame of the decoder, a few tens of ms) ends there.
  EXPECT_NEAR(rig.audio->playedUntilMs(), untilAtPause, 100)
      << "the sound after the pause does not go on from where it paused";
  ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= played + 5; }));
  c = rig.audio->queueCounters();
  EXPECT_EQ(c.pauses, 1);
  EXPECT_EQ(c.resets, 0);
  EXPECT_EQ(c.starts, 2);
}

// After a disconnect during playback the pipeline has all 4 PCM slots again: a consumer can hold
// 4 frames at once.
TEST(AudioRender, DisconnectDuringPlaybackHandsEveryFrameBack) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open(kLongToneName, kLongToneArgs, 8, rig.view.get()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
    const int64_t played = rig.audio->framesPlayed();
    ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= played + 3 && rig.audio->framesHeld() >= 2; }));
    rig.audio->disconnect();
    EXPECT_EQ(rig.audio->framesHeld(), 0);
    EXPECT_FALSE(rig.audio->active());
    std::vector<ULink*> held;
    ASSERT_TRUE(waitUntil([&] {
      if (ULink* f = p.q->getAudioFrame(nullptr, false)) held.push_back(f);
      return held.size() == 4;
    }, 20000)) << "held " << held.size();
    for (ULink* f : held) p.q->putAudioFrame(f);
  }
}

// A thread that has nothing to do sleeps until something happens: with no pipeline, with a paused
// one, with half a second of sound queued, and while the sound of a started one waits for the first
// picture (a large video starting: its first picture takes seconds to decode). The sound has no
// event, so the last looks for it now and then; a thread that looked every millisecond went to sleep
// a thousand times a second, one that slept 30 ms between looks while idle or paused 33 times.
TEST(AudioRender, ThreadWithNothingToDoSleeps) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  long tid = -1;
  ASSERT_TRUE(waitUntil([&] { return (tid = threadNamed("audioqueue")) > 0; })) << "no one thread named audioqueue";
  Pipeline& tone = rig.newPipeline();
  ASSERT_TRUE(tone.open(kLongToneName, kLongToneArgs, 8, rig.view.get()));
  Pipeline& video = rig.newPipeline();
  ASSERT_TRUE(video.open("render-tone-video-8s.mp4",
                         "-f lavfi -i color=c=red:s=128x64:r=25:d=8 -f lavfi -i sine=frequency=440:sample_rate=44100:"
                         "duration=8 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest",
                         8, rig.view.get()));
  struct Case {
    const char* what;
    std::function<void()> enter;
    int64_t maxSleeps;  // in a second
  };
  const Case cases[] = {
      {"no pipeline", [] {}, 8},
      {"paused",
       [&] {
         ASSERT_EQ(rig.audio->connect(tone.q.get()), 0);
         ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= 3; }));
         ASSERT_EQ(tone.q->pause(), 1);
         rig.audio->playStateChanged();
         ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().pauses >= 1; }));
       },
       8},
      // Half a second of sound queued ahead: woken by each buffer played (some 40 a second), where
      // a thread that looked every millisecond woke a thousand times.
      {"playing, the queue full",
       [&] {
         const int64_t played = rig.audio->framesPlayed();
         ASSERT_EQ(tone.q->start(), QUVIX_PAUSED);
         rig.audio->playStateChanged();
         ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= played + 3; }));
       },
       150},
      // Polls backing off to 10 ms.
      {"sound waiting for the first picture",
       [&] {
         rig.audio->disconnect();
         // A render thread is setting up for it and never draws: the sound waits (up to 10 s).
         video.q->expectRenderThread();
         ASSERT_EQ(rig.audio->connect(video.q.get()), 0);
         ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().starts >= 1; }));
       },
       150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.enter();
    if (HasFatalFailure()) return;
    const ThreadUse before = threadUse(tid);
    const int64_t t0 = platform::now_ms();
    platform::sleep_ms(1000);  // the span measured, not a wait for anything
    const ThreadUse after = threadUse(tid);
    const int64_t spanMs = platform::now_ms() - t0;
    ASSERT_GE(before.sleeps, 0);
    ASSERT_GE(before.cpuNs, 0);
    const int64_t sleeps = after.sleeps - before.sleeps;
    const double cpuMs = (after.cpuNs - before.cpuNs) / 1e6;
    std::printf("audio thread, %s: %lld sleeps, %.2f ms CPU in %lld ms\n", c.what, static_cast<long long>(sleeps),
                cpuMs, static_cast<long long>(spanMs));
    // Per second of the span (a loaded machine may make it longer; the thread's looks are not more).
    EXPECT_LE(sleeps * 1000 / std::max<int64_t>(spanMs, 1000), c.maxSleeps);
    EXPECT_LE(cpuMs, 100) << "the thread spins";
  }
  EXPECT_EQ(rig.audio->framesPlayed() > 0, true);
}

// Told of a pause and of a start, the thread takes each at once: with its longest sleep an hour, a
// start it had to find by looking would never be taken. While paused it sleeps, but for a buffer the
// device hands back.
TEST(AudioRender, PauseAndStartAreTakenWhenTold) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  rig.audio->setLongestWait(std::chrono::hours(1));
  Pipeline& p = rig.newPipeline();
  ASSERT_TRUE(p.open(kLongToneName, kLongToneArgs, 8, rig.view.get()));
  ASSERT_EQ(rig.audio->connect(p.q.get()), 0);
  ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= 3; }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(p.q->pause(), 1);
    rig.audio->playStateChanged();
    ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().pauses >= round + 1; }, 20000));
    const int64_t waits = rig.audio->waits();
    platform::sleep_ms(300);  // the span measured, not a wait for anything
    // A buffer the device finishes meanwhile wakes it once or twice; looks would be ten or more.
    EXPECT_LE(rig.audio->waits() - waits, 3) << "the paused thread looks again without being told";
    ASSERT_EQ(p.q->start(), QUVIX_PAUSED);
    rig.audio->playStateChanged();
    ASSERT_TRUE(waitUntil([&] { return rig.audio->queueCounters().starts >= round + 2; }, 20000))
        << "the start was not taken";
    const int64_t played = rig.audio->framesPlayed();
    ASSERT_TRUE(waitUntil([&] { return rig.audio->framesPlayed() >= played + 2; }, 20000));
  }
  const auto c = rig.audio->queueCounters();
  EXPECT_EQ(c.pauses, 3);
  EXPECT_EQ(c.starts, 4);
  EXPECT_EQ(c.resets, 0);
}

TEST(AudioRender, ConnectRefusesPipelinesWithoutUsableSound) {
  Rig rig(64, 32, URENDER_MODE_NORMAL);
  Pipeline& tone = rig.newPipeline();
  Pipeline& silent = rig.newPipeline();
  Pipeline& unprepared = rig.newPipeline();
  ASSERT_TRUE(tone.open(kToneName, kToneArgs, 3, rig.view.get()));
  ASSERT_TRUE(silent.open("render-silent-2s.mp4",
                          "-f lavfi -i testsrc2=size=128x64:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p", 2,
                          rig.view.get()));
  struct Case {
    const char* what;
    Quvix* pipeline;
    int want;
  };
  const Case cases[] = {
      {"null", nullptr, -1},
      {"no audio stream", silent.q.get(), -1},
      {"not prepared", unprepared.q.get(), -1},
      {"stereo 44.1 kHz", tone.q.get(), 0},
      {"a second pipeline", tone.q.get(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.audio->connect(c.pipeline), c.want) << c.what;
  EXPECT_TRUE(rig.audio->active());
  EXPECT_EQ(rig.audio->getPlayer(), tone.q.get());
}

}  // namespace
