// The play text of a long play, from the segment records to the reader's items: written by the
// software player's writer from a list its maker has checked (as the application's item does),
// taken in by the controller (its control-character check and its reading of the entries, on the
// thread that hands the text over), and parsed by the playlist reader. Each step's milliseconds
// for lists of 1,000, 10,000 and 33,000 segments whose addresses are as long as the play service's
// (about 310 characters).
//
// The first round of a process counts its memory's first touches, as a play's first tap does:
// with BENCH_PLAY_TEXT_FRESH=1 every round is this program started again as a child that writes and
// reads one text; otherwise the rounds run in this process and the first is printed apart.
//
//   bench_play_text [rounds] [length ...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "bench_child.h"
#include "bench_usage.h"
#include "engine/controller/parses_list.h"
#include "ffmpeg_additions/playlist_text.h"
#include "platform/log.h"
#include "platform/process_memory.h"
#include "sdk/dv_core_playlist.h"

extern char** environ;

namespace {

constexpr const char* kFreshVariable = "BENCH_PLAY_TEXT_FRESH";
constexpr const char* kChildVariable = "BENCH_PLAY_TEXT_CHILD";

struct Steps {
  double write = 0, take = 0, read = 0;
  size_t bytes = 0, items = 0;
  bool ok = false;
};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A play's records as the application makes them: an address of about 310 characters, a number and
// a duration each, in a list checked by its maker.
std::shared_ptr<DVCorePlayerItemInternal> itemOf(size_t n) {
  DVCoreURLItemList records;
  records.reserve(n);
  const std::string head = "http://127.0.0.1:39287/fileid/55affd236f65857cf947/hd2-2s-0.mp4?vid=XNjQ0MTk2ODA0&q=hd2&ep=";
  const std::string tail = "&sid=845312930170512c7b3c1&ctype=21&token=4915&ev=1&oip=2130706433&did=5e8f1a2b3c4d5e6f7a8b9c0d1e2f3a4b";
  for (size_t i = 0; i < n; ++i) {
    auto r = DVCoreURLItem::create();
    std::string ep = "cSaTHU6LU8wH7Cffj2AqYy7NJHtbXP0L9R2EgdZgALUlTOC2ekzUxex" + std::to_string(i * 7919) +
                     "GnZ1sBxWsSZlkVC3a1M5KCDsfmZkC%2FhD1d0h%2BYFtRkAQbWgYhFd8TuQe";
    r->setUrl(head + ep + tail);
    r->setItemid(static_cast<int64_t>(i + 1));
    r->setSeconds(2.0);
    records.push_back(std::move(r));
  }
  auto list = DVCoreVideoSegments::of(records);
  DVCoreCheckVideoSegments(*list);
  auto item = DVCorePlayerItemInternal::create();
  item->setVideoSegments(std::move(list));
  return item;
}

Steps once(const DVCorePlayerItemInternal& item) {
  Steps s;
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> text = DVCoreCreatePlaylistURL(&item);
  s.write = msSince(t0);
  if (!text) return s;
  s.bytes = text->size();
  t0 = std::chrono::steady_clock::now();
  if (hasControlCharacters(*text)) return s;
  ParsesList list(std::move(*text));
  if (list.parses() != 0) return s;
  const std::string taken = list.takeText();
  s.take = msSince(t0);
  t0 = std::chrono::steady_clock::now();
  ffmpeg_additions::ParsedPlaylist parsed;
  if (ffmpeg_additions::parse_playlist_text(taken, &parsed) != 0) return s;
  s.read = msSince(t0);
  s.items = parsed.items.size();
  s.ok = true;
  return s;
}

// This program run again as a child that writes and reads one text of `n` segments; its steps.
Steps fresh(size_t n) {
  Steps s;
  std::string text;
  if (!bench::runSelfAsChild(kChildVariable, std::to_string(n), &text)) return s;
  int ok = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %lf %zu %zu %d", &s.write, &s.take, &s.read, &s.bytes, &s.items, &ok) == 6)
    s.ok = ok == 1;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kUsage =
    "usage: bench_play_text [ROUNDS] [LENGTH ...]\n"
    "A long play's text from its segment records to the playlist reader's items: the writer (from a\n"
    "list its maker checked), the controller's taking it in (control characters, its reading of the\n"
    "entries) and the reader's parse, milliseconds each, median (min-max) over the rounds.\n"
    "options:\n"
    "  ROUNDS       rounds per length (7)\n"
    "  LENGTH ...   segments in the list (1000 10000 33000)\n"
    "environment:\n"
    "  BENCH_PLAY_TEXT_FRESH=1   each round in a fresh process (a first tap's first touches of memory)\n";

}  // namespace

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_up_player_allocator();
  platform::set_log_to_stdout(false);
  if (const char* n = std::getenv(kChildVariable)) {
    const auto item = itemOf(static_cast<size_t>(std::atol(n)));
    const Steps s = once(*item);
    std::printf("%.3f %.3f %.3f %zu %zu %d\n", s.write, s.take, s.read, s.bytes, s.items, s.ok ? 1 : 0);
    return s.ok ? 0 : 1;
  }
  const bool inFresh = std::getenv(kFreshVariable) && std::string(std::getenv(kFreshVariable)) == "1";
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<size_t> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  if (lengths.empty()) lengths = {1000, 10000, 33000};
  std::printf("play text, %d rounds a length%s, on %s:\n", rounds, inFresh ? " (each in a fresh process)" : "",
              bench::coresAllowed().c_str());
  for (size_t n : lengths) {
    std::vector<double> write, take, read, total;
    Steps first;
    std::shared_ptr<DVCorePlayerItemInternal> item = inFresh ? nullptr : itemOf(n);
    for (int r = 0; r < rounds; ++r) {
      const Steps s = inFresh ? fresh(n) : once(*item);
      if (!s.ok || s.items != n) {
        std::fprintf(stderr, "%zu segments: the text was not written and read back (%zu items)\n", n, s.items);
        return 1;
      }
      if (r == 0) first = s;
      if (!inFresh && r == 0 && rounds > 1) continue;  // the first touches apart
      write.push_back(s.write);
      take.push_back(s.take);
      read.push_back(s.read);
      total.push_back(s.write + s.take + s.read);
    }
    const auto range = [](const std::vector<double>& v) {
      char b[64];
      std::snprintf(b, sizeof b, "%.1f (%.1f-%.1f)", median(v), *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      return std::string(b);
    };
    std::printf("  %6zu segments, %.1f MB: write %s ms, take in %s ms, read %s ms, in all %s ms (load %s)\n", n,
                static_cast<double>(first.bytes) / 1e6, range(write).c_str(), range(take).c_str(), range(read).c_str(),
                range(total).c_str(), bench::loadNow().c_str());
    if (!inFresh && rounds > 1)
      std::printf("          first round of this process: write %.1f, take in %.1f, read %.1f ms\n", first.write,
                  first.take, first.read);
  }
  return 0;
}
