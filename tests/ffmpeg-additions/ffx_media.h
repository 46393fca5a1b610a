// Media for the FFmpeg layer's tests: one generated 2:1 video (H.264 with B-frames and a key frame
// every second, AAC stereo) cut with the ffmpeg tool into 2-second segments in MP4, FLV and MPEG-TS,
// cached in the build tree; and what ffprobe says about a segment.
#pragma once

#include <string>
#include <vector>

namespace ffxtest {

// Paths of the segments of the `seconds`-long source cut into `piece`-second pieces, in `container`
// ("mp4", "flv" or "ts"). Empty (with a test failure) when ffmpeg failed.
std::vector<std::string> segments(const std::string& container, int seconds = 6, int piece = 2);

// The first 2 s MP4 segment with its index in front (the whole header comes first).
std::string faststart_segment();

// A segment whose video is MPEG-4 part 2 instead of H.264 (a stream that cannot follow H.264).
std::string foreign_codec_segment();

struct ProbedPacket {
  int stream_index = 0;
  double pts = 0, dts = 0;  // seconds; NaN when absent
  bool key = false;
};

struct ProbedFile {
  double duration = 0;    // format duration, seconds
  double start_time = 0;  // seconds
  std::vector<ProbedPacket> packets;
};

ProbedFile probe_file(const std::string& path);

}  // namespace ffxtest
