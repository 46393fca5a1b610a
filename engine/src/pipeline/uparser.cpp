#include "engine/pipeline/uparser.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/pipeline/quvix.h"
#include "ffmpeg_additions/playlist_reader.h"
#include "platform/clock.h"
#include "platform/log.h"

using ffmpeg_additions::PlaylistPacket;

UParser::UParser(const char* name, Quvix* player) : UThread(name), mPlayer(player) {}

UParser::~UParser() { release(); }

int UParser::init() {
  if (!mPlayer) return -1;
  mPool = new UQueue(UQUEUE_TYPE_PACKET, kParserPacketSlots, UQUEUE_TYPE_AVPACKET);
  mAudioQueue = new UQueue(UQUEUE_TYPE_AVPACKET, 0, 0);
  mVideoQueue = new UQueue(UQUEUE_TYPE_AVPACKET, 0, 0);
  if (mPool->isClosed() || mAudioQueue->isClosed() || mVideoQueue->isClosed()) return -1;
  return 0;
}

void UParser::release() {
  for (UQueue* q : {mAudioQueue, mVideoQueue, mPool})
    if (q) q->close();
  delete mAudioQueue;
  mAudioQueue = nullptr;
  delete mVideoQueue;
  mVideoQueue = nullptr;
  delete mPool;  // releases the packets of every node, wherever it is queued
  mPool = nullptr;
}

int UParser::handleRun() {
  if (!mPlayer || !mPool || !mAudioQueue || !mVideoQueue) {
    platform::log_error("UParser::handleRun bad status");
    return -1;
  }
  return parse();
}

void UParser::requestSeek(int64_t ms) {
  if (ms < 0) return;
  mSeekTarget = ms;
  mSeekPending = true;
}

bool UParser::endCheck() {
  // The output holds a few hundred milliseconds of sound: completing stops it, so the item
  // completes once what was decoded has been heard.
  if (mAudioQueue->size() == 0 && mVideoQueue->size() == 0 && mEndOfData && mPlayer->soundPlayedOut()) {
    platform::log_info("UParser::parse MEDIA_INFO_COMPLETED");
    mPlayer->notify(MEDIA_INFO_COMPLETED, 0, 0);
    return true;
  }
  return false;
}

int UParser::parse() {
  ffmpeg_additions::PlaylistReader* reader = mPlayer->reader();
  if (!reader || !reader->format_context()) {
    platform::log_error("UParser::parse bad condition");
    return -1;
  }
  PlaylistPacket pp;
  bool frozenSeen = false;
  const int audio = mPlayer->audioStreamIndex();
  const int video = mPlayer->videoStreamIndex();
  while (!mPlayer->stopRequested()) {
    if (mSeekPending) {
      int64_t target = mSeekTarget.load();
      int r = doSeek(target);
      if (r != 0) platform::log_error("UParser::parse seek error %d", r);
      finishSeek(target);
      mPlayer->mFirstPacketTime = -1;
    }
    if (mPlayer->frozen()) {
      if (mFreezeRequest.exchange(false) || !frozenSeen) {
        platform::log_info("---- UParser::freeze Video -----");
        mPlayer->abort();
        frozenSeen = true;
      }
      platform::sleep_us(kParserIdleUs);
      continue;
    }
    frozenSeen = false;
    // The buffer threshold was met before the start: until the first picture is shown, reading
    // further ahead (copying megabytes a second of a 4K stream into fresh packets) only competes
    // with decoding that picture. The decoders keep a second's worth of packets in front of them.
    if (mPlayer->firstPictureDue() && (video < 0 || mVideoQueue->size() >= kStartPacketsQueued) &&
        (audio < 0 || mAudioQueue->size() >= kStartPacketsQueued)) {
      mHolding = true;
      platform::sleep_us(kParserStartHoldUs);
      continue;
    }
    mHolding = false;
    if (mPool->size() == 0) {
      platform::sleep_us(kParserIdleUs);
      continue;
    }
    int ret = reader->read(pp);
    if (ret < 0) {
      if (ret == AVERROR(EAGAIN)) {
        platform::log_info("UParser::parse EAGAIN");
      } else if (ret == AVERROR_EOF && reader->network_io_error() == 0) {
        mEndOfData = true;
      } else if (ret == AVERROR_EOF) {
        // The last item ended in an I/O error rather than cleanly: nothing more will come.
        platform::log_error("UParser::parse av_read_frame some error occured %d", reader->network_io_error());
        mEndOfData = true;
      } else {
        platform::log_error("UParser::parse av_read_frame some error occured %d", ret);
      }
      if (endCheck()) return 0;
      platform::sleep_us(kParserIdleUs);
      continue;
    }
    mEndOfData = false;
    AVPacket* pkt = pp.packet;
    ULink* link = mPool->flush_get(0);
    if (!link) {
      platform::log_error("UParser::parse not enough slot2, should not be here");
      pp.reset();
      platform::sleep_us(kParserIdleUs);
      continue;
    }
    if (pkt->stream_index != audio && pkt->stream_index != video) {
      pp.reset();
      mPool->put(link);
      continue;
    }
    // Decoders work on the playlist's continuous time line, so frames of every item come out in
    // one increasing order (a reordering decoder sees no jump back at an item boundary).
    if (pp.playlist_pts != AV_NOPTS_VALUE) pkt->pts = pp.playlist_pts;
    if (pp.playlist_dts != AV_NOPTS_VALUE) pkt->dts = pp.playlist_dts;
    int64_t ts = pp.playlist_dts != AV_NOPTS_VALUE ? pp.playlist_dts : pkt->pts;
    double tb = mPlayer->timeBase(pkt->stream_index);
    link->item = pkt;
    link->flags = (pkt->flags & AV_PKT_FLAG_KEY) ? kLinkFlagKey : 0;
    link->time = ts == AV_NOPTS_VALUE ? 0 : static_cast<double>(ts);
    link->timeMs = ts == AV_NOPTS_VALUE ? 0 : static_cast<int64_t>(static_cast<double>(ts) * tb * 1000.0);
    link->extra = pp.item_index;
    const int size = pkt->size;
    const int64_t ms = link->timeMs;
    UQueue* target = pkt->stream_index == audio ? mAudioQueue : mVideoQueue;
    target->put(link);  // holds its own reference to the packet from here on
    pp.reset();
    mPlayer->setReadPosition(ms);
    mPlayer->noteFirstPacket(ms);
    mBytesRead += size;
  }
  return 0;
}

void UParser::finishSeek(int64_t target) {
  // A newer request that came in while this one ran stays pending for the next turn.
  int64_t expected = target;
  if (mSeekTarget.compare_exchange_strong(expected, target)) mSeekPending = false;
}

int UParser::doSeek(int64_t ms) {
  int stream = mPlayer->seekStreamIndex();
  double tb = mPlayer->timeBase(stream);
  if (tb <= 0) return -1;
  int64_t ts = static_cast<int64_t>(static_cast<double>(ms) / tb / 1000.0);
  UDecoder* a = mPlayer->audioDecoder();
  UDecoder* v = mPlayer->videoDecoder();
  if (a) a->requestSeek(kSeekPastEverythingMs);
  if (v) v->requestSeek(kSeekPastEverythingMs);
  // Each decoder answers once per request; stop answers for both.
  if (a && mPlayer->audioStreamIndex() >= 0)
    while (mPlayer->audioSeekSem().timedWait(100) != 0 && !mPlayer->stopRequested()) {
    }
  if (v && mPlayer->videoStreamIndex() >= 0)
    while (mPlayer->videoSeekSem().timedWait(100) != 0 && !mPlayer->stopRequested()) {
    }
  if (mPlayer->stopRequested()) return -1;
  int result = mPlayer->seekResult();
  if (result == 1) {
    platform::log_info("UParser::doSeek seek in buffer OK");
    finishSeek(ms);
    mPlayer->clearSeekTarget();
    mPlayer->notify(MEDIA_INFO_SEEK_COMPLETE, 0, 0);
    return 0;
  }
  if (result == 0) {
    platform::log_info("UParser::doSeek seek in buffer unsuccess, seek the source");
    // Packets that were in flight when the decoders emptied the queues.
    for (UQueue* q : {mAudioQueue, mVideoQueue})
      while (ULink* l = q->flush_get(0)) mPool->put(l);
    int r = mPlayer->reader()->seek(stream, ts, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) {
      mEndOfData = false;
      mPlayer->applyPositionRule(ms);
      finishSeek(ms);
      mPlayer->clearSeekTarget();
      mPlayer->notify(MEDIA_INFO_SEEK_COMPLETE, 0, 0);
      return 0;
    }
  }
  platform::log_error("UParser::doSeek doSeek failed");
  mPlayer->setErrorCode(QUVIX_ERR_SEEK);
  // The target is dropped too, so the controller leaves its seeking state.
  finishSeek(ms);
  mPlayer->clearSeekTarget();
  mPlayer->notify(MEDIA_INFO_SEEK_ERROR, 0, 0);
  return -1;
}

int UParser::seekStreamTo(int64_t ms) {
  if (!mPlayer || !mPlayer->reader()) return -1;
  int stream = mPlayer->seekStreamIndex();
  double tb = mPlayer->timeBase(stream);
  if (tb <= 0) return -1;
  int64_t ts = static_cast<int64_t>(static_cast<double>(ms) / tb / 1000.0);
  return mPlayer->reader()->seek(stream, ts, AVSEEK_FLAG_BACKWARD);
}

int UParser::isBufferEnough(int seconds) {
  if (!mPlayer) return 0;
  // The stream that drives the picture when there is one, else the sound: its queued time span.
  UQueue* q = mPlayer->videoStreamIndex() >= 0 ? mVideoQueue : mAudioQueue;
  if (!q) return 0;
  double buffered = 0;
  int n = q->size();
  if (n > 0) {
    ULink* head = q->peek();
    ULink* tail = q->at(n - 1);
    if (head && tail) buffered = static_cast<double>(tail->timeMs - head->timeMs) / 1000.0;
    if (mPlayer->videoStreamIndex() >= 0) {
      float rate = mPlayer->frameRate();
      if (rate < 15) rate = 15;
      if (rate > 30) rate = 30;
      buffered = std::max(buffered, static_cast<double>(n) / rate);
    }
  }
  if (!mEndOfData && buffered < 0.5) return -1;
  if (mEndOfData || buffered >= seconds) return 1;
  return 0;
}

int UParser::findKeyPacket(int from) {
  if (from < 0 || !mVideoQueue) return -1;
  for (int i = from; i < kParserPacketSlots; ++i) {
    ULink* l = mVideoQueue->at(i);
    if (!l) return -1;
    if (l->flags == kLinkFlagKey) return i;
  }
  return -1;
}
