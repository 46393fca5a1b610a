// The HLS writer: our own segmenter around FFmpeg's MPEG-TS muxer.
//
// It cuts its output where the source segments end (from a segment list file whose lines carry
// "ts_start=...&" and "ts_end=...&" bounds in seconds), on a video key frame, instead of at fixed
// intervals, and can restart at another segment on request. Each segment goes to the address made
// from the output name: "peltopipe://7/.m3u8" gives "peltopipe://7/0.ts", "peltopipe://7/1.ts"...,
// written into queue "0.ts", "1.ts"... of the `CircleBufferFactory` named "7" (marked complete when
// the segment is closed). Any other output name gives plain files beside it, written through
// FFmpeg's I/O layer ("out/x.m3u8" gives "out/x0.ts", ...).
//
// Packets come with their input stream's time base; the writer's streams are copies of the input
// streams' codec parameters. A packet whose timestamps restart (a new source segment whose own time
// line begins again) is written with `new_source_segment` set: from there on its times are moved so
// the output stays continuous.
//
// Threads: one thread writes; seek() is called by that same thread with the factory's seek mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ffmpeg_additions {

class CircleBufferFactory;

struct HlsWriterOptions {
  int64_t start_number = 0;     // accepted, not used
  double hls_time = 2.0;        // accepted; segments follow the source segments
  int hls_list_size = 5;        // accepted; no playlist file is written
  int hls_wrap = 0;             // above 0: segment numbers taken modulo it
  std::string hls_list_file;    // the segment list file (required)
  std::string rw_play_list;     // the internal playlist text (required)
  // Polled while a segment waits for room in a full folder and by the muxer's I/O: true gives up.
  std::function<bool()> interrupted;
};

// Source segment bounds read from a segment list text. Empty (and -1 from parse) on a malformed
// bound; lines without bounds are skipped.
struct SourceSegments {
  std::vector<int64_t> ends_us;       // end of segment i counted from the start
  std::vector<int64_t> durations_us;  // duration of segment i
  std::vector<std::string> start_texts, end_texts;  // the bounds as the list writes them
};
int parse_segment_list(const std::string& text, SourceSegments& out);
// Running sums of the "#EXTINF:" whole seconds of a playlist text (0 entries skipped).
std::vector<int64_t> parse_playlist_ends(const std::string& text);
// For each playlist entry but the last, the source segment whose end lies nearest to the entry's
// end: the first one ending beyond it or the one before (the earlier one on a tie). Only logged.
std::vector<int> playlist_groups(const SourceSegments& sources, const std::vector<int64_t>& playlist_ends_s);

// Folder of a segment template: the factory name for "peltopipe://" templates ("" when there is no
// folder part); nothing (false) for another scheme.
bool hls_folder_name(const std::string& segment_template, std::string& folder);

// One output stream: codec parameters (copied by the writer) and the time base of its packets.
struct HlsStreamInfo {
  const AVCodecParameters* codecpar = nullptr;
  AVRational time_base = {1, 90000};
};

class HlsWriter {
 public:
  HlsWriter();
  ~HlsWriter();  // closes an open segment without a trailer
  HlsWriter(const HlsWriter&) = delete;
  HlsWriter& operator=(const HlsWriter&) = delete;

  // Reads the list file and the playlist, sets up the inner muxer with one stream per input stream
  // and opens segment 0. 0 or a negative error (-1 for a missing or malformed list or playlist).
  int writeHeader(const std::string& output_name, const std::vector<HlsStreamInfo>& streams,
                  const HlsWriterOptions& options);
  int writeHeader(const std::string& output_name, const std::vector<const AVStream*>& streams,
                  const HlsWriterOptions& options);
  // Writes one packet of input stream `pkt->stream_index` (times in that stream's time base), cutting
  // first when it is a key frame (or any packet without video) at or past the current source
  // segment's end. The packet is not consumed.
  int writePacket(const AVPacket* pkt, bool new_source_segment);
  // Carries out a pending seek of `factory` (its seek mutex held by the caller): closes the open
  // segment, clears the folder, restarts numbering at the asked segment. 0 when nothing was pending
  // or the seek was done; AVERROR(EINVAL) for a segment outside the list (the request is dropped).
  int seek(CircleBufferFactory* factory);
  // Closes the current segment (the last one of the input) and marks it complete.
  int closeLastSegment();
  // Ends the output: trailer of the open segment, then everything is freed. Idempotent.
  int writeTrailer();

  // Introspection for the transcoder and tests.
  int segmentsStarted() const { return static_cast<int>(mNumber); }
  const std::string& folder() const { return mFolder; }
  bool hasFolder() const { return mHasFolder; }
  const SourceSegments& sources() const { return mSources; }
  const std::vector<int64_t>& playlistEnds() const { return mPlaylistEnds; }
  int64_t seekTimeUs() const { return mSeekTime; }

 private:
  int muxInit();
  int startSegment();
  int closeSegment(bool trailer);
  int openSegmentOutput(const std::string& name);
  static int interruptCallback(void* opaque);

  HlsWriterOptions mOptions;
  std::string mTemplate;
  std::string mFolder;
  bool mHasFolder = false;
  SourceSegments mSources;
  std::vector<int64_t> mPlaylistEnds;
  std::vector<AVCodecParameters*> mParams;
  std::vector<AVRational> mTimeBases;
  int mVideoStreams = 0;
  unsigned mNumber = 0;
  AVFormatContext* mSeg = nullptr;
  bool mHeaderWritten = false;
  bool mSegmentOpen = false;
  bool mToldNotEnough = false;  // "Not enough parameter." said for the open segment
  struct PipeOutput;
  std::unique_ptr<PipeOutput> mPipe;
  int64_t mSegmentStartPts = AV_NOPTS_VALUE;  // us
  int64_t mSegmentBytes = 0;
  int64_t mOriginUs = AV_NOPTS_VALUE;  // output time of the first packet written
  int64_t mShiftUs = 0;                // added to every packet's times (restarting sources)
  int64_t mMaxEndUs = AV_NOPTS_VALUE;  // end of the latest packet on the output time line
  int64_t mGlobalOffsetUs = 0;
  int64_t mSeekTime = 0;
  bool mSeeked = false;
  bool mOpen = false;
};

}  // namespace ffmpeg_additions
