// Segments of each quality made with the ffmpeg tool: 2:1 test pictures with a tone, short and
// small. Made once into a directory shared by test processes (a lock file serialises the makers;
// each file appears by rename, complete).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "backend/loopback_backend.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace loopback {
namespace {

struct QualitySpec {
  const char* quality;
  const char* size;  // 2:1
  const char* ext;
  const char* format;
};
const QualitySpec kQualities[] = {
    {"hd2", "320x160", "mp4", "mp4"},
    {"mp4", "256x128", "mp4", "mp4"},
    {"flvhd", "192x96", "flv", "flv"},
};

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The container's duration as libavformat reads it (what ffprobe's format=duration prints), in
// process: every backend start probes each segment, and a probe tool's start-up costs far more
// processor time than the probe.
double probe_duration(const std::string& file) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return 0;
  double seconds = 0;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->duration > 0)
    seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  avformat_close_input(&ctx);
  return seconds;
}

}  // namespace

bool makeMedia(const std::string& dir, double seconds, int count,
               std::map<std::string, std::vector<Segment>>* out, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string lock_path = dir + "/.make.lock";
  int lock = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (error) *error = "cannot lock " + lock_path;
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", seconds);
  for (const auto& q : kQualities) {
    for (int i = 0; i < count && ok; ++i) {
      const std::string name = std::string(q.quality) + "-" + secs + "s-" + std::to_string(i) + "." + q.ext;
      const std::string file = dir + "/" + name;
      if (!std::filesystem::exists(file, ec)) {
        const std::string tmp = file + ".tmp." + q.ext;
        // Each segment has its own tone and a time code burnt in by testsrc2, so segments differ.
        const std::string cmd =
            "ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=" + std::string(q.size) +
            ":rate=25:duration=" + secs + " -f lavfi -i sine=frequency=" +
            std::to_string(330 + 110 * i) + ":sample_rate=44100:duration=" + secs +
            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -b:a 48k -ac 2"
            " -shortest -f " + q.format + " '" + tmp + "' 2>&1";
        int status = 0;
        std::string log = run(cmd, &status);
        if (status != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) {
          std::remove(tmp.c_str());
          if (error) *error = "ffmpeg failed for " + name + ": " + log;
          ok = false;
          break;
        }
      }
      Segment s;
      s.file = file;
      s.name = name;
      s.size = static_cast<int64_t>(std::filesystem::file_size(file, ec));
      (*out)[q.quality].push_back(s);
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  // Files are only ever renamed into place whole, so they are probed after the lock is given back:
  // backends starting side by side (parallel tests) wait for one another only while files are made.
  for (auto& [quality, segments] : *out) {
    for (Segment& s : segments) {
      s.seconds = probe_duration(s.file);
      if (s.seconds <= 0) s.seconds = seconds;
    }
  }
  return ok;
}

}  // namespace loopback

namespace loopback {

// The pictures the catalogue's addresses point at, made with the ffmpeg tool: a 2:1 cover whose
// left half is red and right half blue (PNG and JPEG), a square green tile and a yellow avatar.
bool makePictures(const std::string& dir, std::map<std::string, std::string>* out, std::string* error) {
  struct Spec {
    const char* name;
    const char* graph;
  };
  const Spec specs[] = {
      {"cover.png", "color=c=red:s=32x32:d=1[a];color=c=blue:s=32x32:d=1[b];[a][b]hstack"},
      {"cover.jpg", "color=c=red:s=32x32:d=1[a];color=c=blue:s=32x32:d=1[b];[a][b]hstack"},
      {"tile.png", "color=c=green:s=48x48:d=1"},
      {"avatar.jpg", "color=c=yellow:s=32x32:d=1"},
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string lock_path = dir + "/.make.lock";
  int lock = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (error) *error = "cannot lock " + lock_path;
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = true;
  for (const auto& s : specs) {
    const std::string file = dir + "/" + s.name;
    if (!std::filesystem::exists(file, ec)) {
      const std::string ext = std::string(s.name).substr(std::string(s.name).find('.'));
      const std::string tmp = file + ".tmp" + ext;
      const std::string cmd = "ffmpeg -y -hide_banner -loglevel error -filter_complex '" + std::string(s.graph) +
                              "' -frames:v 1 -q:v 2 '" + tmp + "' 2>&1";
      int status = 0;
      std::string log = run(cmd, &status);
      if (status != 0 || std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::remove(tmp.c_str());
        if (error) *error = "ffmpeg failed for " + std::string(s.name) + ": " + log;
        ok = false;
        break;
      }
    }
    (*out)[s.name] = file;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

}  // namespace loopback
