#include "ffx_media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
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

std::vector<std::string> segments(const std::string& container, int seconds, int piece) {
  std::string src = source(seconds);
  if (src.empty()) return {};
  const std::string format = container == "ts" ? "mpegts" : container;
  // The segment muxer writes every piece in one run; the directory is the cached "file".
  std::string dir = testsupport::ensure_file(
      "ffx-seg-" + std::to_string(seconds) + "s-" + std::to_string(piece) + "-" + container,
      "mkdir -p {out} && ffmpeg -nostdin -y -hide_banner -loglevel error -i '" + src +
          "' -c copy -muxdelay 0 -muxpreload 0 -f segment -segment_time " + std::to_string(piece) + " -reset_timestamps 1"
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

ProbedFile probe_file(const std::string& path) {
  ProbedFile f;
  int status = 0;
  std::string fmt = testsupport::run_command(
      "ffprobe -v error -show_entries format=duration,start_time -of csv=p=0 '" + path + "'", &status);
  EXPECT_EQ(status, 0) << path;
  std::istringstream fl(fmt);
  std::string a, b;
  std::getline(fl, a, ',');
  std::getline(fl, b);
  f.start_time = number(a);
  f.duration = number(b);
  std::string text = testsupport::run_command(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,flags -of csv=p=0 '" +
          path + "'",
      &status);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    std::string idx, pts, dts, flags;
    std::getline(ls, idx, ',');
    std::getline(ls, pts, ',');
    std::getline(ls, dts, ',');
    std::getline(ls, flags, ',');
    ProbedPacket p;
    p.stream_index = std::atoi(idx.c_str());
    p.pts = number(pts);
    p.dts = number(dts);
    p.key = !flags.empty() && flags[0] == 'K';
    f.packets.push_back(p);
  }
  return f;
}

}  // namespace ffxtest
