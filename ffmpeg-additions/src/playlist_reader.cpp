#include "ffmpeg_additions/playlist_reader.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include "ffmpeg_additions/name_resolver.h"
#include "ffmpeg_additions/rwstream_input.h"
#include "ffmpeg_additions/shared_state.h"
#include "platform/log.h"
#include "time_math.h"

namespace ffmpeg_additions {
namespace {

constexpr int kItemIoBufferSize = 32768;
// A nested read that keeps answering EAGAIN is tried this often before it counts as an I/O error.
constexpr int kItemReadTries = 3;
// The next item gets this many open attempts before the read fails; a seek likewise per item.
constexpr int kOpenAttempts = 3;
constexpr AVRational kMicroseconds = {1, 1000000};

// Containers a playlist item may be in. Demuxers that open further URLs themselves (hls, dash,
// concat, a nested playlist) or read raw bytes as anything (image2, data) never are.
constexpr char kItemFormats[] = "mov,mp4,m4a,3gp,3g2,mj2,flv,live_flv,mpegts,matroska,webm,aac,mp3";
// "httpproxy" is FFmpeg's CONNECT tunnel for https through an "http_proxy".
constexpr char kHttpProtocols[] = "http,https,tcp,tls,httpproxy";
constexpr char kFileProtocols[] = "file";

bool starts_with_nocase(const std::string& s, const char* prefix) {
  return av_strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool is_http_url(const std::string& url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

bool is_local_path(const std::string& url) {
  return (!url.empty() && url[0] == '/') || starts_with_nocase(url, "file:");
}

// A scheme is read without regard to case ("HTTP://" is "http://"), but FFmpeg looks its protocols
// up by the exact lower-case name and would refuse the item deep inside the open. The scheme is
// therefore written in lower case before the URL goes anywhere; the rest stays as it is.
std::string with_lower_case_scheme(const std::string& url) {
  std::string out = url;
  for (char& c : out) {
    if (c == ':') break;
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) return url;  // no scheme (a plain path, say)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// av_rescale_q_rnd, but an overflow ends at the edge of the range instead of giving INT64_MIN
// (which would read as "no value").
int64_t rescale(int64_t v, AVRational from, AVRational to, int rounding = AV_ROUND_NEAR_INF) {
  const int64_t r = av_rescale_q_rnd(v, from, to, static_cast<AVRounding>(rounding));
  if (r == INT64_MIN) return v > 0 ? kTimeMax : kTimeMin;
  return r;
}

// Nested inputs never open anything beyond the item itself (a mov "dref", an hls variant, ...).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  platform::log_error("playlist item tried to open a further url; refused");
  return AVERROR(EPERM);
}

std::once_flag g_network_once;

}  // namespace

PlaylistPacket::PlaylistPacket() : packet(av_packet_alloc()) {}

PlaylistPacket::~PlaylistPacket() { av_packet_free(&packet); }

void PlaylistPacket::reset() {
  if (packet) av_packet_unref(packet);
  playlist_pts = AV_NOPTS_VALUE;
  playlist_dts = AV_NOPTS_VALUE;
  item_index = -1;
}

struct PlaylistReader::Impl {
  // Runtime state of one item: its nested input and the connection under it.
  struct ItemState {
    Impl* owner = nullptr;
    int index = 0;
    AVFormatContext* fmt = nullptr;
    AVIOContext* pb = nullptr;                 // ours; its callbacks are item_read/item_seek
    std::unique_ptr<RwstreamInput> rwstream;   // "rwstream://" items
    AVIOContext* direct = nullptr;             // http(s) and file items, opened by FFmpeg
    std::vector<int> stream_map;               // nested stream -> reader stream, -1 skipped
    std::vector<bool> announce_extradata;      // nested stream: send its extradata with the next packet
    // The item's own time line need not start at 0 (an MPEG-TS cut by the ffmpeg tool starts near
    // 1.4 s, a piece of a longer stream where it was cut): where its content starts, and the latest
    // end of a packet handed out, both in microseconds on that time line.
    int64_t start_us = 0;
    int64_t end_us = kTimeMin;
  };

  PlaylistOpenOptions options;
  std::shared_ptr<const std::string> text;  // what `items` are views into
  std::vector<PlaylistItem> items;
  // One per item, made when the item is first opened: a list runs to tens of thousands of items,
  // and a play opens a few of them.
  std::vector<std::unique_ptr<ItemState>> states;
  int64_t target_duration_us = 0;
  std::atomic<int> cur_seq_no{-1};
  int64_t seek_timestamp = AV_NOPTS_VALUE;
  int seek_flags = 0;
  int seek_stream_index = -1;
  AVFormatContext* outer = nullptr;
  int64_t position_us = 0;  // inside the current item, from the last packet read
  // Playlist dts of the last packet handed out per reader stream, and, after an interrupted read
  // was resumed, the dts up to which re-read packets are dropped (AV_NOPTS_VALUE: none).
  std::vector<int64_t> delivered_dts;
  std::vector<int64_t> resume_floor;
  std::atomic<int> network_io_error{0};
  std::atomic<int> last_io_result{0};
  // Extradata each reader stream's decoder was last told about.
  std::vector<std::vector<uint8_t>> current_extradata;

  ~Impl() { close(); }

  void close() {
    for (auto& st : states)
      if (st) close_item(*st);
    states.clear();
    items.clear();
    text.reset();
    if (outer) avformat_free_context(outer);
    outer = nullptr;
    current_extradata.clear();
    delivered_dts.clear();
    resume_floor.clear();
    cur_seq_no = -1;
    target_duration_us = 0;
    position_us = 0;
  }

  static void close_item(ItemState& st) {
    if (st.fmt) avformat_close_input(&st.fmt);  // custom I/O: pb stays ours
    if (st.pb) {
      av_freep(&st.pb->buffer);
      avio_context_free(&st.pb);
    }
    st.rwstream.reset();
    if (st.direct) avio_closep(&st.direct);
    st.stream_map.clear();
    st.announce_extradata.clear();
    st.start_us = 0;
    st.end_us = kTimeMin;
  }

  bool valid_index(int i) const { return i >= 0 && i < static_cast<int>(items.size()); }

  ItemState& state(int i) {
    auto& st = states[static_cast<size_t>(i)];
    if (!st) {
      st = std::make_unique<ItemState>();
      st->owner = this;
      st->index = i;
    }
    return *st;
  }

  static int item_read(void* opaque, uint8_t* buf, int size) {
    auto* st = static_cast<ItemState*>(opaque);
    Impl* self = st ? st->owner : nullptr;
    if (!self || !self->valid_index(self->cur_seq_no) || (!st->rwstream && !st->direct)) {
      if (self) self->last_io_result = AVERROR(EIO);
      return AVERROR(EIO);
    }
    for (int attempt = 0; attempt < kItemReadTries; ++attempt) {
      int r = st->rwstream ? st->rwstream->read(buf, size) : avio_read_partial(st->direct, buf, size);
      if (r == 0) r = AVERROR_EOF;
      self->last_io_result = r;
      if (r != AVERROR(EAGAIN)) return r;
    }
    self->last_io_result = AVERROR(EIO);
    return AVERROR(EIO);
  }

  static int64_t item_seek(void* opaque, int64_t offset, int whence) {
    auto* st = static_cast<ItemState*>(opaque);
    if (st->rwstream) return st->rwstream->seek(offset, whence);
    if (!st->direct) return AVERROR(EIO);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return avio_size(st->direct);
    return avio_seek(st->direct, offset, whence);
  }

  // The connection under an item: our rwstream input, or FFmpeg's own http(s)/file protocol
  // restricted to exactly those protocols.
  int open_item_io(ItemState& st, const std::string& text_url) {
    const std::string url = with_lower_case_scheme(text_url);
    int seekable = AVIO_SEEKABLE_NORMAL;
    if (is_rwstream_url(url.c_str())) {
      st.rwstream = std::make_unique<RwstreamInput>();
      int r = st.rwstream->open(url.c_str(), options.interrupt, options.cache_interrupt);
      if (r < 0) return r;
    } else if (is_http_url(url) || (options.allow_local_files && is_local_path(url))) {
      const bool http = is_http_url(url);
      if (http) {
        int r = resolve_url_host(url, options.interrupt, default_name_resolver_timing());
        if (r < 0) return r;
      }
      AVDictionary* dict = nullptr;
      av_dict_set(&dict, "protocol_whitelist", http ? kHttpProtocols : kFileProtocols, 0);
      std::string agent = ff_http_get_user_agent();
      if (http && !agent.empty()) av_dict_set(&dict, "user_agent", agent.c_str(), 0);
      int r = avio_open2(&st.direct, url.c_str(), AVIO_FLAG_READ, &options.interrupt, &dict);
      av_dict_free(&dict);
      if (r < 0) return r;
      seekable = st.direct->seekable;
    } else {
      platform::log_error("playlist item %d: url scheme not allowed", st.index);
      return AVERROR_PROTOCOL_NOT_FOUND;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kItemIoBufferSize));
    if (!buffer) return AVERROR(ENOMEM);
    st.pb = avio_alloc_context(buffer, kItemIoBufferSize, 0, &st, item_read, nullptr, item_seek);
    if (!st.pb) {
      av_free(buffer);
      return AVERROR(ENOMEM);
    }
    st.pb->seekable = seekable;
    return 0;
  }

  // Maps a later item's streams onto the reader's: same index when the codec type matches, else
  // the first unused reader stream of that type. A stream whose codec differs from its counterpart
  // would feed a decoder the wrong bitstream, so the item is refused.
  int map_streams(ItemState& st) {
    const unsigned n = st.fmt->nb_streams;
    st.stream_map.assign(n, -1);
    st.announce_extradata.assign(n, false);
    // The first item's streams become the reader's own (create_streams); nothing to map yet.
    if (!outer || outer->nb_streams == 0) return 0;
    std::vector<bool> taken(outer->nb_streams, false);
    for (unsigned j = 0; j < n; ++j) {
      const AVCodecParameters* par = st.fmt->streams[j]->codecpar;
      int o = -1;
      if (j < outer->nb_streams && !taken[j] &&
          outer->streams[j]->codecpar->codec_type == par->codec_type)
        o = static_cast<int>(j);
      for (unsigned k = 0; o < 0 && k < outer->nb_streams; ++k)
        if (!taken[k] && outer->streams[k]->codecpar->codec_type == par->codec_type)
          o = static_cast<int>(k);
      if (o < 0) {
        platform::log_info("playlist item %d: stream %u (%s) has no counterpart, skipped", st.index,
                           j, av_get_media_type_string(par->codec_type));
        continue;
      }
      const AVCodecParameters* want = outer->streams[o]->codecpar;
      if (par->codec_id != want->codec_id) {
        platform::log_error("playlist item %d: stream %u codec %s differs from %s, item refused",
                            st.index, j, avcodec_get_name(par->codec_id),
                            avcodec_get_name(want->codec_id));
        return AVERROR_INVALIDDATA;
      }
      taken[static_cast<size_t>(o)] = true;
      st.stream_map[j] = o;
      const auto& known = current_extradata[static_cast<size_t>(o)];
      const bool same = par->extradata_size == static_cast<int>(known.size()) &&
                        (known.empty() || std::memcmp(par->extradata, known.data(), known.size()) == 0);
      st.announce_extradata[j] = !same && par->extradata_size > 0;
    }
    return 0;
  }

  // An item's real duration moves every later item and the total by the difference, so time
  // stays continuous when items are read in order.
  void correct_duration(int i, int64_t d) {
    if (d <= 0 || d == AV_NOPTS_VALUE) return;
    d = std::min(d, kMaxPlaylistDurationUs);
    PlaylistItem& item = items[static_cast<size_t>(i)];
    const int64_t diff = d - item.duration_us;  // both within 0..kMaxPlaylistDurationUs
    if (diff == 0) return;
    item.duration_us = d;
    for (size_t j = static_cast<size_t>(i) + 1; j < items.size(); ++j)
      items[j].base_us = sat_add(items[j].base_us, diff);
    target_duration_us = std::max<int64_t>(0, sat_add(target_duration_us, diff));
    if (outer) outer->duration = target_duration_us;
  }

  // Where an opened item's content starts and how long it lasts. The containers disagree on what
  // their duration means (MPEG-TS: end minus start; MP4 and FLV cut from a longer stream: the end,
  // or a header value), so the span is taken from the streams' own start and duration where they
  // are known.
  static void measure_item(ItemState& st, int64_t* span_us) {
    const AVFormatContext* f = st.fmt;
    st.start_us = f->start_time != AV_NOPTS_VALUE ? f->start_time : 0;
    int64_t end = kTimeMin;
    for (unsigned j = 0; j < f->nb_streams; ++j) {
      const AVStream* s = f->streams[j];
      if (s->start_time == AV_NOPTS_VALUE || s->duration == AV_NOPTS_VALUE || s->duration <= 0)
        continue;
      end = std::max(end, rescale(sat_add(s->start_time, s->duration), s->time_base, kMicroseconds));
    }
    *span_us = end > st.start_us ? sat_sub(end, st.start_us) : f->duration;
  }

  // The address item `i` is opened by.
  std::string address_of(int i) const {
    std::string line(items[static_cast<size_t>(i)].url);
    return options.item_address ? options.item_address(line) : line;
  }

  bool interrupted() const {
    return options.interrupt.callback && options.interrupt.callback(options.interrupt.opaque);
  }

  int open_stream(int i, bool notify = true) {
    if (!valid_index(i)) {
      platform::log_error("cur_seq_no = %d is error!", i);
      return -1;
    }
    ff_set_cur_idx(i);
    ItemState& st = state(i);
    close_item(st);
    const std::string url = address_of(i);
    platform::log_info("peltoplaylist open url ====start==== url is %s, idx %d", url.c_str(), i);

    int r = open_item_io(st, url);
    if (r < 0) {
      platform::log_error("in open_streams call avformat_open_input() failed ret %d, url %s", r,
                          url.c_str());
      close_item(st);
      return r;
    }
    st.fmt = avformat_alloc_context();
    if (!st.fmt) {
      platform::log_error("open_stream avformat_alloc_context failed");
      close_item(st);
      return AVERROR(ENOMEM);
    }
    st.fmt->interrupt_callback = options.interrupt;
    st.fmt->pb = st.pb;
    st.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    st.fmt->io_open = refuse_nested_open;
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "format_whitelist", kItemFormats, 0);
    av_dict_set(&dict, "protocol_whitelist", "none", 0);
    // The URL is not handed to FFmpeg: the data comes through pb, and FFmpeg's own log lines
    // would show it unredacted.
    r = avformat_open_input(&st.fmt, "", nullptr, &dict);
    av_dict_free(&dict);
    if (r < 0) {
      platform::log_error("in open_streams call avformat_open_input() failed ret %d, url %s", r,
                          url.c_str());
      close_item(st);
      return r;
    }
    r = avformat_find_stream_info(st.fmt, nullptr);
    if (r < 0) {
      platform::log_error("in open_streams call avformat_find_stream_info() failed ret %d, url %s",
                          r, url.c_str());
      close_item(st);
      return r;
    }
    int64_t span = AV_NOPTS_VALUE;
    measure_item(st, &span);
    correct_duration(i, span);
    int m = map_streams(st);
    if (m < 0) {
      close_item(st);
      return m;
    }
    if (r >= 0 && notify && options.item_opened) options.item_opened(0, 0);
    return r;
  }

  int create_streams(ItemState& st) {
    current_extradata.clear();
    for (unsigned j = 0; j < st.fmt->nb_streams; ++j) {
      const AVStream* in = st.fmt->streams[j];
      AVStream* out = avformat_new_stream(outer, nullptr);
      if (!out) {
        platform::log_error("s->network_io_error 4");
        return AVERROR(ENOMEM);
      }
      out->id = static_cast<int>(j);
      if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
        platform::log_error("av_malloc codec->subtitle_header failed!");
        return AVERROR(ENOMEM);
      }
      out->time_base = in->time_base;
      out->r_frame_rate = in->r_frame_rate;
      out->avg_frame_rate = in->avg_frame_rate;
      out->sample_aspect_ratio = in->sample_aspect_ratio;
      out->disposition = in->disposition;
      const AVCodecParameters* par = in->codecpar;
      current_extradata.emplace_back(par->extradata, par->extradata + std::max(0, par->extradata_size));
    }
    st.stream_map.resize(st.fmt->nb_streams);
    for (unsigned j = 0; j < st.fmt->nb_streams; ++j) st.stream_map[j] = static_cast<int>(j);
    st.announce_extradata.assign(st.fmt->nb_streams, false);
    delivered_dts.assign(outer->nb_streams, AV_NOPTS_VALUE);
    resume_floor.assign(outer->nb_streams, AV_NOPTS_VALUE);
    return 0;
  }

  // An interrupted read leaves FFmpeg's context with a sticky error. Once the interrupt is lifted
  // the item is opened again, sought back to the last packet's key frame and the packets already
  // handed out are skipped, so reading goes on where it stopped.
  int resume_item(int i) {
    platform::log_info("playlist item %d: resuming after an interrupted read", i);
    const int64_t at = position_us;
    int r = open_stream(i, false);
    last_io_result = r;
    if (r < 0) return r;
    r = av_seek_frame(state(i).fmt, -1, at, AVSEEK_FLAG_BACKWARD);
    if (r < 0) platform::log_error("playlist item %d: resume seek failed ret %d", i, r);
    resume_floor = delivered_dts;
    return 0;
  }

  void check_io_error(const ItemState& st) {
    if (!st.fmt || !st.fmt->pb) return;
    const int e = st.fmt->pb->error;
    if (e == AVERROR(EIO)) {
      network_io_error = AVERROR(EIO);
      last_io_result = AVERROR(EIO);
    } else if (e != 0) {
      network_io_error = e;
    }
  }

  int open(std::shared_ptr<const std::string> shared, const PlaylistOpenOptions& opts) {
    options = opts;
    text = std::move(shared);
    network_io_error = 0;
    last_io_result = 0;
    platform::log_info("rwpl_read_header start time: %lld", static_cast<long long>(opts.start_time_ms));
    ParsedPlaylist parsed;
    // A text the probe rule does not take is no playlist of ours at all.
    if (!PlaylistReader::probe(*text) || parse_playlist_text(*text, &parsed) != 0) {
      platform::log_error("error: playlist is invalid");
      network_io_error = kPlaylistInvalid;
      return kPlaylistInvalid;
    }
    if (parsed.items.empty()) {
      network_io_error = AVERROR_EOF;
      return AVERROR_EOF;
    }
    items = std::move(parsed.items);
    target_duration_us = parsed.target_duration_us;
    states.resize(items.size());
    outer = avformat_alloc_context();
    if (!outer) {
      network_io_error = AVERROR(ENOMEM);
      close();
      return AVERROR(ENOMEM);
    }
    outer->interrupt_callback = options.interrupt;
    cur_seq_no = 0;
    seek_timestamp = AV_NOPTS_VALUE;
    seek_flags = 0;
    if (options.start_time_ms >= 1) {
      int64_t t = options.start_time_ms > INT64_MAX / 1000 ? INT64_MAX : options.start_time_ms * 1000;
      ItemChoice c = choose_item(items, t);
      cur_seq_no = c.index;
      platform::log_info("rwpl_read_header c->cur_seq_no %d, offset %d", c.index,
                         static_cast<int>(std::min<int64_t>(c.offset_us, INT32_MAX)));
    }
    int r = open_stream(cur_seq_no);
    if (r < 0) {
      platform::log_error("open_streams failed ret %d", r);
      network_io_error = r;
      close();
      return r;
    }
    r = create_streams(state(cur_seq_no));
    if (r < 0) {
      network_io_error = r;
      close();
      return r;
    }
    outer->duration = target_duration_us;
    position_us = 0;
    return 0;
  }

  // An encoder pads its last audio frame to a whole frame, and an MP4 says where the sound really
  // ends: its edit list (or its sample durations) makes the stream's duration. libavformat turns the
  // edit list's start into skip-samples side data on the first packet (the encoder's priming), but
  // not its end: the decoder would give the padding too, a silence of up to a frame (17 ms of a 1024
  // sample AAC frame at 44.1 kHz) at every join of two items. The part of a packet's frame that lies
  // past the declared end is marked for discard in the same side data, which libavcodec honours.
  // Other containers either mark it themselves (Matroska, Ogg) or declare no exact end (MPEG-TS,
  // FLV: their durations are estimates, and trimming by them would cut real sound).
  static void discard_past_declared_end(const ItemState& st, AVPacket* pkt) {
    const AVStream* s = st.fmt->streams[pkt->stream_index];
    const AVCodecParameters* par = s->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->frame_size <= 0 || par->sample_rate <= 0 ||
        std::strcmp(st.fmt->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0)
      return;
    if (pkt->pts == AV_NOPTS_VALUE || s->start_time == AV_NOPTS_VALUE || s->duration == AV_NOPTS_VALUE ||
        s->duration <= 0)
      return;
    const AVRational samples = {1, par->sample_rate};
    const int64_t end = rescale(sat_add(s->start_time, s->duration), s->time_base, samples);
    const int64_t from = rescale(pkt->pts, s->time_base, samples);
    const int64_t past = sat_sub(sat_add(from, par->frame_size), end);
    if (past <= 0) return;
    // A frame wholly past the end is dropped whole by the decoder.
    const auto discard = static_cast<uint32_t>(std::min<int64_t>(past, par->frame_size));
    size_t size = 0;
    uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!side || size < 10) {
      side = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
      if (!side) return;
      std::memset(side, 0, 10);  // nothing skipped at the start
    }
    AV_WL32(side + 4, discard);
  }

  // Fills `out` from a nested packet: reader stream index, reader time base, playlist times.
  // False when the packet belongs to a stream the reader skips.
  bool adopt_packet(ItemState& st, PlaylistPacket& out) {
    AVPacket* pkt = out.packet;
    const int j = pkt->stream_index;
    if (j < 0 || j >= static_cast<int>(st.stream_map.size()) || st.stream_map[static_cast<size_t>(j)] < 0)
      return false;
    const int o = st.stream_map[static_cast<size_t>(j)];
    discard_past_declared_end(st, pkt);
    const AVRational in_tb = st.fmt->streams[j]->time_base;
    const AVRational tb = outer->streams[o]->time_base;
    if (av_cmp_q(in_tb, tb) != 0) av_packet_rescale_ts(pkt, in_tb, tb);
    pkt->stream_index = o;
    // On the playlist time line the item's content starts at its base, wherever its own time line
    // starts.
    const int64_t shift = sat_sub(rescale(items[static_cast<size_t>(st.index)].base_us, kMicroseconds, tb),
                                  rescale(st.start_us, kMicroseconds, tb));
    if (pkt->dts != AV_NOPTS_VALUE) {
      out.playlist_dts = std::max<int64_t>(0, sat_add(pkt->dts, shift));
      position_us = rescale(pkt->dts, tb, kMicroseconds);
    }
    if (pkt->pts != AV_NOPTS_VALUE) out.playlist_pts = sat_add(pkt->pts, shift);
    const int64_t last = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (last != AV_NOPTS_VALUE)
      st.end_us = std::max(st.end_us, rescale(sat_add(last, std::max<int64_t>(0, pkt->duration)), tb,
                                              kMicroseconds));
    out.item_index = st.index;
    if (st.announce_extradata[static_cast<size_t>(j)]) {
      st.announce_extradata[static_cast<size_t>(j)] = false;
      const AVCodecParameters* par = st.fmt->streams[j]->codecpar;
      uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA,
                                              static_cast<size_t>(par->extradata_size));
      if (side) {
        std::memcpy(side, par->extradata, static_cast<size_t>(par->extradata_size));
        current_extradata[static_cast<size_t>(o)].assign(par->extradata,
                                                         par->extradata + par->extradata_size);
      }
    }
    return true;
  }

  // True for a packet re-read after a resume that was handed out before; otherwise records it.
  bool already_delivered(const PlaylistPacket& out) {
    const auto o = static_cast<size_t>(out.packet->stream_index);
    if (out.playlist_dts == AV_NOPTS_VALUE) return false;
    if (resume_floor[o] != AV_NOPTS_VALUE) {
      if (out.playlist_dts <= resume_floor[o]) return true;
      resume_floor[o] = AV_NOPTS_VALUE;
    }
    delivered_dts[o] = out.playlist_dts;
    return false;
  }

  int read(PlaylistPacket& out) {
    if (!outer || items.empty()) return AVERROR(EINVAL);
    out.reset();
    if (!out.packet) return AVERROR(ENOMEM);
    for (;;) {
      const int cur = cur_seq_no;
      ItemState& st = state(cur);
      if (st.fmt && st.fmt->pb && st.fmt->pb->error == AVERROR_EXIT) {
        if (interrupted()) return AVERROR_EXIT;
        int r = resume_item(cur);
        if (r < 0) {
          network_io_error = r;
          return r;
        }
      }
      if (st.fmt) {
        int r = av_read_frame(st.fmt, out.packet);
        if (r == 0) {
          // A packet cut short by a failed read is dropped; the failure shows on the next turn.
          const bool cut = (out.packet->flags & AV_PKT_FLAG_CORRUPT) && st.fmt->pb && st.fmt->pb->error;
          if (!cut && adopt_packet(st, out) && !already_delivered(out)) return 0;
          out.reset();
          continue;
        }
        // An interrupted read often surfaces as an end of file; it must not pass for the end.
        if (st.fmt->pb && st.fmt->pb->error == AVERROR_EXIT) return AVERROR_EXIT;
        const bool clean_end = r == AVERROR_EOF && !(st.fmt->pb && st.fmt->pb->error);
        // The item really ended where its last packet did: the next one starts there.
        if (clean_end && st.end_us > st.start_us) correct_duration(cur, sat_sub(st.end_us, st.start_us));
        if (!clean_end || cur == static_cast<int>(items.size()) - 1) {
          check_io_error(st);
          return r;
        }
      }
      // This item is done (or never opened): go on with the next one.
      const bool had_ctx = st.fmt != nullptr;
      const int next = had_ctx ? cur + 1 : cur;
      platform::log_info("peltoplaylist open new varian new url is %s switch next item, last(%d)",
                         address_of(next).c_str(), cur);
      cur_seq_no = next;
      out.reset();
      position_us = 0;
      close_item(st);
      int r = 0;
      for (int retry = 0; retry < kOpenAttempts; ++retry) {
        r = open_stream(next);
        last_io_result = r;
        if (r >= 0) break;
        platform::log_error("in read_packet open stream failed ret = %d, retry %d", r, retry);
        if (r == AVERROR_EXIT) break;  // interrupted: more attempts would fail the same way
      }
      if (r == AVERROR_EXIT) return r;  // the next read tries this item again
      if (r < 0) {
        network_io_error = AVERROR(EIO);
        last_io_result = AVERROR(EIO);
        return r;
      }
    }
  }

  // FFmpeg's MPEG-TS demuxer seeks by time alone and may resume in the middle of a group of
  // pictures; the others seek to a key frame.
  static bool searches_key_frames(const ItemState& st) {
    return std::strcmp(st.fmt->iformat->name, "mpegts") != 0;
  }

  // Moves a time-only seek to the last video key frame at or before `at_us` (on the item's own
  // time line): scans from a little earlier for it and seeks to its byte position. Keeps the
  // time-only result when no key frame turns up within the scan.
  int land_on_key_frame(ItemState& st, int64_t at_us) {
    const int vs = av_find_best_stream(st.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) return 0;
    constexpr int64_t kScanBackUs = 2500000;
    constexpr int kScanPackets = 4000;
    const AVRational tb = st.fmt->streams[vs]->time_base;
    const int64_t target = rescale(at_us, kMicroseconds, tb);
    if (av_seek_frame(st.fmt, -1, std::max<int64_t>(0, sat_sub(at_us, kScanBackUs)),
                      AVSEEK_FLAG_BACKWARD) < 0)
      return av_seek_frame(st.fmt, -1, at_us, AVSEEK_FLAG_BACKWARD);
    AVPacket* pkt = av_packet_alloc();
    int64_t key_pos = -1;
    for (int n = 0; pkt && n < kScanPackets && av_read_frame(st.fmt, pkt) == 0; ++n) {
      const bool video = pkt->stream_index == vs;
      const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      const bool key = pkt->flags & AV_PKT_FLAG_KEY;
      const int64_t pos = pkt->pos;
      av_packet_unref(pkt);
      if (!video || t == AV_NOPTS_VALUE) continue;
      // The last key frame at or before the target; failing that, the first one after it.
      if (key && (t <= target || key_pos < 0)) key_pos = pos;
      if (t > target && key_pos >= 0) break;
    }
    av_packet_free(&pkt);
    if (key_pos >= 0 && av_seek_frame(st.fmt, vs, key_pos, AVSEEK_FLAG_BYTE) >= 0) return 0;
    return av_seek_frame(st.fmt, -1, at_us, AVSEEK_FLAG_BACKWARD);
  }

  int seek(int stream_index, int64_t timestamp, int flags) {
    seek_timestamp = timestamp;
    seek_flags = flags;
    seek_stream_index = stream_index;
    if (!outer || outer->nb_streams == 0 || items.empty()) {
      ff_set_status_code(kFfStatusSeekNoStream);
      return AVERROR_STREAM_NOT_FOUND;
    }
    if (flags & AVSEEK_FLAG_BYTE) return AVERROR(ENOSYS);
    if (stream_index >= static_cast<int>(outer->nb_streams)) return AVERROR_STREAM_NOT_FOUND;
    if (timestamp == AV_NOPTS_VALUE) return AVERROR(EINVAL);
    const AVRational tb = stream_index < 0 ? AV_TIME_BASE_Q : outer->streams[stream_index]->time_base;
    const bool backward = flags & AVSEEK_FLAG_BACKWARD;
    const int rounding = backward ? AV_ROUND_DOWN : AV_ROUND_UP;
    const int64_t first = rescale(timestamp, tb, kMicroseconds, rounding);

    int r = -1;
    for (int attempt = 1; attempt <= kSeekAttempts; ++attempt) {
      const int64_t t = seek_attempt_target(attempt, first, 1000000);
      const int old = cur_seq_no;
      ItemChoice c = choose_item(items, t);
      cur_seq_no = c.index;
      int64_t offset = c.offset_us;
      platform::log_info("prev_item_index = %d cur_playitem_index = %d offset = %f", old, c.index,
                         static_cast<double>(offset) / 1e6);
      ItemState& st = state(c.index);
      // An input whose I/O failed (an interrupted read, say) keeps its error; open it afresh.
      const bool broken = st.fmt && st.fmt->pb && st.fmt->pb->error;
      if (c.index != old || !st.fmt || broken) {
        for (int a = 0; a < kOpenAttempts; ++a) {
          if (valid_index(old))
            close_item(state(old));
          else
            platform::log_error("close_stream cur_seq_no = %d is error!", old);
          r = open_stream(c.index);
          last_io_result = r;
          if (r >= 0) break;
          platform::log_error("in seek open stream failed ret = %d", r);
          if (r == AVERROR_EXIT) break;
        }
        if (r < 0) {
          ff_set_status_code(kFfStatusSeekOpenFailed);
          return r;
        }
        const int64_t duration = items[static_cast<size_t>(c.index)].duration_us;
        if (offset > duration) {
          platform::log_info("adjust old offset %" PRId64 " new %" PRId64, offset, duration);
          offset = duration;
        }
      }
      platform::log_info("call av_seek_frame");
      int nested_stream = -1;
      if (stream_index >= 0) {
        for (size_t j = 0; j < st.stream_map.size(); ++j)
          if (st.stream_map[j] == stream_index) nested_stream = static_cast<int>(j);
      }
      const AVRational nested_tb =
          nested_stream < 0 ? AV_TIME_BASE_Q : st.fmt->streams[nested_stream]->time_base;
      // The offset counts from the item's content start, the nested input from its own zero.
      const int64_t at_us = sat_add(st.start_us, offset);
      const int64_t nested_ts = rescale(at_us, kMicroseconds, nested_tb, rounding);
      r = av_seek_frame(st.fmt, nested_stream, nested_ts, flags);
      if (r >= 0 && backward && !searches_key_frames(st)) r = land_on_key_frame(st, at_us);
      last_io_result = r;
      if (r >= 0) {
        position_us = at_us;
        std::fill(resume_floor.begin(), resume_floor.end(), AV_NOPTS_VALUE);
        std::fill(delivered_dts.begin(), delivered_dts.end(), AV_NOPTS_VALUE);
        break;
      }
      platform::log_error("in seek s->network_io_error 1");
    }
    platform::log_info("RETURN CODE IS %d", r);
    return r;
  }
};

PlaylistReader::PlaylistReader() : impl_(std::make_unique<Impl>()) {}

PlaylistReader::~PlaylistReader() = default;

bool PlaylistReader::probe(std::string_view text) {
  return text.substr(0, 10) == "#PLSEXTM3U" && text.find("#EXTINF") != std::string_view::npos;
}

int PlaylistReader::open(std::string_view text, const PlaylistOpenOptions& options) {
  if (impl_->outer) return AVERROR(EINVAL);
  return open(std::make_shared<const std::string>(text), options);
}

int PlaylistReader::open(std::shared_ptr<const std::string> text, const PlaylistOpenOptions& options) {
  std::call_once(g_network_once, [] { avformat_network_init(); });
  if (impl_->outer || !text) return AVERROR(EINVAL);
  return impl_->open(std::move(text), options);
}

AVFormatContext* PlaylistReader::format_context() const { return impl_->outer; }

int PlaylistReader::stream_count() const {
  return impl_->outer ? static_cast<int>(impl_->outer->nb_streams) : 0;
}

AVStream* PlaylistReader::stream(int index) const {
  if (index < 0 || index >= stream_count()) return nullptr;
  return impl_->outer->streams[index];
}

int64_t PlaylistReader::duration_us() const { return impl_->outer ? impl_->target_duration_us : 0; }

int PlaylistReader::read(PlaylistPacket& out) { return impl_->read(out); }

int PlaylistReader::seek(int stream_index, int64_t timestamp, int flags) {
  return impl_->seek(stream_index, timestamp, flags);
}

void PlaylistReader::close() { impl_->close(); }

int PlaylistReader::network_io_error() const { return impl_->network_io_error; }

int PlaylistReader::last_io_result() const { return impl_->last_io_result; }

int PlaylistReader::current_item() const { return impl_->cur_seq_no; }

const std::vector<PlaylistItem>& PlaylistReader::items() const { return impl_->items; }

}  // namespace ffmpeg_additions
