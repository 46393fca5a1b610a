#include "sdk/dv_core_playlist.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "ffmpeg_additions/playlist_text.h"
#include "platform/log.h"

namespace {

constexpr char kHeaderFormat[] =
    "#PLSEXTM3U\n#EXT-X-TARGETDURATION:%d\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n";
constexpr char kEndLine[] = "#EXT-X-ENDLIST\n";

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
  for (unsigned char c : *url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = platform::vformat(fmt, ap);
  va_end(ap);
  return s;
}

// Appends "#EXTINF:<seconds><tag>\n<url>\n" and adds the whole seconds written to `total`; false
// when the segment cannot be written so that the reader reads it back as it is: the reader takes
// no negative duration ("#EXTINF:-3" is invalid, "-0.5" would read 0) and no text longer in all
// than kMaxTotalSeconds.
bool append_entry(std::string* text, int64_t* total, const DVCoreSchemeURLItem* segment,
                  const std::string& tag, const char* list, size_t index) {
  int32_t seconds = 0;
  if (!segment || !safe_url(segment->url()) || !(segment->seconds() >= 0.0) ||
      !to_int32(segment->seconds(), &seconds) || *total + seconds > kMaxTotalSeconds) {
    platform::log_plain("DVCoreCreatePlaylistURL: %s segment %zu refused (missing or unsafe url, or "
                        "bad duration)", list, index);
    return false;
  }
  *total += seconds;
  *text += format("#EXTINF:%d", seconds);
  *text += tag;
  *text += '\n';
  *text += *segment->url();
  *text += '\n';
  return true;
}

}  // namespace

std::optional<std::string> DVCoreCreatePlaylistURL(const DVCorePlayerItemInternal* item) {
  if (!item || item->videoURLs().empty()) return std::nullopt;

  std::string video;
  double sum = 0.0;
  int64_t total = 0;
  const auto& segments = item->videoURLs();
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string tag;
    if (i == 0 && item->startTime() >= 1) {
      // Milliseconds in 64 bits; a start time that large cannot be written.
      if (item->startTime() > std::numeric_limits<int64_t>::max() / 1000) return std::nullopt;
      tag = format(" START_TIME %" PRId64, item->startTime() * 1000);
    }
    if (!append_entry(&video, &total, segments[i].get(), tag, "video", i)) return std::nullopt;
    sum += segments[i]->seconds();
  }
  int32_t target = 0;
  if (!to_int32(sum * 1000.0, &target)) return std::nullopt;

  std::string text = format(kHeaderFormat, target);
  const auto& pre = item->preAdURLs();
  for (size_t i = 0; i < pre.size(); ++i) {
    const bool long_ad = pre[i] && pre[i]->seconds() > 60.0;
    if (!append_entry(&text, &total, pre[i].get(), long_ad ? " PRE_AD 0" : " PRE_AD", "pre-roll", i))
      return std::nullopt;
  }
  text += video;
  text += kEndLine;
  return text;
}

std::optional<std::string> DVCoreCreateMidAdPlaylistText(const DVCoreSchemeURLItemList& midAds) {
  if (midAds.empty()) return std::nullopt;
  std::string entries;
  double sum = 0.0;
  int64_t total = 0;
  for (size_t i = 0; i < midAds.size(); ++i) {
    if (!append_entry(&entries, &total, midAds[i].get(), " MID_AD", "mid-roll", i)) return std::nullopt;
    sum += midAds[i]->seconds();
  }
  int32_t target = 0;
  if (!to_int32(sum * 1000.0, &target)) return std::nullopt;
  return format(kHeaderFormat, target) + entries + kEndLine;
}
