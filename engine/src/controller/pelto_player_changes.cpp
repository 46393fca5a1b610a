// What changes the playing item after playback began: skipping ads, mid-roll ads inserted into the
// video, the smooth quality switch and seeking.
#include <algorithm>

#include "engine/controller/parses_list.h"
#include "engine/controller/pelto_player.h"
#include "engine/output/urender_audio_queue.h"
#include "engine/output/urender_by_egl.h"
#include "engine/pipeline/udecoder.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

// How long the switch may wait for the new pipeline to decode past the old picture (ms).
constexpr int64_t kCatchUpWaitMs = 2000;

}  // namespace

void PeltoPlayer::skipCurPreAd() {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::skipCurPreAd enter");
  if (!mCurPlayer) return;
  if (mCurADType == kFamilyPreAd) {
    changeToNextVideo();
  } else if (mCurADType == kFamilyMidAd) {
    if (mCurIndex + 1 >= mMid.count()) mMidADFinished = true;
    changeToNextVideo();
  }
}

// ---- mid-roll ---------------------------------------------------------------------------------

int PeltoPlayer::prepareMidAD() {
  ULockGuard guard(mLock);
  if (mMidADFinished || !mMidPreloadPlayer) {
    platform::log_error("PeltoPlayer::prepareMidAD: mMidPreloadPlayer not create before prepareMidAD");
    preloadVideoCheck();
  } else {
    platform::log_info("PeltoPlayer::prepareMidAD: already create mMidPreloadPlayer");
    if (mMidPreloadPlayer->getState() == QUVIX_INITIALIZED) mMidPreloadPlayer->prepareAsync();
    armPrepareWatch();
  }
  return 0;
}

void PeltoPlayer::playMidADConfirm(int videoTimeMs, int adTimeMs) {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::playMidADConfirm: enter, videoTime %d, adTime %d", videoTimeMs, adTimeMs);
  if (!mMidPreloadPlayer) {
    platform::log_error("PeltoPlayer::playMidADConfirm: mMidPreloadPlayer not create before playMidADConfirm");
    mState = 5;
    return;
  }
  if (mCurPlayer) {
    disconnectOutputs();
    mCurPlayer->pause();
    setSlot(mBackupPlayer, takeSlot(mCurPlayer));
  } else {
    if (!mPreloadPlayer || mNextType != kFamilyVideo) {
      platform::log_error("PeltoPlayer::playMidADConfirm: mPreloadPlayer not create before playMidADConfirm");
      return;
    }
    mNextType = -1;
    setSlot(mBackupPlayer, takeSlot(mPreloadPlayer));
    if (mBackupPlayer->getState() >= QUVIX_PREPARED) {
      mBackupPlayer->seekTo(videoTimeMs);
      mBackupPlayer->pause();
    } else {
      mPendingVideoSeek = videoTimeMs;
    }
  }
  mPendingMidSeek = adTimeMs;
  mCurADType = kFamilyMidAd;
  mCurIndex = mMidPreloadIndex;
  setSlot(mCurPlayer, takeSlot(mMidPreloadPlayer));
  if (mCurPlayer->getState() == QUVIX_INITIALIZED) mCurPlayer->prepareAsync();
  switchVideo(kFamilyMidAd);
  mState = 5;
}

void PeltoPlayer::resumeBackupVideo() {
  Quvix* cur = mCurPlayer.get();
  if (!cur || mCurADType != kFamilyVideo) return;
  if (cur->getState() <= QUVIX_PREPARED) {
    // Parked before it ever played: it starts like a new item (with its pending seek), now or when
    // its prepared event comes, and reports its own start.
    switchVideo(kFamilyVideo);
    return;
  }
  // The parked pipeline kept its decoder session, its decoded pictures and its packets, so it goes
  // on from the picture after the last one drawn. A seek to that picture's time would land on the
  // key frame before it and show up to a key-frame interval again, or rewind pictures the render
  // thread had already taken from the queue.
  cur->start();
  mLoadingSkip = 1;
  cur->setVideoInfoListener(mVideoInfoListener.load());
  connectOutputs(cur);
  notifyConnectDelay(cur);
  emit(MEDIA_INFO_VIDEO_START);
  int w = 0, h = 0;
  getVideoWidth(&w);
  getVideoHeight(&h);
  emit(MEDIA_INFO_VIDEO_SIZE, w, h);
}

// ---- smooth quality switch --------------------------------------------------------------------

void PeltoPlayer::stopSwitch(bool dropCousin) {
  if (mSwitchTimerOn && mSwitchTimer) mSwitchTimer->stop();
  mSwitchTimerOn = false;
  mSwitching = false;
  mSwitchCheckCount = 0;
  mCousinType = -1;
  if (dropCousin) dropPipeline(takeSlot(mCousinPlayer));
}

int PeltoPlayer::switchDataSource(const char* text) {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::switchDataSource enter");
  if (mSwitching) {
    platform::log_info("PeltoPlayer::switchDataSource already in switching");
    stopSwitch(true);
  }
  if (!mCurPlayer || mCurADType != kFamilyVideo) {
    // Nothing can be switched while an ad plays; the caller learns it rather than waiting for a
    // switch that never comes.
    platform::log_error("PeltoPlayer::switchDataSource no video playing");
    return -1;
  }
  if (!text || !*text || hasControlCharacters(text)) {
    platform::log_error("PeltoPlayer::switchDataSource bad text");
    return -1;
  }
  if (mCousinPlayer) {
    platform::log_error("PeltoPlayer::switchDataSource wrong status");
    return -1;
  }
  mCousinType = kFamilyVideo;
  mVideoStartMs = static_cast<int64_t>(positionOf(mCurPlayer.get())) + kSwitchLeadMs;
  setSlot(mCousinPlayer, createQuvix(text, kFamilyVideo, 0, false, mVideoStartMs));
  mCousinPlayer->prepareAsync();
  mSwitchCheckCount = 0;
  if (mSwitchTimer) mSwitchTimer->start();
  mSwitchTimerOn = true;
  mSwitching = true;
  platform::log_info("PeltoPlayer::switchDataSource exit");
  return 0;
}

void PeltoPlayer::switchCheck() {
  platform::log_info("PeltoPlayer::switchCheck enter");
  if (!mSwitching) return;
  if (mCurPlayer && mCurPlayer->getState() == QUVIX_PAUSED) {
    platform::log_info("PeltoPlayer::switchCheck pause now, return");
    return;
  }
  if (!mCurPlayer || !mCousinPlayer) {
    platform::log_info("PeltoPlayer::switchCheck wrong status");
    stopSwitch(true);
    return;
  }
  platform::log_info("PeltoPlayer::switchCheck %d", mSwitchCheckCount);
  if (mCurADType == kFamilyMidAd) {
    platform::log_info("PeltoPlayer::switchCheck in MID AD");
    return;
  }
  const int64_t cur = mCurPlayer->lastVideoTime();
  const int64_t target = mCousinPlayer->mFirstPacketTime.load();
  platform::log_info("PeltoPlayer::switchCheck cur %lld, target %lld", static_cast<long long>(cur),
                     static_cast<long long>(target));
  if (target >= 1 && cur >= target && mCousinPlayer->getState() == QUVIX_STARTED) {
    platform::log_info("PeltoPlayer::switchCheck switch sucess");
    if (mSwitchTimer) mSwitchTimer->stop();
    mSwitchTimerOn = false;
    switchToPrepared();
    platform::log_info("PeltoPlayer::switchCheck MEDIA_INFO_SWITCH_FINISH");
    emit(MEDIA_INFO_SWITCH_FINISH);
    mSwitching = false;
    mSwitchCheckCount = 0;
    return;
  }
  platform::log_info("PeltoPlayer::switchCheck not ready now");
  if (mSwitchCheckCount >= limits().switchChecks.load()) {
    platform::log_info("PeltoPlayer::switchCheck MEDIA_INFO_SWITCH_FAILED");
    emit(MEDIA_INFO_SWITCH_FAILED);
    // The new pipeline is given up: it goes, so that it neither runs on nor blocks a later switch.
    stopSwitch(true);
  } else {
    ++mSwitchCheckCount;
  }
}

void PeltoPlayer::switchToPrepared() {
  if (!mCousinPlayer) {
    platform::log_error("PeltoPlayer::switchToPrepared mCousinPlayer is NULL");
    return;
  }
  QuvixPtr old = takeSlot(mCurPlayer);
  disconnectOutputs();
  const int64_t shown = old ? old->lastVideoTime() : -1;
  // The new pipeline began at a key frame at or before the old picture: its pictures and sound up
  // to what was shown already are dropped, so the time goes on rather than back.
  Quvix* next = mCousinPlayer.get();
  if (shown >= 0) {
    const int64_t end = platform::now_ms() + kCatchUpWaitMs;
    UDecoder* vd = next->videoDecoder();
    while (vd && platform::now_ms() < end) {
      ULink* head = vd->peekFrame();
      if (!head) {
        platform::sleep_ms(2);
        continue;
      }
      if (head->time > static_cast<double>(shown)) break;
      if (ULink* f = vd->getFrame(nullptr, false)) vd->putFrame(f);
    }
    UDecoder* ad = next->audioDecoder();
    while (ad && platform::now_ms() < end) {
      ULink* head = ad->peekFrame();
      if (!head) {
        platform::sleep_ms(2);
        continue;
      }
      if (head->time > static_cast<double>(shown)) break;
      if (ULink* f = ad->getFrame(nullptr, false)) ad->putFrame(f);
    }
  }
  mCurADType = kFamilyVideo;
  mCurIndex = 0;
  mCousinType = -1;
  setSlot(mCurPlayer, takeSlot(mCousinPlayer));
  if (QuvixVideoInfoListener* l = mVideoInfoListener.load()) mCurPlayer->setVideoInfoListener(l);
  connectOutputs(mCurPlayer.get());
  dropPipeline(std::move(old));
}

void PeltoPlayer::cancelSwitchDataSource() {
  ULockGuard guard(mLock);
  if (!mCurPlayer || !mSwitching) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_PREPARED && st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  platform::log_info("PeltoPlayer::cancel switching !!!!");
  stopSwitch(true);
  platform::log_info("PeltoPlayer::cancel switching success !!!!");
}

// ---- seek -------------------------------------------------------------------------------------

void PeltoPlayer::startLoading(int family) {
  if (family != -1) {
    if (family == kFamilyVideo) platform::log_info("PeltoPlayer::startLoading");
    emit(family == kFamilyVideo ? MEDIA_INFO_LOADING_BEGIN : MEDIA_INFO_AD_LOADING_BEGIN);
  }
  mLoading = true;
}

void PeltoPlayer::endLoading(int family) {
  if (family != -1) {
    if (family == kFamilyVideo) platform::log_info("PeltoPlayer::endLoading");
    emit(family == kFamilyVideo ? MEDIA_INFO_LOADING_END : MEDIA_INFO_AD_LOADING_END);
  }
  mLoading = false;
}

void PeltoPlayer::seekTo(int msec) {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::seekTo mCurADType=%d,msec=%d enter", mCurADType.load(), msec);
  if (!mCurPlayer || msec < 0) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_PREPARED && st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  if (mCurPlayer->isSeeking()) return;
  mCurPlayer->seekTo(msec);
  startLoading(mCurADType);
  mSeeking = true;
  if (mSwitching) {
    platform::log_info("PeltoPlayer::seekTo switching while seeking");
    emit(MEDIA_INFO_SWITCH_FAILED);
    // The cousin began at the old position; it is of no use after the seek.
    stopSwitch(true);
  }
}

void PeltoPlayer::reseekTo(int msec) {
  ULockGuard guard(mLock);
  platform::log_info("PeltoPlayer::seekTo mCurADType=%d,msec=%d enter", mCurADType.load(), msec);
  if (!mCurPlayer || msec < 0) return;
  const int st = mCurPlayer->getState();
  if (st != QUVIX_PREPARED && st != QUVIX_STARTED && st != QUVIX_PAUSED) return;
  mCurPlayer->reseekTo(msec);
  mCurPlayer->seekTo(msec);
  if (mSwitching && mCousinPlayer) mCousinPlayer->reseekTo(msec);
  startLoading(mCurADType);
  mSeeking = true;
}
