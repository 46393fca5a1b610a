// The controller's message thread: pipeline events, its own requests and the two timers' ticks,
// handled one at a time under the controller lock; the codes they produce are delivered to the
// listener afterwards, on this thread, with no lock held.
#include <algorithm>

#include "engine/controller/pelto_player.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "ffmpeg_additions/shared_state.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "streamcache/rwstream.h"

namespace {

// Tests the highest base first, because a mid-ad code lies above the other two bases as well. The
// ad families repeat the main video's codes at an offset: 1017 for the video is 6017, 9017 and
// 11017 for pre-, post- and mid-ads, so the post-ad test must see 9017 before the pre-ad test
// could claim it.
int familyOf(int code) {
  if (code > QUVIX_MID_AD_MSG) return kFamilyMidAd;
  if (code > QUVIX_POST_AD_MSG) return kFamilyPostAd;
  if (code > QUVIX_PRE_AD_MSG) return kFamilyPreAd;
  return kFamilyVideo;
}

// Sleep between two looks at an unfinished seek or a filling buffer (ms).
constexpr int kRepostSleepMs = 10;

}  // namespace

// Both timer callbacks get the controller through opaque and only post a message, so the checks
// themselves run on the message thread under mLock.
void PeltoPlayer::onTickTimer(void* opaque) { static_cast<PeltoPlayer*>(opaque)->postMessage(kMsgTick, 0, 0); }

void PeltoPlayer::onSwitchTimer(void* opaque) {
  static_cast<PeltoPlayer*>(opaque)->postMessage(kMsgSwitchCheck, 0, 0);
}

void PeltoPlayer::postMessage(uint32_t word, int p1, int p2) {
  if (UMsgQueue* q = mQueue.get()) q->send(static_cast<int>(word), p1, p2);
}

// The swap empties mOutbox under mLock and notify then works from the local copy, so a listener
// that calls back into the controller does not meet a lock held by this thread. Codes added
// meanwhile wait for the next flush.
void PeltoPlayer::flushOutbox() {
  std::vector<UMsg> out;
  {
    ULockGuard guard(mLock);
    out.swap(mOutbox);
  }
  for (const UMsg& m : out) notify(m.msg, m.p1, m.p2);
}

// The sleep a handler asks for comes last and outside the lock, so that other threads can take
// mLock while a reposted message waits its turn. A state of 8 or more ends the loop just as mQuit
// does.
void PeltoPlayer::msgThread() {
  platform::log_info("msgThread enter");
  while (!mQuit && mState < 8) {
    UMsg m = mQueue->recv();
    // recv may have blocked for long, so both end conditions are tested again before the message
    // is handled. kMsgWakeUp, which dispatch ignores, is enough to bring the thread here.
    if (mQuit || mState >= 8) break;
    bool sleepAfter = false;
    {
      ULockGuard guard(mLock);
      dispatch(static_cast<uint32_t>(m.msg), m.p1, m.p2, &sleepAfter);
    }
    flushOutbox();
    if (sleepAfter) platform::sleep_ms(kRepostSleepMs);
  }
  flushOutbox();
  platform::log_info("msgThread exit");
}

// Finds the pipeline a message speaks of by family and index. The item may have been replaced
// while its message was queued; then nothing matches and the result is 0.
int PeltoPlayer::getItemErrorCode(int family, int index) {
  if (mCurPlayer && family == mCurADType && index == mCurIndex) return mCurPlayer->getErrorCode();
  if (mPreloadPlayer && family == mNextType && index == mNextIndex) return mPreloadPlayer->getErrorCode();
  if (family == kFamilyMidAd && mMidPreloadPlayer && index == mMidPreloadIndex) return mMidPreloadPlayer->getErrorCode();
  return 0;
}

// Splits the word into the code in its low bits and the item index above kMsgIndexShift. Labels
// stand together where the families get the same answer, for example 1002, 6002, 9002 and 11002,
// and apart where they differ, as with 1007 and 6007. The caller must hold mLock.
void PeltoPlayer::dispatch(uint32_t word, int p1, int /*p2*/, bool* sleepAfter) {
  const int code = static_cast<int>(word & kMsgCodeMask);
  const int index = static_cast<int>(word >> kMsgIndexShift);
  const int family = familyOf(code);
  switch (code) {
    case 4:
    case 5004:
    case 8004:
    case 10004:
      onSeekComplete(code, sleepAfter);
      break;
    case 1000:
    case 6000:
    case 9000:
    case 11000:
      quvixPreparedHandle(family, index);
      if (!mSwitching) emit(MEDIA_INFO_ITEM_PREPARED);
      break;
    case 1001:
    case 6001:
    case 9001:
    case 11001:
      // A completion of an item that is no longer current (skipped, replaced) changes nothing.
      if (mCurPlayer && family == mCurADType && index == mCurIndex) onItemCompleted(family);
      break;
    case 1002:
    case 6002:
    case 9002:
    case 11002: {
      const int err = getItemErrorCode(family, index);
      platform::log_error("MEDIA_INFO_PLAYERROR error code %d", err);
      emit(MEDIA_INFO_PLAYERROR, err);
      break;
    }
    case 1005:
    case 6005:
    case 9005:
    case 11005:
      emit(MEDIA_INFO_NETWORK_1005, k1005Param);
      break;
    case 1006:
    case 6006:
    case 9006:
    case 11006: {
      // A source error of the main video that arrives while an ad is current is held back: the
      // flag suppresses the code below, and onItemCompleted sends it after a finished pre-ad has
      // given way to the next item.
      if (code == 1006 && mCurADType >= kFamilyPreAd) mHeldDataSourceError = true;
      const int err = getItemErrorCode(family, index);
      platform::log_info("MEDIA_INFO_DATA_SOURCE_ERROR  error code %d", err);
      if (!mHeldDataSourceError)
        emit(code == 11006 ? MEDIA_INFO_MID_AD_DATA_SOURCE_ERROR : MEDIA_INFO_DATA_SOURCE_ERROR, err);
      break;
    }
    case 1007:
    case 9007: {
      const int err = getItemErrorCode(family, index);
      platform::log_error("MEDIA_INFO_PREPARE_ERROR error code %d", err);
      emit(MEDIA_INFO_PREPARE_ERROR, err);
      break;
    }
    case 6007: {
      const int err = getItemErrorCode(family, index);
      platform::log_error("PRE AD MEDIA_INFO_PREPARE_ERROR error code %d", err);
      emit(MEDIA_INFO_PRE_AD_PREPARE_ERROR, err);
      break;
    }
    case 11007: {
      const int err = getItemErrorCode(family, index);
      platform::log_error("MID AD MEDIA_INFO_PREPARE_ERROR error code %d", err);
      emit(MEDIA_INFO_MID_AD_PREPARE_ERROR, err);
      break;
    }
    case 1008:
    case 6008:
    case 9008:
    case 11008:
      emit(MEDIA_INFO_NETWORK_1008, 0);
      break;
    case 1009:
    case 6009:
    case 9009:
    case 11009: {
      const int err = getItemErrorCode(family, index);
      platform::log_error("MEDIA_INFO_SEEK_ERROR error code %d", err);
      emit(MEDIA_INFO_SEEK_ERROR, err);
      break;
    }
    case 1017:
      platform::log_info("nodity video MEDIA_INFO_VIDEO_START");
      if (!mSwitching) send_video_start(sleepAfter);
      break;
    case 6017:
      platform::log_info("nodity pre ad MEDIA_INFO_AD_START idx %d", index);
      emit(MEDIA_INFO_AD_START, index);
      break;
    case 9017:
      platform::log_info("nodity post ad MEDIA_INFO_AD_START idx %d", index);
      emit(MEDIA_INFO_AD_START, index);
      break;
    case 11017:
      platform::log_info("nodity MEDIA_INFO_MID_AD_START idx %d", index);
      emit(MEDIA_INFO_MID_AD_START, index);
      break;
    case 1030:
    case 6030:
    case 9030:
    case 11030: {
      int w = 0, h = 0;
      getVideoWidth(&w);
      getVideoHeight(&h);
      emit(MEDIA_INFO_VIDEO_SIZE, w, h);
      break;
    }
    case 1040:
    case 6040:
    case 9040:
    case 11040:
      reportAdCountdown();
      break;
    case kMsgPrepare:
      prepare();
      break;
    case kMsgReset:
      reset();
      break;
    case 1101:
      platform::log_info("PeltoPlayer MEDIA_INFO_HTTP_VIDEO_302_DELAY %d", p1);
      emit(MEDIA_INFO_HTTP_VIDEO_302_DELAY, p1);
      break;
    case 6101:
    case 9101:
    case 11101:
      platform::log_info("PeltoPlayer MEDIA_INFO_HTTP_AD_302_DELAY %d", p1);
      emit(MEDIA_INFO_HTTP_AD_302_DELAY, p1);
      break;
    case 1112:
      platform::log_info("PeltoPlayer MEDIA_INFO_VIDEO_HTTP_ERROR_4XX");
      emit(MEDIA_INFO_VIDEO_HTTP_ERROR_4XX, 0);
      break;
    case 6112:
    case 9112:
    case 11112:
      platform::log_info("PeltoPlayer MEDIA_INFO_AD_HTTP_ERROR_4XX");
      emit(MEDIA_INFO_AD_HTTP_ERROR_4XX, 0);
      break;
    case 2008: {
      const int idx = ff_get_cur_idx();
      const int ip = ff_get_cdn_ip();
      platform::log_info("test MEDIA_INFO_INDEX_AND_CDN_IP %d , %d", idx, ip);
      emit(MEDIA_INFO_INDEX_AND_CDN_IP, idx, ip);
      break;
    }
    case kMsgWakeUp:
      break;
    case 30000:
    case 35000:
    case 38000:
    case 40000:
      emit(MEDIA_INFO_HW_DECODE_ERROR, 0);
      platform::log_info("PeltoPlayer hw decode failed,notify MEDIA_INFO_HW_DECODE_ERROR");
      break;
    case 30001:
    case 35001:
    case 38001:
    case 40001:
      emit(MEDIA_INFO_HW_PLAYER_ERROR, 0);
      platform::log_info("PeltoPlayer hw player failed,notify MEDIA_INFO_HW_PLAYER_ERROR");
      break;
    case kMsgTick:
      onTick();
      break;
    case kMsgSwitchCheck:
      switchCheck();
      break;
    default:
      platform::log_error("waitMsg default msg=%d", code);
      break;
  }
}

// ---- prepared and completed -------------------------------------------------------------------

void PeltoPlayer::quvixPreparedHandle(int family, int index) {
  mPrepareWatch = false;
  bool sent = false;
  if (family == kFamilyVideo) {
    if (mSwitching) {
      platform::log_info("switchDataSource video prepared");
      if (mCurPlayer && mCousinPlayer && mCousinPlayer->getState() == QUVIX_PREPARED) {
        // The cousin was opened at the start position already; it plays ahead unconnected.
        mCousinPlayer->start();
        mLoadingSkip = 1;
      } else {
        platform::log_info("quvixPreparedHandle switch mCousinPlayer not prepared");
      }
    } else if (mPlayMode == 3) {
      platform::log_info("notify video prepared to java");
      emit(MEDIA_INFO_PLAYER_PREPARED);
      sent = true;
    }
  } else if (family == kFamilyPreAd && index == 0 && mPlayMode == 1) {
    platform::log_info("notify preAD prepared to java");
    emit(MEDIA_INFO_PLAYER_PREPARED);
    sent = true;
  } else if (family == kFamilyMidAd && index == 0 && mPlayMode == 2) {
    platform::log_info("notify midAD prepared to java");
    emit(MEDIA_INFO_PLAYER_PREPARED);
    sent = true;
  }
  if (sent && mState == 3) mState = 4;
  // Only the current item goes on to switchVideo; a preloaded one waits until changeToNextVideo
  // makes it current.
  if (mCurPlayer && mCurADType == family && mCurIndex == index && !mSwitching) switchVideo(family);
}

// The ad codes carry mCurIndex and so must be emitted before changeToNextVideo, which overwrites
// it.
void PeltoPlayer::onItemCompleted(int family) {
  switch (family) {
    case kFamilyVideo:
      platform::log_info("video(MEDIA_INFO_COMPLETED)");
      emit(MEDIA_INFO_VIDEO_END);
      emit(MEDIA_INFO_ITEM_COMPLETED);
      if (mPost.count() > 0)
        changeToNextVideo();
      else
        emit(MEDIA_INFO_ALL_END);
      platform::log_error("media vedio completed & end");
      break;
    case kFamilyPreAd:
      platform::log_info("QUVIX_PRE_AD_MSG(MEDIA_INFO_COMPLETED) idx %d", mCurIndex);
      emit(MEDIA_INFO_AD_COMPLETED, mCurIndex);
      changeToNextVideo();
      if (mHeldDataSourceError) {
        emit(MEDIA_INFO_DATA_SOURCE_ERROR, mCurPlayer ? mCurPlayer->getErrorCode() : 0);
        mHeldDataSourceError = false;
      }
      break;
    case kFamilyPostAd:
      platform::log_info("QUVIX_POST_AD_MSG(MEDIA_INFO_COMPLETED)");
      emit(MEDIA_INFO_AD_COMPLETED, mCurIndex);
      if (mCurIndex + 1 < mPost.count())
        changeToNextVideo();
      else
        emit(MEDIA_INFO_ALL_END);
      break;
    case kFamilyMidAd:
      platform::log_info("QUVIX_MID_AD_MSG(MEDIA_INFO_COMPLETED)");
      emit(MEDIA_INFO_MID_AD_COMPLETED, mCurIndex);
      // Must be set before changeToNextVideo, which reads it to choose between the next mid-ad and
      // the main video. With two mid-ads, index 0 gives 1 >= 2 and leaves it unset; index 1 gives
      // 2 >= 2 and playback returns to the video.
      if (mCurIndex + 1 >= mMid.count()) mMidADFinished = true;
      changeToNextVideo();
      break;
    default:
      break;
  }
}

// Opens the item after the current one and notes its family and index in mNextType and mNextIndex.
// The order is pre-ads, main video, post-ads: with two pre-ads, index 0 leads to pre-ad 1 and
// index 1 to the video. At the last post-ad, or during a mid-ad, nothing is opened and both fields
// stay as they were.
void PeltoPlayer::preloadNext() {
  const int fam = mCurADType;
  if (fam == kFamilyPreAd) {
    if (mCurIndex < mPre.count() - 1) {
      mNextType = kFamilyPreAd;
      mNextIndex = mCurIndex + 1;
      setSlot(mPreloadPlayer, createQuvix(mPre.urls[static_cast<size_t>(mNextIndex)], kFamilyPreAd, mNextIndex, true, -1,
                                          mPre.durations[static_cast<size_t>(mNextIndex)]));
    } else if (!mVideoText->empty()) {
      mNextType = kFamilyVideo;
      mNextIndex = 0;
      setSlot(mPreloadPlayer, createQuvix(mVideoText, kFamilyVideo, 0, true, mVideoStartMs));
    }
  } else if (fam == kFamilyVideo) {
    if (mPost.count() > 0) {
      mNextType = kFamilyPostAd;
      mNextIndex = 0;
      setSlot(mPreloadPlayer, createQuvix(mPost.urls[0], kFamilyPostAd, 0, true, -1, mPost.durations[0]));
    }
  } else if (fam == kFamilyPostAd) {
    if (mCurIndex < mPost.count() - 1) {
      mNextType = kFamilyPostAd;
      mNextIndex = mCurIndex + 1;
      setSlot(mPreloadPlayer,
              createQuvix(mPost.urls[static_cast<size_t>(mNextIndex)], kFamilyPostAd, mNextIndex, true, -1,
                          mPost.durations[static_cast<size_t>(mNextIndex)]));
    }
  }
}

// Runs on each tick and fills a preload slot only while it is empty. It waits until the current
// item is started or paused, so the next pipeline is not opened while this one is still preparing.
void PeltoPlayer::preloadVideoCheck() {
  if (!mCurPlayer || (mState != 5 && mState != 6)) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  if (!mPreloadPlayer) preloadNext();
  if (!mMidADFinished && mMid.count() > 0 && !mMidPreloadPlayer) {
    int idx = 0;
    if (mCurADType == kFamilyMidAd) {
      if (mCurIndex + 1 >= mMid.count()) return;
      idx = mCurIndex + 1;
    }
    platform::log_info("PeltoPlayer::preloadVideoCheck create mMidPreloadPlayer: PlayListInfo->totalMidADNumber %d",
                       mMid.count());
    mMidPreloadIndex = idx;
    setSlot(mMidPreloadPlayer, createQuvix(mMid.urls[static_cast<size_t>(idx)], kFamilyMidAd, idx, true, -1,
                                               mMid.durations[static_cast<size_t>(idx)]));
  }
}

// Drops the pipeline that ended and makes the next item current. After a mid-ad that is the next
// mid-ad, or the main video kept in mBackupPlayer once mMidADFinished is set; after the other
// families it is mPreloadPlayer. The outputs are disconnected while the old pipeline still exists,
// and family and index are set before switchVideo is called.
void PeltoPlayer::changeToNextVideo() {
  const int fam = mCurADType;
  disconnectOutputs();
  dropPipeline(takeSlot(mCurPlayer));
  if (fam != kFamilyMidAd) {
    QuvixPtr next = takeSlot(mPreloadPlayer);
    if (!next && mNextType < 0) {
      // The next item was not preloaded yet (a very short item): make it now.
      const int was = mCurADType;
      preloadNext();
      mCurADType = was;
      next = takeSlot(mPreloadPlayer);
    }
    if (next) {
      mCurADType = mNextType;
      mCurIndex = mNextIndex;
      // Marks the plan as used. Left at the old family, it would keep the fallback above from
      // running at the next change.
      mNextType = -1;
      setSlot(mCurPlayer, std::move(next));
      switchVideo(mCurADType);
    } else {
      platform::log_error("changeToNextVideo: false error (no preload quvix)");
      mCurADType = -1;
      emit(MEDIA_INFO_PLAYERROR, 0);
    }
  } else if (mMidADFinished) {
    QuvixPtr backup = takeSlot(mBackupPlayer);
    if (backup) {
      mCurADType = kFamilyVideo;
      mCurIndex = 0;
      setSlot(mCurPlayer, std::move(backup));
      resumeBackupVideo();
    } else {
      platform::log_error("changeToNextVideo: false error (no backup quvix)");
    }
  } else {
    QuvixPtr mid = takeSlot(mMidPreloadPlayer);
    if (mid) {
      mCurADType = kFamilyMidAd;
      mCurIndex = mMidPreloadIndex;
      setSlot(mCurPlayer, std::move(mid));
      switchVideo(kFamilyMidAd);
    } else {
      platform::log_error("changeToNextVideo: false error (no mid preload quvix)");
    }
  }
}

// ---- seek done and video start ----------------------------------------------------------------

void PeltoPlayer::onSeekComplete(int code, bool* sleepAfter) {
  const int family = familyOf(code);
  if (!mCurPlayer) {
    // Nothing left to wait for: the pipeline that sought is gone.
    mSeeking = false;
    return;
  }
  if (mCurPlayer->isBufferEnough(limits().bufferThreshold.load()) >= 1) {
    endLoading(family);
    if (family == kFamilyVideo) emit(MEDIA_INFO_SEEK_DONE);
    mSeeking = false;
    platform::log_info("send seek_complete");
  } else {
    postMessage(static_cast<uint32_t>(code), 0, 0);
  }
  *sleepAfter = true;
}

// Holds the start of the main video until isBufferEnough answers 1. Until then the pipeline is
// paused, once, and MEDIA_INFO_VIDEO_START, used here as a message word as well as a listener
// code, is posted to the queue to ask again. mWaitingBuffer also turns on networkStallCheck.
void PeltoPlayer::send_video_start(bool* sleepAfter) {
  if (!mCurPlayer || mCurADType != kFamilyVideo) return;
  if (mCurPlayer->isBufferEnough(limits().bufferThreshold.load()) == 1) {
    platform::log_info("PeltoPlayer::send_video_start: send MEDIA_INFO_VIDEO_START");
    mCurPlayer->start();
    if (mAudio) mAudio->playStateChanged();
    emit(MEDIA_INFO_VIDEO_START);
    mWaitingBuffer = false;
  } else {
    platform::log_info("PeltoPlayer::send_video_start: not enough buffer, wait...");
    if (!mWaitingBuffer) {
      mCurPlayer->pause();
      if (mAudio) mAudio->playStateChanged();
      mWaitingBuffer = true;
    }
    postMessage(MEDIA_INFO_VIDEO_START, 0, 0);
    *sleepAfter = true;
  }
}

// ---- the tick ---------------------------------------------------------------------------------

void PeltoPlayer::onTick() {
  prepareTimeoutCheck();
  preloadVideoCheck();
  reportBufferingAndPosition();
  reportSpeed();
  networkStallCheck();
  reportAdCountdown();
  loadingCheck();
}

// Watches the current item if it is preparing; otherwise, in state 3 only, the preloaded item and
// then the preloaded mid-ad. mPrepareWatch is cleared before the code is emitted, so one watch
// reports at most one timeout.
void PeltoPlayer::prepareTimeoutCheck() {
  if (!mPrepareWatch) return;
  int family = -1;
  if (mCurPlayer && mCurPlayer->getState() == QUVIX_PREPARING) {
    family = mCurADType;
  } else if (mState == 3) {
    if (mPreloadPlayer && mPreloadPlayer->getState() == QUVIX_PREPARING)
      family = mNextType;
    else if (mMidPreloadPlayer && mMidPreloadPlayer->getState() == QUVIX_PREPARING)
      family = kFamilyMidAd;
    else
      return;
  } else {
    return;
  }
  if (platform::now_us() - mPrepareWatchStartUs <= limits().prepareTimeoutUs.load()) return;
  mPrepareWatch = false;
  switch (family) {
    case kFamilyPreAd:
    case kFamilyPostAd:
      emit(MEDIA_INFO_AD_PREPARE_TIMEOUT, kTimeoutParam);
      break;
    case kFamilyMidAd:
      emit(MEDIA_INFO_MID_AD_PREPARE_ERROR, kTimeoutParam);
      break;
    case kFamilyVideo:
      emit(MEDIA_INFO_PREPARE_TIMEOUT, kTimeoutParam);
      break;
    default:
      platform::log_error("PeltoPlayer::prepareTimeoutCheck error");
      break;
  }
}

void PeltoPlayer::reportBufferingAndPosition() {
  if (!mCurPlayer || mCurADType != kFamilyVideo) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  if (mNetworkPlaylist) {
    int64_t value = mCurPlayer->getReadPosition();
    const int64_t duration = mCurPlayer->getDuration();
    // A whole-number division plus 1: a read position of 30000 in 120000 gives 25 + 1 = 26, the
    // start gives 1, and the very end gives 101, which the clamp brings to 100. The test keeps a
    // zero duration out of the division.
    if (duration != 0) value = value * 100 / duration + 1;
    // Compared as sent, so that a value past 100 is not sent again as 100.
    const int sent = static_cast<int>(std::clamp<int64_t>(value, 0, 100));
    if (sent != mLastBufferingSent) {
      mLastBufferingSent = sent;
      emit(MEDIA_INFO_BUFFERING, sent);
    }
  }
  if (st == QUVIX_STARTED && !mSeeking) {
    // Until the first picture (or a seek) gives a position there is none to report: a video opened
    // at a start position would otherwise show 0 before it shows where it is.
    const bool known = mCurPlayer->mSeekTarget.load() >= 0 || mCurPlayer->mPosition.load() >= 0;
    if (known || mIsLive) emit(MEDIA_INFO_POSITION, positionOf(mCurPlayer.get()));
  }
}

// Emits, at every second call, how much the figure has grown. mLastSpeed holds the previous
// figure, not a speed: after 500, a figure of 800 gives 300. A first reading has nothing to
// compare with and gives 0, and so does a figure that fell, through the max.
void PeltoPlayer::reportSpeed() {
  if (!mCurPlayer) return;
  if (mSpeedTicks++ < 1) return;
  mSpeedTicks = 0;
  const int figure = mIsLive ? mCurPlayer->getReadKB() : static_cast<int>(rwstream_get_speed());
  int speed = mLastSpeed == 0 ? 0 : std::max(0, figure - mLastSpeed);
  mLastSpeed = figure;
  const int st = mCurPlayer->getState();
  if ((mCurADType == kFamilyVideo || mIsLive) && (st == QUVIX_STARTED || st == QUVIX_PAUSED) &&
      (mNetworkPlaylist || mIsLive)) {
    emit(MEDIA_INFO_SPEED, speed);
    emit(MEDIA_INFO_SPEED_2300, speed);
  }
}

// Looks for a position that stands still while playback waits for data or a seek. A report
// restarts the count just as a change of position does, so a stall that goes on is reported once
// per stallLimitUs and not at each tick.
void PeltoPlayer::networkStallCheck() {
  if (!mCurPlayer || !(mLoading || mSeeking || mWaitingBuffer)) return;
  const int pos = positionOf(mCurPlayer.get());
  const int64_t now = platform::now_us();
  if (pos != mLastStallPosition) {
    mLastStallPosition = pos;
    mStallSinceUs = now;
    return;
  }
  if (mStallSinceUs == 0) mStallSinceUs = now;
  if (now - mStallSinceUs >= limits().stallLimitUs.load()) {
    emit(MEDIA_INFO_NETWORK_STALL, kStallParam);
    mStallSinceUs = now;
    platform::log_error("MEDIA_INFO_NETWORK_CHECK_20");
  }
}

// Gives the seconds left in the whole ad group, not in this ad alone. With durations of 15, 30 and
// 15 and a total of 60, the second ad at 4200 ms gives 60 - 15 - 4 = 41.
void PeltoPlayer::reportAdCountdown() {
  if (!mCurPlayer || mCurPlayer->getState() != QUVIX_STARTED || mCurADType < kFamilyPreAd) return;
  const AdGroup* g = mCurADType == kFamilyPreAd    ? &mPre
                     : mCurADType == kFamilyPostAd ? &mPost
                     : mCurADType == kFamilyMidAd  ? &mMid
                                                   : nullptr;
  int left = 0;
  if (g) {
    left = g->total;
    for (int i = 0; i < mCurIndex && i < g->count(); ++i) left -= g->durations[static_cast<size_t>(i)];
    left -= positionOf(mCurPlayer.get()) / 1000;
  }
  emit(MEDIA_INFO_AD_COUNTDOWN, left);
  platform::log_info("count down time %d", left);
}

// Loading starts at -1 and ends at 1 or more; an answer in between leaves it as it was. During a
// seek this check stands aside, since onSeekComplete ends the loading then.
void PeltoPlayer::loadingCheck() {
  if (mLoadingSkip > 0) {
    --mLoadingSkip;
    return;
  }
  if (!mCurPlayer || mSeeking) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  const int enough = mCurPlayer->isBufferEnough(limits().bufferThreshold.load());
  if (enough >= 1 && mLoading) {
    endLoading(mCurADType);
    platform::log_info("PeltoPlayer::endLoading");
  } else if (enough == -1 && !mLoading) {
    startLoading(mCurADType);
    platform::log_info("PeltoPlayer::startLoading");
  }
}
