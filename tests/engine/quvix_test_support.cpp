/*
 * Drives a pipeline from tests and checks what it produces against the ffmpeg tools. Media is
 * generated, put under the nginx root and named by URL in a playlist text, which prepareAndWait
 * hands to the pipeline before polling for the prepared event. The listener callbacks append to an
 * EventLog under its mutex and wake waiters, so tests can block on events raised elsewhere.
 * pullFrames then takes decoded frames straight from the decoders and hands each one back, while
 * the reference decoders and the PSNR function supply the expected side of a comparison.
 */
#include "quvix_test_support.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/media.h"
#include "support/test_paths.h"

namespace quvixtest {

bool EventLog::waitFor(int msg, int timeoutMs, int count) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate runs before the first sleep and counts from the start of the log, so an event
  // recorded before the call still satisfies it. With count 2 and one matching event already
  // logged, a single further one ends the wait.
  return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const auto& e : events)
      if (e.msg == msg) ++n;
    return n >= count;
  });
}

int EventLog::count(int msg) {
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (const auto& e : events)
    if (e.msg == msg) ++n;
  return n;
}

std::vector<int> EventLog::messages() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.msg);
  return out;
}

std::vector<FatalEvent> EventLog::fatalEvents() {
  std::lock_guard<std::mutex> lock(mutex);
  return fatals;
}

void RecordingListener::notify(int msg, int p1, int p2) {
  std::lock_guard<std::mutex> lock(mLog->mutex);
  mLog->events.push_back({msg, p1, p2});
  mLog->cond.notify_all();
}

void RecordingListener::onFatal(int type, int value, const char* opaque) {
  std::lock_guard<std::mutex> lock(mLog->mutex);
  // A null opaque is stored as an empty string, because a std::string must not be built from a
  // null pointer.
  mLog->fatals.push_back({type, value, opaque ? opaque : ""});
  mLog->cond.notify_all();
}

testsupport::NginxServer& mediaServer() {
  // Stopped by its destructor when the test process exits.
  static testsupport::NginxServer server("127.0.0.1");
  // Static initialisation starts the server once, on the first call; later calls reuse the result,
  // so a failed start is reported again by each of them.
  static bool started = server.start();
  EXPECT_TRUE(started);
  return server;
}

std::string mediaPath(const std::string& name) {
  return (std::filesystem::path(testsupport::test_data_dir()) / "media" / name).string();
}

std::string serveMedia(const std::string& name, const std::string& ffmpegArgs) {
  std::string path = testsupport::ensure_media(name, ffmpegArgs);
  if (path.empty()) return "";
  auto& server = mediaServer();
  // The file is added only when the server root lacks it, so several tests can ask for the same
  // name.
  if (!std::filesystem::exists(server.root() + "/media/" + name)) server.add_file("media/" + name, path);
  return server.url("/media/" + name);
}

std::string playlistText(const std::vector<std::pair<std::string, double>>& items) {
  double total = 0;
  for (const auto& it : items) total += it.second;
  // The header carries the summed duration in whole milliseconds: two items of 4 s give 8000,
  // while each EXTINF line stays in seconds, as 4.000.
  std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int64_t>(total * 1000)) +
                     "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
  for (const auto& it : items) {
    char line[64];
    std::snprintf(line, sizeof line, "#EXTINF:%.3f\n", it.second);
    text += line;
    text += it.first + "\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

Pulled pullFrames(Quvix& q, const PullOptions& o) {
  Pulled out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
  // A negative amount or a null log counts as already met. With all defaults the loop body never
  // runs and the result is empty.
  auto done = [&] {
    bool v = o.videoFrames < 0 || static_cast<int64_t>(out.video.size()) >= o.videoFrames;
    bool a = o.audioBytes < 0 || out.audioBytes >= o.audioBytes;
    bool e = !o.untilCompleted || o.untilCompleted->count(MEDIA_INFO_COMPLETED) > 0;
    return v && a && e;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    bool got = false;
    if (UDecoder* vd = q.videoDecoder()) {
      VideoFrameInfo info;
      if (ULink* f = vd->getFrame(&info, false)) {
        VideoFrame vf{f->time, info, {}};
        // The size is read before push_back, so it is this picture's index: keepPictures of 2
        // copies pictures 0 and 1. The copy has to be made before putVideoFrame gives the frame
        // back.
        if (static_cast<int>(out.video.size()) < o.keepPictures) {
          auto* p = static_cast<uint8_t*>(f->item);
          vf.nv12.assign(p, p + f->size);
        }
        out.video.push_back(std::move(vf));
        q.putVideoFrame(f);
        got = true;
      }
    }
    // Audio is taken even when only video was asked for, and whole frames are added, so the totals
    // may exceed the requested amounts.
    if (UDecoder* ad = q.audioDecoder()) {
      if (ULink* f = ad->getFrame(nullptr, false)) {
        out.audioTimes.push_back(f->time);
        out.audioBytes += f->size;
        if (o.keepPcm) {
          auto* p = static_cast<uint8_t*>(f->item);
          out.pcm.insert(out.pcm.end(), p, p + f->size);
        }
        q.putAudioFrame(f);
        got = true;
      }
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling, not syncing
  }
  return out;
}

int64_t probeVideoFrames(const std::string& path) {
  int status = 0;
  std::string text = testsupport::run_command(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
          path + "'",
      &status);
  // A failed ffprobe run yields -1, which keeps it distinct from a file with 0 frames.
  return status == 0 ? std::atoll(text.c_str()) : -1;
}

static std::vector<uint8_t> readAll(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

std::vector<uint8_t> ffmpegPcm(const std::string& path) {
  std::vector<uint8_t> pcm = readAll("ffmpeg -v error -nostdin -i '" + path + "' -vn -f s16le -acodec pcm_s16le -ac 2 -");
  // The tool plays an MP4's AAC to the end of its last frame, the encoder's padding included; the
  // file's audio ends where its stream's duration (its edit list) says.
  AVFormatContext* ctx = nullptr;
  // A failed open frees the context itself, so this return needs no close; the PCM then stays
  // uncut.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return pcm;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && std::strcmp(ctx->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0) {
    const int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVStream* s = a >= 0 ? ctx->streams[a] : nullptr;
    if (s && s->duration > 0 && s->codecpar->sample_rate > 0) {
      // The duration becomes sample frames of 4 bytes, two channels of 16 bits. 4 s at 44100 Hz is
      // 176400 frames, or 705600 bytes; the min keeps resize from padding shorter output with
      // zeros.
      const auto frames = av_rescale_q(s->duration, s->time_base, AVRational{1, s->codecpar->sample_rate});
      pcm.resize(std::min(pcm.size(), static_cast<size_t>(frames) * 4));
    }
  }
  avformat_close_input(&ctx);
  return pcm;
}

std::vector<uint8_t> ffmpegNv12(const std::string& path, int frames) {
  // Passthrough stops the tool from duplicating or dropping pictures to even out the rate, so
  // picture n here is the nth decoded one.
  return readAll("ffmpeg -v error -nostdin -i '" + path + "' -an -frames:v " + std::to_string(frames) +
                 " -fps_mode passthrough -pix_fmt nv12 -f rawvideo -");
}

double psnrNv12(const VideoFrame& f, const uint8_t* ref, int width, int height) {
  const int stride = f.info.dataWidth;
  const int rows = f.info.dataHeight;
  // A picture whose NV12 copy was not kept has an empty buffer and scores 0.
  if (f.nv12.size() < static_cast<size_t>(stride * rows * 3 / 2)) return 0;
  double sse = 0;
  int64_t n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double d = double(f.nv12[static_cast<size_t>(y * stride + x)]) - ref[y * width + x];
      sse += d * d;
      ++n;
    }
  // Chroma starts after all stored rows, padding rows included, whereas the packed reference has
  // it right after width * height bytes.
  const uint8_t* uv = f.nv12.data() + stride * rows;
  const uint8_t* refUv = ref + width * height;
  // U and V bytes are interleaved, so each of the height / 2 chroma rows is width bytes long.
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width; ++x) {
      double d = double(uv[y * stride + x]) - refUv[y * width + x];
      sse += d * d;
      ++n;
    }
  // Identical pictures would divide by zero below.
  if (sse == 0) return 99;
  // If every sample is off by 1, sse equals n and the result is about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sse);
}

int threadCount() {
  int n = 0;
  // Linux lists one directory per thread here; the dot entries are skipped, and 0 means the
  // listing could not be opened.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool prepareAndWait(Quvix& q, EventLog& log, const std::string& text) {
  if (q.setDataSource(text.c_str(), false) != 0) return false;
  if (q.prepareAsync() != 0) return false;
  // Waiting in 1200 slices of 100 ms allows about two minutes, yet notices an error state after
  // one slice instead of at the end.
  for (int i = 0; i < 1200; ++i) {
    if (log.waitFor(MEDIA_INFO_PREPARED, 100)) return true;
    int s = q.getState();
    if (s == QUVIX_ERROR) return false;
  }
  return false;
}

}  // namespace quvixtest
