// The audio queue through a sound server of the test's own (a PulseAudio daemon with a null sink,
// its monitor recorded with parec): volume reaches what is heard, stop silences at once and hands
// every buffer back; a server slow to answer is waited for; a server that cannot be reached leaves
// a queue paced like the null sink; the default sink is chosen once, as ZIZEZER_AUDIO_SINK and the
// server's presence say, and logged once, and a server that starts later is used from the next play
// on; a server that runs dry says so only for a gap heard, with what it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/audio_queue.h"
#include "platform/log.h"
#include "support/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::AudioFormat;
using platform::AudioQueue;
using platform::AudioQueueBuffer;

constexpr int kRate = 44100;
constexpr int kBufferFrames = 1024;
constexpr double kAmplitude = 12000;

// Keeps a queue fed with a continuous 1 kHz tone from its own callback until told to stop.
struct Feeder {
  std::mutex m;
  std::condition_variable cv;
  int64_t next = 0;  // frame of the tone the next buffer starts with
  bool feeding = true;
  int handedBack = 0;
  void fill(AudioQueueBuffer* b) {
    auto* s = static_cast<int16_t*>(b->audioData);
    for (int i = 0; i < kBufferFrames; ++i) {
      const auto v = static_cast<int16_t>(std::sin(2 * M_PI * 1000.0 * double(next + i) / kRate) * kAmplitude);
      s[2 * i] = s[2 * i + 1] = v;
    }
    next += kBufferFrames;
    b->byteSize = kBufferFrames * 4;
  }
  void done(AudioQueue& q, AudioQueueBuffer* b) {
    std::lock_guard<std::mutex> l(m);
    ++handedBack;
    cv.notify_all();
    if (feeding && b->played) {
      fill(b);
      q.enqueueBuffer(b);
    }
  }
  // A queue on `sink` that this feeder keeps fed, started with `buffers` of the tone queued.
  std::unique_ptr<AudioQueue> start(const std::shared_ptr<platform::AudioSink>& sink, int buffers) {
    auto q = AudioQueue::create(AudioFormat{kRate, 2, 16}, [this](AudioQueue& aq, AudioQueueBuffer* b) { done(aq, b); },
                                sink);
    if (!q) return nullptr;
    for (int i = 0; i < buffers; ++i) {
      AudioQueueBuffer* b = nullptr;
      if (q->allocateBuffer(kBufferFrames * 4, &b) != 0) return nullptr;
      std::lock_guard<std::mutex> l(m);
      fill(b);
      if (q->enqueueBuffer(b) != 0) return nullptr;
    }
    if (q->start() != 0) return nullptr;
    return q;
  }
  // Until `q` has played `frames`, at most 30 s.
  bool waitPlayed(AudioQueue& q, int64_t frames) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return q.playedFrames() >= frames; });
  }
  // Buffers handed back from now on are kept, not refilled.
  void stopFeeding() {
    std::lock_guard<std::mutex> l(m);
    feeding = false;
  }
};

// A sound server of the test's own with its monitor recorded.
struct HeardServer {
  testsupport::PulseServer server;
  testsupport::MonitorRecorder recorder;
  // A sink on the server, or null (`why` says why) when none could be started.
  std::shared_ptr<platform::AudioSink> start(std::string* why) {
    if (!server.start(why) || !recorder.start(server.address(), "zz", kRate, why)) return nullptr;
    return platform::make_pulse_audio_sink(server.address());
  }
};

// The lines logged while it lives that `keep` takes.
class LogLines {
 public:
  explicit LogLines(bool (*keep)(std::string_view line)) : keep_(keep) {
    platform::set_log_sink([this](std::string_view line) {
      if (!keep_(line)) return;
      std::lock_guard<std::mutex> l(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { platform::set_log_sink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  // All of them, each ended by a newline.
  std::string text() {
    std::string all;
    for (const auto& line : seen()) all += line + "\n";
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    lines_.clear();
  }

 private:
  bool (*keep_)(std::string_view line);
  std::mutex m_;
  std::vector<std::string> lines_;
};

// What the user is told of the audio output.
bool aboutTheOutput(std::string_view line) { return line.rfind("audio output:", 0) == 0; }
// A server that ran dry, and one the sink gave up.
bool ranDry(std::string_view line) { return line.find("ran dry") != std::string_view::npos; }
bool wentAway(std::string_view line) { return line.find("went away") != std::string_view::npos; }

}  // namespace

TEST(PulseSink, VolumeIsHeardAndStopSilencesAtOnceWithEveryBufferBack) {
  HeardServer heard;
  std::string why;
  auto sink = heard.start(&why);
  if (!sink) GTEST_SKIP() << "no sound server for this test: " << why;
  Feeder feed;
  auto q = feed.start(sink, 6);
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(feed.waitPlayed(*q, kRate));
  EXPECT_GE(sink->deviceFramesPlayed(), kRate) << "the sink does not keep the device's time";
  const Clock::time_point softer = Clock::now();
  q->setVolume(0.25f);
  ASSERT_TRUE(feed.waitPlayed(*q, 2 * kRate));
  const Clock::time_point stopped = Clock::now();
  feed.stopFeeding();
  ASSERT_EQ(q->stop(true), 0);
  const Clock::time_point stopReturned = Clock::now();
  {
    std::lock_guard<std::mutex> l(feed.m);
    EXPECT_GE(feed.handedBack, int(q->playedFrames() / kBufferFrames)) << "buffers kept after stop";
  }
  EXPECT_LT(std::chrono::duration<double>(stopReturned - stopped).count(), 0.5) << "stop hung on the device";
  // Half a second more of recording to see the silence after the stop.
  const auto tail = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < tail) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // recording time
  const testsupport::Recording rec = heard.recorder.stop();
  const double full = kAmplitude / M_SQRT2;
  const size_t soft = rec.indexAt(softer), stop = rec.indexAt(stopReturned);
  // The level of the 10 ms blocks (ten periods of the tone) that sound whole: a block next to a
  // silent one may hold part of a gap (the server ran dry on a loaded machine, which the sink logs)
  // and is left out, so that only what was played is judged, at any load.
  const size_t block = kRate / 100;
  std::vector<double> blocks;
  for (size_t i = 0; i + block <= rec.samples.size(); i += block) blocks.push_back(rec.rms(i, i + block));
  auto whole = [&](size_t k) {
    const double silent = full / 16;
    return blocks[k] > silent && k > 0 && blocks[k - 1] > silent && k + 1 < blocks.size() && blocks[k + 1] > silent;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  // At full volume up to the change (the recording laid on the wall clock falls early if anything).
  std::vector<double> before;
  for (size_t k = 0; k < soft / block && k < blocks.size(); ++k)
    if (whole(k)) before.push_back(blocks[k]);
  EXPECT_GE(before.size(), 20u) << "too little of the tone heard at full volume";
  EXPECT_NEAR(median(before), full, full * 0.05) << "the tone at full volume";
  // After it, once the sound the server held at full volume is played out, a quarter of it up to
  // the stop, which silences what is left: from the first whole block below half the level (none:
  // the volume was not heard).
  size_t k = soft / block;
  while (k < blocks.size() && k < stop / block && !(whole(k) && blocks[k] < full / 2)) ++k;
  std::vector<double> after;
  for (; k < blocks.size() && k < stop / block; ++k)
    if (whole(k)) after.push_back(blocks[k]);
  EXPECT_GE(after.size(), 20u) << "too little of the tone heard at 0.25 (" << after.size() << " blocks)";
  EXPECT_NEAR(median(after), full / 4, full / 4 * 0.1) << "the tone at 0.25";
  const size_t quarterOff = std::count_if(after.begin(), after.end(), [&](double l) {
    return std::abs(l - full / 4) > full / 4 * 0.1;
  });
  EXPECT_LE(quarterOff, after.size() / 10) << "whole blocks of the tone at 0.25 heard at another level";
  EXPECT_LT(rec.rms(rec.indexAt(stopReturned) + kRate * 15 / 100, rec.samples.size()), 20) << "sound after stop";
  q.reset();
  EXPECT_EQ(sink->deviceFramesPlayed(), -1) << "a closed sink keeps no time";
}

TEST(PulseSink, UnreachableServerLeavesTheQueuePacedLikeTheNullSink) {
  auto sink = platform::make_pulse_audio_sink("unix:/nonexistent-zizezer/native");
  int back = 0;
  std::mutex m;
  std::condition_variable cv;
  auto q = AudioQueue::create(
      AudioFormat{kRate, 2, 16},
      [&](AudioQueue&, AudioQueueBuffer* b) {
        std::lock_guard<std::mutex> l(m);
        back += b->played ? 1 : 0;
        cv.notify_all();
      },
      sink);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(sink->deviceFramesPlayed(), -1);
  constexpr int kBuffers = 10;  // 10 x 2205 frames: 0.5 s
  for (int i = 0; i < kBuffers; ++i) {
    AudioQueueBuffer* b = nullptr;
    ASSERT_EQ(q->allocateBuffer(2205 * 4, &b), 0);
    std::memset(b->audioData, 0, 2205 * 4);
    b->byteSize = 2205 * 4;
    ASSERT_EQ(q->enqueueBuffer(b), 0);
  }
  const Clock::time_point t0 = Clock::now();
  ASSERT_EQ(q->start(), 0);
  std::unique_lock<std::mutex> l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return back == kBuffers; }));
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.45) << "not paced at real time";
}

TEST(PulseSink, ServerSlowToAnswerIsWaitedForNotGivenUp) {
  testsupport::PulseServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  // A server that takes seconds to answer (started by its first connection, or starved on a loaded
  // machine) still gets the sound: the sink waits for it rather than playing on without sound.
  server.freeze();
  auto sink = platform::make_pulse_audio_sink(server.address());
  std::thread opener([&] { sink->open(AudioFormat{kRate, 2, 16}, nullptr); });
  // The server stays silent this long: what is tested is a server slow by seconds, not a wait.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server.thaw();
  opener.join();
  EXPECT_GE(sink->deviceFramesPlayed(), 0) << "the sink gave up on a server that answered after 3 s";
  sink->close();
}

// The same server, but whoever waits for it gives up (a player closed, a program ending): the open
// and the probe end at once rather than after the server's answer time, the sink plays nothing,
// and nothing is said to the user, whose output did not fail. The server stays frozen throughout,
// so a wait that missed the give-up could end only when its answer time ran out. How soon the call
// returns is no measure of which ended it: a starved process (a loaded machine, a thread checker)
// takes seconds to start the main loop's thread, to let it run the timer that wakes the wait, and
// to end it (a call given up at once took 16 s in all beside 16 busy loops under the thread
// checker, more than the open's answer time of 10 s). So each wait tells which ended it: the open
// by what it says (a wait that ran out its time says the server could not be reached), the probe
// by the time it is given, beyond what a load adds (a wait that missed the give-up runs it out).
TEST(PulseSink, AWaitForASlowServerGivenUpEndsAtOnceAndSaysNothing) {
  testsupport::PulseServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  server.freeze();
  LogLines said(aboutTheOutput);
  auto sink = platform::make_pulse_audio_sink(server.address());
  // Beyond what a load adds, below libpulse's own limit of 30 s for a connection's answer.
  constexpr std::chrono::seconds kProbeAnswer{25};
  struct Case {
    const char* what;
    std::function<void(platform::GiveUp)> wait;  // waits up to its answer time unless given up
    std::chrono::milliseconds answer;            // that time, when the call tells it by no other means
  };
  const Case cases[] = {
      {"open", [&](platform::GiveUp g) { sink->open(AudioFormat{kRate, 2, 16}, g); }, {}},
      {"probe", [&](platform::GiveUp g) {
         EXPECT_FALSE(platform::pulse_server_answers(
             server.address(), static_cast<int>(std::chrono::milliseconds(kProbeAnswer).count()), nullptr, g));
       }, kProbeAnswer},
  };
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> giveUp{false};
    std::atomic<bool> done{false};
    Clock::time_point began, ended;  // read after the join
    std::thread waiter([&] {
      began = Clock::now();
      c.wait(&giveUp);
      ended = Clock::now();
      done = true;
    });
    // The waiter is inside its wait by now or will find it given up at once: either way it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the frozen server was not waited for";
    const Clock::time_point givenUp = Clock::now();
    giveUp = true;
    waiter.join();
    if (c.answer.count() > 0) {
      EXPECT_LT(ended - began, c.answer)
          << "the wait ran out its answer time: it went on after it was given up (it ended " << ms(ended - givenUp)
          << " ms after the give-up, " << ms(ended - began) << " ms after it began)";
    }
    EXPECT_EQ(said.text(), "") << "the wait ended " << ms(ended - givenUp) << " ms after the give-up and said it";
    said.clear();
  }
  EXPECT_EQ(sink->deviceFramesPlayed(), -1) << "a sink whose open was given up plays";
  sink->close();
  server.thaw();
}

namespace {

// `seconds` of the 1 kHz tone, stereo.
std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * kRate) * 2);
  for (size_t i = 0; i < s.size() / 2; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(std::sin(2 * M_PI * 1000.0 * double(i) / kRate) * kAmplitude);
  return s;
}

// Until the device has played `frames` of what the sink was handed, at most 20 s; false at once
// when the sink gave the server up. `at` receives the last position seen.
bool playedThrough(platform::AudioSink& sink, int64_t frames, int64_t* at = nullptr) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int64_t played = 0;
  while (Clock::now() < deadline) {
    played = sink.deviceFramesPlayed();
    if (at) *at = played;
    if (played >= frames || played < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the device's position, bounded
  }
  return played >= frames;
}

// The plays of the cases below, on a sink of the test's server: each returns the frames it handed.
// `sound` to its end.
int64_t playOnce(platform::AudioSink& sink, const std::vector<int16_t>& sound) {
  const auto frames = static_cast<int64_t>(sound.size() / 2);
  sink.play(sound.data(), frames);
  return frames;
}

// `sound`, flushed a third of the way through, then `sound` again to its end.
int64_t playFlushedAndAgain(platform::AudioSink& sink, const std::vector<int16_t>& sound) {
  const int64_t frames = playOnce(sink, sound);
  EXPECT_TRUE(playedThrough(sink, frames / 3));
  sink.flush();
  return frames + playOnce(sink, sound);
}

// After the `handed` frames have played, `sound` again from a player late by a fifth of a second:
// that span is the fault under test.
int64_t playLate(platform::AudioSink& sink, int64_t handed, const std::vector<int16_t>& sound) {
  EXPECT_TRUE(playedThrough(sink, handed));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return handed + playOnce(sink, sound);
}

// A sink opened on the server at `address`, or null when it did not reach it.
std::shared_ptr<platform::AudioSink> openedOn(const std::string& address) {
  auto sink = platform::make_pulse_audio_sink(address);
  sink->open(AudioFormat{kRate, 2, 16}, nullptr);
  return sink->deviceFramesPlayed() >= 0 ? sink : nullptr;
}

}  // namespace

// A server that runs dry says so each time, and only the sink can tell a gap heard from the end
// of the sound or from a flush. Each case hands the server whole stretches of sound it holds at
// once, so that nothing but the case's own doing can make it run dry, at any load: a line is
// logged only for a gap inside the sound (the player late to hand more), once, saying how much
// the server had played (all it had been given) and that nothing more was on its way.
TEST(PulseSink, ADropoutIsLoggedOnceWithWhatTheServerHeldAndTheEndOrAFlushIsNot) {
  testsupport::PulseServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  const std::vector<int16_t> sound = tone(0.3);
  struct Case {
    const char* what;
    // Plays on `sink` and returns the frames it handed it.
    std::function<int64_t(platform::AudioSink&)> play;
    const char* line;  // the one line expected, or null for none
  };
  const Case cases[] = {
      {"the sound ends", [&](platform::AudioSink& sink) { return playOnce(sink, sound); }, nullptr},
      {"a flush in the middle, then more sound",
       [&](platform::AudioSink& sink) { return playFlushedAndAgain(sink, sound); }, nullptr},
      {"the player late in the middle",
       [&](platform::AudioSink& sink) { return playLate(sink, playOnce(sink, sound), sound); },
       "ran dry after 0.300 s of sound: it had played all it held, and nothing more had been handed to it"},
      // The server's count starts again from what it had played when it was flushed.
      {"a flush, more sound, then the player late",
       [&](platform::AudioSink& sink) { return playLate(sink, playFlushedAndAgain(sink, sound), sound); },
       "ran dry after 0\\.[1-6][0-9]{2} s of sound: it had played all it held, and nothing more had been handed to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines dry(ranDry);
    auto sink = openedOn(server.address());
    ASSERT_NE(sink, nullptr) << "the sink did not reach the server";
    const int64_t handed = c.play(*sink);
    ASSERT_TRUE(playedThrough(*sink, handed)) << "the sound did not play out";
    // The server says it ran dry at the end as it plays the last of it; the sink keeps the time
    // by the server's answers, which come after that notice on the one connection.
    sink->close();
    const std::vector<std::string> lines = dry.seen();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines.back());
      EXPECT_TRUE(std::regex_search(lines.front(), std::regex(c.line))) << lines.front();
    }
  }
}

// Until the recording shows the tone ended: 100 ms of silence recorded after it, at most 20 s.
bool toneEnded(testsupport::MonitorRecorder& recorder) {
  const size_t block = kRate / 100;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    const testsupport::Recording rec = recorder.snapshot();
    size_t end = 0;
    for (size_t i = 0; i + block <= rec.samples.size(); i += block)
      if (rec.rms(i, i + block) > kAmplitude / M_SQRT2 / 4) end = i + block;
    if (end > 0 && rec.samples.size() >= end + kRate / 10) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the recording, bounded
  }
  return false;
}

// The server runs dry while sound handed to the sink is still on its way (the sink's loop, starved,
// has not sent it yet): that sound reaches it, less than it waits for to start, so the sink starts
// it; it plays it and runs dry again before more comes. One gap was heard, and it is said once,
// with what the server held when it first ran dry (a gap heard as 213 ms was said twice, the 46 ms
// on their way between the two notices counted as played and never heard).
TEST(PulseSink, AGapWithSoundOnItsWayIsLoggedOnceWithWhatWasHeard) {
  HeardServer heard;
  std::string why;
  auto sink = heard.start(&why);
  if (!sink) GTEST_SKIP() << "no sound server for this test: " << why;
  LogLines dry(ranDry);
  sink->open(AudioFormat{kRate, 2, 16}, nullptr);
  ASSERT_GE(sink->deviceFramesPlayed(), 0) << "the sink did not reach the server";
  // A device with a latency of its own: the position is then at the end of what the sink was handed
  // only once the server has played all of it and run dry (the null sink's latency drains to
  // nothing at times, and the position would get there while the server still plays).
  platform::add_pulse_device_latency_for_testing(*sink, 200);
  const std::vector<int16_t> first = tone(2), late = tone(0.046), more = tone(0.3);
  int64_t handed = static_cast<int64_t>(first.size() / 2);
  sink->play(first.data(), first.size() / 2);
  ASSERT_TRUE(playedThrough(*sink, kRate / 10)) << "the server did not play";
  {
    auto hold = platform::hold_pulse_audio_sink_for_testing(*sink);
    ASSERT_NE(hold, nullptr);
    sink->play(late.data(), late.size() / 2);
    handed += static_cast<int64_t>(late.size() / 2);
    ASSERT_TRUE(toneEnded(heard.recorder)) << "the server did not run dry";
  }
  // The sink starts what reached the server; the server plays it and runs dry again.
  ASSERT_TRUE(playedThrough(*sink, handed)) << "the sound on its way was not played";
  sink->play(more.data(), more.size() / 2);
  handed += static_cast<int64_t>(more.size() / 2);
  ASSERT_TRUE(playedThrough(*sink, handed)) << "the sound after the gap was not played";
  sink->close();
  const std::vector<std::string> lines = dry.seen();
  ASSERT_EQ(lines.size(), 1u) << dry.text();
  EXPECT_TRUE(std::regex_search(lines.front(), std::regex("ran dry after 2\\.000 s of sound: it had played all it "
                                                          "held, and 0\\.046 s more had been handed to it but had "
                                                          "not reached it$")))
      << lines.front();
}

// A sound card holds sound of its own beyond the server's buffer, which does not drain while the
// stream plays nothing: the latency the server reports at the end of the sound never reaches
// nothing (the test's null sink reports next to none, and what little it does drains to nothing
// between its blocks, so a sink that read the end of the sound from the latency alone got there by
// chance). On such a device too, once the server has played all it was handed, the position is the
// end of the sound, also after a flush, where the write index is known only at the next answer: a
// position short of the end never moves again, and the sink would take the finished server for one
// that stopped playing.
TEST(PulseSink, ThePositionReachesTheEndOfTheSoundOnADeviceWithALatencyOfItsOwn) {
  testsupport::PulseServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  struct Case {
    const char* what;
    int64_t (*play)(platform::AudioSink&, const std::vector<int16_t>&);  // returns the frames handed
  };
  const Case cases[] = {
      {"the sound ends", playOnce},
      {"a flush, then more sound that ends", playFlushedAndAgain},
  };
  const std::vector<int16_t> sound = tone(0.3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines gone(wentAway);
    auto sink = openedOn(server.address());
    ASSERT_NE(sink, nullptr) << "the sink did not reach the server";
    platform::add_pulse_device_latency_for_testing(*sink, 200);
    const int64_t handed = c.play(*sink, sound);
    int64_t at = 0;
    EXPECT_TRUE(playedThrough(*sink, handed, &at))
        << "the position stopped at " << at << " of " << handed << " frames handed; " << gone.text();
    sink->close();
  }
}

namespace {

// Starves the sink's loop of processor time on purpose: `during` runs as it starves and `ended` as
// the starvation ends, before the loop reads anything more; both may call the sink. False when the
// sink could not be starved.
using Starve = bool (*)(platform::AudioSink& sink, const std::function<void()>& during,
                        const std::function<void()>& ended);

// No answer is read while it starves: the loop is held throughout.
bool holdingTheLoop(platform::AudioSink& sink, const std::function<void()>& during,
                    const std::function<void()>& ended) {
  auto hold = platform::hold_pulse_audio_sink_for_testing(sink);
  if (!hold) return false;
  during();
  ended();
  return true;
}

// An answer reached the process just as its loop starved: the loop takes it in only as the
// starvation ends. It tells of the server as it was when it was asked, before the starvation.
bool holdingAnAnswer(platform::AudioSink& sink, const std::function<void()>& during,
                     const std::function<void()>& ended) {
  return platform::starve_pulse_audio_sink_at_answer_for_testing(sink, during, ended);
}

}  // namespace

// A process starved of processor time for longer than the sink's stall limit (a loaded machine)
// reads the server's answers only once it runs again: its clock says the server made no progress
// for seconds, but the server played on meanwhile, and the sink keeps it. It judges the server by
// an answer to a request asked after the stall limit, not by one read after it, which tells of the
// server as it was when it was asked. The position is asked as the starvation ends, before any
// answer asked after it is read, and shows no progress: a sink that gives a server up after the
// stall limit whatever its answers showed, or by an answer read after the limit but asked before
// it, gives it up here every time.
TEST(PulseSink, AProcessStarvedPastTheStallLimitKeepsAServerThatPlayedOn) {
  testsupport::PulseServer server;
  std::string why;
  if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  struct Case {
    const char* what;
    Starve starve;
  };
  const Case cases[] = {
      {"no answer read while it starved", holdingTheLoop},
      {"an answer that came as it starved, read after it", holdingAnAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines gone(wentAway);
    auto sink = openedOn(server.address());
    ASSERT_NE(sink, nullptr) << "the sink did not reach the server";
    // More sound than the starvation lasts, handed at once: the server plays on through it.
    const int64_t frames = playOnce(*sink, tone(8));
    ASSERT_TRUE(playedThrough(*sink, kRate / 10)) << "the server did not play";
    int64_t before = -1, after = -1;
    const bool starved = c.starve(
        *sink,
        [&] {
          // The player's thread still runs a moment as the loop starves: the position moves on by
          // the clock past the last answer taken in, a bounded step, and stands still from then on.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          before = sink->deviceFramesPlayed();
          // Then the whole process starves. That is the fault under test, so a fixed span, longer
          // than the sink's stall limit (3 s).
          std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        },
        [&] { after = sink->deviceFramesPlayed(); });
    ASSERT_TRUE(starved) << "the sink could not be starved";
    ASSERT_GE(before, 0) << gone.text();
    ASSERT_LT(before, frames) << "the sound ended before the starvation";
    EXPECT_GE(after, 0) << "the sink gave the server up as the starvation ended, with no answer taken in to a "
                           "request asked after the stall limit: "
                        << gone.text();
    EXPECT_LE(after, before) << "the position moved on as the starvation ended: the sink saw progress, and the "
                                "stall rule was not put to the test";
    // Its answers to requests asked from now on show that it played on meanwhile.
    int64_t at = 0;
    EXPECT_TRUE(playedThrough(*sink, std::min(before + kRate, frames), &at))
        << "the position stayed at " << at << " after the starvation (" << before << " before); " << gone.text();
    EXPECT_EQ(gone.text(), "");
    sink->close();
  }
}

namespace {

struct Choice {
  const char* env;         // ZIZEZER_AUDIO_SINK, null: unset
  bool server;             // PULSE_SERVER names the test's server (else a socket nobody serves)
  const char* line;        // the one line logged
  bool keepsTime;          // the default sink is the server's
};

// In a process of its own (the choice is made once per process): the default sink twice, the
// lines logged, 0 when they are as `c` says.
int chooseDefault(const Choice& c, const std::string& server, const std::string& wav) {
  LogLines said(aboutTheOutput);
  if (c.env) setenv("ZIZEZER_AUDIO_SINK", c.env, 1); else unsetenv("ZIZEZER_AUDIO_SINK");
  setenv("ZIZEZER_AUDIO_WAV", wav.c_str(), 1);
  setenv("PULSE_SERVER", c.server ? server.c_str() : "unix:/nonexistent-zizezer/native", 1);
  auto cb = [](AudioQueue&, AudioQueueBuffer*) {};
  auto first = platform::default_audio_sink();
  auto q = AudioQueue::create(AudioFormat{kRate, 2, 16}, cb, first);  // opens it
  auto second = platform::default_audio_sink();
  auto other = AudioQueue::create(AudioFormat{kRate, 2, 16}, cb);     // a third call
  const bool keeps = first->deviceFramesPlayed() >= 0;
  other.reset();
  q.reset();
  const std::vector<std::string> lines = said.seen();
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (lines.size() != 1) return 2;
  if (keeps != c.keepsTime) return 3;
  // One server sink per queue; one shared null or WAV sink.
  if ((first == second) == c.keepsTime) return 4;
  return 0;
}

}  // namespace

TEST(PulseSink, DefaultSinkIsChosenOnceBySettingAndServerAndLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // each case in a fresh process
  // The child processes run this test again up to their case: they use the parent's server.
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  testsupport::PulseServer server;
  std::string why;
  if (!child) {
    if (!server.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
    setenv("ZZ_TEST_PULSE_SERVER", server.address().c_str(), 1);
  }
  const char* address = std::getenv("ZZ_TEST_PULSE_SERVER");
  ASSERT_NE(address, nullptr);
  const std::string wav = testing::TempDir() + "/default-sink.wav";
  const Choice cases[] = {
      {nullptr, true, "audio output: sound server unix:", true},
      {nullptr, false, "audio output: null sink \\(no sound server answered\\)", false},
      {"null", true, "audio output: null sink \\(ZIZEZER_AUDIO_SINK=null\\)", false},
      {"wav", true, "audio output: WAV file .*default-sink.wav", false},
      {"pulse", true, "audio output: sound server \\(ZIZEZER_AUDIO_SINK=pulse\\)", true},
  };
  for (const Choice& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(std::exit(chooseDefault(c, address, wav)), ::testing::ExitedWithCode(0), c.line);
  }
}

namespace {

// In a process of its own (the default is chosen per process): a play with no sound server at the
// address, then a server started there and a second play. 0 when the second reached the server,
// the first played nowhere, and the user heard once that there was no server.
int playBeforeAndAfterTheServerStarts() {
  testsupport::PulseServer server;
  LogLines said(aboutTheOutput);
  int told = 0;
  platform::on_silent_default_audio_sink([&](const std::string&) { ++told; });
  unsetenv("ZIZEZER_AUDIO_SINK");
  setenv("PULSE_SERVER", server.addressBeforeStart().c_str(), 1);
  auto cb = [](AudioQueue&, AudioQueueBuffer*) {};
  auto before = platform::default_audio_sink();
  auto first = AudioQueue::create(AudioFormat{kRate, 2, 16}, cb, before);
  first.reset();
  std::string why;
  if (!server.start(&why)) {
    std::fprintf(stderr, "no sound server: %s\n", why.c_str());
    return 5;
  }
  auto after = platform::default_audio_sink();
  auto second = AudioQueue::create(AudioFormat{kRate, 2, 16}, cb, after);
  const bool reached = after->deviceFramesPlayed() >= 0;
  second.reset();
  platform::on_silent_default_audio_sink(nullptr);
  const std::vector<std::string> lines = said.seen();
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (before->deviceFramesPlayed() >= 0) return 2;
  if (!reached) return 3;
  if (told != 1 || lines.size() != 2) return 4;
  return 0;
}

}  // namespace

// A sound server started after the program is used from the next play on; the first play, with
// none, plays silent and the user hears of it once.
TEST(PulseSink, ASoundServerStartedAfterTheFirstPlayIsUsedByTheNext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    testsupport::PulseServer probe;
    std::string why;
    if (!probe.start(&why)) GTEST_SKIP() << "no sound server for this test: " << why;
  }
  EXPECT_EXIT(std::exit(playBeforeAndAfterTheServerStarts()), ::testing::ExitedWithCode(0),
              "audio output: null sink \\(no sound server answered\\)\n(.|\n)*audio output: sound server unix:");
}

// A sound server starved (a loaded machine: the server, the sink's output thread or the program
// late to run) for less than the sound it holds plays on through the stall from what it was handed
// before: the queue gives it all the sound the player keeps ahead (over half a second, more than
// the engine's audio thread keeps), not only the server's own target latency (a quarter of a
// second, which ran dry for a tenth of a second and more in such a stall). What is asserted holds
// at any load: the stall starts once the sink sees the server hold what bridges it with room to
// spare (a sink that hands it only its target latency never gets there), and the tone heard runs
// on without a silent 10 ms block from the stall's start for as long as the stall. How soon the
// sound comes again after the stall is the load's: a gap later is a dropout, and the sink logs
// each one.
TEST(PulseSink, AServerStarvedForLessThanTheSoundAheadPlaysOnWithoutAGap) {
  HeardServer heard;
  std::string why;
  auto sink = heard.start(&why);
  if (!sink) GTEST_SKIP() << "no sound server for this test: " << why;
  LogLines dry(ranDry);
  Feeder feed;
  auto q = feed.start(sink, 32);  // 0.74 s of sound queued: more than the queue hands ahead
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(feed.waitPlayed(*q, kRate));
  // The stall itself is the fault under test, so it is a fixed span of time; the server is let
  // stall once it holds this much more than that (what the sink last heard of it may be late).
  constexpr std::chrono::milliseconds kStall{300};
  constexpr double kHeldAtLeast = 0.5;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  double held = 0;
  while ((held = sink->latencySeconds()) < kHeldAtLeast && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls what the server holds, bounded
  ASSERT_GE(held, kHeldAtLeast) << "the server was never handed more than " << held << " s ahead";
  const Clock::time_point stalled = Clock::now();
  heard.server.freeze();
  std::this_thread::sleep_for(kStall);
  heard.server.thaw();
  const int64_t afterStall = q->playedFrames() + kRate;
  ASSERT_TRUE(feed.waitPlayed(*q, afterStall));
  feed.stopFeeding();
  const testsupport::Recording rec = heard.recorder.stop();
  ASSERT_EQ(q->stop(true), 0);
  const size_t block = kRate / 100;
  const double loud = kAmplitude / M_SQRT2 / 4;
  size_t first = std::string::npos, last = 0;
  for (size_t i = 0; i + block <= rec.samples.size(); i += block) {
    if (rec.rms(i, i + block) <= loud) continue;
    if (first == std::string::npos) first = i;
    last = i + block;
  }
  ASSERT_NE(first, std::string::npos) << "no sound was heard";
  // Where the server was when it stalled, laid on the recording by the wall clock; from there on
  // it played what it held.
  const size_t from = std::max(first, rec.indexAt(stalled));
  const size_t through = from + static_cast<size_t>(std::chrono::duration<double>(kStall).count() * kRate);
  std::string gapsInStall, gapsLater;
  int later = 0;
  for (size_t i = first; i + block <= last; i += block) {
    if (rec.rms(i, i + block) > loud) continue;
    size_t end = i;
    while (end + block <= last && rec.rms(end, end + block) <= loud) end += block;
    char one[64];
    std::snprintf(one, sizeof one, " %.0f ms at %.2f s", 1000.0 * double(end - i) / kRate, double(i - first) / kRate);
    if (end > from && i < through) {
      gapsInStall += one;
    } else {
      gapsLater += one;
      ++later;
    }
    i = end;
  }
  EXPECT_TRUE(gapsInStall.empty()) << "the server held " << held << " s, stalled at "
                                   << double(from - first) / kRate << " s for " << kStall.count()
                                   << " ms and went silent:" << gapsInStall;
  // Heard on past the stall's end (how much of the play the recording caught is the load's: its
  // reader may start late).
  EXPECT_GT(last, through + block) << "the tone was not heard through the stall: it ends at "
                                   << double(last - first) / kRate << " s, the stall at "
                                   << double(through - first) / kRate << " s";
  // Each gap heard outside the stall is a dropout the sink said, once it played again.
  std::vector<std::string> lines = dry.seen();
  for (auto until = Clock::now() + std::chrono::seconds(5); lines.size() < size_t(later) && Clock::now() < until;
       lines = dry.seen())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the log, bounded
  EXPECT_GE(lines.size(), size_t(later)) << "gaps not logged:" << gapsLater;
}
