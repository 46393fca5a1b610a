// The application's way to play: the loopback backend's play answer for a video id gives the "hd2"
// segments, which become DVCoreURLItems of a play item; DVCorePlayer plays them with scheme 1
// (the software player with hardware decoding) on the sphere, split in two for a viewer, into its
// view in a headless window, while a motion thread sends the scripted device attitude as rotation
// matrices like the application's motion queue does. Lists every delegate call with its time,
// writes snapshots of what was presented as PNG under demo-output/sdk-player/, and sends the play
// log to the backend, reading it back from there.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/vr_http_api.h"
#include "demo_step.h"
#include "platform/clock.h"
#include "platform/gl_image.h"
#include "platform/run_loop.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"

namespace {

// The smallest item the player can be given: segments for one quality, no adverts, and plain
// storage for the start, the tail and the audio address.
class Item : public DVCorePlayerItem {
 public:
  // Filled by the step before playWithItem is called, in playing order.
  DVCoreURLItemList hd2;
  // Asking for a quality other than Hd2 gives nullopt, which tells "not offered" apart from an
  // offered but empty list.
  std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality q) override {
    if (q == DVCorePlayerQualityHd2) return hd2;
    return std::nullopt;
  }
  // The three advert lists read as empty whatever is set, because their setters drop the argument;
  // the play is therefore the video alone.
  DVCoreURLItemList preAdURLs() const override { return {}; }
  void setPreAdURLs(DVCoreURLItemList) override {}
  DVCoreURLItemList midAdURLs() const override { return {}; }
  void setMidAdURLs(DVCoreURLItemList) override {}
  DVCoreURLItemList postAdURLs() const override { return {}; }
  void setPostAdURLs(DVCoreURLItemList) override {}
  double startTime() const override { return start_; }
  void setStartTime(double s) override { start_ = s; }
  // Unlike the start and the tail, the head is not stored: it reads 0 even after setHead.
  double head() const override { return 0; }
  void setHead(double) override {}
  double tail() const override { return tail_; }
  void setTail(double s) override { tail_ = s; }
  // The caller gets a reference to the member, so it must not outlive the item, and a later
  // setAudioUrl changes what it refers to.
  const std::optional<std::string>& audioUrl() const override { return audio_; }
  void setAudioUrl(std::optional<std::string> u) override { audio_ = std::move(u); }

 private:
  double start_ = 0, tail_ = 0;
  std::optional<std::string> audio_;
};

// What a stop code says, for the line that reports it: 100 and 101 are ordinary ends, not errors.
std::string stopCodeName(uint64_t code) {
  switch (code) {
    case DVCorePlayerErrorCodeFinished: return "played to the end";
    case DVCorePlayerErrorCodeStopped: return "stopped by the caller";
    case DVCorePlayerErrorCodePlayError: return "error: playing failed";
    case DVCorePlayerErrorCodeDataSourceError: return "error: the data source failed";
    case DVCorePlayerErrorCodePrepareError: return "error: preparing failed or timed out";
    case DVCorePlayerErrorCodeNetworkError: return "error: the network failed or stalled";
    case DVCorePlayerErrorCodeSeekError: return "error: seeking failed";
    case DVCorePlayerErrorCodeMidAdError: return "error: a mid-roll failed";
    // Codes without a line of their own are still sorted into errors and ordinary ends by the
    // SDK's own test.
    default: return DVCorePlayerErrorCodeIsError(code) ? "error" : "an ordinary end";
  }
}

// Every delegate call as a line with the milliseconds since the play began.
class Log : public DVCorePlayerDelegate {
 public:
  // t0 has to come from platform::now_ms, the clock that add() subtracts it from.
  explicit Log(int64_t t0) : t0_(t0) {}
  struct Entry {
    int64_t ms;
    std::string text;
  };
  // A copy is returned so that callers can walk it without the lock while further delegate calls
  // are being added.
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Matches the beginning of an entry, so a short prefix covers several calls: "corePlayerStop" is
  // true for both corePlayerStopWithErrorCode and corePlayerStopAdWithType. Each call copies the
  // whole list.
  bool has(const std::string& prefix) {
    for (const auto& e : entries())
      if (e.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void corePlayerPrepareDone(DVCorePlayer&) override { add("corePlayerPrepareDone"); }
  // The number stands before the readable name, so that the step can look for
  // "corePlayerStopWithErrorCode 100" as a prefix. The step compares these texts literally; a
  // change of wording here has to be made there too.
  void corePlayerStopWithErrorCode(DVCorePlayer&, uint64_t code, const DVCoreExtraInfo&) override {
    add("corePlayerStopWithErrorCode " + std::to_string(code) + " (" + stopCodeName(code) + ")");
  }
  void corePlayerStopAdWithType(DVCorePlayer&, uint64_t t, int64_t i, uint64_t c, const DVCoreExtraInfo&) override {
    add("corePlayerStopAdWithType " + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(c));
  }
  void corePlayerUpdateNetworkSpeed(DVCorePlayer&, int64_t s) override {
    add("corePlayerUpdateNetworkSpeed " + std::to_string(s));
  }
  void corePlayerUpdateVideoLoadedTime(DVCorePlayer&, double s) override { add("corePlayerUpdateVideoLoadedTime " + num(s)); }
  // The report at the end of the step cuts the seconds out of this text by position, so the name
  // and the single space after it must keep their length.
  void corePlayerUpdateVideoCurrentTime(DVCorePlayer&, double s) override {
    add("corePlayerUpdateVideoCurrentTime " + num(s));
  }
  void corePlayerUpdateAdCutdownTime(DVCorePlayer&, double s) override { add("corePlayerUpdateAdCutdownTime " + num(s)); }
  void corePlayerBeginLoading(DVCorePlayer&, uint64_t t) override { add("corePlayerBeginLoading " + std::to_string(t)); }
  void corePlayerEndLoading(DVCorePlayer&) override { add("corePlayerEndLoading"); }
  void corePlayerSeekDone(DVCorePlayer&) override { add("corePlayerSeekDone"); }
  void corePlayerPassiveSeekBegin(DVCorePlayer&, bool) override { add("corePlayerPassiveSeekBegin"); }
  void corePlayerSeekEnd(DVCorePlayer&) override { add("corePlayerSeekEnd"); }
  void corePlayerWillSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("corePlayerWillSwitchToQuality " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerDidSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("corePlayerDidSwitchToQuality " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerFailSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("corePlayerFailSwitchToQuality " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerWillSwitchToScheme(DVCorePlayer&, uint64_t s) override { add("corePlayerWillSwitchToScheme " + std::to_string(s)); }
  void corePlayerDidSwitchToScheme(DVCorePlayer&, uint64_t s) override { add("corePlayerDidSwitchToScheme " + std::to_string(s)); }
  void corePlayerStartPlayVideoWithType(DVCorePlayer&, uint64_t t, int64_t i) override {
    add("corePlayerStartPlayVideoWithType " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerFinishPlayVideoWithType(DVCorePlayer&, uint64_t t, int64_t i) override {
    add("corePlayerFinishPlayVideoWithType " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerStartVideoClip(DVCorePlayer&, const std::string& clip, const std::string& index) override {
    add("corePlayerStartVideoClip " + clip + " " + index);
  }
  void corePlayerAdConnectDelay(DVCorePlayer&, int64_t ms) override { add("corePlayerAdConnectDelay " + std::to_string(ms)); }
  void corePlayerVideoConnectDelay(DVCorePlayer&, int64_t ms) override {
    add("corePlayerVideoConnectDelay " + std::to_string(ms));
  }
  void corePlayerAdHttp302Delay(DVCorePlayer&, int64_t ms) override { add("corePlayerAdHttp302Delay " + std::to_string(ms)); }
  void corePlayerVideoHttp302Delay(DVCorePlayer&, int64_t ms) override {
    add("corePlayerVideoHttp302Delay " + std::to_string(ms));
  }

 private:
  // Three decimals, so 12.5 becomes "12.500"; snprintf cuts off whatever would not fit in the 32
  // bytes.
  static std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
  }
  // The time is taken while the lock is held, so calls from different threads are stamped in the
  // order in which they are stored.
  void add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({platform::now_ms() - t0_, std::move(text)});
  }
  int64_t t0_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The scripted attitude: a turn about the vertical axis every 12 s with a slow nod, sent as a row-order
// 4 x 4 rotation matrix every 20 ms, from a thread of its own.
class MotionQueue {
 public:
  explicit MotionQueue(std::shared_ptr<DVCorePlayer> player) : player_(std::move(player)), thread_([this] { run(); }) {}
  // done_ is changed under the mutex so that the thread cannot miss it between testing the
  // condition and going to sleep. The join then makes sure no further matrix is sent once the
  // destructor has returned.
  ~MotionQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  void run() {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Angles in radians. After 3 s yaw is a quarter turn (2 * pi * 3 / 12); pitch swings between
      // -0.3 and 0.3, about 17 degrees each way, and first reaches its peak after 2 s.
      const double yaw = 2 * M_PI * t / 12.0, pitch = 0.3 * std::sin(2 * M_PI * t / 8.0);
      const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
      // Ry(yaw) * Rx(pitch)
      const float m[16] = {cy, sy * sp, sy * cp, 0, 0, cp, -sp, 0, -sy, cy * sp, cy * cp, 0, 0, 0, 0, 1};
      // The mutex is free during the player's call, so a slow setRotationMatrix does not keep the
      // destructor from setting done_. If that happens meanwhile, the wait below sees it and
      // returns at once.
      lock.unlock();
      player_->setRotationMatrix(m, 16);
      ++sent_;
      lock.lock();
      // A wait instead of a sleep, so the destructor's notify ends the pause early. The 20 ms come
      // on top of the time the call took, which keeps the rate a little under 50 a second.
      cond_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }
  // Shared ownership keeps the player alive for as long as the thread may call it.
  std::shared_ptr<DVCorePlayer> player_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::atomic<int> sent_{0};
  // Must stay the last member: members are built in the order of declaration, and run() starts
  // using the mutex, the condition and the counters as soon as the thread exists.
  std::thread thread_;
};

int sdk_player_step(demo::Context& ctx) {
  const std::string dir = ctx.step_dir();
  const std::string vid = ctx.values["backend.video_id"];
  // Text that is missing or not a number gives 0 from atoi, which max raises to 1, so a segment
  // never gets a length of zero.
  const int segS = std::max(1, std::atoi(ctx.values["backend.segment_seconds"].c_str()));
  auto item = std::make_shared<Item>();
  // The numbering must be without gaps, because the first missing number ends the list: with
  // segments 0, 1 and 3 stored, 0 and 1 would be played.
  for (int i = 0;; ++i) {
    auto it = ctx.values.find("backend.segment.hd2." + std::to_string(i));
    if (it == ctx.values.end()) break;
    auto u = DVCoreURLItem::create();
    u->setUrl(it->second);
    u->setItemid(i);
    u->setSeconds(segS);
    item->hd2.push_back(u);
  }
  if (item->hd2.empty() || vid.empty()) {
    ctx.note("no play answer from the loopback backend (run the loopback-backend step first)");
    return 1;
  }
  ctx.note("video %s: %zu \"hd2\" segments of %d s as DVCoreURLItems", vid.c_str(), item->hd2.size(), segS);

  platform::ui::testing::DriverOptions options;
  options.screen = {640, 320};
  options.scale = 1;
  options.fail = [&](const std::string& m) { ctx.note("view layer: %s", m.c_str()); };
  platform::ui::testing::Driver driver(options);

  // Taken before the player is created, so the times in the log include its set-up.
  const int64_t t0 = platform::now_ms();
  auto log = std::make_shared<Log>(t0);
  auto player = DVCorePlayer::create();
  player->setDelegate(log);
  player->view()->setFrame({0, 0, 640, 320});
  driver.window()->addSubview(player->view());
  // The three display switches are set before playWithItem, so the play begins with them.
  player->setSpheer(true);
  player->setGyroscope(true);
  player->setSpheerSplitSight(true);

  // The two callbacks below write into this vector by reference, so the player has to be shut down
  // before the function returns.
  std::vector<std::string> blocks;
  player->playWithItem(
      item, DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false, false, false,
      [&](bool playing) { blocks.push_back(playing ? "success YES" : "success NO"); },
      [&](uint64_t code) { blocks.push_back("failure " + std::to_string(code)); });
  // Stays null when there is no internal player or its scheme view is of another class. The play
  // then goes on without snapshots, and the step fails at the end because pngs is still 0.
  std::shared_ptr<DVCoreSoftwarePlayerView> view;
  if (auto internal = player->internalPlayer())
    view = std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView());
  if (view) view->eaglLayer()->setReadBack(true);
  auto motion = std::make_unique<MotionQueue>(player);

  int pngs = 0;
  uint64_t nextPng = 1;
  // Takes a picture at the first frame seen and then at least 60 frames apart, eight at most. If
  // the first look finds frame 1, the next picture is due at 61; if the next look comes at frame
  // 63, that one is saved and 123 is next. nextPng moves on even when the write fails, so a bad
  // disk is not tried again on the next pass.
  auto snap = [&] {
    if (!view) return;
    const uint64_t n = view->eaglLayer()->presentedFrames();
    if (n >= nextPng && pngs < 8) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame-%04llu.png", static_cast<unsigned long long>(n));
      if (platform::write_png(dir + name, view->eaglLayer()->lastPresentedFrame())) ++pngs;
      nextPng = n + 60;
    }
  };
  // Progress every 5 s and, on a time-out, the delegate calls that came instead (positions left out).
  auto waitFor = [&](const std::string& what, const std::function<bool()>& pred, int ms) {
    // Remembers how long the log was when the wait began, so that the progress text lists just the
    // calls that came since.
    const size_t from = log->entries().size();
    return ctx.wait(
        what, ms, pred,
        [&] {
          std::string seen;
          const auto all = log->entries();
          int positions = 0;
          for (size_t i = from; i < all.size(); ++i) {
            // This prefix covers both the current-time and the loaded-time reports, which would
            // otherwise crowd out the rest; they are counted instead.
            if (all[i].text.rfind("corePlayerUpdateVideo", 0) == 0 ||
                all[i].text.rfind("corePlayerUpdateNetworkSpeed", 0) == 0) {
              ++positions;
              continue;
            }
            seen += (seen.empty() ? "" : ", ") + all[i].text;
          }
          // Keeps the newest 300 characters, since the latest calls say most about where a play
          // got stuck.
          if (seen.size() > 300) seen = "..." + seen.substr(seen.size() - 300);
          return (seen.empty() ? std::string("no other calls") : seen) + "; " + std::to_string(positions) +
                 " time and speed reports";
        },
        [&](const std::function<bool()>& done, int slice) {
          // The main run loop keeps turning during the wait. Snapshots hang on the test of the
          // condition, so they are taken on this thread and while a wait is running.
          return platform::run_main_until(
              [&] {
                snap();
                return done();
              },
              slice);
        });
  };

  // A stop also ends the wait, so a play that fails early does not use up the whole 60 s. The
  // has() after the wait then tells a real start from such a stop.
  bool ok = waitFor("the video's start (corePlayerStartPlayVideoWithType 1 0)",
                    [&] { return log->has("corePlayerStartPlayVideoWithType 1 0") || log->has("corePlayerStop"); },
                    60000) &&
            log->has("corePlayerStartPlayVideoWithType 1 0");
  // The play log, as the playback screen sends it once the video starts.
  std::string playLog;
  // logDone means an answer of either kind has come, logged that the backend accepted the entry.
  // The wait for the end needs the first, the reading back the second.
  bool logged = false, logDone = false;
  if (ok) {
    VRHttpAPI::playlog_playVideo(
        apputils::Json("demo-user"), apputils::Json(vid),
        [&](const apputils::Json&, const appservices::HttpResponse&) { logged = logDone = true; },
        [&](const appservices::HttpError& e, const std::optional<appservices::HttpResponse>&) {
          playLog = "refused: " + e.message;
          logDone = true;
        });
  }
  // Without a start, && skips the wait of up to 180 s. Any stop ends the wait, but only code 100,
  // played to the end, counts as success.
  const bool ended = ok && waitFor("the end (corePlayerStop) and the play log's answer",
                                     [&] { return log->has("corePlayerStop") && logDone; }, 180000) &&
                     log->has("corePlayerStopWithErrorCode 100");
  // The count is read before reset() destroys the queue. The reset joins the motion thread, so no
  // matrix reaches the player while it is being shut down below.
  const int rotations = motion->sent();
  motion.reset();
  const uint64_t presented = view ? view->eaglLayer()->presentedFrames() : 0;
  bool found = false;
  if (logged) {
    bool done = false;
    VRHttpAPI::playlog_findPlaylogs(
        apputils::Json("demo-user"), 1, 10,
        [&](const apputils::Json& answer, const appservices::HttpResponse&) {
          // Looks for the video id anywhere in the answer's text, so it does not depend on how the
          // list is laid out.
          found = answer.dump().find(vid) != std::string::npos;
          playLog = found ? "the backend lists " + vid + " in the user's play log" : "not in the play log";
          done = true;
        },
        [&](const appservices::HttpError& e, const std::optional<appservices::HttpResponse>&) {
          playLog = "play log read failed: " + e.message;
          done = true;
        });
    platform::run_main_until([&] { return done; }, 30000);
  }
  player->deinit();
  player->stop();
  player->view()->removeFromSuperview();
  // Gives work still queued for the main thread up to 10 s to run while the locals that the
  // callbacks refer to still exist.
  platform::run_main_until([] { return platform::main_queue_size() == 0; }, 10000);

  // Every call in order; positions once per second of video.
  int lastSecond = -1;
  size_t positions = 0;
  for (const auto& e : log->entries()) {
    if (e.text.rfind("corePlayerUpdateVideoCurrentTime ", 0) == 0 ||
        e.text.rfind("corePlayerUpdateVideoLoadedTime ", 0) == 0) {
      ++positions;
      const bool current = e.text.rfind("corePlayerUpdateVideoCurrentTime ", 0) == 0;
      // 33 is the length of "corePlayerUpdateVideoCurrentTime " with its space. From "... 4.960"
      // the cast gives 4; if 4 was already shown, the line is left out, and 5.000 is the next one
      // printed. A loaded-time report takes lastSecond here and is counted but not printed.
      const int second = current ? static_cast<int>(std::atof(e.text.c_str() + 33)) : lastSecond;
      if (!current || second == lastSecond) continue;
      lastSecond = second;
    }
    ctx.note("%6lld ms  %s", static_cast<long long>(e.ms), e.text.c_str());
  }
  for (const auto& b : blocks) ctx.note("block: %s", b.c_str());
  ctx.note("time reports: %zu (one shown per second); rotation matrices sent from the motion thread: %d", positions,
           rotations);
  ctx.note("frames presented: %llu; PNG files: %d in %s", static_cast<unsigned long long>(presented), pngs,
           dir.c_str());
  ctx.note("play log: %s", playLog.empty() ? "not sent" : playLog.c_str());
  // Passing needs a start, an end with code 100, at least one PNG written and the video found in
  // the play log read back.
  return ok && ended && pngs > 0 && found ? 0 : 1;
}

}  // namespace

// The last argument names the step that leaves the backend.* values read above.
ZZ_DEMO_STEP(60, "sdk-player", sdk_player_step, "loopback-backend");
