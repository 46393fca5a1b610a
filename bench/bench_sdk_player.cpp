// Figures of the public player:
//  1. an engine event to the application's delegate call: the engine's listener path through the
//     software player, the internal player and the public player (a segment start, code 2008);
//  2. the capture of one frame of a playing video to a JPEG file;
//  3. playWithItem to the first presented frame, against `ffmpeg -frames:v 1` decoding the first
//     frame of the same segment from the same server, in one run.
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

#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "support/test_paths.h"

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts segment starts and notes when the last one arrived.
class ClipClock : public playertest::RecordingCorePlayerDelegate {
 public:
  void corePlayerStartVideoClip(DVCorePlayer&, const std::string&, const std::string&) override {
    lastNs.store(nowNs());
    clips.fetch_add(1);
  }
  std::atomic<int64_t> lastNs{0};
  std::atomic<int> clips{0};
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct SilentPeer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
};

std::shared_ptr<playertest::TestPlayerItem> itemOf(const std::string& url, double seconds) {
  auto item = std::make_shared<playertest::TestPlayerItem>();
  item->qualities[DVCorePlayerQualityHd2] = {playertest::urlItem(url, seconds)};
  return item;
}

std::shared_ptr<DVCoreSoftwarePlayer> softwarePlayerOf(const DVCorePlayer& player) {
  auto internal = player.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayer>(internal->schemePlayer()) : nullptr;
}

std::shared_ptr<DVCoreSoftwarePlayerView> viewOf(const DVCorePlayer& player) {
  auto internal = player.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView())
                  : nullptr;
}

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
  inet_pton(AF_INET, "127.0.0.1", &lo);
  std::vector<double> us;
  us.reserve(events);
  for (int i = 0; i < events; ++i) {
    const int64_t t0 = nowNs();
    software->peltoPlayer()->notify(2008, static_cast<int>(lo.s_addr), i);
    us.push_back(static_cast<double>(clock->lastNs.load() - t0) / 1000.0);
  }
  std::printf("engine event -> delegate call (code 2008 -> corePlayerStartVideoClip), %d events, %d delivered:\n"
              "  median %.2f us   p99 %.2f us   max %.2f us\n",
              events, clock->clips.load(), percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
  player->deinit();
  player->stop();
  player->view()->removeFromSuperview();
  PeltoPlayer::resetLimits();
}

void captureLatency(platform::ui::testing::Driver& d, const std::string& url, int captures) {
  auto player = DVCorePlayer::create();
  auto rec = std::make_shared<playertest::RecordingCorePlayerDelegate>();
  player->setDelegate(rec);
  player->view()->setFrame({0, 0, 640, 360});
  d.window()->addSubview(player->view());
  player->playWithItem(itemOf(url, 20), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false,
                       false, nullptr, nullptr);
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
      DVCoreCaptureOptions o{{KDVCoreVideoFrame_DestinationImagePath, dir + "/c" + std::to_string(i % 4) + ".jpg"},
                             {KDVCoreVideoFrame_DestinationImageWidth, int64_t{640}},
                             {KDVCoreVideoFrame_DestinationImageHeight, int64_t{320}}};
      const int64_t t0 = platform::now_us();
      ok += player->captureVideoFrame(o) != nullptr;
      ms.push_back(static_cast<double>(platform::now_us() - t0) / 1000.0);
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

void firstFrame(platform::ui::testing::Driver& d, const std::string& url, int rounds) {
  std::vector<double> player, tool;
  for (int r = 0; r < rounds; ++r) {
    auto p = DVCorePlayer::create();
    auto rec = std::make_shared<playertest::RecordingCorePlayerDelegate>();
    p->setDelegate(rec);
    p->view()->setFrame({0, 0, 640, 360});
    d.window()->addSubview(p->view());
    const int64_t t0 = platform::now_us();
    p->playWithItem(itemOf(url, 20), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false, false,
                    nullptr, nullptr);
    auto view = viewOf(*p);
    const bool shown = view && d.runUntil([&] { return view->eaglLayer()->presentedFrames() > 0; }, 60);
    const int64_t t1 = platform::now_us();
    if (shown) player.push_back(static_cast<double>(t1 - t0) / 1000.0);
    p->deinit();
    p->stop();
    p->view()->removeFromSuperview();
    d.runUntil([] { return platform::main_queue_size() == 0; }, 10);

    int status = 0;
    const int64_t f0 = platform::now_us();
    testsupport::run_command("ffmpeg -nostdin -v error -i '" + url + "' -frames:v 1 -f null - 2>&1", &status);
    const int64_t f1 = platform::now_us();
    if (status == 0) tool.push_back(static_cast<double>(f1 - f0) / 1000.0);
  }
  std::printf("playWithItem -> first presented frame vs ffmpeg -frames:v 1 (same segment, same server), %d rounds:\n"
              "  player median %.1f ms (min %.1f, first round with a cold stream cache %.1f)   ffmpeg median %.1f ms "
              "(min %.1f)\n",
              rounds, percentile(player, 0.5), percentile(player, 0.0), player.empty() ? 0.0 : player.front(),
              percentile(tool, 0.5), percentile(tool, 0.0));
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int captures = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  platform::ui::testing::DriverOptions options;
  options.screen = {640, 360};
  options.scale = 1;
  options.fail = [](const std::string& m) { std::fprintf(stderr, "view layer: %s\n", m.c_str()); };
  platform::ui::testing::Driver d(options);

  eventLatency(d, events);

  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  const std::string name = "bench_sdk_player_1280x640_20s.mp4";
  const std::string path = testsupport::ensure_media(
      name, "-f lavfi -i testsrc2=size=1280x640:rate=30:duration=20 -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p");
  if (path.empty()) return 1;
  nginx.add_file("m/" + name, path);
  const std::string url = nginx.url("/m/" + name);
  captureLatency(d, url, captures);
  firstFrame(d, url, rounds);
  return 0;
}
