// The public player's rules, each as a table: where a playback starts, when a position ends it,
// when a time report ends buffering, and what each stop report does under each show type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/dv_core_codes.h"
#include "sdk/dv_core_player_rules.h"

using namespace DVCorePlayerRules;

// Each row checks two results: the second to start at, and whether the item's stored start must be
// cleared. A tail above zero cancels the start only when it lies strictly below start + 5: with
// start 10, 14.9 gives 0 while 15 keeps 10.
TEST(PlayerRules, StartTime) {
  struct Row {
    double start, head, tail;
    bool skip, changing;
    double current;
    double want;
    bool clears;
  };
  // With skipping on, the larger of start and head wins. The tail is applied first: 10, 30, 12
  // drops the start to 0, then the head raises it to 30 and the clearing is still reported. A
  // quality change bypasses both rules and returns the current time, which otherwise has no say,
  // as the last row shows.
  const Row rows[] = {
      {10, 0, 12, false, false, 0, 0, true},     // the tail lies below start + 5: from the beginning
      {10, 0, 0, false, false, 0, 10, false},    // no tail
      {10, 0, 15, false, false, 0, 10, false},   // the tail is exactly start + 5: kept
      {10, 0, 14.9, false, false, 0, 0, true},
      {10, 30, 0, true, false, 0, 30, false},    // skipping the opening titles
      {40, 30, 0, true, false, 0, 40, false},
      {30, 30, 0, true, false, 0, 30, false},
      {10, 30, 0, false, false, 0, 10, false},   // skipping off
      {40, 30, 0, false, false, 0, 40, false},
      {10, 30, 12, true, false, 0, 30, true},    // cleared start, then the head
      {10, 30, 12, true, true, 77.5, 77.5, false},  // a quality change goes on where it was
      {0, 0, 0, false, false, 5, 0, false},
  };
  for (const Row& r : rows) {
    StartTimeInput in;
    in.itemStartTime = r.start;
    in.head = r.head;
    in.tail = r.tail;
    in.enableSkip = r.skip;
    in.qualityChanging = r.changing;
    in.currentTime = r.current;
    const StartTime out = startTime(in);
    EXPECT_DOUBLE_EQ(out.seconds, r.want) << r.start << " " << r.head << " " << r.tail << " " << r.skip;
    EXPECT_EQ(out.clearItemStartTime, r.clears) << r.start << " " << r.tail;
  }
}

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so such values
// must be caught before the cast. The upper bound is 365 days, 31,536,000 seconds.
TEST(PlayerRules, WholeSecondsTruncateAndBoundHostileValues) {
  const double year = 365.0 * 24 * 3600;
  const struct {
    double in;
    int64_t want;
  } rows[] = {{7.9, 7},
              {7.0, 7},
              {0.99, 0},
              {-3.5, 0},
              {std::numeric_limits<double>::quiet_NaN(), 0},
              {std::numeric_limits<double>::infinity(), 0},
              {-std::numeric_limits<double>::infinity(), 0},
              {1e300, static_cast<int64_t>(year)},
              {year + 10, static_cast<int64_t>(year)}};
  for (const auto& r : rows) EXPECT_EQ(wholeSeconds(r.in), r.want) << r.in;
}

TEST(PlayerRules, EndDetection) {
  struct Row {
    double position, tail, duration;
    bool skip, live, started, postAd;
    EndAction want;
  };
  // The end is the tail when skipping is on and the tail is above zero, otherwise the duration. A
  // duration of 0 or less counts as unknown; without that rule the row at position 0 would finish
  // at once, since 0 >= 0. A post-roll changes what happens at the end, not when it comes.
  const Row rows[] = {
      {100, 100, 120, true, false, true, false, EndAction::Finish},         // exactly at the tail
      {99.9, 100, 120, true, false, true, false, EndAction::None},
      {100, 100, 120, false, false, true, false, EndAction::None},          // tail ignored without skipping
      {120, 100, 120, false, false, true, false, EndAction::Finish},        // exactly at the duration
      {130, 100, 120, false, false, true, false, EndAction::Finish},
      {120, 100, 120, false, false, true, true, EndAction::PlayPostRoll},   // the post-roll plays instead
      {100, 100, 120, true, false, true, true, EndAction::PlayPostRoll},
      {500, 100, 120, true, true, true, false, EndAction::None},            // live: never ends by time
      {500, 100, 120, true, false, false, false, EndAction::None},          // the video has not started
      {0, 0, 0, true, false, true, false, EndAction::None},                 // duration unknown yet
      {3, 0, 0, false, false, true, false, EndAction::None},
      {3, 0, -1, true, false, true, true, EndAction::None},
      {3, 0, 3, true, false, true, false, EndAction::Finish},              // no tail, duration known
  };
  for (const Row& r : rows) {
    EndInput in;
    in.position = r.position;
    in.tail = r.tail;
    in.duration = r.duration;
    in.enableSkip = r.skip;
    in.live = r.live;
    in.videoStarting = r.started;
    in.hasPostAd = r.postAd;
    EXPECT_EQ(endAction(in), r.want) << r.position << " tail " << r.tail << " duration " << r.duration << " skip "
                                     << r.skip << " live " << r.live << " started " << r.started;
  }
}

TEST(PlayerRules, LoadingEndsWhenThePositionMovesOnByMoreThanHalfASecond) {
  EXPECT_FALSE(loadingEnds(true, false, 10.4, 10.0));
  // Both numbers are exact in binary, so the difference is exactly 0.5 and this pins the
  // comparison as strictly greater.
  EXPECT_FALSE(loadingEnds(true, false, 10.5, 10.0));
  EXPECT_TRUE(loadingEnds(true, false, 10.6, 10.0));
  EXPECT_FALSE(loadingEnds(true, true, 20.0, 10.0)) << "no time report ends loading during a seek";
  EXPECT_FALSE(loadingEnds(false, false, 20.0, 10.0));
  EXPECT_FALSE(loadingEnds(true, false, 5.0, 10.0)) << "a position going back does not end it";
}

TEST(PlayerRules, StopPolicy) {
  // The loop turns each outcome into the full set of policy flags, so a row names one outcome
  // instead of listing flags.
  enum What { AirPlay, Report, ReplayMain, PreAd, PreAdNoIndex, MidAd, PostAd, End };
  struct Row {
    uint64_t code, showType;
    int64_t adIndex;
    What what;
    uint64_t endCode;
  };
  // The same code acts by show type: 2201 replays the main video under 1, reports an advertisement
  // under 2, 3 and 4, and simply ends the playback under 0 and 5. An ad index of -1 withholds the
  // piece end for the pre-roll but not for the mid-roll.
  const Row rows[] = {
      {9000, 1, -1, AirPlay, 0},
      {9000, 2, 0, AirPlay, 0},
      {9001, 1, -1, Report, 0},
      {9002, 4, 0, Report, 0},
      {2201, 1, -1, ReplayMain, 0},
      {2201, 2, 0, PreAd, 0},
      {2201, 3, 1, MidAd, 0},
      {2201, 4, 0, PostAd, 100},
      {1006, 2, 0, PreAd, 0},
      {1008, 2, -1, PreAdNoIndex, 0},
      {102, 3, 0, MidAd, 0},
      {1007, 3, -1, MidAd, 0},
      {1002, 4, 2, PostAd, 100},
      {100, 1, -1, End, 100},
      {101, 1, -1, End, 101},
      {100, 2, 0, End, 100},   // ordinary ends under an advertisement end the playback
      {101, 4, 0, End, 101},
      {1006, 1, -1, End, 1006},
      {1007, 0, -1, End, 1007},  // no internal player: no show type
      {1008, 5, 0, End, 1008},
      {2201, 5, 0, End, 2201},
      {2201, 0, -1, End, 2201},
  };
  for (const Row& r : rows) {
    const StopPolicy p = stopPolicy(r.code, r.showType, r.adIndex);
    SCOPED_TRACE(::testing::Message() << "code " << r.code << " show type " << r.showType);
    EXPECT_EQ(p.airPlayReturn, r.what == AirPlay);
    // The AirPlay return is report-only too, so 9000 sets both flags.
    EXPECT_EQ(p.reportOnly, r.what == AirPlay || r.what == Report);
    const bool ad = r.what == PreAd || r.what == PreAdNoIndex || r.what == MidAd || r.what == PostAd;
    EXPECT_EQ(p.adReport, ad);
    EXPECT_EQ(p.pieceEnd, r.what == PreAd || r.what == MidAd || r.what == PostAd);
    // A pre-roll leads back to the item's start with or without an index; a mid-roll or the main
    // video goes on from the current time.
    const Replay replay = r.what == PreAd || r.what == PreAdNoIndex ? Replay::FromItemStart
                          : r.what == MidAd || r.what == ReplayMain ? Replay::FromCurrentTime
                                                                     : Replay::None;
    EXPECT_EQ(p.replay, replay);
    EXPECT_EQ(p.endPlayback, r.what == PostAd || r.what == End);
    // The end code is compared only when the playback ends; the zeros in other rows are fillers. A
    // failed post-roll ends with 100, not its own code, as 1002 shows.
    if (p.endPlayback) {
      EXPECT_EQ(p.endCode, r.endCode);
    }
  }
}
