// A whole playlist through the playlist controller into the software player's view: a pre-roll, the video of
// the loopback backend's media face in its "hd2" segments, a mid-roll in the middle, one seek and
// one quality switch to "mp4". Prints the code sequence with times and the frames drawn; writes
// snapshots of the video as PNG under demo-output/playlist/.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "demo_step.h"
#include "engine/controller/pelto_player.h"
#include "platform/clock.h"
#include "platform/gl_image.h"
#include "platform/run_loop.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_software_player_view.h"

namespace {

class CodeLog : public QuvixListener {
 public:
  explicit CodeLog(int64_t t0) : mT0(t0) {}
  void notify(int msg, int p1, int p2) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCodes.push_back({platform::now_ms() - mT0, msg, p1, p2});
  }
  void onFatal(int, int, const char*) override {}
  struct Entry {
    int64_t ms;
    int msg, p1, p2;
  };
  std::vector<Entry> codes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCodes;
  }
  bool has(int msg, int n = 1) {
    int c = 0;
    for (auto& e : codes()) c += e.msg == msg;
    return c >= n;
  }
  int lastPosition() {
    int p = -1;
    for (auto& e : codes())
      if (e.msg == 2000) p = e.p1;
    return p;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCodes.size();
  }
  // The codes that came from entry `from` on (the frequent reports left out), and the last position.
  std::string since(size_t from) {
    std::string out;
    const auto all = codes();
    for (size_t i = from; i < all.size(); ++i) {
      if (isReport(all[i].msg)) continue;
      out += (out.empty() ? "codes " : ", ") + std::to_string(all[i].msg);
    }
    if (out.empty()) out = "no codes";
    const int p = lastPosition();
    if (p >= 0) out += "; position " + std::to_string(p) + " ms";
    return out;
  }
  static bool isReport(int msg) { return msg == 2000 || msg == 2006 || msg == 2300 || msg == 1040 || msg == 1031; }

 private:
  int64_t mT0;
  std::mutex mMutex;
  std::vector<Entry> mCodes;
};

// Runs on main between the waits' checks (the view posts to the main queue).
std::function<void()> gWhileWaiting;

// Waits on the main queue (the view shows its layer and hands the sweep's calls over there) for
// `what`; progress every 5 s and, on a time-out, what came instead.
template <class F>
bool waitFor(demo::Context& ctx, CodeLog& log, const std::string& what, F f, int timeoutMs) {
  const size_t from = log.size();
  return ctx.wait(
      what, timeoutMs, [&] { return f(); }, [&] { return log.since(from); },
      [&](const std::function<bool()>& done, int ms) {
        return platform::run_main_until(
            [&] {
              if (gWhileWaiting) gWhileWaiting();
              return done();
            },
            ms);
      });
}

std::string playlistOf(const std::vector<std::string>& urls, int segmentSeconds, const std::string& ads) {
  std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" +
                     std::to_string(static_cast<int64_t>(segmentSeconds) * 1000 * static_cast<int64_t>(urls.size())) +
                     "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n" + ads;
  for (const auto& u : urls) text += "#EXTINF:" + std::to_string(segmentSeconds) + "\n" + u + "\n";
  return text + "#EXT-X-ENDLIST\n";
}

int playlist_step(demo::Context& ctx) {
  const std::string dir = ctx.step_dir();
  auto urls = [&](const std::string& q) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      auto it = ctx.values.find("backend.segment." + q + "." + std::to_string(i));
      if (it == ctx.values.end()) break;
      out.push_back(it->second);
    }
    return out;
  };
  const auto hd2 = urls("hd2"), mp4 = urls("mp4"), flv = urls("flvhd");
  if (hd2.empty() || mp4.empty() || flv.empty()) {
    ctx.note("no segments from the loopback backend (run the loopback-backend step first)");
    return 1;
  }
  const int segS = std::max(1, std::atoi(ctx.values["backend.segment_seconds"].c_str()));
  // The ads are segments of the media face's "flvhd" quality.
  const std::string pre = "#EXTINF:" + std::to_string(segS) + " PRE_AD\n" + flv.front() + "\n";
  const std::string text = playlistOf(hd2, segS, pre);
  const std::string mid = playlistOf({}, 0, "#EXTINF:" + std::to_string(segS) + " MID_AD\n" + flv.back() + "\n");

  PeltoPlayer::initStreamCache("", 32, 64);
  const int64_t t0 = platform::now_ms();
  CodeLog log(t0);
  platform::ui::testing::DriverOptions options;
  options.screen = {640, 320};
  options.scale = 1;
  options.fail = [&](const std::string& m) { ctx.note("view layer: %s", m.c_str()); };
  platform::ui::testing::Driver driver(options);
  auto view = platform::ui::make<DVCoreSoftwarePlayerView>(platform::ui::Rect{0, 0, 640, 320});
  view->eaglLayer()->setReadBack(true);
  driver.window()->addSubview(view);
  int pngs = 0;
  uint64_t nextPng = 1;
  auto player = std::make_unique<PeltoPlayer>();
  DVCoreVideoInfoNotify notify(view);
  gWhileWaiting = [&] {
    const uint64_t n = view->eaglLayer()->presentedFrames();
    if (n >= nextPng && pngs < 8) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame-%04llu.png", static_cast<unsigned long long>(n));
      if (platform::write_png(dir + name, view->eaglLayer()->lastPresentedFrame())) ++pngs;
      nextPng = n + 50;
    }
  };
  player->setListener(&log);
  player->setVideoInfoListener(&notify);
  view->setPeltoPlayer(player.get(), 0);
  view->setSpheer(true);
  player->setSpheer(1);
  player->setGyroscope(true);
  // The order the controller promises: prepared (1000); the pre-roll, then the video's start
  // (1017); at the mid-roll the video is parked and, after the ad, resumes where it stopped with a
  // second 1017 and no seek; a seek ends with 4; a quality switch ends with 1021 (done) or 1022
  // (given up); the end of the sequence is 1019.
  bool ok = player->setDataSourceCommon(text.c_str(), 0) == 0 && player->prepareAsync() == 0;
  if (!ok) ctx.note("the controller refused the playlist text");
  ok = ok && waitFor(ctx, log, "prepared (1000)", [&] { return log.has(1000); }, 60000);
  if (ok) player->start();
  ok = ok && waitFor(ctx, log, "the video's start after the pre-roll (1017)", [&] { return log.has(1017); }, 60000);
  if (ok) ctx.note("pre-roll played, video started");
  // Mid-roll in the middle of the first segment.
  ok = ok && waitFor(ctx, log, "a position past " + std::to_string(segS * 500) + " ms (2000)",
                     [&] { return log.lastPosition() >= segS * 500; }, 60000);
  if (ok) {
    player->setMidADDataSourceCommon(mid.c_str());
    player->prepareMidAD();
    ok = waitFor(ctx, log, "the mid-roll prepared (third 1120)", [&] { return log.has(1120, 3); }, 60000);
    int pos = 0;
    player->getCurrentPosition(&pos);
    if (ok) {
      ctx.note("mid-roll at %d ms", pos);
      player->playMidADConfirm(pos, 0);
    }
    ok = ok && waitFor(ctx, log, "the video's resume after the mid-roll (second 1017)",
                       [&] { return log.has(1017, 2); }, 60000);
    if (ok) ctx.note("video resumed after the mid-roll");
  }
  // One seek into the second segment, then one quality switch.
  const int seekMs = segS * 1000 + 500;
  if (ok) player->seekTo(seekMs);
  ok = ok && waitFor(ctx, log, "the seek to " + std::to_string(seekMs) + " ms (4)", [&] { return log.has(4); }, 60000);
  if (ok) ctx.note("seek to %d ms done", seekMs);
  std::string switchLine = "switch not asked";
  if (ok) {
    if (player->switchDataSource(playlistOf(mp4, segS, "").c_str()) != 0) {
      switchLine = "switch refused by the controller (-1)";
      ok = false;
    } else {
      switchLine = "switch asked, no answer";
      ok = waitFor(ctx, log, "the switch's end (1021 or 1022)", [&] { return log.has(1021) || log.has(1022); },
                   60000);
      if (log.has(1021)) switchLine = "switch finished (1021)";
      if (log.has(1022)) {
        switchLine = "switch given up (1022)";
        ok = false;
      }
    }
    ctx.note("%s", switchLine.c_str());
  }
  const bool ended = ok && waitFor(ctx, log, "the end (1019)", [&] { return log.has(1019); }, 120000);
  const int64_t frames = player->framesDrawn();
  const uint64_t presents = view->eaglLayer()->presentedFrames();
  const auto gate = view->gateCounts();
  gWhileWaiting = nullptr;
  view->deinit();
  player.reset();
  view->removeFromSuperview();

  for (const auto& e : log.codes()) {
    if (CodeLog::isReport(e.msg)) continue;
    ctx.note("%6lld ms  code %5d  %d %d", static_cast<long long>(e.ms), e.msg, e.p1, e.p2);
  }
  int positions = 0;
  for (const auto& e : log.codes()) positions += e.msg == 2000;
  ctx.note("positions reported: %d; frames drawn: %lld; presented: %llu; PNG files: %d in %s", positions,
           static_cast<long long>(frames), static_cast<unsigned long long>(presents), pngs, dir.c_str());
  ctx.note("view gate: %lld draws, %lld sleeps, %lld set-ups", static_cast<long long>(gate.draws),
           static_cast<long long>(gate.sleeps), static_cast<long long>(gate.setups));
  ctx.note("%s", switchLine.c_str());
  return ok && ended && pngs > 0 ? 0 : 1;
}

}  // namespace

ZZ_DEMO_STEP(50, "playlist", playlist_step, "loopback-backend");
