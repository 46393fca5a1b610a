// Media for the FFmpeg layer's tests: one generated 2:1 video (H.264 with B-frames and a key frame
// every second, AAC stereo) cut with the ffmpeg tool into 2-second segments in MP4, FLV and MPEG-TS,
// cached in the build tree; and what ffprobe says about a segment.
#pragma once

#include <string>
#include <vector>

namespace ffxtest {

// How the ffmpeg tool's segment muxer cut the pieces.
enum class Cut {
  // "-muxdelay 0 -muxpreload 0 -reset_timestamps 1": every piece's time line starts at (or within a
  // few milliseconds of) 0.
  kFromZero,
  // The tool's defaults: every piece keeps the source's times, as pieces of a longer stream do (the
  // n-th starts near n x piece seconds, MPEG-TS 1.4 s later still, for the muxer's delay).
  kToolDefaults,
  // "-reset_timestamps 1" alone: MPEG-TS pieces each start near 1.4 s.
  kResetOnly,
};

// Paths of the segments of the `seconds`-long source cut into `piece`-second pieces, in `container`
// ("mp4", "flv" or "ts"). Empty (with a test failure) when ffmpeg failed.
std::vector<std::string> segments(const std::string& container, int seconds = 6, int piece = 2,
                                  Cut cut = Cut::kFromZero);

const char* cut_name(Cut cut);

// The first 2 s MP4 segment with its index in front (the whole header comes first).
std::string faststart_segment();

// A segment whose video is MPEG-4 part 2 instead of H.264 (a stream that cannot follow H.264).
std::string foreign_codec_segment();

// `count` 4-second MP4 segments made one by one with the ffmpeg tool's defaults, as a backend makes
// them: each has its own tone (330 Hz, 440 Hz, ...) whose AAC stream starts with the encoder's
// priming and ends in its padding, both marked in the edit list (4 s from media time 1024).
std::vector<std::string> segments_made_apart(int count);

struct ProbedPacket {
  int stream_index = 0;
  double pts = 0, dts = 0;  // seconds; NaN when absent
  double duration = 0;      // seconds; 0 when absent
  bool key = false;
};

struct ProbedFile {
  double duration = 0;    // format duration, seconds
  double start_time = 0;  // seconds
  std::vector<ProbedPacket> packets;
  // Where the content ends on the file's time line: the latest pts + duration of any packet.
  double content_end() const;
};

ProbedFile probe_file(const std::string& path);

}  // namespace ffxtest
