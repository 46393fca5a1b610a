/*
 * Turns audio and video packets into frames that a render or audio thread can pick up, with FFmpeg
 * doing the decoding and conversion. The decode() loop takes a packet from the player, feeds the
 * codec and passes each resulting frame to the subclass's processFrame, which fills a free slot
 * from mPool and puts it in mQueue. Consumers take slots with getFrame and return them with
 * putFrame, so the number of slots limits how far decoding runs ahead. Seek and skip requests are
 * left as flags that the loop picks up between packets. init() has to succeed before decode() or
 * the frame accessors do anything, and release() takes the queues down again.
 */
#include "engine/pipeline/udecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "engine/pipeline/quvix.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

// Grows a slot's own buffer so a producer can write into it directly (no copy by the queue).
bool ensureLinkBuffer(ULink* link, int bytes) {
  if (link->capacity >= bytes && link->buffer) return true;
  // The result goes into a separate variable because a failed av_realloc leaves the old block
  // allocated; link->buffer and capacity then still describe it correctly.
  void* grown = av_realloc(link->buffer, static_cast<size_t>(bytes));
  if (!grown) return false;
  link->buffer = grown;
  link->capacity = bytes;
  return true;
}

}  // namespace

UDecoder::UDecoder(const char* name, Quvix* player) : UThread(name), mPlayer(player) {
  // A null player is only logged here; init() and decode() test for it again and refuse to run.
  if (!player) platform::log_error("UDecoder::UDecoder %s mPlayer == NULL", name ? name : "");
}

UDecoder::~UDecoder() = default;

// ---- common loop ------------------------------------------------------------------------------

UFrameDecoder::UFrameDecoder(const char* name, Quvix* player, bool video, int slots, int dataType)
    : UDecoder(name, player), mVideo(video), mSlots(slots), mDataType(dataType) {}

// On failure, whatever was already created stays in the members, and release() disposes of it. The
// caller leaves mInited false, so the accessors hand out nothing from a half-built pair.
int UFrameDecoder::createQueues() {
  mPool = new UQueue(UQUEUE_TYPE_PACKET, mSlots, mDataType);
  mQueue = new UQueue(mDataType, 0, 0);
  if (mPool->isClosed() || mQueue->isClosed()) return -1;
  mDecFrame = av_frame_alloc();
  return mDecFrame ? 0 : -1;
}

ULink* UFrameDecoder::peekFrame() {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mQueue) return nullptr;
  return mQueue->peek();
}

bool UFrameDecoder::peekFrameTime(double* time) {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mQueue) return false;
  return mQueue->headTime(time);
}

int UFrameDecoder::framesReady() {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mQueue) return 0;
  return mQueue->size();
}

// The image size is the visible picture and the data size is the padded buffer: a 1918x1079 frame
// reports a data width of 1920 and a data height of 1080, and the drawing side needs both to crop
// the padding.
void UDecoder::describePicture(const ULink& link, VideoFrameInfo* info) {
  info->imageWidth = link.width;
  info->imageHeight = link.height;
  info->dataWidth = link.stride;
  info->dataHeight = link.rows;
  info->pixformate = link.format;
  info->rotation = 0;
  info->colorRange = static_cast<FrameColorRange>(link.colorRange);
}

// Each slot handed out has to come back through putFrame, otherwise the pool runs dry and takeSlot
// keeps the decoding thread waiting. The info record is filled for video only.
ULink* UFrameDecoder::getFrame(VideoFrameInfo* info, bool block) {
  UUseGuard use(mUsers);
  if (!use || !mInited || !mQueue) return nullptr;
  ULink* link = mQueue->flush_get(block ? 1 : 0);
  if (link && info && mVideo) describePicture(*link, info);
  return link;
}

// After release() mPool is null and a late return is ignored, which is right because the slot went
// away with its pool.
void UFrameDecoder::putFrame(ULink* link) {
  UUseGuard use(mUsers);
  if (use && link && mPool) mPool->put(link);
}

void UFrameDecoder::requestSeek(int64_t ms) {
  // The target is stored before the flag is raised, so the loop, which reads them in the opposite
  // order, cannot see the flag with an older target. If two requests arrive before the loop looks,
  // one seek runs, to the later target.
  mSeekTarget = ms;
  mSeekPending = true;
}

void UFrameDecoder::requestSkip(int64_t ms) {
  mSkipTarget = ms;
  mSkipPending = true;
}

// Frames not yet shown go back to the pool, and the codec forgets its reference and delayed
// frames, so nothing from before a jump mixes with what follows. Clearing mDrained lets the end of
// data be drained once more.
void UFrameDecoder::flush() {
  if (mQueue && mPool) mQueue->moveAllTo(mPool);
  if (mCodec) avcodec_flush_buffers(mCodec);
  mDrained = false;
}

void UFrameDecoder::release() {
  // Closing releases a render or audio thread blocked on the queue; the queues go only once no
  // such thread is inside any more.
  if (mQueue) mQueue->close();
  if (mPool) mPool->close();
  mUsers.lockOut();
  delete mQueue;  // its nodes belong to the pool
  mQueue = nullptr;
  delete mPool;
  mPool = nullptr;
  av_frame_free(&mDecFrame);
  mInited = false;
  // Callers admitted from here on find mInited false and null queues, and return empty-handed.
  // Every step above also copes with null members, so a second release() from the destructor does
  // no harm.
  mUsers.letIn();
}

ULink* UFrameDecoder::takeSlot() {
  for (;;) {
    ULink* slot = mPool->flush_get(0);
    if (slot) return slot;
    // A pending seek ends the wait too: the frame in hand would be outdated, and the loop in
    // decode() can only start the seek once this returns.
    if (mPlayer->stopRequested() || mSeekPending || mPool->isClosed()) return nullptr;
    platform::sleep_us(kDecoderIdleUs);
  }
}

// mTimeBase is seconds per tick, so a timestamp of 180000 with a time base of 1/90000 gives 2000
// ms. The fallback is used when the frame carries neither timestamp.
double UFrameDecoder::frameTimeMs(AVFrame* frame, double fallback) const {
  int64_t ts = frame->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = frame->pts;
  if (ts == AV_NOPTS_VALUE) return fallback;
  return static_cast<double>(ts) * mTimeBase * 1000.0;
}

void UFrameDecoder::onDecodeError(int err, ULink*) {
  platform::log_error("%s decode error: %d", name().c_str(), err);
}

void UFrameDecoder::applyDiscard() {
  if (!mVideo) return;
  int want = mPlayer->wantedVideoDiscard();
  if (want == mAppliedDiscard) return;
  // Late video: skip the loop filter and non-reference frames first; full decoding returns once
  // the video keeps up again. Applied here because only this thread may touch the codec context.
  mCodec->skip_loop_filter = static_cast<AVDiscard>(want);
  mCodec->skip_frame = static_cast<AVDiscard>(want);
  // Any reduced level limits IDCT skipping to bidirectional frames. With AVDISCARD_NONREF wanted,
  // for instance, the two settings above get NONREF while this one gets BIDIR.
  mCodec->skip_idct = static_cast<AVDiscard>(want == AVDISCARD_DEFAULT ? AVDISCARD_DEFAULT : AVDISCARD_BIDIR);
  mAppliedDiscard = want;
}

// Runs until the codec has nothing more to give, so the result is always negative: EAGAIN means it
// wants another packet, EOF that it is fully drained, and AVERROR_EXIT that processFrame got no
// slot. Other codes are real decoding errors.
int UFrameDecoder::receiveAll(ULink* packetLink) {
  for (;;) {
    int ret = avcodec_receive_frame(mCodec, mDecFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return ret;
    if (ret < 0) return ret;
    bool kept = processFrame(mDecFrame, packetLink);
    av_frame_unref(mDecFrame);
    if (!kept) return AVERROR_EXIT;
  }
}

void UFrameDecoder::sendAndReceive(ULink* packetLink) {
  AVPacket* pkt = static_cast<AVPacket*>(packetLink->item);
  applyDiscard();
  // A new packet means the stream is running again, so the next end of data needs its own drain.
  mDrained = false;
  for (;;) {
    int ret = avcodec_send_packet(mCodec, pkt);
    if (ret == AVERROR(EAGAIN)) {
      // The decoder holds frames it has not handed out yet: take them, then send again.
      int r = receiveAll(packetLink);
      // No slot was available because of a stop, a seek or a closed pool, so the packet is given
      // up unsent; the caller still returns it to the player.
      if (r == AVERROR_EXIT) return;
      if (r < 0 && r != AVERROR(EAGAIN)) {
        onDecodeError(r, packetLink);
        return;
      }
      continue;
    }
    if (ret < 0 && ret != AVERROR_EOF) {
      onDecodeError(ret, packetLink);
      return;
    }
    break;
  }
  int r = receiveAll(packetLink);
  if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF && r != AVERROR_EXIT) onDecodeError(r, packetLink);
}

void UFrameDecoder::drain() {
  // End of data: hand out the frames the decoder still holds (reordering delay, frame threads),
  // then make it ready for packets again (a seek after the end).
  mDrained = true;
  if (avcodec_send_packet(mCodec, nullptr) < 0) return;
  // There is no packet behind these frames, so processFrame and the error handlers must accept a
  // null link.
  receiveAll(nullptr);
  // After the null packet the codec answers further packets with EOF until it is flushed.
  avcodec_flush_buffers(mCodec);
}

int UFrameDecoder::decode() {
  if (!mPlayer || !mPool || !mQueue || !mInited) {
    platform::log_error("%s decode bad status", name().c_str());
    onBadStatus();
    return -1;
  }
  while (!mPlayer->stopRequested()) {
    // The seek is handled ahead of the pause check, so it also takes effect while paused, whereas
    // a skip further down waits for playback to resume. Clearing the flag before reading the
    // target means a request arriving in between raises it again and is served on the next round.
    if (mSeekPending.exchange(false)) {
      int64_t target = mSeekTarget.load();
      if (mVideo)
        mPlayer->doSeekVideo(target);
      else
        mPlayer->doSeekAudio(target);
    }
    if (mPlayer->isPaused()) {
      platform::sleep_us(kDecoderPausedUs);
      continue;
    }
    if (mSkipPending.exchange(false)) {
      int64_t target = mSkipTarget.load();
      if (mVideo)
        mPlayer->skipVideoFrames(target);
      else
        mPlayer->skipAudioFrames(target);
    }
    // Without a free slot no packet is fetched, so the data stays in the parser's queue instead of
    // being decoded with nowhere to go.
    if (mPool->size() > 0) {
      ULink* packet = mVideo ? mPlayer->getVideoPacket(false) : mPlayer->getAudioPacket(false);
      if (packet) {
        sendAndReceive(packet);
        mPlayer->putPacket(packet);
        continue;
      }
      UParser* parser = mPlayer->parser();
      // Draining needs both the parser at its end and its queue empty; otherwise the flush that
      // follows would cut off packets still waiting. A pending seek makes the remaining frames
      // pointless.
      if (!mDrained && parser && parser->atEnd() && !mSeekPending) {
        UQueue* q = mVideo ? parser->videoQueue() : parser->audioQueue();
        if (q && q->size() == 0) {
          drain();
          continue;
        }
      }
    }
    platform::sleep_us(kDecoderIdleUs);
  }
  return 0;
}

// ---- audio ------------------------------------------------------------------------------------

UDecoderAudio::UDecoderAudio(const char* name, Quvix* player)
    : UFrameDecoder(name, player, false, kAudioFrameSlots, UQUEUE_TYPE_PCM) {}

UDecoderAudio::~UDecoderAudio() { release(); }

int UDecoderAudio::init() {
  if (!mPlayer || mPlayer->channels() <= 0 || mPlayer->sampleRate() <= 0 || mPlayer->sampleFmt() < 0 ||
      mPlayer->sampleFmt() >= AV_SAMPLE_FMT_NB || !mPlayer->reader() || !mPlayer->audioCodec()) {
    platform::log_error("UDecoderAudio::init bad parameters");
    platform::log_error("UDecoderAudio::init failed");
    return -1;
  }
  // The codec context is borrowed from the player; release() does not free it.
  mCodec = mPlayer->audioCodec();
  mTimeBase = mPlayer->timeBase(mPlayer->audioStreamIndex());
  if (createQueues() != 0) {
    platform::log_error("UDecoderAudio::init failed");
    return -1;
  }
  // Judged from the stream's parameters; processFrame makes its own choice for each frame.
  mNeedResample = !(mPlayer->sampleFmt() == AV_SAMPLE_FMT_S16 && mPlayer->channels() == 2);
  platform::log_info(mNeedResample ? "UDecoderAudio::init need resample" : "UDecoderAudio::init don't need resample");
  // Set last, because decode() and the accessors take it as proof that the queues exist.
  mInited = true;
  return 0;
}

void UDecoderAudio::release() {
  UFrameDecoder::release();
  swr_free(&mSwr);
}

void UDecoderAudio::onBadStatus() {
  // A missing player is one of the states that lead decode() here, so it has to be tested again.
  if (!mPlayer) return;
  mPlayer->setErrorCode(QUVIX_ERR_ALREADY_OPEN);
  mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
}

void UDecoderAudio::onDecodeError(int err, ULink* packetLink) {
  platform::log_error("audio decode error: %d", err);
  // The first kAudioErrorsTolerated errors are only logged. The next one calls onFatal with the
  // packet's extra value, a single time because of the equality test, and from then on every error
  // is also reported to the player.
  int n = ++mErrors;
  if (n <= kAudioErrorsTolerated) return;
  if (n == kAudioErrorsTolerated + 1 && packetLink)
    mPlayer->onFatal(QUVIX_ONFATAL_TRASHCACHE, static_cast<int>(packetLink->extra));
  mPlayer->setErrorCode(QUVIX_ERR_AUDIO_DECODE);
  mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
}

// Keeps one resampler as long as the input stays the same. Layouts not in native order all give
// mask 0, so the channel count is compared as well to tell them apart.
bool UDecoderAudio::ensureResampler(AVFrame* frame) {
  uint64_t mask = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
  if (mSwr && mSwrFormat == frame->format && mSwrRate == frame->sample_rate && mSwrLayoutMask == mask &&
      mSwrChannels == frame->ch_layout.nb_channels)
    return true;
  swr_free(&mSwr);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout in;
  // Without a known speaker layout the usual one for the channel count is assumed, such as stereo
  // for 2 channels.
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, frame->ch_layout.nb_channels);
  else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0)
    return false;
  // Input and output rates are equal, so only the sample format and channel layout change and the
  // playing time stays the same.
  int ret = swr_alloc_set_opts2(&mSwr, &stereo, AV_SAMPLE_FMT_S16, frame->sample_rate, &in,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  if (ret < 0 || swr_init(mSwr) < 0) {
    // Leaves mSwr null, so the next frame tries a fresh setup instead of matching a broken one.
    swr_free(&mSwr);
    return false;
  }
  mSwrFormat = frame->format;
  mSwrRate = frame->sample_rate;
  mSwrLayoutMask = mask;
  mSwrChannels = frame->ch_layout.nb_channels;
  return true;
}

// Returns false only when no slot could be had, which stops receiveAll. A frame dropped for
// another reason returns true, so the frames behind it still get through.
bool UDecoderAudio::processFrame(AVFrame* frame, ULink* packetLink) {
  if (frame->nb_samples <= 0) {
    platform::log_info("UDecoderAudio::process might failed");
    return true;
  }
  // Decided per frame: a source that is already interleaved 16-bit stereo goes out as it is.
  bool resample = !(frame->format == AV_SAMPLE_FMT_S16 && frame->ch_layout.nb_channels == 2);
  if (resample && !ensureResampler(frame)) {
    platform::log_error("UDecoderAudio::process init_swr failed");
    if (mErrors.load() == kAudioErrorsTolerated + 1 && packetLink)
      mPlayer->onFatal(QUVIX_ONFATAL_TRASHCACHE, static_cast<int>(packetLink->extra));
    mPlayer->setErrorCode(QUVIX_ERR_AUDIO_DECODE);
    mPlayer->notify(MEDIA_INFO_PLAYERROR, 0, 0);
    return true;
  }
  ULink* slot = takeSlot();
  if (!slot) return false;
  if (resample) {
    // Sized by the resampler itself, so no frame (a 65,535-sample FLAC block, say) can overrun.
    int maxOut = swr_get_out_samples(mSwr, frame->nb_samples);
    // Four bytes per output sample: two channels of 16 bits. A maxOut of 1024 needs 4096 bytes.
    if (maxOut <= 0 || !ensureLinkBuffer(slot, maxOut * 4)) {
      platform::log_error("UDecoderAudio::process no memory for %d samples", maxOut);
      mPool->put(slot);
      return true;
    }
    uint8_t* out = static_cast<uint8_t*>(slot->buffer);
    // extended_data is used because planar audio with more than eight channels does not fit in the
    // frame's data array.
    int n = swr_convert(mSwr, &out, maxOut, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n <= 0) {
      // Every path that gives up after takeSlot has to put the slot back, or the pool shrinks for
      // good.
      mPool->put(slot);
      return true;
    }
    slot->item = slot->buffer;
    slot->size = n * 4;
  } else {
    slot->item = frame->data[0];
    slot->size = frame->nb_samples * 4;
  }
  // A frame without a timestamp is marked with -1, while video uses 0.
  slot->time = frameTimeMs(frame, -1);
  slot->timeMs = static_cast<int64_t>(slot->time);
  // Queued only after all fields are set, since a consumer may take the slot at once.
  mQueue->put(slot);
  ++mFramesOut;
  return true;
}

// ---- video ------------------------------------------------------------------------------------

UDecoderVideo::UDecoderVideo(const char* name, Quvix* player)
    : UFrameDecoder(name, player, true, kVideoFrameSlots, UQUEUE_TYPE_YUV) {}

UDecoderVideo::~UDecoderVideo() { release(); }

int UDecoderVideo::init() {
  if (!mPlayer || mPlayer->videoWidth() < 1 || mPlayer->videoHeight() < 1 || !mPlayer->reader() ||
      !mPlayer->videoCodec()) {
    platform::log_error("UDecoderVideo::init bad parameters");
    platform::log_error("UDecoderVideo::init failed");
    return -1;
  }
  mCodec = mPlayer->videoCodec();
  mTimeBase = mPlayer->timeBase(mPlayer->videoStreamIndex());
  if (createQueues() != 0) {
    platform::log_error("UDecoderVideo::init failed");
    return -1;
  }
  mInited = true;
  platform::log_info("UDecoderVideo::init OK");
  return 0;
}

void UDecoderVideo::release() {
  UFrameDecoder::release();
  sws_freeContext(mSws);
  mSws = nullptr;
}

bool UDecoderVideo::processFrame(AVFrame* frame, ULink*) {
  if (frame->width < 1 || frame->height < 1 || frame->format < 0) return true;
  // The scaler follows each frame's own size and format: items of a playlist may differ.
  AVPixelFormat src = static_cast<AVPixelFormat>(frame->format);
  bool full = frame->color_range == AVCOL_RANGE_JPEG;
  // The YUVJ formats are the plain YUV layouts with full range implied. They are mapped to the
  // plain format plus the flag, so the range is carried in one place.
  switch (src) {
    case AV_PIX_FMT_YUVJ420P: src = AV_PIX_FMT_YUV420P; full = true; break;
    case AV_PIX_FMT_YUVJ422P: src = AV_PIX_FMT_YUV422P; full = true; break;
    case AV_PIX_FMT_YUVJ444P: src = AV_PIX_FMT_YUV444P; full = true; break;
    default: break;
  }
  const int width = frame->width;
  const int height = frame->height;
  // The range is part of the comparison because it is set separately below; a change of range
  // alone must also reach the scaler.
  if (!mSws || mSwsWidth != width || mSwsHeight != height || mSwsFormat != src || mSwsRange != (full ? 1 : 0)) {
    // The old context is reused or freed by this call, so mSws must take the result even when it
    // is null. Input and output sizes match, so only the pixel layout is converted.
    mSws = sws_getCachedContext(mSws, width, height, src, width, height, AV_PIX_FMT_NV12, SWS_POINT,
                                nullptr, nullptr, nullptr);
    if (!mSws) {
      platform::log_error("UDecoderVideo::process sws_getCachedContext failed");
      mSwsWidth = 0;
      return true;
    }
    // Keep the source's range: no range conversion (and the straight copy path for 4:2:0);
    // the frame record tells the drawing side which matrix to use.
    int* invTable = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(mSws, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      sws_setColorspaceDetails(mSws, invTable, full ? 1 : 0, table, full ? 1 : 0, brightness, contrast,
                               saturation);
    }
    mSwsWidth = width;
    mSwsHeight = height;
    mSwsFormat = src;
    mSwsRange = full ? 1 : 0;
  }
  const int stride = FFALIGN(width, 16);
  // NV12 stores one chroma row for two luma rows, so an odd height is rounded up. For 1918x1079,
  // stride is 1920, rows is 1080 and bytes is 3110400.
  const int rows = FFALIGN(height, 2);
  const int bytes = stride * rows * 3 / 2;
  ULink* slot = takeSlot();
  if (!slot) return false;
  if (!ensureLinkBuffer(slot, bytes)) {
    platform::log_error("UDecoderVideo::process get slot failed");
    mPool->put(slot);
    return true;
  }
  // Interleaved chroma follows the padded luma plane, at offset 2073600 in the 1918x1079 case,
  // with the same stride as luma.
  uint8_t* dst[4] = {static_cast<uint8_t*>(slot->buffer), static_cast<uint8_t*>(slot->buffer) + stride * rows,
                     nullptr, nullptr};
  int dstStride[4] = {stride, stride, 0, 0};
  // Scaled straight into the slot's own buffer: the queue then needs no copy of its own.
  sws_scale(mSws, frame->data, frame->linesize, 0, height, dst, dstStride);
  slot->item = slot->buffer;
  slot->size = bytes;
  slot->width = width;
  slot->height = height;
  slot->stride = stride;
  slot->rows = rows;
  // This is the decoder's format before the YUVJ mapping; the pixels in the buffer are NV12.
  slot->format = frame->format;
  slot->colorRange = static_cast<int>(full ? FrameColorRange::Full : FrameColorRange::Video);
  double t = frameTimeMs(frame, 0);
  slot->time = t;
  slot->timeMs = static_cast<int64_t>(t);
  mQueue->put(slot);
  ++mFramesOut;
  return true;
}
