// The codes the playlist controller sends to its listener, the family offsets of pipeline events
// and the messages the controller posts to its own queue.
#pragma once

#include <cstdint>

// Families of playlist items; each pipeline plays one (family, index).
inline constexpr int kFamilyVideo = 0;
inline constexpr int kFamilyPreAd = 1;
inline constexpr int kFamilyPostAd = 2;
inline constexpr int kFamilyMidAd = 3;

// Offsets a pipeline's listener adds to its event codes, by family.
inline constexpr int QUVIX_PRE_AD_MSG = 5000;
inline constexpr int QUVIX_POST_AD_MSG = 8000;
inline constexpr int QUVIX_MID_AD_MSG = 10000;

// The message word: code in bits 0..27, item index in bits 28..31.
inline constexpr uint32_t kMsgCodeMask = 0x0FFFFFFFu;
inline constexpr int kMsgIndexShift = 28;
inline constexpr int kMsgIndexMax = 15;

// Messages the controller posts itself.
inline constexpr int kMsgPrepare = 1041;
inline constexpr int kMsgReset = 1042;
inline constexpr int kMsgWakeUp = 20000;
inline constexpr int kMsgTick = 50001;
inline constexpr int kMsgSwitchCheck = 50002;

// Codes sent to the controller's listener.
inline constexpr int MEDIA_INFO_SEEK_DONE = 4;
inline constexpr int MEDIA_INFO_PLAYER_PREPARED = 1000;
inline constexpr int MEDIA_INFO_ITEM_COMPLETED = 1001;  // the video item completed (after 1018)
inline constexpr int MEDIA_INFO_LOADING_BEGIN = 1003;
inline constexpr int MEDIA_INFO_LOADING_END = 1004;
inline constexpr int MEDIA_INFO_NETWORK_1005 = 1005;
inline constexpr int MEDIA_INFO_NETWORK_1008 = 1008;
inline constexpr int MEDIA_INFO_PREPARE_TIMEOUT = 1010;
inline constexpr int MEDIA_INFO_AD_START = 1011;
inline constexpr int MEDIA_INFO_AD_COMPLETED = 1012;
inline constexpr int MEDIA_INFO_MID_AD_START = 1013;
inline constexpr int MEDIA_INFO_MID_AD_COMPLETED = 1014;
inline constexpr int MEDIA_INFO_VIDEO_END = 1018;
inline constexpr int MEDIA_INFO_ALL_END = 1019;
inline constexpr int MEDIA_INFO_SWITCH_FINISH = 1021;
inline constexpr int MEDIA_INFO_SWITCH_FAILED = 1022;
inline constexpr int MEDIA_INFO_BUFFERING = 1031;
inline constexpr int MEDIA_INFO_AD_COUNTDOWN = 1040;
inline constexpr int MEDIA_INFO_AD_CONNECT_DELAY = 1098;
inline constexpr int MEDIA_INFO_VIDEO_CONNECT_DELAY = 1099;
inline constexpr int MEDIA_INFO_HTTP_AD_302_DELAY = 1100;
inline constexpr int MEDIA_INFO_AD_HTTP_ERROR_4XX = 1110;
inline constexpr int MEDIA_INFO_VIDEO_HTTP_ERROR_4XX = 1111;
inline constexpr int MEDIA_INFO_ITEM_PREPARED = 1120;
inline constexpr int MEDIA_INFO_POSITION = 2000;
inline constexpr int MEDIA_INFO_NETWORK_STALL = 2004;
inline constexpr int MEDIA_INFO_AD_PREPARE_TIMEOUT = 2005;
inline constexpr int MEDIA_INFO_SPEED = 2006;
inline constexpr int MEDIA_INFO_AD_LOADING_BEGIN = 2101;
inline constexpr int MEDIA_INFO_AD_LOADING_END = 2102;
inline constexpr int MEDIA_INFO_MID_AD_PREPARE_ERROR = 2200;
inline constexpr int MEDIA_INFO_MID_AD_DATA_SOURCE_ERROR = 2201;
inline constexpr int MEDIA_INFO_PRE_AD_PREPARE_ERROR = 2205;
inline constexpr int MEDIA_INFO_SPEED_2300 = 2300;
inline constexpr int MEDIA_INFO_HW_DECODE_ERROR = 30000;
inline constexpr int MEDIA_INFO_HW_PLAYER_ERROR = 30001;

// Parameters of some codes.
inline constexpr int kTimeoutParam = 108;  // 1010, 2005, 2200 after a prepare time-out
inline constexpr int kStallParam = 502;    // 2004
inline constexpr int k1005Param = 501;     // 1005

// Limits of the playlist groups.
inline constexpr int kMaxAdsPerGroup = 10;
inline constexpr int kTrashSlots = 32;
// A smooth switch starts this far ahead of the current position (ms).
inline constexpr int kSwitchLeadMs = 10000;
