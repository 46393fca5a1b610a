// Figures of the playlist controller on loopback (nginx serving media made with the ffmpeg tool),
// drawing on the headless view:
//  1. time from prepareAsync to the first drawn frame of a 1080p 2:1 segment with sound, against the
//     in-process peer (libavformat and libavcodec decoding the first picture of the same URL, swscale
//     making it the RGBA pixels of a view of ours, 256 x 128, bench/peer_first_frame.h), the peer
//     reading as much video before its picture counts as ours buffers before it starts (5 s);
//     rounds interleaved; the ratio ours / peer per round, its median and spread;
//  2. the gap between the last picture of a pre-roll and the first of the video at the item change;
//  3. the longest gap between two pictures around a smooth quality switch;
//  4. event latency: a pipeline's listener post to the controller's listener.
//
//   bench_controller [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "engine/controller/pelto_player.h"
#include "engine/output/urender_headless_view.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "support/media.h"
#include "support/nginx_server.h"
#include "peer_first_frame.h"

namespace {

class Codes : public QuvixListener {
 public:
  void notify(int msg, int p1, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back({msg, p1, platform::now_us()});
  }
  void onFatal(int, int, const char*) override {}
  struct C {
    int msg, p1;
    int64_t us;
  };
  int64_t timeOf(int msg, int nth = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    int seen = 0;
    for (auto& c : codes)
      if (c.msg == msg && seen++ == nth) return c.us;
    return -1;
  }
  std::mutex mutex;
  std::vector<C> codes;
};

template <class F>
bool waitFor(F f, int timeoutMs) {
  const int64_t end = platform::now_ms() + timeoutMs;
  while (!f()) {
    if (platform::now_ms() > end) return false;
    platform::sleep_ms(1);
  }
  return true;
}

struct Rig {
  Codes codes;
  URenderHeadlessView view{256, 128};
  std::unique_ptr<PeltoPlayer> player = std::make_unique<PeltoPlayer>();
  std::mutex mutex;
  std::vector<int64_t> presents;  // monotonic us
  Rig() {
    PeltoPlayer* p = player.get();
    view.setDrawFunction([p] { p->renderFrame(); });
    view.setPresentHook([this](platform::GlLayer&) {
      std::lock_guard<std::mutex> lock(mutex);
      presents.push_back(platform::now_us());
    });
    player->setListener(&codes);
    player->setVideoInfoListener(&view);
  }
  ~Rig() { player.reset(); }
  int64_t firstPresentAfter(int64_t us) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int64_t t : presents)
      if (t >= us) return t;
    return -1;
  }
  int64_t lastPresentBefore(int64_t us) {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t last = -1;
    for (int64_t t : presents)
      if (t < us) last = t;
    return last;
  }
  int64_t longestGap(int64_t from, int64_t to) {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t worst = 0, prev = -1;
    for (int64_t t : presents) {
      if (t < from || t > to) continue;
      if (prev >= 0) worst = std::max(worst, t - prev);
      prev = t;
    }
    return worst;
  }
};

std::string segment(testsupport::NginxServer& nginx, int i, const char* q) {
  const std::string size = std::string(q) == "hi" ? "256x128" : "128x64";
  const std::string name = "bench_ctl_seg" + std::to_string(i) + "_" + q + ".mp4";
  const std::string path = testsupport::ensure_media(
      name, "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=6 -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=6"
            " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  nginx.add_file("m/" + name, path);
  return nginx.url("/m/" + name);
}

std::string playlist(const std::string& entries, int seconds) {
  return "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds * 1000) +
         "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n" + entries + "#EXT-X-ENDLIST\n";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_controller [ROUNDS]\n"
    "The playlist controller on loopback, drawing on the headless view: prepareAsync to the first drawn\n"
    "frame of a 1080p 2:1 segment with sound against libavcodec's first picture in process; the\n"
    "picture gap at an item change and around a smooth quality switch; event latency.\n"
    "options:\n"
    "  ROUNDS   interleaved rounds (5)\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  platform::set_log_to_stdout(false);
  PeltoPlayer::initStreamCache("", 32, 64);
  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  std::string hi, lo;
  for (int i = 0; i < 3; ++i) {
    hi += "#EXTINF:6\n" + segment(nginx, i, "hi") + "\n";
    lo += "#EXTINF:6\n" + segment(nginx, i, "lo") + "\n";
  }
  const std::string ad = testsupport::ensure_media(
      "bench_ctl_ad.mp4", "-f lavfi -i color=c=red:s=256x128:r=25:d=1 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
                          " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  nginx.add_file("m/ad.mp4", ad);

  // 1. prepareAsync to the first drawn frame, against the in-process peer's first picture.
  const std::string first1080 = testsupport::ensure_media(
      "bench_ctl_first_1920x960.mp4",
      "-f lavfi -i testsrc2=size=1920x960:rate=30:duration=6 -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=6"
      " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
  if (first1080.empty()) return 1;
  std::vector<double> ours, tool, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Each round its own copy of the segment, so that the stream cache holds none of it.
    const std::string name = "m/first" + std::to_string(r) + ".mp4";
    nginx.add_file(name, first1080);
    const std::string url = nginx.url("/" + name);
    {
      Rig rig;
      const int64_t t0 = platform::now_us();
      rig.player->setDataSourceCommon(playlist("#EXTINF:6\n" + url + "\n", 6).c_str(), 0);
      rig.player->prepareAsync();
      if (!waitFor([&] { return rig.codes.timeOf(1000) >= 0; }, 30000)) return 1;
      rig.player->start();
      if (!waitFor([&] { return rig.firstPresentAfter(t0) >= 0; }, 30000)) return 1;
      ours.push_back((rig.firstPresentAfter(t0) - t0) / 1000.0);
    }
    // Ours holds its start until the pipeline's buffer check passes (5 s of video, or the input's
    // end); the peer reads as much before its picture counts.
    const double peer = benchpeer::firstPictureMs(url, 256, 128, PeltoPlayer::limits().bufferThreshold.load());
    if (peer <= 0) return 1;
    tool.push_back(peer);
    ratios.push_back(ours.back() / peer);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("prepareAsync to first drawn frame (1920 x 960 with sound): median %.1f ms; in-process peer's first "
              "picture: median %.1f ms; ratio median %.2f (rounds %.2f-%.2f, %d rounds)\n",
              median(ours), median(tool), median(ratios), ratios.front(), ratios.back(), rounds);
  std::printf("  (both hold the start until %d s of video are read, as ours does)\n",
              PeltoPlayer::limits().bufferThreshold.load());

  // 2. gap at an item change (pre-roll -> video) and 3. at a quality switch.
  std::vector<double> changeGaps, switchGaps;
  for (int r = 0; r < std::min(rounds, 3); ++r) {
    Rig rig;
    rig.player->setDataSourceCommon(playlist("#EXTINF:1 PRE_AD\n" + nginx.url("/m/ad.mp4") + "\n" + hi, 18).c_str(), 0);
    rig.player->prepareAsync();
    if (!waitFor([&] { return rig.codes.timeOf(1000) >= 0; }, 30000)) return 1;
    rig.player->start();
    if (!waitFor([&] { return rig.codes.timeOf(1017) >= 0; }, 60000)) return 1;
    const int64_t change = rig.codes.timeOf(1012);
    if (!waitFor([&] { return rig.firstPresentAfter(change) >= 0; }, 30000)) return 1;
    changeGaps.push_back((rig.firstPresentAfter(change) - rig.lastPresentBefore(change)) / 1000.0);
    platform::sleep_ms(500);
    rig.player->switchDataSource(playlist(lo, 18).c_str());
    if (!waitFor([&] { return rig.codes.timeOf(1021) >= 0 || rig.codes.timeOf(1022) >= 0; }, 60000)) return 1;
    const int64_t sw = rig.codes.timeOf(1021);
    if (sw < 0) continue;
    waitFor([&] { return rig.firstPresentAfter(sw + 1000000) >= 0; }, 5000);
    switchGaps.push_back(rig.longestGap(sw - 1000000, sw + 1000000) / 1000.0);
  }
  std::printf("item change pre-roll -> video: picture gap median %.1f ms (frame interval 40 ms; the video is held"
              " until its buffer is enough)\n",
              median(changeGaps));
  std::printf("smooth quality switch: longest picture gap within 1 s of the switch, median %.1f ms (%zu switches)\n",
              median(switchGaps), switchGaps.size());

  // 4. event latency from a pipeline's post to the listener.
  {
    Rig rig;
    PeltoPlayerListener post(rig.player.get(), 0, 0);
    std::vector<double> lat;
    for (int i = 0; i < 2000; ++i) {
      const int64_t t = platform::now_us();
      post.notify(1101, i, 0);
      if (!waitFor([&] {
            std::lock_guard<std::mutex> lock(rig.codes.mutex);
            return !rig.codes.codes.empty() && rig.codes.codes.back().p1 == i;
          },
                   5000))
        return 1;
      std::lock_guard<std::mutex> lock(rig.codes.mutex);
      lat.push_back((rig.codes.codes.back().us - t) / 1000.0);
    }
    std::sort(lat.begin(), lat.end());
    std::printf("event latency pipeline post -> listener: median %.3f ms, p99 %.3f ms (%zu events)\n", lat[lat.size() / 2],
                lat[lat.size() * 99 / 100], lat.size());
  }
  return 0;
}
