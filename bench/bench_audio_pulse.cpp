// Sound through a sound server: a PulseAudio daemon of the bench's own (private runtime folder,
// null sink), a generated tone whose start marks media time 0.5 s, played through the pipeline,
// the audio thread and the PulseAudio sink while `parec` records the sink's monitor.
//  1. the latency the server reports for the stream (written to heard), sampled while playing;
//  2. the A/V offset from the recording: at each moment, the pipeline's audio clock (the media
//     time of the last sound frame taken, which pictures are shown against) and the queue's played
//     clock, each minus the media time heard then (positive: the clock is ahead of the sound).
//
//   bench_audio_pulse [seconds]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/pipeline/quvix.h"
#include "engine/pipeline/quvix_constants.h"
#include "pipeline_hooks.h"
#include "platform/audio_queue.h"
#include "platform/clock.h"
#include "support/media.h"
#include "support/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr double kToneFrom = 0.5;

using Events = bench::PrepareEvents;
using Owner = bench::DrawingOwner;
struct Sample {
  Clock::time_point at;
  double takenMs, playedMs, latencyMs;
};

struct Stats {
  double median = 0, low = 0, high = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.low = v.front();
  s.high = v.back();
  return s;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_audio_pulse [SECONDS]\n"
    "Sound through a PulseAudio daemon of the bench's own: the latency the server reports for the\n"
    "stream while playing, and the A/V offset from the recording of its monitor (the pipeline's audio\n"
    "clock and the queue's played clock, each against the media time heard then).\n"
    "options:\n"
    "  SECONDS   length of the tone (8)\n"
    "Needs pulseaudio and parec; without a sound server it says so and exits 0.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
  testsupport::PulseServer server;
  testsupport::MonitorRecorder recorder;
  std::string why;
  if (!server.start(&why) || !recorder.start(server.address(), "zz", kRate, &why)) {
    std::printf("no sound server for the bench: %s\n", why.c_str());
    return 0;
  }
  const std::string path = testsupport::ensure_media(
      "bench-pulse-tone-" + std::to_string(seconds) + "s.m4a",
      "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds) +
          " -af afade=t=in:st=" + std::to_string(kToneFrom) + ":d=0.002 -ac 2 -c:a aac -b:a 192k");
  if (path.empty()) return 1;

  auto events = std::make_unique<Events>();
  Events* ev = events.get();
  Quvix q(9100);
  q.setListener(std::move(events));
  q.setAllowLocalFiles(true);
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" +
                           path + "\n#EXT-X-ENDLIST\n";
  if (q.setDataSource(text.c_str(), false) != 0 || q.prepareAsync() != 0) return 1;
  const auto prepDeadline = Clock::now() + std::chrono::seconds(60);
  while (!ev->prepared && !ev->failed && Clock::now() < prepDeadline) platform::sleep_ms(5);
  if (!ev->prepared) {
    std::printf("pipeline did not prepare\n");
    return 1;
  }
  Owner owner;
  auto sink = platform::make_pulse_audio_sink(server.address());
  URenderAudioQueue audio("audioqueue", &owner);
  audio.setSink(sink);
  audio.start();
  q.start();
  if (audio.connect(&q) != 0) return 1;
  std::vector<Sample> samples;
  const auto end = Clock::now() + std::chrono::seconds(seconds + 10);
  while (audio.playedUntilMs() < seconds * 1000.0 - 100 && Clock::now() < end) {
    samples.push_back({Clock::now(), audio.lastTakenMs(), audio.playedUntilMs(), sink->latencySeconds() * 1000});
    platform::sleep_ms(5);
  }
  audio.disconnect();
  audio.stop();
  q.stop();
  q.release();
  platform::sleep_ms(300);  // the last sound reaches the monitor
  const testsupport::Recording rec = recorder.stop();

  size_t onset = std::string::npos;
  for (size_t i = 0; i + 441 <= rec.samples.size(); i += 110)
    if (rec.rms(i, i + 441) > 500) {
      onset = i;
      while (onset < i + 441 && std::abs(rec.samples[onset]) < 250) ++onset;
      break;
    }
  if (onset == std::string::npos) {
    std::printf("no tone was recorded\n");
    return 1;
  }
  std::vector<double> latency, avOffset, playedOffset;
  for (const Sample& s : samples) {
    if (s.latencyMs >= 0) latency.push_back(s.latencyMs);
    if (s.playedMs < kToneFrom * 1000 + 200) continue;
    const double heardMs = (kToneFrom + rec.soundHeard(onset, rec.indexAt(s.at), 500)) * 1000;
    avOffset.push_back(s.takenMs - heardMs);
    playedOffset.push_back(s.playedMs - heardMs);
  }
  const Stats l = stats(latency), av = stats(avOffset), pl = stats(playedOffset);
  std::printf("sound server latency (reported, written to heard) over %d s: median %.1f ms, %.1f to %.1f ms (%zu samples)\n",
              seconds, l.median, l.low, l.high, latency.size());
  std::printf("A/V offset, pipeline audio clock (pictures follow it) minus sound heard: median %+.1f ms, %+.1f to %+.1f ms\n",
              av.median, av.low, av.high);
  std::printf("queue played clock minus sound heard: median %+.1f ms, %+.1f to %+.1f ms (%zu samples)\n", pl.median,
              pl.low, pl.high, playedOffset.size());
  return 0;
}
