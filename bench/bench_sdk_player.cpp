// Figures of the public player:
//  1. an engine event to the application's delegate call: the engine's listener path through the
//     software player, the internal player and the public player (a segment start, code 2008);
//  2. the capture of one frame of a playing video to a JPEG file;
//  3. playWithItem to the first presented frame of 1080p and 4K 2:1 media with sound in a 640 x 360
//     view, against the in-process peer (libavformat and libavcodec decoding the first picture of
//     the same address, swscale making it the view's RGBA pixels, bench/peer_first_frame.h), rounds
//     interleaved; the ratio ours / peer per round, its median and spread.
//
// The engine's log goes to bench_sdk_player.log in the build tree's test data directory, not to
// standard output, so that only the figures are printed there.
//
//   bench_sdk_player [events] [captures] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_usage.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "player_handles.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"
#include "peer_first_frame.h"

namespace {

// The steady clock cannot be set back, so a difference of two readings is not disturbed by
// adjustments of the system time.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts segment starts and notes when the last one arrived.
class ClipClock : public playertest::RecordingCorePlayerDelegate {
 public:
  // The time is stored before the count goes up, so whoever sees the new count also sees a time at
  // least as recent as that event.
  void corePlayerStartVideoClip(DVCorePlayer&, const std::string&, const std::string&) override {
    lastNs.store(nowNs());
    clips.fetch_add(1);
  }
  std::atomic<int64_t> lastNs{0};
  std::atomic<int> clips{0};
};

// Takes its own copy to sort, so the caller's order is kept. The index is p times the size, cut to
// a whole number and held at the last element: with 20 values, 0.5 gives index 10, 0.99 gives 19,
// and 1.0 would give 20 but is held at 19. A p of 0 gives the minimum, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A listening socket on the loopback address that never accepts. The kernel still completes
// connections from the backlog, so a client connects, sends its request and then waits without an
// answer or an error.
struct SilentPeer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The port was left at 0 for the system to choose, so the number has to be read back before it
    // can be put into an address.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
};

using bench::itemOf;
using bench::softwarePlayerOf;
using bench::viewOf;

// Sends the events by hand into the engine's listener path and times each one until the delegate's
// time stamp. The player is kept waiting on a silent peer, so it is alive and wired up but has no
// media to produce events of its own.
void eventLatency(platform::ui::testing::Driver& d, int events) {
  // A playback that waits for its peer the whole time: events come only from us.
  PeltoPlayer::limits().prepareTimeoutUs = 600000000;
  SilentPeer peer;
  auto player = DVCorePlayer::create();
  auto clock = std::make_shared<ClipClock>();
  player->setDelegate(clock);
  d.window()->addSubview(player->view());
  player->playWithItem(itemOf("http://127.0.0.1:" + std::to_string(peer.port) + "/v.mp4", 10),
                       DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false, false, nullptr,
                       nullptr);
  auto software = softwarePlayerOf(*player);
  if (!software) {
    std::printf("event latency: no software player\n");
    return;
  }
  in_addr lo{};
  // inet_pton leaves the address in network byte order, and it is passed on in that form as the
  // event's integer argument.
  inet_pton(AF_INET, "127.0.0.1", &lo);
  std::vector<double> us;
  us.reserve(events);
  for (int i = 0; i < events; ++i) {
    const int64_t t0 = nowNs();
    software->peltoPlayer()->notify(2008, static_cast<int>(lo.s_addr), i);
    // Relies on the delegate being called before notify returns. If the call were handed to a
    // later turn of a queue, lastNs would still hold the previous event's time and the difference
    // would be negative.
    us.push_back(static_cast<double>(clock->lastNs.load() - t0) / 1000.0);
  }
  // The delivered count is printed beside the number sent because the times alone do not show
  // whether an event was lost.
  std::printf("engine event -> delegate call (code 2008 -> corePlayerStartVideoClip), %d events, %d delivered:\n"
              "  median %.2f us   p99 %.2f us   max %.2f us\n",
              events, clock->clips.load(), percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
  player->deinit();
  player->stop();
  player->view()->removeFromSuperview();
  // The limits are shared by the players of the process, so the long timeout would otherwise carry
  // over into the captures and first-frame rounds.
  PeltoPlayer::resetLimits();
}

// Times captureVideoFrame alone, on a video that is already playing; starting the player and the
// first second of playback are left out.
void captureLatency(platform::ui::testing::Driver& d, const std::string& url, int captures) {
  auto player = DVCorePlayer::create();
  auto rec = std::make_shared<playertest::RecordingCorePlayerDelegate>();
  player->setDelegate(rec);
  player->view()->setFrame({0, 0, 640, 360});
  d.window()->addSubview(player->view());
  player->playWithItem(itemOf(url, 20), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false,
                       false, nullptr, nullptr);
  // Waits until the newest reported playback time has reached 1.0, so that there is a current
  // picture to capture. An empty list means that no time has been reported yet.
  const bool playing = d.runUntil(
      [&] {
        const auto t = rec->times();
        return !t.empty() && t.back() >= 1.0;
      },
      120);
  if (!playing) {
    std::printf("capture: the video did not play\n");
  } else {
    const std::string dir = testsupport::make_scratch_dir("bench_sdk_player_capture");
    std::vector<double> ms;
    int ok = 0;
    for (int i = 0; i < captures; ++i) {
      // The file names repeat after four captures, so 20 captures leave only c0 to c3 in the
      // scratch folder. The size of 640 x 320 keeps the 2:1 shape of the video.
      DVCoreCaptureOptions o{{KDVCoreVideoFrame_DestinationImagePath, dir + "/c" + std::to_string(i % 4) + ".jpg"},
                             {KDVCoreVideoFrame_DestinationImageWidth, int64_t{640}},
                             {KDVCoreVideoFrame_DestinationImageHeight, int64_t{320}}};
      const int64_t t0 = platform::now_us();
      // A null result is a failed capture. It is missing from the written count, but its time
      // still enters the figures below.
      ok += player->captureVideoFrame(o) != nullptr;
      ms.push_back(static_cast<double>(platform::now_us() - t0) / 1000.0);
      // The condition is already true, so there is nothing to wait for; this only gives the driver
      // a turn between captures, outside the timed part.
      d.runUntil([] { return true; }, 1);
    }
    std::printf("capture of one frame to a 640 x 320 JPEG, %d captures (%d written):\n"
                "  median %.2f ms   p90 %.2f ms   max %.2f ms\n",
                captures, ok, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0));
  }
  player->deinit();
  player->stop();
  player->view()->removeFromSuperview();
}

// Each round uses a new player and then lets the peer open the same address, so both sides meet
// similar conditions on the machine. A side that fails in a round adds nothing to its list, while
// the printed number of rounds is the number asked for.
void firstFrame(platform::ui::testing::Driver& d, const char* label, const std::string& url, int rounds) {
  std::vector<double> player, tool, ratios;
  for (int r = 0; r < rounds; ++r) {
    auto p = DVCorePlayer::create();
    auto rec = std::make_shared<playertest::RecordingCorePlayerDelegate>();
    p->setDelegate(rec);
    p->view()->setFrame({0, 0, 640, 360});
    d.window()->addSubview(p->view());
    // The clock starts after the player and its view are set up, so creating them is not part of
    // the figure.
    const int64_t t0 = platform::now_us();
    p->playWithItem(itemOf(url, 10), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false, false,
                    nullptr, nullptr);
    auto view = viewOf(*p);
    // A missing view counts as not shown, and the test of view comes first so that the lambda
    // never uses a null one.
    const bool shown = view && d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60);
    const int64_t t1 = platform::now_us();
    if (shown) player.push_back(static_cast<double>(t1 - t0) / 1000.0);
    p->deinit();
    p->stop();
    p->view()->removeFromSuperview();
    // Lets the work that the stopped player left on the main queue finish first, so that it does
    // not run into the peer's measurement or the next round.
    d.runUntil([] { return platform::main_queue_size() == 0; }, 10);

    const double peer = benchpeer::firstPictureMs(url);
    if (peer > 0) tool.push_back(peer);
    // Needs both sides of the same round; player.back() is this round's value because shown was
    // true. A player time of 90 ms against a peer time of 60 ms gives 1.5. The median is later
    // taken over these ratios, not formed from the two medians.
    if (shown && peer > 0) ratios.push_back(player.back() / peer);
  }
  std::printf("playWithItem -> first presented frame, %s, vs the in-process peer's first picture (same address), %d "
              "rounds:\n  player median %.1f ms (min %.1f)   peer median %.1f ms (min %.1f)   ratio median %.2f "
              "(rounds %.2f-%.2f)\n",
              label, rounds, percentile(player, 0.5), percentile(player, 0.0), percentile(tool, 0.5),
              percentile(tool, 0.0), percentile(ratios, 0.5), percentile(ratios, 0.0), percentile(ratios, 1.0));
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_sdk_player [EVENTS] [CAPTURES] [ROUNDS]\n"
    "The public player: an engine event to the application's delegate call; the capture of one frame\n"
    "to a JPEG file; playWithItem to the first presented frame of 1080p and 4K 2:1 media with sound\n"
    "against libavcodec's first picture of the same address in process.\n"
    "options:\n"
    "  EVENTS     events sent (20000)\n"
    "  CAPTURES   captures (20)\n"
    "  ROUNDS     interleaved rounds of the first frame (5)\n"
    "The engine's log goes to bench_sdk_player.log in the build tree's test data folder.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int captures = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string logPath = testsupport::test_data_dir() + "/bench_sdk_player.log";
  // Static, so the log sink below can use it without capturing anything and it stays valid for log
  // lines written after main's locals are gone.
  static FILE* logFile = std::fopen(logPath.c_str(), "w");
  platform::set_log_to_stdout(false);
  if (logFile)  // the logger calls its sink one line at a time
    platform::set_log_sink([](std::string_view line) {
      // A string_view need not end in a zero byte, so the line is written by its length, and the
      // line break is added separately.
      std::fwrite(line.data(), 1, line.size(), logFile);
      std::fputc('\n', logFile);
    });
  std::printf("engine log: %s\n", logFile ? logPath.c_str() : "off (could not open its file)");
  av_log_set_level(AV_LOG_ERROR);  // quiets libswscale's notes on the capture's full-range pixel format
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  platform::ui::testing::DriverOptions options;
  options.screen = {640, 360};
  options.scale = 1;
  // Goes to standard error, so that messages from the view layer do not mix with the figures on
  // standard output.
  options.fail = [](const std::string& m) { std::fprintf(stderr, "view layer: %s\n", m.c_str()); };
  platform::ui::testing::Driver d(options);

  // Runs before the web server is started, because it needs only its own silent socket.
  eventLatency(d, events);

  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  // 2:1 media with sound at the sizes played: 1080p (1920 x 960) and 4K (3840 x 1920).
  const char* args =
      "-f lavfi -i testsrc2=size=%s:rate=30:duration=12 -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=12 "
      "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -shortest";
  char buf[512];
  // args is itself the format string and its one %s takes the picture size, so a literal percent
  // sign added to it would have to be doubled. The buffer is reused for the second size once the
  // first file has been made.
  std::snprintf(buf, sizeof buf, args, "1920x960");
  const std::string path1080 = testsupport::ensure_media("bench_timing_1920x960_12s.mp4", buf);
  std::snprintf(buf, sizeof buf, args, "3840x1920");
  const std::string path4k = testsupport::ensure_media("bench_timing_3840x1920_12s.mp4", buf);
  if (path1080.empty() || path4k.empty()) return 1;
  nginx.add_file("m/1080.mp4", path1080);
  nginx.add_file("m/4k.mp4", path4k);
  captureLatency(d, nginx.url("/m/1080.mp4"), captures);
  firstFrame(d, "1080p", nginx.url("/m/1080.mp4"), rounds);
  firstFrame(d, "4K", nginx.url("/m/4k.mp4"), rounds);
  return 0;
}
