// Dropouts in the sound heard, against a player the user could pick instead: a PulseAudio daemon of
// the bench's own (private runtime folder, null sink) whose monitor `parec` records throughout;
// a generated 1 kHz tone played to it some times through the pipeline, the audio thread and the
// PulseAudio sink (the path the app's plays take), and as many times by mpv (`--ao=pulse`). Each
// play's silent 10 ms windows between its first and last sound are counted, and so are the lines
// the sink logged about a server that ran dry. The two take turns, one play each; run it beside a
// load to compare them at it.
//
//   bench_audio_dropouts [plays] [seconds] [ours|mpv|both]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "platform/log.h"
#include "support/media.h"
#include "support/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
// The tone's RMS is about 2900 (lavfi's sine at an eighth of full scale): a 10 ms window below
// this is silence in the middle of it.
constexpr double kSilentBelow = 500;

using Events = bench::PrepareEvents;
using Owner = bench::DrawingOwner;
struct Heard {
  int silentWindows = 0;
  std::string gaps;  // " <ms> ms at <s> s" each
  double seconds = 0;
};

// The silent 10 ms windows of [from, to) of the recording between its first and last sound.
Heard listen(const testsupport::Recording& rec, size_t from, size_t to) {
  Heard h;
  const size_t block = kRate / 100;
  to = std::min(to, rec.samples.size());
  size_t first = std::string::npos, last = 0;
  for (size_t i = from; i + block <= to; i += block) {
    if (rec.rms(i, i + block) < kSilentBelow) continue;
    if (first == std::string::npos) first = i;
    last = i + block;
  }
  if (first == std::string::npos) return h;
  h.seconds = double(last - first) / kRate;
  for (size_t i = first; i + block <= last; i += block) {
    if (rec.rms(i, i + block) >= kSilentBelow) continue;
    size_t end = i;
    while (end + block <= last && rec.rms(end, end + block) < kSilentBelow) end += block;
    h.silentWindows += int((end - i) / block);
    char one[64];
    std::snprintf(one, sizeof one, " %.0f ms at %.2f s", 1000.0 * double(end - i) / kRate, double(i - first) / kRate);
    h.gaps += one;
    i = end - block;
  }
  return h;
}

bool playOurs(const std::string& server, const std::string& path, int seconds) {
  auto events = std::make_unique<Events>();
  Events* ev = events.get();
  Quvix q(9100);
  q.setListener(std::move(events));
  q.setAllowLocalFiles(true);
  const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
                           "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n#EXTINF:" + std::to_string(seconds) + "\n" +
                           path + "\n#EXT-X-ENDLIST\n";
  if (q.setDataSource(text.c_str(), false) != 0 || q.prepareAsync() != 0) return false;
  const auto prepDeadline = Clock::now() + std::chrono::seconds(60);
  while (!ev->prepared && !ev->failed && Clock::now() < prepDeadline) platform::sleep_ms(5);
  if (!ev->prepared) return false;
  Owner owner;
  URenderAudioQueue audio("audioqueue", &owner);
  audio.setSink(platform::make_pulse_audio_sink(server));
  audio.start();
  q.start();
  if (audio.connect(&q) != 0) return false;
  const auto end = Clock::now() + std::chrono::seconds(seconds + 30);
  while (audio.playedUntilMs() < seconds * 1000.0 - 50 && Clock::now() < end) platform::sleep_ms(10);
  platform::sleep_ms(400);  // the server plays out what it holds: the end's own drain
  audio.disconnect();
  audio.stop();
  q.stop();
  q.release();
  return true;
}

bool playMpv(const std::string& server, const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("PULSE_SERVER", server.c_str(), 1);
    execlp("mpv", "mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse", path.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_audio_dropouts [PLAYS] [SECONDS] [ours|mpv|both]\n"
    "Dropouts in the sound heard: a generated 1 kHz tone played through the pipeline, the audio thread\n"
    "and the PulseAudio sink, and by mpv (--ao=pulse), taking turns, into a PulseAudio daemon of the\n"
    "bench's own whose monitor parec records; per play the silent 10 ms windows between its first and\n"
    "last sound and the sink's lines about a server that ran dry.\n"
    "options:\n"
    "  PLAYS     plays of each side (10)\n"
    "  SECONDS   length of the tone (8)\n"
    "  ours|mpv|both   which side plays (both)\n"
    "Needs pulseaudio and parec (mpv for its side); without a sound server it says so and exits 0.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 8;
  const std::string which = argc > 3 ? argv[3] : "both";
  testsupport::PulseServer server;
  testsupport::MonitorRecorder recorder;
  std::string why;
  if (!server.start(&why) || !recorder.start(server.address(), "zz", kRate, &why)) {
    std::printf("no sound server for the bench: %s\n", why.c_str());
    return 0;
  }
  const std::string path = testsupport::ensure_media(
      "bench-dropouts-tone-" + std::to_string(seconds) + "s.m4a",
      "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds) +
          " -ac 2 -c:a aac -b:a 192k");
  if (path.empty()) return 1;

  std::mutex m;
  std::vector<std::string> dryLines;
  platform::set_log_sink([&](std::string_view line) {
    if (line.find("ran dry") == std::string_view::npos) return;
    std::lock_guard<std::mutex> l(m);
    dryLines.emplace_back(line);
  });
  // The two players take turns, so that both meet the same load as it comes and goes.
  struct Tally {
    const char* name;
    bool ours;
    int silent = 0, withGaps = 0;
    size_t lines = 0;
  };
  std::vector<Tally> players;
  if (which != "mpv") players.push_back({"zizezer", true});
  if (which != "ours") players.push_back({"mpv", false});
  for (int i = 0; i < plays; ++i) {
    for (Tally& p : players) {
      const size_t from = recorder.samplesSoFar();
      {
        std::lock_guard<std::mutex> l(m);
        dryLines.clear();
      }
      const bool ok = p.ours ? playOurs(server.address(), path, seconds) : playMpv(server.address(), path);
      platform::sleep_ms(300);  // the last sound reaches the monitor
      const size_t to = recorder.samplesSoFar();
      if (!ok) {
        std::printf("%s play %d failed\n", p.name, i + 1);
        continue;
      }
      std::vector<std::string> said;
      {
        std::lock_guard<std::mutex> l(m);
        said = dryLines;
      }
      const Heard h = listen(recorder.snapshot(), from, to);
      p.silent += h.silentWindows;
      p.withGaps += h.silentWindows > 0 ? 1 : 0;
      p.lines += said.size();
      std::printf("%-7s play %2d: %.2f s heard, %d silent 10 ms windows%s\n", p.name, i + 1, h.seconds, h.silentWindows,
                  h.gaps.c_str());
      for (const auto& s : said) std::printf("    logged: %s\n", s.c_str());
      std::fflush(stdout);
    }
  }
  for (const Tally& p : players)
    std::printf("%s: %d plays, %d with a gap, %d silent 10 ms windows in all, %zu dropout lines\n", p.name, plays,
                p.withGaps, p.silent, p.lines);
  platform::set_log_sink({});
  recorder.stop();
  return 0;
}
