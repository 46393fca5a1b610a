/*
 * Remuxes packets into a row of MPEG-TS segments whose cuts follow the source segments of a list
 * file. The header step parses that list and the playlist text, copies the stream parameters and
 * opens the first segment; each packet is then moved onto one continuous output time line, may
 * trigger a cut, and is muxed. A segment goes into a circle buffer queue when the output name is a
 * pipe address, else to an ordinary FFmpeg output. One muxer context lives across cuts, while a
 * seek ends it and builds a new one. Closing the last segment stops packets until a seek; the
 * trailer step ends the writer.
 */
#include "ffmpeg_additions/hls_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "ffmpeg_additions/circle_buffer.h"
#include "platform/log.h"

namespace ffmpeg_additions {

namespace {

constexpr const char* kPipeScheme = "peltopipe://";
constexpr int kPipeIoBufferSize = 32 * 1024;

// A bound such as "12.5": a finite, non-negative decimal, nothing else.
bool parse_bound(const std::string& line, const char* key, double& out, bool& present, std::string& raw) {
  // A missing key is not an error (true with `present` false). A key that is there needs a closing
  // '&': "ts_end=12.5&" reads 12.5, while "ts_end=12.5" at the end of the line is malformed.
  const size_t at = line.find(key);
  present = at != std::string::npos;
  if (!present) return true;
  const size_t from = at + std::strlen(key);
  const size_t amp = line.find('&', from);
  if (amp == std::string::npos) return false;
  const std::string text = line.substr(from, amp - from);
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The 1e9 limit keeps the later conversion to microseconds at 1e15 or less, well inside 64 bits.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1e9) return false;
  out = v;
  raw = text;
  return true;
}

// Clamps to the end of the range instead of overflowing, which would be undefined for signed
// values.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

// Lines without either bound are passed over. ends_us holds summed durations, not the ts_end
// values: bounds 100 to 110 and 110 to 117.5 give ends of 10000000 and 17500000. Any malformed
// line empties `out`, so a caller never sees half a list.
int parse_segment_list(const std::string& text, SourceSegments& out) {
  out = {};
  std::istringstream in(text);
  std::string line;
  int64_t sum = 0;
  int index = 0;
  while (std::getline(in, line)) {
    double start = 0, end = 0;
    bool has_start = false, has_end = false;
    std::string start_text, end_text;
    if (!parse_bound(line, "ts_start=", start, has_start, start_text) ||
        !parse_bound(line, "ts_end=", end, has_end, end_text)) {
      platform::log_error("hls_write_header: malformed segment bounds in list line %d", index);
      out = {};
      return -1;
    }
    if (!has_start && !has_end) continue;
    if (has_start != has_end || end < start) {
      platform::log_error("hls_write_header: segment %d has a missing or reversed bound", index);
      out = {};
      return -1;
    }
    // Rounding each bound before subtracting makes segments that share a bound add up exactly,
    // with no drift over a long list.
    const int64_t d = std::llround(end * 1e6) - std::llround(start * 1e6);
    sum = saturating_add(sum, d);
    out.durations_us.push_back(d);
    out.ends_us.push_back(sum);
    out.start_texts.push_back(std::move(start_text));
    out.end_texts.push_back(std::move(end_text));
    ++index;
  }
  return 0;
}

// For each playlist end but the last, finds the source segment whose end lies nearest. With source
// ends at 10, 20 and 30 s, a target of 16 s gives 1 (4 s against 6 s), and 15 s gives 0, as a tie
// goes to the earlier one.
std::vector<int> playlist_groups(const SourceSegments& sources, const std::vector<int64_t>& playlist_ends_s) {
  std::vector<int> groups;
  const auto& ends = sources.ends_us;
  if (ends.empty()) return groups;
  for (size_t j = 0; j + 1 < playlist_ends_s.size(); ++j) {
    // The multiplication by a million could overflow for a huge sum, so such a target becomes the
    // largest value.
    const int64_t target = playlist_ends_s[j] > std::numeric_limits<int64_t>::max() / 1000000
                               ? std::numeric_limits<int64_t>::max()
                               : playlist_ends_s[j] * 1000000;
    size_t i = 0;
    while (i < ends.size() && ends[i] <= target) ++i;
    if (i == ends.size()) {
      groups.push_back(static_cast<int>(ends.size() - 1));  // every source ends at or before it
      continue;
    }
    if (i == 0) {
      groups.push_back(0);
      continue;
    }
    // Distances in unsigned arithmetic: the ends are sums that may have saturated.
    const uint64_t after = static_cast<uint64_t>(ends[i]) - static_cast<uint64_t>(target);
    const uint64_t before = static_cast<uint64_t>(target) - static_cast<uint64_t>(ends[i - 1]);
    groups.push_back(static_cast<int>(before <= after ? i - 1 : i));
  }
  return groups;
}

// Returns running sums in whole seconds: values 10 and 8 give 10 and 18, and "4.5" counts as 4.
// Zero, negative and out-of-range values add no entry.
std::vector<int64_t> parse_playlist_ends(const std::string& text) {
  std::vector<int64_t> ends;
  std::istringstream in(text);
  std::string line;
  int64_t sum = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("#EXTINF:");
    if (at == std::string::npos) continue;
    const char* p = line.c_str() + at + 8;
    errno = 0;
    const long long v = std::strtoll(p, nullptr, 10);
    if (errno != 0 || v <= 0) continue;
    sum = saturating_add(sum, v);
    ends.push_back(sum);
  }
  return ends;
}

bool hls_folder_name(const std::string& segment_template, std::string& folder) {
  folder.clear();
  if (segment_template.rfind(kPipeScheme, 0) != 0) return false;
  const std::string rest = segment_template.substr(std::strlen(kPipeScheme));
  const size_t last = rest.rfind('/');
  if (last == std::string::npos) {
    std::printf("hls_get_foldername warning: no folder, use nul folder!\n");
    return true;
  }
  const std::string head = rest.substr(0, last);
  const size_t before = head.rfind('/');
  folder = before == std::string::npos ? head : head.substr(before + 1);
  std::printf("hls_get_foldername: %s\n", folder.c_str());
  return true;
}

// --- the byte stream into a circle buffer --------------------------------------------------------

struct HlsWriter::PipeOutput {
  std::shared_ptr<CircleBuffer> buffer;

  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<PipeOutput*>(opaque);
    if (size <= 0) return 0;
    // put() refuses once the queue is complete, so a late write reaches the muxer as an I/O error.
    if (self->buffer->put(data, static_cast<size_t>(size)) != 0) return AVERROR(EIO);
    return size;
  }
};

HlsWriter::HlsWriter() = default;

HlsWriter::~HlsWriter() {
  if (mSeg) {
    if (mSeg->pb) {
      if (mPipe) {
        // avio_context_free() does not free the I/O buffer. It is taken from the context because
        // FFmpeg may have replaced the one first allocated.
        av_freep(&mSeg->pb->buffer);
        avio_context_free(&mSeg->pb);
      } else {
        avio_closep(&mSeg->pb);
      }
    }
    avformat_free_context(mSeg);
    mSeg = nullptr;
  }
  for (auto*& p : mParams) avcodec_parameters_free(&p);
}

int HlsWriter::interruptCallback(void* opaque) {
  auto* self = static_cast<HlsWriter*>(opaque);
  return self->mOptions.interrupted && self->mOptions.interrupted() ? 1 : 0;
}

int HlsWriter::writeHeader(const std::string& output_name, const std::vector<const AVStream*>& streams,
                           const HlsWriterOptions& options) {
  std::vector<HlsStreamInfo> outputs;
  for (const AVStream* st : streams) {
    if (!st) return AVERROR(EINVAL);
    // Only borrows the codec parameters; the overload below makes its own copies before it
    // returns.
    outputs.push_back({st->codecpar, st->time_base});
  }
  return writeHeader(output_name, outputs, options);
}

int HlsWriter::writeHeader(const std::string& output_name, const std::vector<HlsStreamInfo>& streams,
                           const HlsWriterOptions& options) {
  if (mOpen) return AVERROR(EINVAL);
  mOptions = options;
  std::printf("hls_write_header: list_file %s\n", options.hls_list_file.c_str());
  if (options.hls_list_file.empty()) {
    std::printf("hls_write_header: there is no list file, please check your input!\n");
    return -1;
  }
  if (options.rw_play_list.empty()) {
    std::printf("We need a pelto playlist\n");
    return -1;
  }
  std::ifstream list(options.hls_list_file, std::ios::binary);
  if (!list) return -1;
  std::stringstream text;
  text << list.rdbuf();
  if (parse_segment_list(text.str(), mSources) != 0) return -1;
  for (size_t i = 0; i < mSources.ends_us.size(); ++i) {
    std::printf(" %zu: start = %s,", i, mSources.start_texts[i].c_str());
    std::printf("end: %s ", mSources.end_texts[i].c_str());
    std::printf("endpts: %lld \n", static_cast<long long>(mSources.ends_us[i]));
    std::printf("duration: %lld \n", static_cast<long long>(mSources.durations_us[i]));
  }
  mPlaylistEnds = parse_playlist_ends(options.rw_play_list);
  if (mPlaylistEnds.empty()) return -1;
  for (auto e : mPlaylistEnds) std::printf("parse_rw_playlist: %lld\n", static_cast<long long>(e));
  const std::vector<int> groups = playlist_groups(mSources, mPlaylistEnds);
  for (size_t j = 0; j < groups.size(); ++j) std::printf("group %zu: %d\n", j, groups[j]);

  if (streams.empty()) return AVERROR(EINVAL);
  mVideoStreams = 0;
  for (const HlsStreamInfo& st : streams) {
    if (!st.codecpar || st.time_base.num <= 0 || st.time_base.den <= 0) return AVERROR(EINVAL);
    AVCodecParameters* p = avcodec_parameters_alloc();
    if (!p || avcodec_parameters_copy(p, st.codecpar) < 0) {
      avcodec_parameters_free(&p);
      return AVERROR(ENOMEM);
    }
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) ++mVideoStreams;
    mParams.push_back(p);
    mTimeBases.push_back(st.time_base);
  }
  if (mVideoStreams > 1) std::printf("More than a single video stream present, expect issues decoding it.\n");
  if (!av_guess_format("mpegts", nullptr, nullptr)) return AVERROR_MUXER_NOT_FOUND;

  const size_t dot = output_name.rfind('.');
  mTemplate = (dot == std::string::npos ? output_name : output_name.substr(0, dot));
  mHasFolder = hls_folder_name(mTemplate + "%d.ts", mFolder);
  mNumber = 0;
  mSegmentStartPts = AV_NOPTS_VALUE;
  // The order matters: the context must exist before an output can be attached to it, and
  // avformat_write_header() needs that output.
  int ret = muxInit();
  if (ret >= 0) ret = startSegment();
  if (ret >= 0) {
    ret = avformat_write_header(mSeg, nullptr);
    if (ret >= 0) mHeaderWritten = true;
  }
  if (ret < 0) {
    // The header was not written, so this only flushes and closes the output; `false` leaves the
    // context to be freed here.
    closeSegment(false);
    if (mSeg) avformat_free_context(mSeg);
    mSeg = nullptr;
    return ret;
  }
  mOpen = true;
  return 0;
}

// Builds a fresh MPEG-TS context with streams in the order of mParams, so a packet's stream_index
// fits both. mSeg is set only on success; a failure frees the half-built context.
int HlsWriter::muxInit() {
  const AVOutputFormat* fmt = av_guess_format("mpegts", nullptr, nullptr);
  if (!fmt) return AVERROR_MUXER_NOT_FOUND;
  AVFormatContext* oc = nullptr;
  int ret = avformat_alloc_output_context2(&oc, fmt, nullptr, nullptr);
  if (ret < 0) return ret;
  // The context keeps a raw pointer to this writer, which therefore must stay at its address while
  // the context lives.
  oc->interrupt_callback = {&HlsWriter::interruptCallback, this};
  for (size_t i = 0; i < mParams.size(); ++i) {
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
      avformat_free_context(oc);
      return AVERROR(ENOMEM);
    }
    ret = avcodec_parameters_copy(st->codecpar, mParams[i]);
    if (ret < 0) {
      avformat_free_context(oc);
      return ret;
    }
    // A tag from the source container may not suit MPEG-TS; 0 lets the muxer choose.
    st->codecpar->codec_tag = 0;
    // Only a hint: avformat_write_header() may replace it, so writePacket() rescales to the
    // stream's time base as it then stands.
    st->time_base = mTimeBases[i];
  }
  mSeg = oc;
  mHeaderWritten = false;
  mSeeked = false;
  mGlobalOffsetUs = 0;
  mSeekTime = 0;
  return 0;
}

int HlsWriter::openSegmentOutput(const std::string& name) {
  if (!mHasFolder) {
    mPipe.reset();
    return avio_open2(&mSeg->pb, name.c_str(), AVIO_FLAG_WRITE, &mSeg->interrupt_callback, nullptr);
  }
  auto* factory = CircleBufferFactory::get(mFolder, true);
  if (!factory) {
    platform::log_error("hls_start: \"%s\" names no folder", name.c_str());
    return AVERROR(EINVAL);
  }
  const size_t slash = name.rfind('/');
  const std::string queue = slash == std::string::npos ? name : name.substr(slash + 1);
  // A wrapped number reuses a queue name: the old segment goes first, so the folder holds one of each.
  factory->releaseCircleBuffer(queue);
  // May block until a reader frees a slot, which makes a full folder hold the muxing back.
  auto buffer = factory->createCircleQueue(queue, mOptions.interrupted);
  // Null means either an interrupt or a refused name; asking the interrupt again tells them apart.
  if (!buffer) return mOptions.interrupted && mOptions.interrupted() ? AVERROR_EXIT : AVERROR(EINVAL);
  auto pipe = std::make_unique<PipeOutput>();
  pipe->buffer = std::move(buffer);
  auto* iobuf = static_cast<unsigned char*>(av_malloc(kPipeIoBufferSize));
  if (!iobuf) return AVERROR(ENOMEM);
  // The context holds the raw PipeOutput pointer; moving the unique_ptr into mPipe below does not
  // change that address.
  AVIOContext* pb = avio_alloc_context(iobuf, kPipeIoBufferSize, 1, pipe.get(), nullptr, &PipeOutput::write, nullptr);
  if (!pb) {
    av_free(iobuf);
    return AVERROR(ENOMEM);
  }
  mSeg->pb = pb;
  mPipe = std::move(pipe);
  return 0;
}

int HlsWriter::startSegment() {
  std::printf("hls_start seg %u\n", mNumber);
  // A template without a base name, or a pipe template without a folder, names no segment.
  if (mTemplate.empty() || (mHasFolder && mFolder.empty())) {
    std::printf("Invalid segment filename template '%s'\n", (mTemplate + "%d.ts").c_str());
    return AVERROR(EINVAL);
  }
  // Only the name wraps; mNumber itself counts on because it also selects the source segment. With
  // hls_wrap 3, number 7 is written as 1.
  unsigned n = mNumber;
  if (mOptions.hls_wrap > 0) n %= static_cast<unsigned>(mOptions.hls_wrap);
  // The output name is outside text: it is never used as a format string.
  const std::string name = mTemplate + std::to_string(n) + ".ts";
  // From here on mNumber is the next segment's number, and the open segment is mNumber - 1.
  ++mNumber;
  int ret = openSegmentOutput(name);
  if (ret < 0) return ret;
  mSegmentOpen = true;
  mToldNotEnough = false;
  // The muxer context outlives a cut, so its tables must be asked for again; without them a later
  // segment could not be decoded on its own.
  if (mSeg->oformat->priv_class && mSeg->priv_data) av_opt_set(mSeg->priv_data, "mpegts_flags", "resend_headers", 0);
  mSegmentStartPts = AV_NOPTS_VALUE;
  mSegmentBytes = 0;
  return 0;
}

// With `trailer` false the context stays for the next segment; with true it is freed, and
// writePacket() refuses packets until seek() builds another.
int HlsWriter::closeSegment(bool trailer) {
  if (!mSeg) return 0;
  int ret = 0;
  if (mSegmentOpen && mSeg->pb) {
    // A null packet makes the muxer write out what it still buffers, so that data lands in the
    // segment it belongs to.
    if (mHeaderWritten) ret = trailer ? av_write_trailer(mSeg) : av_write_frame(mSeg, nullptr);
    avio_flush(mSeg->pb);
    if (mPipe) {
      // Must follow both flushes: a completed buffer takes no more bytes, and a reader waiting for
      // completion may use it right away.
      mPipe->buffer->setComplete();
      av_freep(&mSeg->pb->buffer);
      avio_context_free(&mSeg->pb);
      mPipe.reset();
    } else {
      avio_closep(&mSeg->pb);
    }
  }
  mSegmentOpen = false;
  if (trailer) {
    avformat_free_context(mSeg);
    mSeg = nullptr;
    mHeaderWritten = false;
  }
  return ret;
}

int HlsWriter::writePacket(const AVPacket* in, bool new_source_segment) {
  if (!mOpen || !in) return AVERROR(EINVAL);
  if (!mSeg || !mSegmentOpen) return AVERROR(EINVAL);  // after the last segment was closed
  const int s = in->stream_index;
  if (s < 0 || s >= static_cast<int>(mParams.size())) return AVERROR(EINVAL);
  const AVRational tb = mTimeBases[s];
  const bool is_video = mParams[s]->codec_type == AVMEDIA_TYPE_VIDEO;
  const bool key = (in->flags & AV_PKT_FLAG_KEY) != 0;
  const int64_t pts_us = in->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(in->pts, tb, AV_TIME_BASE_Q);
  const int64_t dts_us = in->dts == AV_NOPTS_VALUE ? pts_us : av_rescale_q(in->dts, tb, AV_TIME_BASE_Q);

  if (new_source_segment && mMaxEndUs != AV_NOPTS_VALUE && pts_us != AV_NOPTS_VALUE) {
    // The source's own time line starts again: its first picture is shown where the output ended.
    mShiftUs = mMaxEndUs - pts_us;
    std::printf("hls_write_packet: new segment is detected\n");
  }
  const int64_t out_pts_us = pts_us == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : saturating_add(pts_us, mShiftUs);
  if (mOriginUs == AV_NOPTS_VALUE && out_pts_us != AV_NOPTS_VALUE) mOriginUs = out_pts_us;
  if (mSegmentStartPts == AV_NOPTS_VALUE) mSegmentStartPts = out_pts_us;
  // Without source bounds nothing is ever cut; said once per segment, not for every packet.
  if ((mSources.ends_us.empty() || mPlaylistEnds.empty()) && !mToldNotEnough) {
    std::printf("Not enough parameter.\n");
    mToldNotEnough = true;
  }

  // List ends count from 0 but packet times need not, so the cut position is measured from the
  // first output time: a stream starting at 1.4 s has position 0 there.
  const int64_t pos_us = (out_pts_us == AV_NOPTS_VALUE || mOriginUs == AV_NOPTS_VALUE)
                             ? AV_NOPTS_VALUE
                             : out_pts_us - mOriginUs;
  if (mSeeked && pos_us != AV_NOPTS_VALUE) {
    // Packets after a seek keep the output's time line (a restart would come marked as a new source
    // segment), so the cut positions need no offset: one would move them by up to a picture's time.
    std::printf("hls_write_packet: ajust global offset, seek_time %lld, pts: %lld\n",
                static_cast<long long>(mSeekTime), static_cast<long long>(pos_us));
    mGlobalOffsetUs = 0;
    mSeeked = false;
  }

  // The last source segment is never cut: it runs to the end of the input.
  const bool has_target = mNumber >= 1 && mNumber < mSources.ends_us.size();
  // With video, a segment may only begin at a video key frame, or it could not be decoded from its
  // start. Without video any packet will do.
  const bool may_cut = mVideoStreams == 0 || (is_video && key);
  if (is_video && key) {
    std::printf("===pts: %lld, dts: %lld, offset: %lld, target: %d, is video: %d, key: %d\n",
                static_cast<long long>(pos_us), static_cast<long long>(dts_us),
                static_cast<long long>(mGlobalOffsetUs), has_target ? static_cast<int>(mNumber - 1) : -1, 1, 1);
  }
  // The byte check prevents an empty segment. A packet makes at most one cut; if it lies past two
  // targets, the second cut waits for the next packet that may cut.
  if (has_target && may_cut && pos_us != AV_NOPTS_VALUE && mSegmentBytes > 0) {
    const int64_t target = mSources.ends_us[mNumber - 1];
    // Accepts a key frame up to half a second early: for a target of 20 s one at 19.5 s cuts,
    // while one at 19.4 s goes into the current segment.
    if (pos_us + 500000 + mGlobalOffsetUs >= target) {
      std::printf("+++ segment over, size: %f MB, duration: %f s, target duration: %f s\n",
                  mSegmentBytes / (1024.0 * 1024.0),
                  mSegmentStartPts == AV_NOPTS_VALUE ? 0.0 : (out_pts_us - mSegmentStartPts) / 1e6,
                  mSources.durations_us[mNumber - 1] / 1e6);
      int ret = closeSegment(false);
      if (ret < 0) return ret;
      std::printf("new seg %u, now: %lld, start: %lld, target duration: %lld\n", mNumber,
                  static_cast<long long>(pos_us), static_cast<long long>(mSegmentStartPts),
                  static_cast<long long>(target));
      ret = startSegment();
      if (ret < 0) {
        std::printf("!!!hls_write_packet start new seg error!!!\n");
        return ret;
      }
      // startSegment() has cleared the start time, and this packet is the first of the new
      // segment.
      mSegmentStartPts = out_pts_us;
    }
  }

  // The caller's packet is const; the clone gets its own times while sharing the payload.
  AVPacket* pkt = av_packet_clone(in);
  if (!pkt) return AVERROR(ENOMEM);
  const int64_t shift_tb = av_rescale_q(mShiftUs, AV_TIME_BASE_Q, tb);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = saturating_add(pkt->pts, shift_tb);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = saturating_add(pkt->dts, shift_tb);
  if (out_pts_us != AV_NOPTS_VALUE) {
    const int64_t end = saturating_add(out_pts_us, in->duration > 0 ? av_rescale_q(in->duration, tb, AV_TIME_BASE_Q) : 0);
    // Presentation times do not rise steadily with reordered pictures and several streams, so the
    // largest end is kept; the next source segment is placed there.
    if (mMaxEndUs == AV_NOPTS_VALUE || end > mMaxEndUs) mMaxEndUs = end;
  }
  av_packet_rescale_ts(pkt, tb, mSeg->streams[s]->time_base);
  mSegmentBytes += in->size;
  // Writes in the order given, without interleaving, and does not take the packet over, so the
  // clone is freed afterwards.
  const int ret = av_write_frame(mSeg, pkt);
  av_packet_free(&pkt);
  return ret;
}

int HlsWriter::seek(CircleBufferFactory* factory) {
  if (!factory || !mOpen) return 0;
  CircleSeekState& st = factory->seekState();
  std::printf("#############hls_write_seek seeking %d, seek time %lld!\n", st.segment, static_cast<long long>(st.time));
  // A request is open while `pending` is set and `time` is -1. Storing the new time at the end
  // marks it as served, so repeated calls do nothing.
  if (!st.pending || st.time != -1) return 0;
  if (st.segment < 0 || static_cast<size_t>(st.segment) >= mSources.ends_us.size()) {
    platform::log_error("hls_write_seek: segment %d is outside the list of %zu", st.segment, mSources.ends_us.size());
    st.pending = 0;
    return AVERROR(EINVAL);
  }
  closeSegment(true);
  if (mHasFolder) {
    std::printf("#############hlsenc clear_buffers enter\n");
    // Drops finished and unfinished queues alike, so old segments are not read after the seek and
    // their slots are free again.
    factory->clearCircleQueues(true, nullptr);
  }
  int64_t seek_time = 0;
  // Must be set before startSegment(), which names the output by it and then counts on.
  mNumber = static_cast<unsigned>(st.segment);
  // One microsecond past the previous segment's end: with ends at 10 and 20 s, segment 2 gives
  // 20000001. Segment 0 starts at 0.
  if (st.segment > 0) seek_time = mSources.ends_us[st.segment - 1] + 1;
  int offset_idx = 0;
  for (auto e : mPlaylistEnds) {
    if (e * 1000000 < seek_time) ++offset_idx;
  }
  std::printf("#############hls->offset_idx %d, g_seekTime %lld ################\n", offset_idx,
              static_cast<long long>(seek_time));
  mSegmentStartPts = AV_NOPTS_VALUE;
  int ret = muxInit();
  if (ret >= 0) ret = startSegment();
  if (ret >= 0) {
    ret = avformat_write_header(mSeg, nullptr);
    if (ret >= 0) mHeaderWritten = true;
  }
  if (ret < 0) return ret;
  mSeeked = true;
  mSeekTime = seek_time;
  // Forgets the end reached before the seek, so a packet marked as a new source segment is not
  // shifted to that old place.
  mMaxEndUs = AV_NOPTS_VALUE;
  st.time = seek_time;
  std::printf("#############hls_write_seek seeking %d over!\n", st.segment);
  return 0;
}

int HlsWriter::closeLastSegment() {
  std::printf("hls_close_last_seg enter!\n");
  // Leaves mOpen set, so seek() can still start a new segment after the input's end.
  return closeSegment(true);
}

// Works after closeLastSegment() too: the context is then gone and closeSegment() answers 0.
// Afterwards seek() does nothing and packets are refused.
int HlsWriter::writeTrailer() {
  if (!mOpen) return 0;
  const int ret = closeSegment(true);
  mOpen = false;
  return ret;
}

}  // namespace ffmpeg_additions
