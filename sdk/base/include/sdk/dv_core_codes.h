// The player SDK's number tables: schemes, what is on screen, stop codes, qualities and network
// states. All are carried as unsigned 64-bit numbers, as the application and the delegates pass them.
#pragma once

#include <cstdint>

// Which scheme player plays an item (the scheme argument of DVCorePlayer::playWithItem).
enum DVCorePlayerScheme : uint64_t {
  DVCorePlayerSchemeSoftwareDecoding = 0,  // DVCoreSoftwarePlayer, software decoding
  DVCorePlayerSchemeHardwareDecoding = 1,  // DVCoreSoftwarePlayer, hardware decoding (the app's)
  DVCorePlayerSchemeTranscoding = 2,       // DVCoreTranscodingPlayer: local HLS, platform player
  DVCorePlayerSchemeAVPlayer = 3,          // DVCoreAVPlayer: the platform's queue player
};

// What is on screen.
enum DVCoreShowType : uint64_t {
  DVCoreShowTypeVideo = 1,
  DVCoreShowTypePreAd = 2,
  DVCoreShowTypeMidAd = 3,
  DVCoreShowTypePostAd = 4,
  DVCoreShowTypeStandardAd = 5,  // a mid-roll added through addStandarAdURLItems
};

// Stop codes of corePlayerStopWithErrorCode, corePlayerStopAdWithType and the failure block.
enum DVCorePlayerErrorCode : uint64_t {
  DVCorePlayerErrorCodeFinished = 100,           // played to the end
  DVCorePlayerErrorCodeStopped = 101,            // stopped by the caller
  DVCorePlayerErrorCodePlayError = 1002,
  DVCorePlayerErrorCodeDataSourceError = 1006,
  DVCorePlayerErrorCodePrepareError = 1007,      // prepare error or time-out
  DVCorePlayerErrorCodeNetworkError = 1008,      // network error, time-out, disconnected, stall
  DVCorePlayerErrorCodeSeekError = 1009,
  DVCorePlayerErrorCodeMidAdError = 2201,        // a mid-roll failed to prepare or read
  DVCorePlayerErrorCodeAirPlayFailure = 9000,
  DVCorePlayerErrorCodeAirPlayPasswordNeeded = 9001,
  DVCorePlayerErrorCodeAirPlayPasswordRejected = 9002,
};

// Codes below 102 are ordinary ends; every code from 102 up is an error for the advertisement
// recovery.
constexpr bool DVCorePlayerErrorCodeIsError(uint64_t code) { return code >= 102; }

// The quality number handed to videoURLsWithQuality; the player gives no value a meaning of its
// own. The application's item maps these.
using DVCorePlayerQuality = uint64_t;
inline constexpr DVCorePlayerQuality DVCorePlayerQualityFlvhd = 0;
inline constexpr DVCorePlayerQuality DVCorePlayerQualityMp4 = 1;
inline constexpr DVCorePlayerQuality DVCorePlayerQualityHd2 = 2;
inline constexpr DVCorePlayerQuality DVCorePlayerQuality3gphd = 3;
inline constexpr DVCorePlayerQuality DVCorePlayerQualityHd3 = 4;

// Answers of DVCoreReachability.
enum DVCoreNetworkStatus : uint64_t {
  DVCoreNetworkStatusNotReachable = 0,
  DVCoreNetworkStatusReachableViaWWAN = 1,
  DVCoreNetworkStatusReachableViaWiFi = 2,
};
