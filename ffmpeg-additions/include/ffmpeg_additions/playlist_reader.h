// The "#PLSEXTM3U" playlist reader: turns the internal playlist text into one continuous input.
//
// It parses the text it is handed (each open keeps its own copy: overlapping opens on different
// threads never see each other's text), opens one nested FFmpeg input per item (a "rwstream://"
// address through the stream cache, an http(s) URL through FFmpeg, a local file only when the caller
// plays a local item), moves to the next item when one ends, keeps time continuous across items and
// seeks across them.
//
// Streams: the reader exposes the streams of the first item it opened as its own streams (an
// AVFormatContext of its own that holds AVStreams with codec parameters, time bases, frame rates;
// no I/O). Packets of later items are mapped onto these streams by index when the codec types
// match, else by codec type; an item whose streams cannot be mapped, or whose codec differs from the
// first item's, is refused with AVERROR_INVALIDDATA (and a "quvix_err:" line) instead of passing on
// foreign stream indices. Streams of a later item that have no counterpart are skipped.
//
// Time: every packet's pts/dts/duration are rescaled into the time base of the reader's stream it
// belongs to (items may come in different containers with different time bases). They stay on the
// item's own time line, which need not start at 0 (MPEG-TS as the ffmpeg tool cuts it starts near
// 1.4 s; a piece of a longer stream keeps that stream's times). `playlist_pts`/`playlist_dts` carry
// the same instants on the playlist's continuous time line: the item's content start (its format
// start time) moved to the item's base. Bases start from the "#EXTINF:" durations and are corrected
// from each item's real span: when it opens (from its streams' starts and durations) and again
// when it has been read to its end (from the end of its last packet), so the next item starts
// where this one really ended. Time sums saturate; none overflows on hostile values.
//
// Threads: open, read, seek and close are called by one thread at a time (the prepare thread opens,
// the parser thread reads and seeks, the owner closes after joining it). network_io_error,
// last_io_result and current_item may be read from any thread at any time. A blocked open, read or
// seek gives up with AVERROR_EXIT once `interrupt` answers non-zero; that is how another thread
// stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_additions/playlist_text.h"
#include "streamcache/rwstream.h"

namespace ffmpeg_additions {

// The "start time" option's default: play from the beginning (as does any value below 1).
inline constexpr int64_t kStartTimeFromBeginning = -1234;

// One packet as the reader hands it out.
struct PlaylistPacket {
  PlaylistPacket();
  ~PlaylistPacket();
  PlaylistPacket(const PlaylistPacket&) = delete;
  PlaylistPacket& operator=(const PlaylistPacket&) = delete;

  // Owned. stream_index is the reader's stream index; pts, dts and duration are in that stream's
  // time base (the reader's, see stream()), on the item's own time line. Side data
  // AV_PKT_DATA_NEW_EXTRADATA is attached to the first packet of a stream of a later item whose
  // codec extradata differs from the first item's (MP4/FLV carry avcC and raw AAC, MPEG-TS carries
  // Annex B and ADTS), so a decoder opened from stream()->codecpar can follow.
  AVPacket* packet = nullptr;
  // The packet's times on the playlist time line, in the same time base: dts - item start + item
  // base (never below 0) and pts - item start + item base; AV_NOPTS_VALUE when the packet carries
  // no such time.
  int64_t playlist_pts = AV_NOPTS_VALUE;
  int64_t playlist_dts = AV_NOPTS_VALUE;
  // Index of the playlist item (0-based, in text order) the packet was read from.
  int item_index = -1;

  // Drops the payload (av_packet_unref) and resets the times; read() calls it first.
  void reset();
};

// Called after each item opened successfully, with (0, 0); the receiver reads the item index and
// CDN address from ff_get_cur_idx / ff_get_cdn_ip (shared_state.h). Runs on the thread that called
// open, read or seek.
using ItemOpenedCallback = std::function<void(int, int)>;

struct PlaylistOpenOptions {
  // Start position in milliseconds ("start time"); below 1 plays from the beginning.
  int64_t start_time_ms = kStartTimeFromBeginning;
  // The pipeline's interrupt callback: copied into every nested input and polled by every wait.
  AVIOInterruptCB interrupt = {nullptr, nullptr};
  // Handed to rwstream_set_interrupt_callback on every "rwstream://" open, so the stream cache's own
  // waits give up too (it calls it with the address's "playerid"). Null leaves the cache's as is.
  rwstream_interrupt_callback_t cache_interrupt = nullptr;
  // Per-item notification (see ItemOpenedCallback); empty: none.
  ItemOpenedCallback item_opened;
  // Local file items (plain paths or "file:" URLs) are opened only when the caller plays a local
  // item; otherwise only "rwstream://", "http://" and "https://" items are.
  bool allow_local_files = false;
  // The address an item is opened by, made from its URL line when it is opened (a play's text
  // lists tens of thousands of items and a play opens a few); empty: the line itself.
  std::function<std::string(const std::string& line)> item_address;
};

class PlaylistReader {
 public:
  PlaylistReader();
  ~PlaylistReader();  // closes
  PlaylistReader(const PlaylistReader&) = delete;
  PlaylistReader& operator=(const PlaylistReader&) = delete;

  // The probe rule: the text starts with "#PLSEXTM3U" and contains "#EXTINF".
  static bool probe(std::string_view text);

  // Parses `text`, chooses the first item ("start time"), opens it (an item's scheme is matched
  // without regard to case: "HTTP://" opens as "http://") (stream info included: the
  // reader's streams are ready when this returns 0) and creates the reader's streams. Returns 0, or:
  // -1 invalid text (not taken by probe(), first line, a tag value, an over-long or unsafe URL
  // line), AVERROR_EOF no item,
  // AVERROR(ENOMEM), or the first item's open error (AVERROR_EXIT when interrupted). On failure
  // network_io_error() holds the result. A reader opens once; close() makes it reusable.
  int open(std::string_view text, const PlaylistOpenOptions& options);
  // The same with a text the reader shares rather than copies: its items are views into it.
  int open(std::shared_ptr<const std::string> text, const PlaylistOpenOptions& options);

  // The reader's own format context: nb_streams, streams (codecpar, time_base, r_frame_rate,
  // avg_frame_rate), duration (AV_TIME_BASE units). No I/O context (pb is null). Valid from a
  // successful open until close; null before.
  AVFormatContext* format_context() const;
  int stream_count() const;
  AVStream* stream(int index) const;  // null when out of range
  int64_t duration_us() const;        // total playlist duration; 0 before open

  // Reads the next packet into `out`. 0, AVERROR_EOF after the last item's end, AVERROR_EXIT when
  // interrupted, or the error that ended the read (network_io_error() tells the cause: -5 when the
  // next item could not be opened in three attempts or an item's I/O failed). After AVERROR_EXIT,
  // once the interrupt no longer fires, the next read goes on where the last packet left off (the
  // item is opened again without a new item_opened call; nothing is lost or handed out twice).
  // A packet that a failed read cut short is never handed out.
  int read(PlaylistPacket& out);

  // Seeks to `timestamp` on the playlist time line, in the time base of the reader's stream
  // `stream_index` (AV_TIME_BASE units for -1; any value up to INT64_MAX, AV_NOPTS_VALUE refused
  // with AVERROR(EINVAL)), with av_seek_frame's flags (AVSEEK_FLAG_BACKWARD; AVSEEK_FLAG_BYTE is
  // refused with AVERROR(ENOSYS)). Chooses the item, opens it when needed, seeks inside it to the
  // target's place in the item's content (its offset from the item's base, counted from the item's
  // start); on failure retries
  // 1..9 s before and then 1..11 s after the target (21 attempts). 0 or the last error; records
  // status 404 when there is no stream, 402 when no item could be opened.
  int seek(int stream_index, int64_t timestamp, int flags);

  // Closes every nested input and forgets the text. Idempotent.
  void close();

  // The error that made the playlist fail (open or read); 0 while none.
  int network_io_error() const;
  // The result of the latest item open, item read or item seek.
  int last_io_result() const;
  // The item being read (-1 before open).
  int current_item() const;
  // The parsed items with their current durations and bases (microseconds), their URLs views into
  // the text the reader keeps until it closes. Same thread as read.
  const std::vector<PlaylistItem>& items() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ffmpeg_additions
