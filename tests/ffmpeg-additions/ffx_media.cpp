#include "ffx_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "support/media.h"

namespace ffxtest {
namespace {

std::string source(int seconds) {
  const std::string s = std::to_string(seconds);
  return testsupport::ensure_media(
      "ffx-src-" + s + "s.mp4",
      "-f lavfi -i testsrc2=size=256x128:rate=25:duration=" + s +
          " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + s +
          " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 2"
          " -pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k -shortest");
}

double number(const std::string& s) {
  if (s.empty() || s == "N/A") return std::nan("");
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

const char* cut_name(Cut cut) {
  switch (cut) {
    case Cut::kFromZero: return "from zero";
    case Cut::kToolDefaults: return "tool defaults";
    case Cut::kResetOnly: return "reset timestamps";
  }
  return "?";
}

std::vector<std::string> segments(const std::string& container, int seconds, int piece, Cut cut) {
  std::string src = source(seconds);
  if (src.empty()) return {};
  const std::string format = container == "ts" ? "mpegts" : container;
  std::string options, suffix;
  switch (cut) {
    case Cut::kFromZero: options = " -muxdelay 0 -muxpreload 0 -reset_timestamps 1"; break;
    case Cut::kToolDefaults: suffix = "-defaults"; break;
    case Cut::kResetOnly: options = " -reset_timestamps 1"; suffix = "-reset"; break;
  }
  // The segment muxer writes every piece in one run; the directory is the cached "file".
  std::string dir = testsupport::ensure_file(
      "ffx-seg-" + std::to_string(seconds) + "s-" + std::to_string(piece) + "-" + container + suffix,
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy" + options + " -f segment -segment_time " + std::to_string(piece) +
          " -segment_format " + format + " {out}/seg%d." + container);
  std::vector<std::string> out;
  if (dir.empty()) return out;
  for (int i = 0;; ++i) {
    std::string p = dir + "/seg" + std::to_string(i) + "." + container;
    if (!std::filesystem::exists(p)) break;
    out.push_back(p);
  }
  EXPECT_EQ(out.size(), static_cast<size_t>((seconds + piece - 1) / piece)) << dir;
  return out;
}

std::string faststart_segment() {
  auto segs = segments("mp4");
  if (segs.empty()) return "";
  return testsupport::ensure_media("ffx-faststart-seg0.mp4",
                                   "-i '" + segs[0] + "' -c copy -movflags +faststart");
}

std::string foreign_codec_segment() {
  return testsupport::ensure_media(
      "ffx-mpeg4-2s.mp4",
      "-f lavfi -i testsrc2=size=256x128:rate=25:duration=2 -f lavfi -i "
      "sine=frequency=440:sample_rate=44100:duration=2 -c:v mpeg4 -g 25 -c:a aac -ac 2 -shortest");
}

std::vector<std::string> segments_made_apart(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string tone = std::to_string(330 + 110 * i);
    out.push_back(testsupport::ensure_media(
        "ffx-apart-" + tone + "hz-4s.mp4",
        "-f lavfi -i testsrc2=size=256x128:rate=25:duration=4 -f lavfi -i sine=frequency=" + tone +
            ":sample_rate=44100:duration=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25"
            " -c:a aac -ac 2 -shortest"));
  }
  return out;
}

double ProbedFile::content_end() const {
  double end = -INFINITY;
  for (const auto& p : packets) {
    const double t = std::isnan(p.pts) ? p.dts : p.pts;
    if (!std::isnan(t)) end = std::max(end, t + p.duration);
  }
  return end;
}

ProbedFile probe_file(const std::string& path) {
  // Tests look at the same few files many times; one ffprobe run per file and process will do.
  static std::mutex mutex;
  static std::map<std::string, ProbedFile> probed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = probed.find(path);
    if (it != probed.end()) return it->second;
  }
  ProbedFile f;
  int status = 0;
  const std::string text = testsupport::run_command(
      "ffprobe -v error -show_entries format=start_time,duration:packet=stream_index,pts_time,"
      "dts_time,duration_time,flags -of csv '" + path + "'",
      &status);
  EXPECT_EQ(status, 0) << path;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string section;
    std::getline(ls, section, ',');
    if (section == "format") {
      std::string start, duration;
      std::getline(ls, start, ',');
      std::getline(ls, duration, ',');
      f.start_time = number(start);
      f.duration = number(duration);
      continue;
    }
    if (section != "packet") continue;
    std::string idx, pts, dts, duration, flags;
    std::getline(ls, idx, ',');
    std::getline(ls, pts, ',');
    std::getline(ls, dts, ',');
    std::getline(ls, duration, ',');
    std::getline(ls, flags, ',');
    ProbedPacket p;
    p.stream_index = std::atoi(idx.c_str());
    p.pts = number(pts);
    p.dts = number(dts);
    p.duration = number(duration);
    if (std::isnan(p.duration)) p.duration = 0;
    p.key = !flags.empty() && flags[0] == 'K';
    f.packets.push_back(p);
  }
  if (status == 0) {
    std::lock_guard<std::mutex> lock(mutex);
    probed.emplace(path, f);
  }
  return f;
}

}  // namespace ffxtest
