// The 4K start, stage by stage, in processor time per thread, against libavformat and libavcodec's
// own first picture in process, on equal stages.
//
// Each run is a fresh process of this program (a warm process has its pools and pages made
// already), rounds interleaved with the side that goes first alternating, both sides reading the
// same 3840 x 1920 file (H.264 with its AAC sound, 30 frames per second, a key frame every 2 s) from
// the same loopback server:
//  ours:  the public player on the sphere into a 640 x 360 view; processor time of every thread
//         of the process, grouped by thread name, over two stages: from the call that plays the
//         item to the video start (code 1017: open, probe, prepare) and from 1017 to the first
//         presented picture (decode, convert, upload, draw); threads that ended within a stage
//         count as "(ended)"; what the player and its view cost before the play call (their
//         threads start there, the render thread loading the GL driver) is printed apart. Then how far
//         the picture trails the sound over the next seconds (sound played so far minus the time of
//         the last picture drawn), the worst in frames; and, over those seconds, where the pictures
//         wait: per thread name its processor time and its run-queue wait (runnable but not on a
//         processor, schedstat's second field) per presented picture, and per round the pictures
//         presented, drawn, decoded, dropped late by the decoder and passed over late before the
//         render thread, the lag's median, 90th percentile and worst in ms (when, and how many
//         decoded pictures were queued then), the depth of the decoded-picture queue and of the
//         video packet queue (median and most, sampled on the main thread's turns), how long the
//         decoder passed over non-reference pictures (asked by the pipeline or on its own), and
//         the video decoder threads' processor time and wait per picture they decoded.
//  peer:  libavformat opens the same address and probes its streams (avformat_open_input and
//         avformat_find_stream_info: the peer's "open"), then libavcodec opens the decoder and
//         decodes the first video picture on one thread (thread_count 1, no frame threads: the
//         peer's "decode"), in this process, each stage in processor and wall time.
// Ratios, per round and as median (min-max), on equal stages: ours from the play call to the first
// picture over the peer's open to first picture (both open, probe and decode), and ours from 1017
// to the first picture over the peer's decode alone (both only decode, convert and show). The play
// call to the first picture is also split by the kind of work of ours' threads: open, probe, read
// and decode (the prepare, download, parser and video decoder threads, and any time no thread's
// reading holds), which the peer does as well and is set against its open to first picture; the
// display (the render threads and the GL driver's), the sound and the rest, which it does not do.
// A watch thread reads every thread every 5 ms, so that a thread that ends within a stage still
// counts under its own name. Each
// round prints its load average; the cores the process and its children may use are printed once
// (run it under taskset to pin both sides to the same cores).
//
//   bench_start_4k [rounds] [seconds of lag sampling]
//   (BENCH_START_WRAP, when set, is put before our child's command line: a profiler, say, such as
//   "perf record -k CLOCK_MONOTONIC -g --", whose record the printed "monotonic" stage bounds cut;
//   BENCH_START_LOG, when set, prints our child's engine log.)
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench_usage.h"
#include "engine/controller/pelto_player.h"
#include "engine/pipeline/quvix.h"
#include "engine/pipeline/udecoder.h"
#include "engine/pipeline/udecoder_video_ios.h"
#include "engine/pipeline/uparser.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/ui/testing/driver.h"
#include "bench_machine.h"
#include "player_handles.h"
#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "support/media.h"
#include "support/nginx_server.h"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Processor time of the whole process so far (ended threads included), ms.
double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct ThreadTime {
  std::string name;
  double cpuMs = 0;   // on a processor (ns resolution)
  double waitMs = 0;  // runnable, waiting on a run queue for a processor
};

struct ThreadTimes {
  std::map<int, ThreadTime> byTid;
  double process = 0;
};

// One live thread's name, processor time and run-queue wait (its schedstat's first two fields).
bool readThread(const std::string& tid, ThreadTime* out) {
  const std::string base = "/proc/self/task/" + tid;
  std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
  double ns = 0, waitNs = 0;
  if (!std::getline(comm, out->name) || !(sched >> ns >> waitNs)) return false;
  out->cpuMs = ns / 1e6;
  out->waitMs = waitNs / 1e6;
  return true;
}

// Every live thread of the process, by thread id.
std::map<int, ThreadTime> liveThreads() {
  std::map<int, ThreadTime> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    ThreadTime t;
    if (e->d_name[0] != '.' && readThread(e->d_name, &t)) out[std::atoi(e->d_name)] = std::move(t);
  }
  closedir(dir);
  return out;
}

// The name of the thread that watches the others; its own time is in no stage.
constexpr const char* kWatcher = "bench-watch";

// Keeps every thread's last reading, every few milliseconds, so that a thread that ends within a
// stage (the prepare thread, a render thread retired by the sphere's turn) still counts under its
// own name: with what it had used at its last reading, at most one period short.
class ThreadWatch {
 public:
  static ThreadWatch& instance() {
    static ThreadWatch* w = new ThreadWatch;  // runs until the process exits
    return *w;
  }
  // Threads that ended since they were last read, with that last reading.
  std::map<int, ThreadTime> ended(const std::map<int, ThreadTime>& live) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<int, ThreadTime> out;
    for (const auto& [tid, entry] : last_)
      if (!live.count(tid)) out[tid] = entry;
    return out;
  }

 private:
  ThreadWatch() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), kWatcher);
      for (;;) {
        std::map<int, ThreadTime> now = liveThreads();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto& [tid, entry] : now) last_[tid] = std::move(entry);
        }
        usleep(5000);
      }
    }).detach();
  }
  std::mutex mutex_;
  std::map<int, ThreadTime> last_;
};

// Every thread's name, processor time and run-queue wait: the live ones read now, the ended ones
// as the watch last read them.
ThreadTimes sampleThreads() {
  ThreadTimes t;
  t.process = processCpuMs();
  t.byTid = liveThreads();
  for (auto& [tid, entry] : ThreadWatch::instance().ended(t.byTid)) t.byTid[tid] = std::move(entry);
  return t;
}

// Per thread name, how much of `field` its threads gained between two samples.
std::map<std::string, double> perName(const ThreadTimes& a, const ThreadTimes& b, double ThreadTime::*field) {
  std::map<std::string, double> out;
  for (const auto& [tid, entry] : b.byTid) {
    auto it = a.byTid.find(tid);
    out[entry.name] += entry.*field - (it != a.byTid.end() ? it->second.*field : 0.0);
  }
  return out;
}

// Processor ms per thread name between two samples, the watch's own left out; "(ended)" is what
// no thread's reading holds (threads that lived less than the watch's period, and the last
// period of those that ended).
std::map<std::string, double> stageCpu(const ThreadTimes& a, const ThreadTimes& b) {
  std::map<std::string, double> out = perName(a, b, &ThreadTime::cpuMs);
  const double watch = out.count(kWatcher) ? out[kWatcher] : 0.0;
  out.erase(kWatcher);
  double seen = 0;
  for (const auto& [name, ms] : out) seen += ms;
  out["(ended)"] = std::max(0.0, (b.process - a.process - watch) - seen);
  out["(all)"] = b.process - a.process - watch;
  return out;
}

std::map<std::string, double> stageWait(const ThreadTimes& a, const ThreadTimes& b) {
  std::map<std::string, double> out = perName(a, b, &ThreadTime::waitMs);
  out.erase(kWatcher);
  return out;
}

// The pipeline's counters that say where pictures wait, read from the main thread.
struct PipelineCounts {
  int64_t presented = 0;     // pictures the view presented
  int64_t drawn = 0;         // pictures the render thread drew
  int64_t decoded = 0;       // pictures the video decoder put in its output queue
  int64_t decoderLate = 0;   // pictures the video decoder dropped as late, before converting them
  int64_t renderLate = 0;    // decoded pictures the pipeline passed over as late for the render thread
};

PipelineCounts countsOf(DVCoreSoftwarePlayer& software, DVCoreSoftwarePlayerView& view) {
  PipelineCounts c;
  c.presented = static_cast<int64_t>(view.eaglLayer()->presentedFrames());
  c.drawn = software.peltoPlayer()->framesDrawn();
  if (auto q = software.peltoPlayer()->currentPipeline()) {
    c.renderLate = static_cast<int64_t>(q->lateFramesDropped());
    if (auto* ios = dynamic_cast<UDecoderVideoIOS*>(q->videoDecoder())) {
      c.decoded = ios->framesOut();
      c.decoderLate = ios->lateDropped();
    } else if (auto* av = dynamic_cast<UFrameDecoder*>(q->videoDecoder())) {
      c.decoded = av->framesOut();
    }
  }
  return c;
}

class StartClock : public playertest::RecordingCorePlayerDelegate {
 public:
  void corePlayerStartPlayVideoWithType(DVCorePlayer& p, uint64_t type, int64_t index) override {
    if (type == 1 && !started.exchange(true)) {
      atStart = sampleThreads();
      startUs = platform::now_us();
      ready.store(true, std::memory_order_release);
    }
    RecordingCorePlayerDelegate::corePlayerStartPlayVideoWithType(p, type, index);
  }
  std::atomic<bool> started{false};
  std::atomic<bool> ready{false};  // atStart and startUs are written
  ThreadTimes atStart;
  int64_t startUs = -1;
};

// The child that plays: prints "stage <name> <thread> <ms>" lines, "wall <ms>" and "lag <frames>".
int oursChild(const std::string& url, double lagSeconds) {
  platform::set_log_to_stdout(std::getenv("BENCH_START_LOG") != nullptr);
  ThreadWatch::instance();
  const ThreadTimes atBegin = sampleThreads();
  DVCorePlayer::configPeltoFileCacheSystem("", 32, 64);
  platform::ui::testing::DriverOptions options;
  options.screen = {640, 360};
  options.scale = 1;
  platform::ui::testing::Driver d(options);
  auto player = DVCorePlayer::create();
  auto clock = std::make_shared<StartClock>();
  player->setDelegate(clock);
  player->view()->setFrame({0, 0, 640, 360});
  d.window()->addSubview(player->view());
  player->setSpheer(true);
  const ThreadTimes atPlay = sampleThreads();
  const int64_t playUs = platform::now_us();
  player->playWithItem(bench::itemOf(url, 10), DVCorePlayerSchemeHardwareDecoding, DVCorePlayerQualityHd2, false,
                       false, false, nullptr, nullptr);
  player->setSpheer(true);
  std::shared_ptr<DVCoreSoftwarePlayerView> view;
  const bool shown = d.runUntil(
      [&] {
        if (!view) view = bench::viewOf(*player);
        return view && view->eaglLayer()->presentedFrames() > 0;
      },
      120);
  const ThreadTimes atPicture = sampleThreads();
  const int64_t pictureUs = platform::now_us();
  platform::log_info("bench_start_4k: first picture presented at %lld ms", (long long)platform::now_ms());
  if (!shown || !clock->ready.load(std::memory_order_acquire)) {
    std::printf("failed\n");
    std::fflush(stdout);
    _exit(1);
  }
  for (const auto& [name, ms] : stageCpu(atBegin, atPlay)) std::printf("stage setup %s\t%.3f\n", name.c_str(), ms);
  for (const auto& [name, ms] : stageCpu(atPlay, clock->atStart)) std::printf("stage open %s\t%.3f\n", name.c_str(), ms);
  for (const auto& [name, ms] : stageCpu(clock->atStart, atPicture))
    std::printf("stage first %s\t%.3f\n", name.c_str(), ms);
  std::printf("wall open %.3f\n", static_cast<double>(clock->startUs - playUs) / 1e3);
  std::printf("wall first %.3f\n", static_cast<double>(pictureUs - clock->startUs) / 1e3);
  // The stages' bounds on the monotonic clock, to cut a profile taken with that clock to a stage.
  std::printf("monotonic play %.6f start %.6f picture %.6f\n", static_cast<double>(playUs) / 1e6,
              static_cast<double>(clock->startUs) / 1e6, static_cast<double>(pictureUs) / 1e6);
  // The picture against the sound after the first picture, and what each thread and the pipeline
  // did meanwhile: where pictures wait when the picture falls behind.
  auto software = bench::softwarePlayerOf(*player);
  double worst = 0;
  if (software) {
    std::vector<double> lags, decodedDepth, packetDepth;
    int pipelineSamples = 0, discardSamples = 0;
    double worstAtMs = 0;  // when the worst lag was seen, from the start of the window
    int worstDepth = -1;   // the decoded pictures queued then
    const ThreadTimes atLag = sampleThreads();
    const PipelineCounts countsAtLag = countsOf(*software, *view);
    const int64_t lagUs = platform::now_us();
    const int64_t end = lagUs + static_cast<int64_t>(lagSeconds * 1e6);
    d.runUntil(
        [&] {
          const double audio = software->peltoPlayer()->audioPlayedUntilMs();
          const double video = software->peltoPlayer()->lastFrameTimeMs();
          if (audio > 0 && video >= 0) {
            if (audio - video > worst) {
              worst = audio - video;
              worstAtMs = static_cast<double>(platform::now_us() - lagUs) / 1e3;
              if (auto q = software->peltoPlayer()->currentPipeline(); q && q->videoDecoder())
                worstDepth = q->videoDecoder()->framesReady();
            }
            lags.push_back(audio - video);
          }
          if (auto q = software->peltoPlayer()->currentPipeline()) {
            ++pipelineSamples;
            if (UDecoder* dec = q->videoDecoder()) decodedDepth.push_back(dec->framesReady());
            if (UParser* parser = q->parser(); parser && parser->videoQueue())
              packetDepth.push_back(parser->videoQueue()->size());
            const auto* ios = dynamic_cast<UDecoderVideoIOS*>(q->videoDecoder());
            if (q->wantedVideoDiscard() != 0 || (ios && ios->passingOverNonReference())) ++discardSamples;
          }
          return platform::now_us() >= end;
        },
        lagSeconds + 10);
    const ThreadTimes afterLag = sampleThreads();
    const PipelineCounts c = countsOf(*software, *view);
    for (const auto& [name, ms] : stageCpu(atLag, afterLag)) std::printf("stage lag %s\t%.3f\n", name.c_str(), ms);
    for (const auto& [name, ms] : stageWait(atLag, afterLag)) std::printf("wait lag %s\t%.3f\n", name.c_str(), ms);
    std::printf("count presented %lld\ncount drawn %lld\ncount decoded %lld\ncount decoderLate %lld\n"
                "count renderLate %lld\n",
                static_cast<long long>(c.presented - countsAtLag.presented),
                static_cast<long long>(c.drawn - countsAtLag.drawn),
                static_cast<long long>(c.decoded - countsAtLag.decoded),
                static_cast<long long>(c.decoderLate - countsAtLag.decoderLate),
                static_cast<long long>(c.renderLate - countsAtLag.renderLate));
    std::printf("window %.3f\n", static_cast<double>(platform::now_us() - lagUs) / 1e3);
    std::printf("lagms %.3f %.3f\n", percentile(lags, 0.5), percentile(lags, 0.9));
    std::printf("worstat %.3f %d\n", worstAtMs, worstDepth);
    if (auto q = software->peltoPlayer()->currentPipeline())
      if (const auto* ios = dynamic_cast<UDecoderVideoIOS*>(q->videoDecoder()))
        std::printf("threads %d %d %lld\n", ios->sessionThreads(), ios->sessionsBuilt(),
                    static_cast<long long>(ios->behindSpells()));
    std::printf("depth decoded %.3f %.3f\ndepth packets %.3f %.3f\n", percentile(decodedDepth, 0.5),
                percentile(decodedDepth, 1), percentile(packetDepth, 0.5), percentile(packetDepth, 1));
    std::printf("discard %.3f\n", static_cast<double>(discardSamples) / std::max(1, pipelineSamples));
  }
  std::printf("lag %.3f\n", worst / (1000.0 / 30.0));
  std::fflush(stdout);
  _exit(0);  // the teardown is not measured
}

// The peer child: prints "peer <open processor ms> <open wall ms> <decode processor ms> <decode wall ms>".
int peerChild(const std::string& url) {
  const double cpu0 = processCpuMs();
  const int64_t t0 = platform::now_us();
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return 1;
  const bool probed = avformat_find_stream_info(fmt, nullptr) >= 0;
  const double cpuOpened = processCpuMs();
  const int64_t tOpened = platform::now_us();
  bool got = false;
  AVCodecContext* codec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const AVCodec* decoder = nullptr;
  const int stream = probed ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0) : -1;
  if (stream >= 0 && decoder && (codec = avcodec_alloc_context3(decoder)) != nullptr &&
      avcodec_parameters_to_context(codec, fmt->streams[stream]->codecpar) >= 0) {
    codec->thread_count = 1;
    if (avcodec_open2(codec, decoder, nullptr) >= 0) {
      while (!got && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && avcodec_send_packet(codec, pkt) >= 0)
          got = avcodec_receive_frame(codec, frame) == 0;
        av_packet_unref(pkt);
      }
      if (!got && avcodec_send_packet(codec, nullptr) >= 0) got = avcodec_receive_frame(codec, frame) == 0;
    }
  }
  const double cpuDecoded = processCpuMs();
  const int64_t tDecoded = platform::now_us();
  if (got)
    std::printf("peer %.3f %.3f %.3f %.3f\n", cpuOpened - cpu0, static_cast<double>(tOpened - t0) / 1e3,
                cpuDecoded - cpuOpened, static_cast<double>(tDecoded - tOpened) / 1e3);
  std::fflush(stdout);
  _exit(got ? 0 : 1);
}

}  // namespace

// The kinds of work of ours' threads, by name: what the peer does as well, and what it does not.
constexpr const char* kPeerWork = "open, probe, read and decode";
std::string kindOf(const std::string& thread) {
  const auto starts = [&](const char* prefix) { return thread.rfind(prefix, 0) == 0; };
  if (thread == "(ended)" || thread == "quvix prepare" || thread == "uparser" || starts("video") || starts("rws-"))
    return kPeerWork;
  if (starts("render") || starts("llvmpipe") || starts("gl-display")) return "display (GL driver, sphere, upload, draw)";
  if (starts("audio") || thread == "threaded-ml") return "sound";
  return "the rest (the view's main thread, the player's messages and timers)";
}

constexpr const char* kUsage =
    "usage: bench_start_4k [ROUNDS] [LAG_SECONDS]\n"
    "The 4K start, stage by stage, in processor time per thread, in fresh processes: the play call to\n"
    "the video start and to the first presented picture against libavformat and libavcodec's open and\n"
    "first picture in process; then how far the picture trails the sound and where pictures wait.\n"
    "options:\n"
    "  ROUNDS        interleaved rounds (5)\n"
    "  LAG_SECONDS   seconds of lag sampling (4)\n"
    "BENCH_START_WRAP, when set, is put before our child's command line (a profiler, say);\n"
    "BENCH_START_LOG, when set, prints our child's engine log.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  if (argc == 4 && std::string(argv[1]) == "--ours") return oursChild(argv[2], std::atof(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--peer") return peerChild(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double lagSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 4.0;
  char exe[4096] = {0};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;

  testsupport::NginxServer nginx;
  if (!nginx.start()) return 1;
  const std::string path = testsupport::ensure_media(
      "bench_timing_3840x1920_12s.mp4",
      "-f lavfi -i testsrc2=size=3840x1920:rate=30:duration=12 -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=12 "
      "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -shortest");
  if (path.empty()) return 1;
  nginx.add_file("m/4k.mp4", path);
  const std::string url = nginx.url("/m/4k.mp4");

  // stage -> thread name -> one figure per round
  std::map<std::string, std::map<std::string, std::vector<double>>> cpu;
  std::vector<double> peerOpenCpu, peerOpenWall, peerDecodeCpu, peerDecodeWall, wallOpen, wallFirst, lag, ratioFirst,
      ratioWhole, ratioFirstWall, ratioWholeWall;
  // The lag window, per round: thread name -> processor and run-queue wait ms per presented picture.
  std::vector<std::map<std::string, double>> lagCpuPerPicture, lagWaitPerPicture;
  std::vector<std::string> windowRounds;  // one line of the pipeline's counts per round
  std::vector<std::string> ratioRounds;  // one line of the ratios and the load per round
  std::map<std::string, std::vector<double>> startKinds;  // kind of work -> processor ms per round
  std::vector<double> ratioPeerWork;
  for (int r = 0; r < rounds; ++r) {
    int peerStatus = 0, status = 0;
    double pc = -1, pw = -1, dc = -1, dw = -1;
    const auto runPeer = [&] {
      const std::string peer =
          testsupport::run_command(std::string("'") + exe + "' --peer '" + url + "'", &peerStatus);
      if (peerStatus == 0) std::sscanf(peer.c_str(), "peer %lf %lf %lf %lf", &pc, &pw, &dc, &dw);
    };
    const char* wrap = std::getenv("BENCH_START_WRAP");  // e.g. a profiler's command line, run before ours
    std::string ours;
    const auto runOurs = [&] {
      ours = testsupport::run_command(std::string(wrap ? wrap : "") + " '" + exe + "' --ours '" + url + "' " +
                                          std::to_string(lagSeconds) + " 2>/dev/null",
                                      &status);
    };
    // The side that goes first alternates, so that neither always meets a cold or a warm machine.
    bench::inAlternatingOrder(r, runPeer, runOurs);
    if (status != 0 || pc <= 0 || dc <= 0) {
      std::printf("round %d failed (peer %d)\n", r, pc > 0 && dc > 0 ? 1 : 0);
      continue;
    }
    if (std::getenv("BENCH_START_LOG")) std::fputs(ours.c_str(), stdout);
    peerOpenCpu.push_back(pc);
    peerOpenWall.push_back(pw);
    peerDecodeCpu.push_back(dc);
    peerDecodeWall.push_back(dw);
    std::istringstream lines(ours);
    std::string line;
    double first = 0, open = 0;
    std::map<std::string, double> lagCpu, lagWait, count;
    std::map<std::string, double> startCpu;  // thread name -> processor ms from the play call to the first picture
    double window = 0, lagMedian = 0, lagP90 = 0, decodedMedian = 0, decodedMax = 0, packetsMedian = 0,
           packetsMax = 0, discard = 0, worstAt = 0, worstDepth = 0, sessionThreads = -1, sessions = 0, spells = 0;
    while (std::getline(lines, line)) {
      char stage[32], thread[64];
      double v = 0, w = 0;
      if (std::sscanf(line.c_str(), "stage lag %63[^\t]\t%lf", thread, &v) == 2) {
        lagCpu[thread] = v;
      } else if (std::sscanf(line.c_str(), "wait lag %63[^\t]\t%lf", thread, &v) == 2) {
        lagWait[thread] = v;
      } else if (std::sscanf(line.c_str(), "count %63s %lf", thread, &v) == 2) {
        count[thread] = v;
      } else if (std::sscanf(line.c_str(), "window %lf", &v) == 1) {
        window = v;
      } else if (std::sscanf(line.c_str(), "lagms %lf %lf", &v, &w) == 2) {
        lagMedian = v;
        lagP90 = w;
      } else if (std::sscanf(line.c_str(), "threads %lf %lf %lf", &v, &w, &spells) == 3) {
        sessionThreads = v;
        sessions = w;
      } else if (std::sscanf(line.c_str(), "worstat %lf %lf", &v, &w) == 2) {
        worstAt = v;
        worstDepth = w;
      } else if (std::sscanf(line.c_str(), "depth decoded %lf %lf", &v, &w) == 2) {
        decodedMedian = v;
        decodedMax = w;
      } else if (std::sscanf(line.c_str(), "depth packets %lf %lf", &v, &w) == 2) {
        packetsMedian = v;
        packetsMax = w;
      } else if (std::sscanf(line.c_str(), "discard %lf", &v) == 1) {
        discard = v;
      } else if (std::sscanf(line.c_str(), "stage %31s %63[^\t]\t%lf", stage, thread, &v) == 3) {
        cpu[stage][thread].push_back(v);
        if (std::string(stage) == "open" || std::string(stage) == "first") startCpu[thread] += v;
        if (std::string(thread) == "(all)") (std::string(stage) == "first" ? first : open) = v;
      } else if (std::sscanf(line.c_str(), "wall open %lf", &v) == 1) {
        wallOpen.push_back(v);
      } else if (std::sscanf(line.c_str(), "wall first %lf", &v) == 1) {
        wallFirst.push_back(v);
      } else if (std::sscanf(line.c_str(), "lag %lf", &v) == 1) {
        lag.push_back(v);
      }
    }
    // Equal stages: 1017 to the first picture against the peer's decode alone; the play call to
    // the first picture against the peer's open, probe and decode.
    ratioFirst.push_back(first / dc);
    ratioWhole.push_back((open + first) / (pc + dc));
    const double oursFirstWall = wallFirst.empty() ? 0 : wallFirst.back();
    const double oursWholeWall = oursFirstWall + (wallOpen.empty() ? 0 : wallOpen.back());
    ratioFirstWall.push_back(oursFirstWall / dw);
    ratioWholeWall.push_back(oursWholeWall / (pw + dw));
    char ratioLine[320];
    std::snprintf(ratioLine, sizeof ratioLine,
                  "    round %d (%s first, load %s): play call to first picture / open to first picture %.2f "
                  "(wall %.2f); 1017 to first picture / decode %.2f (wall %.2f)",
                  r, r % 2 == 0 ? "peer" : "ours", bench::loadNow().c_str(), ratioWhole.back(),
                  ratioWholeWall.back(), ratioFirst.back(), ratioFirstWall.back());
    ratioRounds.push_back(ratioLine);
    // The same start by the kind of work: what the peer does too (open, probe, read and decode:
    // the threads that ended unread count here, the harder way for ours) and what only ours does.
    std::map<std::string, double> kinds;
    for (const auto& [thread, ms] : startCpu) {
      if (thread == "(all)") continue;
      kinds[kindOf(thread)] += ms;
    }
    for (const auto& [kind, ms] : kinds) startKinds[kind].push_back(ms);
    ratioPeerWork.push_back(kinds[kPeerWork] / (pc + dc));
    const double presented = std::max(1.0, count["presented"]);
    lagCpuPerPicture.emplace_back();
    lagWaitPerPicture.emplace_back();
    for (const auto& [thread, ms] : lagCpu) lagCpuPerPicture.back()[thread] = ms / presented;
    for (const auto& [thread, ms] : lagWait) lagWaitPerPicture.back()[thread] = ms / presented;
    // The video decoder's threads (its own and its session's frame threads, which take its name)
    // per picture they decoded, kept or dropped late.
    double decoderCpu = 0, decoderWait = 0;
    for (const auto& [thread, ms] : lagCpu)
      if (thread.rfind("video", 0) == 0) decoderCpu += ms;
    for (const auto& [thread, ms] : lagWait)
      if (thread.rfind("video", 0) == 0) decoderWait += ms;
    const double decodedAll = std::max(1.0, count["decoded"] + count["decoderLate"]);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "    round %d: %.1f s, presented %.0f, drawn %.0f, decoded %.0f, dropped late by the decoder %.0f, "
                  "passed over late %.0f; behind the sound median %.0f ms, p90 %.0f ms, worst %.0f ms (at %.1f s, "
                  "%.0f decoded pictures queued then); decoded pictures queued median %.0f (max %.0f), video packets queued median %.0f (max %.0f); "
                  "non-reference pictures passed over %.0f %% of the time (%.0f spells behind); frame threads at the "
                  "end %.0f (%.0f sessions made; 0: the platform's choice); video decoder threads per picture decoded (kept or "
                  "dropped): processor %.1f ms, run-queue wait %.1f ms",
                  r, window / 1e3, count["presented"], count["drawn"], count["decoded"], count["decoderLate"],
                  count["renderLate"], lagMedian, lagP90, lag.empty() ? 0.0 : lag.back() * (1000.0 / 30.0), worstAt / 1e3,
                  worstDepth,
                  decodedMedian, decodedMax, packetsMedian, packetsMax, discard * 100, spells, sessionThreads, sessions,
                  decoderCpu / decodedAll,
                  decoderWait / decodedAll);
    windowRounds.push_back(buf);
  }
  auto spread = [](const std::vector<double>& v, const char* fmt) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, percentile(v, 0.5), percentile(v, 0), percentile(v, 1));
    return std::string(buf);
  };
  std::printf("4K start (3840 x 1920, fresh process each), %d interleaved rounds (the first side alternating), on %s:\n",
              rounds, bench::coresAllowed().c_str());
  std::printf("  peer, on one thread: open and probe (avformat_open_input, avformat_find_stream_info): processor %s, "
              "wall %s\n",
              spread(peerOpenCpu, "%.0f ms (%.0f-%.0f)").c_str(), spread(peerOpenWall, "%.0f ms (%.0f-%.0f)").c_str());
  std::printf("  peer, on one thread: decoder open to first picture (libavcodec): processor %s, wall %s\n",
              spread(peerDecodeCpu, "%.0f ms (%.0f-%.0f)").c_str(),
              spread(peerDecodeWall, "%.0f ms (%.0f-%.0f)").c_str());
  for (const char* stage : {"setup", "open", "first"}) {
    const std::string name(stage);
    if (name == "setup")
      std::printf("  ours, player and view made before the play call (in no ratio), processor ms per thread:\n");
    else
      std::printf("  ours, %s (wall %s), processor ms per thread, median (min-max):\n",
                  name == "open" ? "play call to 1017" : "1017 to first presented picture",
                  spread(name == "open" ? wallOpen : wallFirst, "%.0f ms (%.0f-%.0f)").c_str());
    for (const auto& [thread, v] : cpu[stage]) {
      if (percentile(v, 1) < 1.0 && thread != "(all)") continue;
      std::printf("    %-18s %s\n", thread.c_str(), spread(v, "%7.1f (%.1f-%.1f)").c_str());
    }
  }
  std::printf("  ratio ours (play call to first picture) / peer (open to first picture), processor: %s, wall: %s\n",
              spread(ratioWhole, "%.2f (%.2f-%.2f)").c_str(), spread(ratioWholeWall, "%.2f (%.2f-%.2f)").c_str());
  std::printf("  ratio ours (1017 to first picture) / peer (decoder open to first picture), processor: %s, wall: %s\n",
              spread(ratioFirst, "%.2f (%.2f-%.2f)").c_str(), spread(ratioFirstWall, "%.2f (%.2f-%.2f)").c_str());
  std::printf("  ours, play call to first picture by the kind of work, processor ms, median (min-max):\n");
  for (const auto& [kind, v] : startKinds) std::printf("    %-44s %s\n", kind.c_str(), spread(v, "%7.1f (%.1f-%.1f)").c_str());
  std::printf("  ratio ours (%s, play call to first picture) / peer (open to first picture), processor: %s\n", kPeerWork,
              spread(ratioPeerWork, "%.2f (%.2f-%.2f)").c_str());
  std::printf("  per round:\n");
  for (const auto& line : ratioRounds) std::printf("%s\n", line.c_str());
  std::printf("  picture behind the sound over %.0f s after the first picture, worst per round in frames: %s\n",
              lagSeconds, spread(lag, "%.2f (%.2f-%.2f)").c_str());
  std::printf("  over those %.0f s, per presented picture, processor ms and run-queue wait ms per thread, median "
              "(min-max):\n",
              lagSeconds);
  // A thread a round did not have (a wider decoder session that never started) counts 0 there.
  std::map<std::string, std::vector<double>> cpuRounds, waitRounds;
  for (const auto& round : lagCpuPerPicture)
    for (const auto& entry : round) cpuRounds[entry.first];
  for (size_t r = 0; r < lagCpuPerPicture.size(); ++r) {
    for (auto& [thread, v] : cpuRounds) {
      v.push_back(lagCpuPerPicture[r].count(thread) ? lagCpuPerPicture[r].at(thread) : 0.0);
      if (thread != "(all)" && thread != "(ended)")
        waitRounds[thread].push_back(lagWaitPerPicture[r].count(thread) ? lagWaitPerPicture[r].at(thread) : 0.0);
    }
  }
  for (const auto& [thread, v] : cpuRounds) {
    const auto& wait = waitRounds[thread];
    if (percentile(v, 1) < 0.1 && percentile(wait, 1) < 0.1 && thread != "(all)") continue;
    std::printf("    %-18s cpu %s  wait %s\n", thread.c_str(), spread(v, "%6.2f (%.2f-%.2f)").c_str(),
                wait.empty() ? "-" : spread(wait, "%6.2f (%.2f-%.2f)").c_str());
  }
  std::printf("  the pipeline over those seconds, per round:\n");
  for (const auto& line : windowRounds) std::printf("%s\n", line.c_str());
  return 0;
}
