// Shared pieces of the pipeline tests: media made with the ffmpeg tool and served by nginx, a
// listener that records every event and lets a test wait for one, and a consumer that pulls the
// decoded frames out of a pipeline the way the render and audio threads do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/pipeline/quvix.h"
#include "platform/thread.h"
#include "support/nginx_server.h"

namespace quvixtest {

struct Event {
  int msg;
  int p1;
  int p2;
};

struct FatalEvent {
  int type;
  int value;
  std::string url;
};

// Shared between a test and the listener the pipeline owns (the pipeline frees its listener on
// release; the record lives on).
struct EventLog {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Event> events;
  std::vector<FatalEvent> fatals;

  // True once `msg` was notified (at least `count` times) within `timeoutMs`.
  bool waitFor(int msg, int timeoutMs = 60000, int count = 1);
  int count(int msg);
  std::vector<int> messages();
  std::vector<FatalEvent> fatalEvents();
};

class RecordingListener : public QuvixListener {
 public:
  explicit RecordingListener(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}
  void notify(int msg, int p1, int p2) override;
  void onFatal(int type, int value, const char* opaque) override;

 private:
  std::shared_ptr<EventLog> mLog;
};

// One nginx for the whole test binary, serving the media directory.
testsupport::NginxServer& mediaServer();
// Makes (once) a media file with the ffmpeg tool and returns its URL on the media server.
std::string serveMedia(const std::string& name, const std::string& ffmpegArgs);
std::string mediaPath(const std::string& name);

// Internal playlist text of the given items, each with its duration in seconds.
std::string playlistText(const std::vector<std::pair<std::string, double>>& items);

// Frames a number of frames pulled from a pipeline.
struct VideoFrame {
  double timeMs;
  VideoFrameInfo info;
  std::vector<uint8_t> nv12;  // kept only when asked for
};

struct Pulled {
  std::vector<VideoFrame> video;
  std::vector<double> audioTimes;
  std::vector<uint8_t> pcm;  // concatenated PCM when kept
  int64_t audioBytes = 0;
};

struct PullOptions {
  int64_t videoFrames = -1;   // stop once this many video frames came (-1: do not wait for video)
  int64_t audioBytes = -1;    // stop once this many PCM bytes came (-1: do not wait for audio)
  int keepPictures = 0;       // NV12 copies of the first n pictures
  bool keepPcm = false;
  int timeoutMs = 120000;
  EventLog* untilCompleted = nullptr;  // also go on until this log holds the end of data
};

// Pulls frames from the decoders (bypassing A/V pacing) until the wanted amounts came or time ran
// out. Returns what came.
Pulled pullFrames(Quvix& q, const PullOptions& options);

// ffprobe's count of video frames in a file.
int64_t probeVideoFrames(const std::string& path);
// Bytes of the file's audio decoded by the ffmpeg tool to interleaved 16-bit stereo at its own rate,
// an MP4's cut to the length its audio stream declares (without the encoder's padding).
std::vector<uint8_t> ffmpegPcm(const std::string& path);
// The first `frames` pictures decoded by the ffmpeg tool as NV12.
std::vector<uint8_t> ffmpegNv12(const std::string& path, int frames);

// PSNR (dB) of an NV12 picture from the pipeline (with its row stride) against a tightly packed
// reference of the same size; 99 when identical.
double psnrNv12(const VideoFrame& frame, const uint8_t* reference, int width, int height);

// Number of threads of this process.
int threadCount();

// Threads refused as by a system out of them, while in scope (platform::set_thread_refusal).
struct ScopedThreadRefusal {
  explicit ScopedThreadRefusal(platform::ThreadRefusal refuse) { platform::set_thread_refusal(std::move(refuse)); }
  ~ScopedThreadRefusal() { platform::set_thread_refusal(nullptr); }
  ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
  ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;
};

// While alive, the system's count of runnable threads reads `count` (the decoder starts with all
// its frame threads on a machine crowded with them).
struct ScopedRunnableThreads {
  explicit ScopedRunnableThreads(int count) { platform::set_runnable_threads_for_testing(count); }
  ~ScopedRunnableThreads() { platform::set_runnable_threads_for_testing(-1); }
  ScopedRunnableThreads(const ScopedRunnableThreads&) = delete;
  ScopedRunnableThreads& operator=(const ScopedRunnableThreads&) = delete;
};

// Runs setDataSource + prepareAsync and waits for the prepared notification.
bool prepareAndWait(Quvix& q, EventLog& log, const std::string& text);

}  // namespace quvixtest
