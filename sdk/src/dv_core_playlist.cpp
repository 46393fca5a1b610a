#include "sdk/dv_core_playlist.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "ffmpeg_additions/playlist_text.h"
#include "platform/log.h"

namespace {

constexpr std::string_view kHeaderHead = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:";
constexpr std::string_view kHeaderTail = "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
constexpr std::string_view kEndLine = "#EXT-X-ENDLIST\n";

// The longest text the reader takes, in whole seconds over all entries.
constexpr int64_t kMaxTotalSeconds = ffmpeg_additions::kMaxPlaylistDurationUs / 1000000;

// Truncation toward zero into 32 bits, refused where the conversion would be undefined.
bool to_int32(double value, int32_t* out) {
  if (!std::isfinite(value)) return false;
  double t = std::trunc(value);
  if (t < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      t > static_cast<double>(std::numeric_limits<int32_t>::max()))
    return false;
  *out = static_cast<int32_t>(t);
  return true;
}

// A url that the reader reads back as exactly this item: one line (no control character), not
// taken for a tag or a comment ("#"), nothing the reader would cut (blanks at either end) and not
// longer than the longest item url it takes.
bool safe_url(const std::optional<std::string>& url) {
  if (!url || url->empty() || url->size() > ffmpeg_additions::kMaxItemUrlLength) return false;
  if (url->front() == '#' || url->front() == ' ' || url->back() == ' ') return false;
  return !ffmpeg_additions::has_control_character(*url);
}

// An ad's entry, checked and measured before anything is written (the video's segments are written
// from their list, see Plan).
struct Entry {
  const DVCoreSchemeURLItem* segment;
  int32_t seconds;
  std::string_view tag;
};

// Adds the segment's whole seconds to `total`; false when the segment cannot be written so that
// the reader reads it back as it is: the reader takes no negative duration ("#EXTINF:-3" is
// invalid, "-0.5" would read 0) and no text longer in all than kMaxTotalSeconds.
bool fits(const DVCoreSchemeURLItem* segment, int64_t* total, int32_t* seconds) {
  if (!segment || !safe_url(segment->url()) || !(segment->seconds() >= 0.0) ||
      !to_int32(segment->seconds(), seconds) || *total + *seconds > kMaxTotalSeconds)
    return false;
  *total += *seconds;
  return true;
}

void log_refused(const char* list, size_t index) {
  platform::log_plain("DVCoreCreatePlaylistURL: %s segment %zu refused (missing or unsafe url, or "
                      "bad duration)", list, index);
}

// As `fits`, logging a refusal; the segment's entry is added to `entries` when it is not null.
bool add_entry(std::vector<Entry>* entries, int64_t* total, const DVCoreSchemeURLItem* segment,
               std::string_view tag, const char* list, size_t index) {
  int32_t seconds = 0;
  if (!fits(segment, total, &seconds)) {
    log_refused(list, index);
    return false;
  }
  if (entries) entries->push_back({segment, seconds, tag});
  return true;
}

// What the writer finds of a play's video segments, without writing or logging anything.
DVCoreVideoSegments::Check check_video(const DVCoreSchemeURLItemList& segments) {
  DVCoreVideoSegments::Check check;
  for (size_t i = 0; i < segments.size(); ++i) {
    int32_t seconds = 0;
    if (!fits(segments[i].get(), &check.wholeSeconds, &seconds)) {
      check.refused = i;
      return check;
    }
    check.seconds += segments[i]->seconds();
    check.urlBytes += segments[i]->url()->size();
  }
  return check;
}

template <typename Int>
void append_number(std::string* text, Int value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text->append(digits, end);
}

// Whether the caller gave the text up: a long play's text is given up between two entries.
bool given_up(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

constexpr std::string_view kInf = "#EXTINF:";
// The most an entry adds besides its tag and its address: "#EXTINF:", the seconds, two line feeds.
constexpr size_t kEntryBytes = kInf.size() + 12 + 2;

void append_entry(std::string* text, int32_t seconds, std::string_view tag, const std::string& url) {
  *text += kInf;
  append_number(text, seconds);
  *text += tag;
  *text += '\n';
  *text += url;
  *text += '\n';
}

// A play's entries: the pre-rolls, checked and measured one by one (a handful), and the video
// segments, which its list's own check has gone through once already: they are written straight
// from the records into a text reserved at its final size, with no list of entries beside them.
struct Plan {
  std::vector<Entry> preRolls;
  const DVCoreSchemeURLItemList* video = nullptr;
  DVCoreVideoSegments::Check videoCheck;
  std::string start;  // the first video entry's tag
  int32_t target = 0;
};

// The header, "#EXTINF:<seconds><tag>\n<url>\n" per entry, the end line; nullopt when given up,
// or when a video record was rewritten since its list was checked into one the reader would not
// read back as it is.
std::optional<std::string> write_text(const Plan& plan, const std::atomic<bool>* stop) {
  size_t size = kHeaderHead.size() + 12 + kHeaderTail.size() + kEndLine.size();
  for (const Entry& e : plan.preRolls) size += kEntryBytes + e.tag.size() + e.segment->url()->size();
  if (plan.video)
    size += plan.video->size() * kEntryBytes + plan.start.size() + plan.videoCheck.urlBytes;
  std::string text;
  text.reserve(size);
  text += kHeaderHead;
  append_number(&text, plan.target);
  text += kHeaderTail;
  for (const Entry& e : plan.preRolls) {
    if (given_up(stop)) return std::nullopt;
    append_entry(&text, e.seconds, e.tag, *e.segment->url());
  }
  if (plan.video) {
    const DVCoreSchemeURLItemList& video = *plan.video;
    for (size_t i = 0; i < video.size(); ++i) {
      if (given_up(stop)) return std::nullopt;
      const DVCoreSchemeURLItem& segment = *video[i];
      int32_t seconds = 0;
      if (!segment.url() || !to_int32(segment.seconds(), &seconds) || seconds < 0) {
        log_refused("video", i);
        return std::nullopt;
      }
      append_entry(&text, seconds, i == 0 ? std::string_view(plan.start) : std::string_view(), *segment.url());
    }
  }
  text += kEndLine;
  return text;
}

// The item's entries in the text's order (pre-rolls, then the video), the start tag (which the
// first video entry carries) and the target into `plan`; false when the item's text cannot be
// written or is given up. With `plan` null the item is only checked.
bool plan_item(const DVCorePlayerItemInternal* item, Plan* plan, const std::atomic<bool>* stop) {
  if (!item || item->videoURLs().empty()) return false;
  if (given_up(stop)) return false;

  const auto& pre = item->preAdURLs();
  std::string start;
  if (item->startTime() >= 1) {
    // Milliseconds in 64 bits; a start time that large cannot be written.
    if (item->startTime() > std::numeric_limits<int64_t>::max() / 1000) return false;
    start = " START_TIME ";
    append_number(&start, item->startTime() * 1000);
  }
  // The list's own check, which its maker may have had made already.
  const DVCoreVideoSegments::Check check = item->videoSegments()->checked(check_video);
  if (check.refused) {
    log_refused("video", *check.refused);
    return false;
  }
  int32_t target = 0;
  if (!to_int32(check.seconds * 1000.0, &target)) return false;

  int64_t total = check.wholeSeconds;
  std::vector<Entry>* preRolls = plan ? &plan->preRolls : nullptr;
  if (preRolls) preRolls->reserve(pre.size());
  for (size_t i = 0; i < pre.size(); ++i) {
    if (given_up(stop)) return false;
    const bool long_ad = pre[i] && pre[i]->seconds() > 60.0;
    if (!add_entry(preRolls, &total, pre[i].get(), long_ad ? " PRE_AD 0" : " PRE_AD", "pre-roll", i)) return false;
  }
  if (plan) {
    plan->video = &item->videoURLs();
    plan->videoCheck = check;
    plan->start = std::move(start);
    plan->target = target;
  }
  return true;
}

}  // namespace

std::optional<std::string> DVCoreCreatePlaylistURL(const DVCorePlayerItemInternal* item,
                                                   const std::atomic<bool>* stop) {
  Plan plan;
  if (!plan_item(item, &plan, stop)) return std::nullopt;
  return write_text(plan, stop);
}

bool DVCoreCanCreatePlaylistURL(const DVCorePlayerItemInternal* item) { return plan_item(item, nullptr, nullptr); }

std::optional<std::string> DVCoreCreateMidAdPlaylistText(const DVCoreSchemeURLItemList& midAds) {
  if (midAds.empty()) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(midAds.size());
  double sum = 0.0;
  int64_t total = 0;
  for (size_t i = 0; i < midAds.size(); ++i) {
    if (!add_entry(&entries, &total, midAds[i].get(), " MID_AD", "mid-roll", i)) return std::nullopt;
    sum += midAds[i]->seconds();
  }
  Plan plan;
  if (!to_int32(sum * 1000.0, &plan.target)) return std::nullopt;
  plan.preRolls = std::move(entries);
  return write_text(plan, nullptr);
}

void DVCoreCheckVideoSegments(const DVCoreVideoSegments& segments) { segments.checked(check_video); }
