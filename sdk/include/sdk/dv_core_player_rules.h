// The public player's rules as functions of their inputs: where a playback starts, when a position
// ends it, when a time report ends buffering, and what a stop report does.
#pragma once

#include <cstdint>

namespace DVCorePlayerRules {

// Where a playback starts.
struct StartTimeInput {
  double itemStartTime = 0;
  double head = 0;
  double tail = 0;
  bool enableSkip = false;
  bool qualityChanging = false;
  double currentTime = 0;  // the player's position (used during a quality change)
};
struct StartTime {
  double seconds = 0;
  bool clearItemStartTime = false;  // the item's start lies in the closing titles: start from 0
};
StartTime startTime(const StartTimeInput& in);
// The whole seconds a scheme player is given: truncated toward zero; negative, not-a-number and
// huge values are bounded (0 .. one year).
int64_t wholeSeconds(double seconds);

// What a position reached (by a time report or a seek) means for the playback.
enum class EndAction { None, PlayPostRoll, Finish };
struct EndInput {
  double position = 0;
  double tail = 0;      // start of the closing titles; 0 or less: none
  double duration = 0;  // 0 or less: not known yet
  bool enableSkip = false;
  bool live = false;
  bool videoStarting = false;  // the main video started
  bool hasPostAd = false;
};
EndAction endAction(const EndInput& in);

// Whether a time report ends a loading state: the position moved on by more than half a second and
// no seek is under way.
bool loadingEnds(bool loading, bool seeking, double reported, double stored);

// What a stop report does.
enum class Replay { None, FromItemStart, FromCurrentTime };
struct StopPolicy {
  bool airPlayReturn = false;  // hand playback back from the AirPlay device first
  bool reportOnly = false;     // tell the delegate the code and nothing else
  bool adReport = false;       // tell the delegate the advertisement failed
  bool pieceEnd = false;       // then the advertisement's end
  Replay replay = Replay::None;
  bool endPlayback = false;    // reset, drop the internal player, report, failure block
  uint64_t endCode = 0;        // the code the end reports
};
StopPolicy stopPolicy(uint64_t code, uint64_t showType, int64_t adIndex);

}  // namespace DVCorePlayerRules
