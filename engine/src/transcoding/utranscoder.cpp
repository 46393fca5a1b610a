/*
 * Remuxes a network stream or an internal playlist into HLS segments on a worker thread, copying
 * the packets without decoding them. handleRun checks the arguments and hands a Run to transcode,
 * which opens the input, picks the streams, puts a bitstream filter behind each one and starts the
 * HlsWriter. Its loop then serves a waiting seek, reads a packet, mends its times, filters it and
 * writes it. Seek requests arrive through the CircleBufferFactory named after the output folder,
 * so the loop keeps running after the input ends. mRunning steers it all: 0 before the loop, 1
 * inside it, -1 once stop() was called.
 */
#include "engine/transcoding/utranscoder.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "ffmpeg_additions/circle_buffer.h"
#include "ffmpeg_additions/hls_writer.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "platform/clock.h"
#include "platform/log.h"

using ffmpeg_additions::CircleBufferFactory;
using ffmpeg_additions::HlsWriter;
using ffmpeg_additions::PlaylistPacket;
using ffmpeg_additions::PlaylistReader;

namespace {

// Monotonic time, so a change of the wall clock cannot disturb a measured interval; only
// differences between two values mean anything.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The folder of an output name: the text between its last two '/'.
std::string folder_of(const std::string& output) {
  const size_t last = output.rfind('/');
  if (last == std::string::npos || last == 0) return "";
  const size_t before = output.rfind('/', last - 1);
  return output.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1));
}

}  // namespace

struct UTranscoder::Run {
  // Frees what an early return from transcode leaves behind, so no error path there needs its own
  // clean-up. fmt is not freed because it only borrows the context of ic or of the reader.
  ~Run() {
    for (auto*& b : bsfs) av_bsf_free(&b);
    av_packet_free(&pkt);
    av_packet_free(&filtered);
    if (ic) avformat_close_input(&ic);
    reader.close();
  }

  bool usesReader = false;
  PlaylistReader reader;
  PlaylistPacket readerPacket;
  AVFormatContext* ic = nullptr;
  AVFormatContext* fmt = nullptr;  // the reader's or ic
  // True when jumps in the input's timestamps are expected: they are then absorbed into
  // tsOffsetUs. When false, a packet that is too far off is dropped instead.
  bool discont = false;
  std::vector<int> map;            // input stream -> output stream, -1 dropped
  std::vector<AVBSFContext*> bsfs; // per output stream
  std::vector<AVRational> outTb;
  // Per output stream, the dts expected next, in microseconds; AV_NOPTS_VALUE means no
  // expectation, so the next packet passes unchecked.
  std::vector<int64_t> nextDtsUs;
  // Correction added to the times of each packet that is copied. It is shared by the streams, so a
  // jump found on one moves the others by the same amount.
  int64_t tsOffsetUs = 0;
  HlsWriter writer;
  AVPacket* pkt = nullptr;
  AVPacket* filtered = nullptr;
  std::string folder;
};

// Null arguments become empty strings; handleRun refuses to work with an empty input, output or
// list path.
UTranscoder::UTranscoder(const char* name, const char* input, const char* output, const char* m3u8Path,
                         const char* playlist)
    : UThread(name ? name : "transcoder"),
      mInput(input ? input : ""),
      mOutput(output ? output : ""),
      mListPath(m3u8Path ? m3u8Path : ""),
      mPlaylist(playlist ? playlist : "") {}

// The thread uses this object's members, so it must be joined before they go.
UTranscoder::~UTranscoder() { stop(); }

void UTranscoder::stop() {
  platform::log_info("UTranscoder::stop()");
  {
    // The waits in transcode test mRunning under this mutex. Setting it under the same lock means
    // the change cannot fall between a waiter's test and its sleep, where the notification would
    // be lost.
    std::lock_guard<std::mutex> l(mWakeMutex);
    mRunning = -1;  // asked to stop: a thread that has not begun yet never runs its loop
  }
  mWake.notify_all();
  if (isStarted()) join();
  platform::log_info("UTranscoder::stop() over");
}

int UTranscoder::handleRun() {
  // Sets mFinished on whichever return is taken. Being declared first, it is destroyed last, after
  // the Run is gone and the network layer is closed.
  struct Finished {
    std::atomic<bool>& f;
    ~Finished() { f = true; }
  } finished{mFinished};
  if (mRunning.load() < 0) return 0;
  if (mInput.empty() || mOutput.empty() || mListPath.empty()) {
    platform::log_info("utranscoder:  error args!");
    return -1;
  }
  avformat_network_init();
  auto run = std::make_unique<Run>();
  const int ret = transcode(*run);
  // The Run may still hold open connections, so it has to go before the network layer is shut
  // down.
  run.reset();
  avformat_network_deinit();
  return ret;
}

int UTranscoder::transcode(Run& run) {
  auto stopping = [this] { return mRunning.load() < 0; };
  // FFmpeg polls this during blocking I/O and gives up when it answers 1, so stop() need not wait
  // for a slow server.
  AVIOInterruptCB interrupt = {[](void* o) { return static_cast<UTranscoder*>(o)->mRunning.load() < 0 ? 1 : 0; }, this};

  // --- input ---
  const std::string input = mInput.rfind("#PLSEXTM3U", 0) == 0 ? mInput : trimmed(mInput);
  if (PlaylistReader::probe(input)) {
    ffmpeg_additions::PlaylistOpenOptions o;
    o.interrupt = interrupt;
    if (run.reader.open(input, o) != 0) {
      platform::log_info("utranscoder :open input file fail");
      return -1;
    }
    run.usesReader = true;
    run.fmt = run.reader.format_context();
    run.discont = true;
  } else {
    if (input.rfind("http://", 0) != 0 && input.rfind("https://", 0) != 0) {
      platform::log_info("utranscoder:  error args!");
      return -1;
    }
    run.ic = avformat_alloc_context();
    if (!run.ic) return AVERROR(ENOMEM);
    // Set on a context allocated beforehand, so that the opening itself can already be
    // interrupted.
    run.ic->interrupt_callback = interrupt;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "http,https,tcp,tls,crypto", 0);
    // On failure FFmpeg frees the context and nulls run.ic, which is why ~Run tests it before
    // closing.
    int r = avformat_open_input(&run.ic, input.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0 || avformat_find_stream_info(run.ic, nullptr) < 0) {
      platform::log_info("utranscoder :open input file fail");
      return -1;
    }
    run.fmt = run.ic;
    run.discont = (run.ic->iformat->flags & AVFMT_TS_DISCONT) != 0;
  }

  // --- stream choice: the tool's defaults ---
  int video = -1, audio = -1;
  // Starting at -1 lets a stream that reports size 0 still be chosen. The comparison is strict, so
  // of two equally large streams the first one wins.
  int64_t bestPixels = -1;
  int bestChannels = -1;
  for (unsigned i = 0; i < run.fmt->nb_streams; ++i) {
    const AVCodecParameters* p = run.fmt->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && !(run.fmt->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      const int64_t px = static_cast<int64_t>(p->width) * p->height;
      if (px > bestPixels) bestPixels = px, video = static_cast<int>(i);
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->ch_layout.nb_channels > bestChannels) {
      bestChannels = p->ch_layout.nb_channels, audio = static_cast<int>(i);
    }
  }
  run.map.assign(run.fmt->nb_streams, -1);
  std::vector<ffmpeg_additions::HlsStreamInfo> outputs;
  // Video goes first, so it becomes output stream 0 when present and audio takes the next free
  // index.
  for (int chosen : {video, audio}) {
    if (chosen < 0) continue;
    AVStream* st = run.fmt->streams[chosen];
    AVBSFContext* bsf = nullptr;
    // MPEG-TS carries H.264 with start codes, while MP4-style sources use length prefixes. Other
    // codecs pass through "null", so the copy loop treats each stream alike.
    const char* filter = st->codecpar->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "null";
    const AVBitStreamFilter* f = av_bsf_get_by_name(filter);
    // Until it is pushed into run.bsfs the filter is not owned by the Run, so the failure paths
    // here free it themselves.
    if (!f || av_bsf_alloc(f, &bsf) < 0 || avcodec_parameters_copy(bsf->par_in, st->codecpar) < 0) {
      av_bsf_free(&bsf);
      platform::log_info("utranscoder: output file open fail");
      return -1;
    }
    bsf->time_base_in = st->time_base;
    if (av_bsf_init(bsf) < 0) {
      av_bsf_free(&bsf);
      platform::log_info("utranscoder: output file open fail");
      return -1;
    }
    run.map[chosen] = static_cast<int>(run.bsfs.size());
    run.bsfs.push_back(bsf);
    run.outTb.push_back(bsf->time_base_out);
    outputs.push_back({bsf->par_out, bsf->time_base_out});
  }
  if (outputs.empty()) {
    std::printf("Output file #%d does not contain any stream\n", 0);
    return AVERROR(EINVAL);
  }
  run.nextDtsUs.assign(outputs.size(), AV_NOPTS_VALUE);

  // --- output ---
  ffmpeg_additions::HlsWriterOptions wo;
  wo.hls_time = 10;
  wo.hls_list_file = mListPath;
  wo.rw_play_list = mPlaylist;
  if (wo.rw_play_list.find("#EXTINF:") == std::string::npos) {
    // A single address (a pre-roll): the writer wants a playlist, so it gets one of that address.
    const int64_t dur = run.fmt->duration > 0 ? (run.fmt->duration + AV_TIME_BASE - 1) / AV_TIME_BASE : 1;
    // The length is rounded up to whole seconds: 12,300,000 us gives 13. An unknown length gives
    // 1, because a 0 entry would be skipped when the playlist is parsed.
    wo.rw_play_list = "#PLSEXTM3U\n#EXTINF:" + std::to_string(dur) + "\n" + input + "\n#EXT-X-ENDLIST\n";
  }
  wo.interrupted = stopping;
  if (run.writer.writeHeader(mOutput, outputs, wo) < 0) {
    platform::log_info("utranscoder: output file open fail");
    return -1;
  }
  run.folder = folder_of(mOutput);
  run.pkt = av_packet_alloc();
  run.filtered = av_packet_alloc();
  if (!run.pkt || !run.filtered) return AVERROR(ENOMEM);
  mOpened = true;
  {
    // Test and change happen under the mutex stop() uses, so a stop that came during opening is
    // not overwritten with 1.
    std::lock_guard<std::mutex> l(mWakeMutex);
    if (mRunning.load() == 0) mRunning = 1;
  }

  bool afterStep = true;
  mLastSpeedUs = now_us();
  while (mRunning.load() > 0) {
    if (auto* factory = CircleBufferFactory::get(run.folder, false)) {
      // Held until the input has been repositioned, so a requester that takes this mutex never
      // sees a half-done seek.
      std::lock_guard<std::mutex> l(factory->seekMutex());
      auto& seek = factory->seekState();
      if (seek.pending) {
        platform::log_info("#############transcode seek enter!");
        const int r = run.writer.seek(factory);
        // The time is -1 while a request waits, so another value shows that the writer carried it
        // out. If it refused, the input stays where it was and the request is still cleared below.
        if (r == 0 && seek.time != -1) {
          platform::log_info("#############av_seek_frame to %lld  !!!!!!!!!!!!!!!\n", static_cast<long long>(seek.time));
          int sr;
          if (run.usesReader) {
            // The source segments are the playlist's items: restart exactly where item k begins on
            // the reader's time line (its bases follow the items' real lengths, which the list's
            // rounded bounds do not).
            int64_t at = seek.time;
            const auto& items = run.reader.items();
            const int k = seek.segment;
            // Index k names the same piece in both lists only when they are equally long;
            // otherwise the time from the segment list is used.
            if (k >= 0 && static_cast<size_t>(k) < items.size() &&
                items.size() == run.writer.sources().ends_us.size()) {
              at = items[static_cast<size_t>(k)].base_us + 1;
            }
            sr = run.reader.seek(-1, at, AVSEEK_FLAG_BACKWARD);
          } else {
            // Containers need not start at 0: with a start_time of 1,400,000 us, a seek to
            // 30,000,000 us must aim at 31,400,000.
            const int64_t start = run.ic->start_time == AV_NOPTS_VALUE ? 0 : run.ic->start_time;
            sr = av_seek_frame(run.ic, -1, start + seek.time, AVSEEK_FLAG_BACKWARD);
          }
          if (sr < 0) platform::log_error("utranscoder: seek to %lld failed (%d)", static_cast<long long>(seek.time), sr);
          // Packets held from the old position must not reach the new segment. The expected dts
          // and the offset are reset too, or the jump would be taken for a timestamp fault. This
          // happens even when the input seek failed.
          for (auto* b : run.bsfs) av_bsf_flush(b);
          run.nextDtsUs.assign(run.nextDtsUs.size(), AV_NOPTS_VALUE);
          run.tsOffsetUs = 0;
          // Makes reading resume when the seek arrives after the end of the input.
          mInputEnded = false;
          afterStep = true;
          ++mSeeksDone;
        }
        seek.pending = 0;
        seek.time = -1;
      }
    }
    if (!mInputEnded.load()) {
      // One step: read a packet and copy it.
      AVPacket* in = nullptr;
      int r;
      if (run.usesReader) {
        r = run.reader.read(run.readerPacket);
        if (r == 0) {
          in = run.readerPacket.packet;
          // The reader's times on the common playlist line replace the packet's own.
          in->pts = run.readerPacket.playlist_pts;
          in->dts = run.readerPacket.playlist_dts;
        }
      } else {
        // Also releases a packet that an earlier pass skipped with continue.
        av_packet_unref(run.pkt);
        r = av_read_frame(run.ic, run.pkt);
        in = run.pkt;
        if (r == AVERROR(EAGAIN)) {
          platform::log_error("================== didn't read any data =================");
          std::unique_lock<std::mutex> l(mWakeMutex);
          mWake.wait_for(l, std::chrono::milliseconds(10), [&] { return mRunning.load() < 0; });
          continue;
        }
      }
      if (r < 0) {
        if (r != AVERROR_EOF && r != AVERROR_EXIT) platform::log_error("utranscoder: read ended with %d", r);
        // A read error ends the input just as end of file does; the thread stays alive and a later
        // seek can start reading again.
        mInputEnded = true;
        continue;
      }
      afterStep = true;
      mBytesRead += in->size;
      if (++mPacketsRead % 50 == 0) {
        const int64_t t = now_us();
        const int64_t dt = t - mLastSpeedUs;
        // Bytes times 1000 over microseconds gives KB/s: 500,000 bytes in 1,000,000 us is 500.
        if (dt > 0) platform::log_info("================== speed: %lld KB/s===================\n",
                                       static_cast<long long>(mBytesRead * 1000 / dt));
        mBytesRead = 0;
        mLastSpeedUs = t;
      }
      // A demuxer may add streams after opening; those have no entry in the map and are skipped.
      if (in->stream_index < 0 || in->stream_index >= static_cast<int>(run.map.size())) continue;
      const int out = run.map[in->stream_index];
      if (out < 0) continue;
      const AVRational itb = run.fmt->streams[in->stream_index]->time_base;
      // Timestamp mending, as the tool does for stream copy.
      const int64_t off = av_rescale_q(run.tsOffsetUs, AV_TIME_BASE_Q, itb);
      if (in->pts != AV_NOPTS_VALUE) in->pts += off;
      if (in->dts != AV_NOPTS_VALUE) in->dts += off;
      // With 20,000,000 us expected and a packet at 0, delta is -20,000,000. If that passes the
      // threshold, the offset grows by 20,000,000 and the packet moves to 20 s; later packets get
      // the offset before this test, so they no longer look displaced.
      if (in->dts != AV_NOPTS_VALUE && run.nextDtsUs[out] != AV_NOPTS_VALUE) {
        const int64_t dtsUs = av_rescale_q(in->dts, itb, AV_TIME_BASE_Q);
        const int64_t delta = dtsUs - run.nextDtsUs[out];
        if (run.discont) {
          if (std::llabs(delta) > static_cast<int64_t>(kDtsDeltaThreshold * AV_TIME_BASE)) {
            run.tsOffsetUs -= delta;
            const int64_t fix = av_rescale_q(delta, AV_TIME_BASE_Q, itb);
            in->dts -= fix;
            if (in->pts != AV_NOPTS_VALUE) in->pts -= fix;
            platform::log_info("utranscoder: timestamp discontinuity %lld us, new offset %lld us",
                               static_cast<long long>(delta), static_cast<long long>(run.tsOffsetUs));
          }
        } else if (std::llabs(delta) > static_cast<int64_t>(kDtsErrorThreshold * AV_TIME_BASE)) {
          platform::log_error("utranscoder: timestamps %lld us off, packet dropped", static_cast<long long>(delta));
          // The expected dts is left alone, so the next packet is measured against the last one
          // kept.
          continue;
        }
      }
      if (in->dts != AV_NOPTS_VALUE) {
        // At a time base of 1/90000, dts 90000 with duration 3600 gives 1,040,000 us. Without a
        // duration the packet's own dts is the expectation.
        run.nextDtsUs[out] = av_rescale_q(in->dts, itb, AV_TIME_BASE_Q) +
                             (in->duration > 0 ? av_rescale_q(in->duration, itb, AV_TIME_BASE_Q) : 0);
      }
      in->stream_index = out;
      AVBSFContext* bsf = run.bsfs[out];
      // On success the filter takes over the packet's reference; on failure it is still ours to
      // release.
      if (av_bsf_send_packet(bsf, in) < 0) {
        av_packet_unref(in);
        continue;
      }
      // One packet in may give none or several out, so the filter is drained before the next is
      // sent.
      while (av_bsf_receive_packet(bsf, run.filtered) == 0) {
        run.filtered->stream_index = out;
        const int wr = run.writer.writePacket(run.filtered, false);
        av_packet_unref(run.filtered);
        if (wr == AVERROR_EXIT) break;
        if (wr < 0) {
          platform::log_error("utranscoder: packet of stream %d not written (%d)", out, wr);
        } else {
          ++mPacketsWritten;
        }
      }
      continue;
    }
    // Closes the last segment once per end of input, not on each idle pass; a packet read or a
    // seek done arms it again.
    if (afterStep) {
      run.writer.closeLastSegment();
      ++mLastClosed;
      afterStep = false;
    }
    std::unique_lock<std::mutex> l(mWakeMutex);
    // Only stop() ends this wait early; a seek request is noticed when the 100 ms run out.
    mWake.wait_for(l, std::chrono::milliseconds(100), [&] { return mRunning.load() < 0; });
  }
  run.writer.writeTrailer();
  return 0;
}
