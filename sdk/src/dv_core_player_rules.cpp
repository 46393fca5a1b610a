/*
 * Decides where playback starts, when an item is over and what a stop code leads to. Each function
 * works from its arguments alone, keeps no state and returns a value; acting on the result is left
 * to the caller. Where several conditions could apply, the earlier test wins, so the order of the
 * checks is part of the rules.
 */
#include "sdk/dv_core_player_rules.h"

#include <algorithm>
#include <cmath>

#include "sdk/dv_core_codes.h"

namespace DVCorePlayerRules {

StartTime startTime(const StartTimeInput& in) {
  StartTime out;
  if (in.qualityChanging) {
    out.seconds = in.currentTime;
    return out;
  }
  double start = in.itemStartTime;
  // A start less than 5 seconds before the tail, or past it, goes back to 0: with a tail of 100,
  // 96 is reset while 95 is kept. This holds even when enableSkip is off.
  if (in.tail > 0 && in.tail < start + 5) {
    out.clearItemStartTime = true;
    start = 0;
  }
  out.seconds = in.enableSkip ? std::max(start, in.head) : start;
  return out;
}

int64_t wholeSeconds(double seconds) {
  constexpr double kYear = 365.0 * 24 * 3600;
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  // The cap comes before the cast because converting a double too large for int64_t is undefined.
  if (seconds > kYear) return static_cast<int64_t>(kYear);
  return static_cast<int64_t>(seconds);
}

EndAction endAction(const EndInput& in) {
  if (!in.videoStarting || in.live) return EndAction::None;
  // A tail or a duration of 0 or less is not known yet: nothing can be at or past it.
  const bool pastTail = in.enableSkip && in.tail > 0 && in.position >= in.tail;
  const bool pastEnd = in.duration > 0 && in.position >= in.duration;
  if (!pastTail && !pastEnd) return EndAction::None;
  return in.hasPostAd ? EndAction::PlayPostRoll : EndAction::Finish;
}

bool loadingEnds(bool loading, bool seeking, double reported, double stored) {
  return loading && !seeking && reported - stored > 0.5;
}

StopPolicy stopPolicy(uint64_t code, uint64_t showType, int64_t adIndex) {
  StopPolicy p;
  if (code == DVCorePlayerErrorCodeAirPlayFailure) {
    p.airPlayReturn = true;
    p.reportOnly = true;
    return p;
  }
  if (code == DVCorePlayerErrorCodeAirPlayPasswordNeeded || code == DVCorePlayerErrorCodeAirPlayPasswordRejected) {
    p.reportOnly = true;
    return p;
  }
  // Must stay ahead of the switch below, whose default branch would let a mid-ad error during the
  // video end playback.
  if (code == DVCorePlayerErrorCodeMidAdError && showType == DVCoreShowTypeVideo) {
    p.replay = Replay::FromCurrentTime;
    return p;
  }
  if (code == DVCorePlayerErrorCodeMidAdError || DVCorePlayerErrorCodeIsError(code)) {
    switch (showType) {
      case DVCoreShowTypePreAd:
        p.adReport = true;
        p.pieceEnd = adIndex >= 0;
        p.replay = Replay::FromItemStart;
        return p;
      case DVCoreShowTypeMidAd:
        p.adReport = true;
        p.pieceEnd = true;
        p.replay = Replay::FromCurrentTime;
        return p;
      case DVCoreShowTypePostAd:
        p.adReport = true;
        p.pieceEnd = true;
        p.endPlayback = true;
        p.endCode = DVCorePlayerErrorCodeFinished;
        return p;
      default:
        break;
    }
  }
  p.endPlayback = true;
  p.endCode = code;
  return p;
}

}  // namespace DVCorePlayerRules
