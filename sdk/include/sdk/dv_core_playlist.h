// Writing the internal playlist text: the engine's data source, one text listing a playback's
// pre-roll advertisements and video segments with their durations and addresses. Lines end with a
// line feed:
//
//   #PLSEXTM3U
//   #EXT-X-TARGETDURATION:<total video length in ms>
//   #EXT-X-VERSION:2
//   #EXT-X-DISCONTINUITY
//   #EXTINF:<s> PRE_AD        (or " PRE_AD 0" for a pre-roll longer than 60 s), then its url
//   #EXTINF:<s> START_TIME <ms>   (first video segment when the start is 1 s or more), then its url
//   #EXTINF:<s>               (every other video segment), then its url
//   #EXT-X-ENDLIST
//
// Durations are whole seconds (truncated); urls are written exactly as given.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "sdk/dv_core_player_item.h"

// The text for an item's pre-rolls and video segments. nullopt for a null item, an item without
// video segments, or one the playlist reader would not read back as written: a segment without
// url, an empty url, one holding a control character (it would add lines to the text), starting
// with "#" (a tag to the reader), with a blank at either end (cut by the reader) or longer than
// the reader's longest item url; a duration that is negative or not a finite number within the
// 32-bit range, or durations adding up to more than the reader's longest playlist. The text
// travels as it is (no URL object, no percent escapes). With `stop`, nullopt too once *stop is
// true: it is looked at before each entry, so that a thread writing a long play's text lets go of
// the item's records soon after it is told to.
std::optional<std::string> DVCoreCreatePlaylistURL(const DVCorePlayerItemInternal* item,
                                                   const std::atomic<bool>* stop = nullptr);

// Whether DVCoreCreatePlaylistURL writes a text for `item` (it logs why not, as that does), without
// writing it: a long play's text runs to megabytes. The video segments are gone through once per
// list (DVCoreVideoSegments::checked), and again only after a listed record was rewritten, so an
// item whose list was checked before costs no more here than a short one; the other lists are gone
// through at each call.
bool DVCoreCanCreatePlaylistURL(const DVCorePlayerItemInternal* item);

// Goes through `segments` as DVCoreCanCreatePlaylistURL does, now, on the caller's thread: a list's
// maker calls it where the time it takes is no one's wait.
void DVCoreCheckVideoSegments(const DVCoreVideoSegments& segments);

// The separate mid-roll text: the same four header lines, one " MID_AD" entry per segment, the end
// line; the target is the sum of the mid-roll durations in ms. nullopt as above (also for no segment).
std::optional<std::string> DVCoreCreateMidAdPlaylistText(const DVCoreSchemeURLItemList& midAds);
