// Tap to first picture for a play answer of many segments, against the ffmpeg tool opening an HLS
// list of the same length from the same loopback server.
//
// The loopback backend runs in this process. For each length (1,000, 10,000 and 33,000 segments by
// default) the play service answers with the catalogue's first video whose "hd2" list is its first
// segment repeated that many times, and the media server serves an HLS list of as many entries,
// each that segment remuxed to MPEG-TS (HLS reads an entry once from its start, and the MP4 keeps
// its index at its end), with its length.
//  ours:  the playback screen on the view layer's driver, with the real player drawing on
//         llvmpipe: from the play request (the tap) to the first picture the view presents, wall
//         time; the screen is closed and gone before the next side runs.
//  peer:  `ffmpeg -i <list> -frames:v 1 -f null -`, wall time of the whole process (its start
//         included, which counts against it).
// Our side runs with the allocator set up as the zizezer program sets it.
// Rounds are interleaved, the side that goes first alternating; each length's median (min-max) and
// the ratio ours / peer per round are printed, with the load average at each round's end and the
// cores the process (and ffmpeg, which inherits them) may use.
//
// With BENCH_LONG_PLAY_FRESH=1 in the environment every round of our side is the first play of a
// fresh process, as a user's first tap is: this program started again as a child that plays once,
// against the backend of this one, with nothing made before the tap (the GL driver, the decoders
// and the caches are made within it). Each child also says how much its memory grew from the tap
// to its peak before the first picture (the peak is reset at the tap); ffmpeg's growth is its
// peak less that of the same command on a list of one entry. "rounds" is then the number of fresh
// processes of each side per length.
//
//   bench_long_play_list [rounds] [length ...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/playback/video_info.h"
#include "app/playback/video_play_view_controller.h"
#include "app/services/play_info.h"
#include "app/services/reachability.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "backend/loopback_backend.h"
#include "bench_machine.h"
#include "bench_usage.h"
#include "visitor_host.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/motion_manager.h"
#include "platform/process_memory.h"
#include "platform/run_loop.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/driver.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "support/media.h"
#include "support/test_paths.h"

extern char** environ;

namespace {

using apputils::Json;

// The environment that selects fresh processes, and the one that makes this program the child
// that plays once (its value is the video's id).
constexpr const char* kFreshVariable = "BENCH_LONG_PLAY_FRESH";
constexpr const char* kChildVariable = "BENCH_LONG_PLAY_CHILD";
// A command our fresh processes are run under (a profiler, say), words split at blanks.
constexpr const char* kWrapperVariable = "BENCH_LONG_PLAY_CHILD_WRAPPER";
// Makes this program the runner of ffmpeg in a fresh round (its arguments are the command).
constexpr const char* kPeerVariable = "BENCH_LONG_PLAY_PEER";
// A directory a fresh round's child copies its memory map into ("/proc/self/smaps"), at the tap
// at the first picture and once the screen is closed: where the memory a tap grows lies, and what
// the process still holds after the play.
constexpr const char* kMapsVariable = "BENCH_LONG_PLAY_MAPS";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string spread(const std::vector<double>& v, const char* format) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, percentile(v, 0.5), percentile(v, 0), percentile(v, 1));
  return buf;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A "Vm..." figure of /proc/self/status in KiB; -1 when it cannot be read.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

// Makes the peak resident size ("VmHWM") the present one.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

bool mapsWanted() {
  const char* dir = std::getenv(kMapsVariable);
  return dir && *dir;
}

// Copies this process's memory map into the directory BENCH_LONG_PLAY_MAPS names, as
// "<pid>-<moment>.smaps"; nothing when it is not set.
void saveMemoryMap(const char* moment) {
  const char* dir = std::getenv(kMapsVariable);
  if (!dir || !*dir) return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream out(std::string(dir) + "/" + std::to_string(::getpid()) + "-" + moment + ".smaps");
  out << in.rdbuf();
}

// A child process's exit and its peak resident size, KiB; the output it wrote to `out`.
struct Child {
  int status = -1;
  long peakKiB = -1;
};

// Runs `argv` (looked up on PATH) with `env` added to this process's environment; its standard
// output into `out` (when given), its standard error into `err`.
Child runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out,
               std::string* err) {
  Child c;
  std::vector<std::string> envText(env);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return c;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return c;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Standard error is read to its end after standard output; a child that fills the error pipe
  // first is not waited for here, so the error pipe is read as it comes when output is not wanted.
  const auto drain = [](int fd, std::string* into) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (into) into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  };
  if (spawned == 0) {
    std::string errText;
    std::thread errReader([&] { drain(errPipe[0], &errText); });
    drain(outPipe[0], out);
    errReader.join();
    if (err) *err = std::move(errText);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      c.peakKiB = usage.ru_maxrss;
    }
  } else {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
  }
  return c;
}

class Bench {
 public:
  Bench() {
    platform::ui::testing::DriverOptions o;
    o.screen = {375, 667};
    o.scale = 2;
    o.fail = [](const std::string& m) { std::fprintf(stderr, "driver: %s\n", m.c_str()); };
    driver_ = std::make_unique<platform::ui::testing::Driver>(o);
    nav_ = platform::ui::make<platform::ui::NavigationController>(platform::ui::make<platform::ui::ViewController>());
    driver_->setRoot(nav_);
    driver_->settle();
  }

  // The catalogue's own play answer for `vid`, as the app reads it, with its segment lists;
  // nothing on failure.
  std::optional<Json> answerFor(const std::string& vid) {
    bool done = false;
    std::optional<Json> out;
    VRHttpAPI::get_m3u8_by_vid(
        Json(vid),
        [&](const Json& answer, const appservices::HttpResponse&) {
          out = appservices::videoInfoFromPlayAnswer(answer);
          if (out) *out = appservices::playFieldsOf(std::move(*out));
          done = true;
        },
        [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) { done = true; });
    driver_->runUntil([&] { return done; }, 120);
    return out;
  }

  // Seconds from the play request to the first presented picture; -1 on failure. The screen is
  // closed and gone when this returns. With `growthKiB`, the memory's peak from the tap to the
  // first picture less its size at the tap, KiB (-1 when it cannot be read).
  double tapToFirstPicture(const std::string& vid, long* growthKiB = nullptr) {
    long atTap = -1;
    saveMemoryMap("tap");
    if (growthKiB) atTap = resetPeakMemory() ? statusKiB("VmRSS") : -1;
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<VideoPlayViewController> screen;
    bool failed = false;
    appplayback::requestVideoInfo(
        vid,
        [&](std::optional<Json>&& info, const std::string& id) {
          screen = VideoPlayViewController::create(std::move(info), id, host_);
          nav_->pushViewController(screen, true);
        },
        [&](const appservices::HttpError&) { failed = true; });
    const bool shown = driver_->runUntil(
        [&] {
          if (failed || !screen || !screen->player()) return failed;
          auto internal = screen->player()->internalPlayer();
          auto view = internal && internal->view()
                          ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView())
                          : nullptr;
          return view && view->eaglLayer()->presentedFrames() > 0;
        },
        300);
    const double seconds = secondsSince(t0);
    if (growthKiB) {
      const long peak = statusKiB("VmHWM");
      *growthKiB = atTap >= 0 && peak >= 0 ? peak - atTap : -1;
    }
    saveMemoryMap("picture");
    if (shown && mapsWanted()) {
      // And what the play holds once it runs: two seconds on, real time.
      const auto shownAt = std::chrono::steady_clock::now();
      driver_->runUntil([&] { return secondsSince(shownAt) >= 2; }, 10);
      saveMemoryMap("playing");
    }
    nav_->popToRootViewController(false);
    screen.reset();
    driver_->settle();
    driver_->advance(10);  // the overlays' auto-hide timers let the screen go
    driver_->runUntil([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 120);
    return shown && !failed ? seconds : -1;
  }

 private:
  std::unique_ptr<platform::ui::testing::Driver> driver_;
  std::shared_ptr<platform::ui::NavigationController> nav_;
  std::shared_ptr<bench::VisitorHost> host_ = std::make_shared<bench::VisitorHost>();
};

// `base` with its "hd2" list made `n` copies of its first segment, numbered from 1.
std::string answerOfLength(const Json& base, size_t n) {
  Json a = base;
  const Json first = a["results"]["hd2"][0];
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Json seg = first;
    seg["id"] = i + 1;
    list.push_back(std::move(seg));
  }
  a["results"]["hd2"] = std::move(list);
  return a.dump();
}

// An HLS list of `n` entries, each `address` lasting `seconds`.
std::string hlsListOf(const std::string& address, double seconds, size_t n) {
  char head[160];
  std::snprintf(head, sizeof head, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:0\n",
                static_cast<int>(seconds + 0.999));
  char inf[64];
  std::snprintf(inf, sizeof inf, "#EXTINF:%.3f,\n", seconds);
  std::string text = head;
  text.reserve(text.size() + n * (address.size() + 32) + 16);
  for (size_t i = 0; i < n; ++i) text.append(inf).append(address).append("\n");
  return text + "#EXT-X-ENDLIST\n";
}

}  // namespace

// The runner of a fresh round's ffmpeg: runs `argv` as a child of its own and prints "<seconds>
// <peak KiB>" of it. The peak a child is told of on Linux is at least that of the process it was
// started from (the count goes through the exec): started from this small fresh process, not from
// the benchmark holding the backend, ffmpeg's peak is its own.
int runPeer(char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 1;
  const double seconds = secondsSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%.4f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}

// What our side sets up before a play, in this process or a child's.
void setUpOurSide(const std::shared_ptr<platform::ScriptedMotionSource>& motion) {
  DVCorePlayer::setSearchDevicesOnCreate(false);
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
  VideoPlayViewController::setMotionSourceFactory([motion] { return motion; });
}

void tearDownOurSide() {
  platform::drain_main_queue();
  VideoPlayViewController::setMotionSourceFactory(nullptr);
  appservices::setNetworkStatusOverride(std::nullopt);
}

// The child of a fresh round: the first play of `vid` in this process, against the backend whose
// client configuration the environment names. Prints "first play: <seconds> <memory growth KiB>".
int firstPlayOfAFreshProcess(const std::string& vid) {
  const std::string dir = testsupport::make_scratch_dir("bench-long-play-first");
  platform::set_env_override("ZIZEZER_HOME", dir);
  platform::set_log_to_stdout(false);
  // With BENCH_LONG_PLAY_LOG=1 the log goes to standard error, each line with the milliseconds
  // since this process began its tap's setting up: where a first play spends its time.
  if (const char* log = std::getenv("BENCH_LONG_PLAY_LOG"); log && std::string(log) == "1") {
    const auto t0 = std::chrono::steady_clock::now();
    platform::set_log_sink([t0](std::string_view line) {
      std::fprintf(stderr, "%8.1f %.*s\n", secondsSince(t0) * 1000, static_cast<int>(line.size()), line.data());
    });
  }
  appservices::reload_services_config();
  auto motion = std::make_shared<platform::ScriptedMotionSource>();
  setUpOurSide(motion);
  double seconds = -1;
  long growth = -1;
  {
    Bench bench;
    platform::log_plain("bench: the tap");
    seconds = bench.tapToFirstPicture(vid, &growth);
  }
  tearDownOurSide();
  saveMemoryMap("closed");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("first play: %.4f %ld\n", seconds, growth);
  return seconds < 0 ? 1 : 0;
}

constexpr const char* kUsage =
    "usage: bench_long_play_list [ROUNDS] [LENGTH ...]\n"
    "Tap to first picture for a play answer of many segments (the playback screen with the real\n"
    "player on llvmpipe, against an in-process loopback backend) against `ffmpeg -i <list> -frames:v 1`\n"
    "opening an HLS list of the same length from the same loopback server; interleaved rounds.\n"
    "options:\n"
    "  ROUNDS       interleaved rounds (5)\n"
    "  LENGTH ...   segments in the list (1000 10000 33000)\n"
    "environment:\n"
    "  BENCH_LONG_PLAY_FRESH=1   each round is the first play of a fresh process, with the memory its tap grows\n"
    "  BENCH_LONG_PLAY_LOG=1     a fresh round's log on standard error, each line with its milliseconds\n"
    "  BENCH_LONG_PLAY_CHILD_WRAPPER=CMD   runs each fresh round's child under CMD (a profiler)\n"
    "  BENCH_LONG_PLAY_MAPS=DIR  a fresh round's child copies its memory map into DIR at the tap, the first picture, 2 s later and after the play\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_up_player_allocator();  // as the zizezer program does, before any thread starts
  if (const char* vid = std::getenv(kChildVariable)) return firstPlayOfAFreshProcess(vid);
  if (std::getenv(kPeerVariable) && argc > 1) return runPeer(argv + 1);
  const bool fresh = std::getenv(kFreshVariable) && std::string(std::getenv(kFreshVariable)) == "1";
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<size_t> lengths;
  for (int i = 2; i < argc; ++i) lengths.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  if (lengths.empty()) lengths = {1000, 10000, 33000};

  const std::string dir = testsupport::make_scratch_dir("bench-long-play-list");
  platform::set_env_override("ZIZEZER_HOME", dir);
  platform::set_log_to_stdout(false);  // the figures alone on standard output
  loopback::Options o;
  o.configPath = std::string(ZZ_SOURCE_DIR) + "/app/services/config/services.json";
  o.mediaDir = testsupport::test_data_dir() + "/media/loopback";
  loopback::LoopbackBackend backend(o);
  std::string error;
  const std::string config = dir + "/client-services.json";
  if (!backend.start(&error) || !backend.writeClientConfig(config, &error)) {
    std::fprintf(stderr, "backend: %s\n", error.c_str());
    return 1;
  }
  platform::set_env_override("ZIZEZER_SERVICES_CONFIG", config);
  appservices::reload_services_config();
  auto motion = std::make_shared<platform::ScriptedMotionSource>();
  setUpOurSide(motion);

  int status = 0;
  {
    Bench bench;
    const std::string vid = backend.catalogue()[0].id;
    const auto base = bench.answerFor(vid);
    auto info = base ? PlayInfo::Instance(*base) : nullptr;
    auto first = info ? info->segments("hd2") : std::nullopt;
    if (!first || first->empty()) {
      std::fprintf(stderr, "no play answer with an hd2 segment\n");
      return 1;
    }
    // Once, uncounted: the GL driver, the decoders and the caches are made on the first play (a
    // fresh round's child makes them within its tap).
    if (!fresh && bench.tapToFirstPicture(vid) < 0) {
      std::fprintf(stderr, "the catalogue's own answer did not play\n");
      return 1;
    }
    // The segment's MP4 keeps its index at the end, which HLS, reading each entry once from its
    // start, cannot take: ffmpeg's entries are the same pictures remuxed to MPEG-TS, served from
    // memory by the same media server.
    const auto& segs = backend.catalogue()[0].qualities.at("hd2");
    const std::string ts = dir + "/segment.ts";
    int remuxed = -1;
    testsupport::run_command("ffmpeg -nostdin -v error -y -i '" + segs.front().file + "' -c copy -f mpegts '" + ts + "' 2>&1",
                             &remuxed);
    std::string tsBytes;
    if (FILE* f = remuxed == 0 ? std::fopen(ts.c_str(), "rb") : nullptr) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) tsBytes.append(buf, n);
      std::fclose(f);
    }
    if (tsBytes.empty()) {
      std::fprintf(stderr, "the segment could not be remuxed to MPEG-TS\n");
      return 1;
    }
    const std::string mediaBase = "http://127.0.0.1:" + std::to_string(backend.mediaPort());
    const std::string listUrl = mediaBase + "/long-list.m3u8";
    loopback::Fault segment;
    segment.status = 200;
    segment.contentType = "video/mp2t";
    segment.body = tsBytes;
    // ffmpeg's peak on a list of one entry, which its growth per length is measured from.
    loopback::Fault oneEntry;
    oneEntry.status = 200;
    oneEntry.contentType = "application/vnd.apple.mpegurl";
    oneEntry.body = hlsListOf(mediaBase + "/peer/segment.ts", first->front().seconds, 1);
    const std::string oneEntryUrl = mediaBase + "/one-entry.m3u8";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::vector<double>> ours(lengths.size()), peer(lengths.size()), ratio(lengths.size());
    std::vector<std::vector<double>> oursGrowth(lengths.size()), peerGrowth(lengths.size());
    std::vector<double> peerBase, oursBase;
    std::vector<std::string> roundLines;
    for (int r = 0; r < rounds && status == 0; ++r) {
      for (size_t l = 0; l < lengths.size() && status == 0; ++l) {
        const size_t n = lengths[l];
        loopback::Fault answer;
        answer.playAnswer = answerOfLength(*base, n);
        backend.setFault("/common/v3/play", answer);
        loopback::Fault list;
        list.status = 200;
        list.contentType = "application/vnd.apple.mpegurl";
        list.body = hlsListOf(mediaBase + "/peer/segment.ts", first->front().seconds, n);
        backend.setFault("/long-list.m3u8", list);
        backend.setFault("/peer/segment.ts", segment);
        backend.setFault("/one-entry.m3u8", oneEntry);
        double oursS = -1, peerS = -1;
        long oursKiB = -1, peerKiB = -1;
        // ffmpeg's wall time; its peak through a runner of its own in a fresh round.
        const auto runFfmpeg = [&](const std::string& url, long* peak) {
          const std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", url,
                                                    "-frames:v", "1", "-f", "null", "-"};
          std::string out, err;
          double s = -1;
          if (fresh) {
            std::vector<std::string> argv{self};
            argv.insert(argv.end(), command.begin(), command.end());
            const Child c = runChild(argv, {std::string(kPeerVariable) + "=1"}, &out, &err);
            if (c.status != 0 || std::sscanf(out.c_str(), "%lf %ld", &s, peak) != 2) s = -1;
          } else {
            const auto t0 = std::chrono::steady_clock::now();
            const Child c = runChild(command, {}, &out, &err);
            if (c.status == 0) s = secondsSince(t0);
          }
          if (s < 0) std::fprintf(stderr, "ffmpeg (%s): %s\n", url.c_str(), err.c_str());
          return s;
        };
        const auto runFresh = [&](double* seconds, long* growth) {
          std::string out, err;
          std::vector<std::string> argv;
          if (const char* wrapper = std::getenv(kWrapperVariable)) {
            std::istringstream words(wrapper);
            for (std::string w; words >> w;) argv.push_back(w);
          }
          argv.push_back(self);
          const Child c = runChild(argv, {std::string(kChildVariable) + "=" + vid, "ZIZEZER_SERVICES_CONFIG=" + config},
                                   &out, &err);
          const size_t at = out.find("first play: ");
          if (c.status != 0 || at == std::string::npos ||
              std::sscanf(out.c_str() + at, "first play: %lf %ld", seconds, growth) != 2) {
            std::fprintf(stderr, "fresh process (%zu segments), exit %d: %s%s\n", n, c.status, out.c_str(), err.c_str());
            *seconds = -1;
          }
        };
        const auto runOurs = [&] {
          if (fresh) runFresh(&oursS, &oursKiB);
          else oursS = bench.tapToFirstPicture(vid);
        };
        const auto runPeer = [&] { peerS = runFfmpeg(listUrl, &peerKiB); };
        bench::inAlternatingOrder(r, runPeer, runOurs);
        if (fresh && l == 0) {
          // Each side's growth on one segment, which the growth per segment is counted from.
          long baseKiB = -1;
          if (runFfmpeg(oneEntryUrl, &baseKiB) >= 0) peerBase.push_back(static_cast<double>(baseKiB));
          loopback::Fault one;
          one.playAnswer = answerOfLength(*base, 1);
          backend.setFault("/common/v3/play", one);
          double s = -1;
          if (runFresh(&s, &baseKiB), s >= 0) oursBase.push_back(static_cast<double>(baseKiB));
        }
        backend.clearFaults();
        if (oursS < 0 || peerS < 0) {
          std::fprintf(stderr, "round %d, %zu segments: %s failed\n", r, n, oursS < 0 ? "ours" : "ffmpeg");
          status = 1;
          break;
        }
        ours[l].push_back(oursS);
        peer[l].push_back(peerS);
        ratio[l].push_back(oursS / peerS);
        char line[300];
        std::snprintf(line, sizeof line, "    round %d, %6zu segments (%s first, load %s): ours %.2f s, ffmpeg %.2f s, ratio %.2f",
                      r, n, r % 2 == 0 ? "ffmpeg" : "ours", bench::loadNow().c_str(), oursS, peerS, oursS / peerS);
        if (fresh) {
          oursGrowth[l].push_back(static_cast<double>(oursKiB));
          peerGrowth[l].push_back(static_cast<double>(peerKiB));
          const size_t used = std::strlen(line);
          std::snprintf(line + used, sizeof line - used, "; memory: ours +%.1f MiB in the tap, ffmpeg peak %.1f MiB",
                        static_cast<double>(oursKiB) / 1024, static_cast<double>(peerKiB) / 1024);
        }
        roundLines.push_back(line);
        std::printf("%s\n", line);
        std::fflush(stdout);
      }
    }
    if (status == 0 && fresh) {
      // Growth per segment: ffmpeg's peak less its median peak on one entry, our growth in the tap
      // less its median on one segment, over the segments.
      const double base = percentile(peerBase, 0.5), oursBaseKiB = percentile(oursBase, 0.5);
      std::printf("the first tap of a fresh process against ffmpeg opening an HLS list of as many segments, %d "
                  "interleaved processes a side, load %s at the end, on %s (on one segment: ffmpeg's peak %.1f MiB, our "
                  "growth in the tap %.1f MiB):\n",
                  rounds, bench::loadNow().c_str(), bench::coresAllowed().c_str(), base / 1024, oursBaseKiB / 1024);
      for (size_t l = 0; l < lengths.size(); ++l) {
        const double n = static_cast<double>(lengths[l]);
        const double oursPer = (percentile(oursGrowth[l], 0.5) - oursBaseKiB) / n, peerPer = (percentile(peerGrowth[l], 0.5) - base) / n;
        std::printf("  %6zu segments: tap to first picture ours %s, ffmpeg %s, ours / ffmpeg %s: %s; memory growth "
                    "ours +%.1f MiB (%.2f KiB a segment), ffmpeg +%.1f MiB (%.2f KiB a segment): %s\n",
                    lengths[l], spread(ours[l], "%.2f s (%.2f-%.2f)").c_str(), spread(peer[l], "%.2f s (%.2f-%.2f)").c_str(),
                    spread(ratio[l], "%.2f (%.2f-%.2f)").c_str(),
                    percentile(ours[l], 0.5) <= percentile(peer[l], 0.5) ? "no slower" : "SLOWER",
                    (percentile(oursGrowth[l], 0.5) - oursBaseKiB) / 1024, oursPer, (percentile(peerGrowth[l], 0.5) - base) / 1024,
                    peerPer, oursPer <= 1.0 ? "within 1 KiB a segment" : "OVER 1 KiB a segment");
      }
    } else if (status == 0) {
      std::printf("tap to first picture against ffmpeg opening an HLS list of as many segments, %d interleaved rounds, on %s:\n",
                  rounds, bench::coresAllowed().c_str());
      for (size_t l = 0; l < lengths.size(); ++l)
        std::printf("  %6zu segments: ours %s, ffmpeg %s, ours / ffmpeg %s: %s\n", lengths[l],
                    spread(ours[l], "%.2f s (%.2f-%.2f)").c_str(), spread(peer[l], "%.2f s (%.2f-%.2f)").c_str(),
                    spread(ratio[l], "%.2f (%.2f-%.2f)").c_str(),
                    percentile(ours[l], 0.5) <= percentile(peer[l], 0.5) ? "no slower" : "SLOWER");
    }
  }
  tearDownOurSide();
  backend.stop();
  return status;
}
