/*
 * Splits a "#PLSEXTM3U" text into header values, ad lists and the video's own playlist. parses()
 * reads the headers, then walks the "#EXTINF:" entries with a cursor that titleValue() advances.
 * Ad entries are copied to their lists and cut out of mText, so what remains is the video's text.
 * Each -1 return comes before the first cut and leaves mText as it was.
 */
#include "engine/controller/parses_list.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "ffmpeg_additions/playlist_text.h"
#include "platform/log.h"

bool hasControlCharacters(const std::string& text) {
  return ffmpeg_additions::has_control_character(text, /*line_breaks_allowed=*/true);
}

std::string ParsesList::getTitleValue(const char* title, size_t* cursor) {
  return std::string(titleValue(title, cursor));
}

// The view points into mText and dies with the next change to it; getTitleValue() returns a copy
// instead. The cursor moves, to the start of the next line, only when a value is returned.
std::string_view ParsesList::titleValue(std::string_view title, size_t* cursor) const {
  const std::string_view text(mText);
  size_t at = text.find(title, *cursor);
  if (at == std::string_view::npos) return {};
  size_t p = at + title.size();
  while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
  size_t nl = text.find('\n', p);
  if (nl == std::string_view::npos) {
    platform::log_error("ParsesList::getTitleValue no line end after %.*s", static_cast<int>(title.size()), title.data());
    return {};
  }
  std::string_view value = text.substr(p, nl - p);
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  *cursor = nl + 1;
  return value;
}

int ParsesList::parses() {
  mPre.clear();
  mPost.clear();
  mMid.clear();
  mStartTime = -1;
  if (mText.rfind("#PLSEXTM3U", 0) != 0) return -1;
  size_t cursor = 0;
  mVersion = getTitleValue("#EXT-X-VERSION:", &cursor);
  if (mVersion.empty()) return -1;
  // Searched from the top again, because the headers may come in either order: asPlaylist() writes
  // the duration before the version.
  cursor = 0;
  std::string target = getTitleValue("#EXT-X-TARGETDURATION:", &cursor);
  if (target.empty()) return -1;
  mTargetDuration = std::atof(target.c_str());
  mDiscontinuity = mText.find("#EXT-X-DISCONTINUITY") != std::string::npos;

  cursor = 0;
  // Lines are looked at where they stand: a long play's text has tens of thousands of entries, and
  // only an ad's address is kept apart.
  constexpr std::string_view kInf = "#EXTINF:";
  for (;;) {
    // Same search from the same cursor as titleValue() makes, kept because cutting an ad needs the
    // entry's start.
    const size_t entryStart = mText.find(kInf, cursor);
    const std::string_view value = titleValue(kInf, &cursor);
    if (value.empty()) break;
    const size_t urlStart = cursor;
    const size_t urlEnd = mText.find('\n', urlStart);
    if (urlEnd == std::string::npos) break;
    std::string_view url = std::string_view(mText).substr(urlStart, urlEnd - urlStart);
    if (!url.empty() && url.back() == '\r') url.remove_suffix(1);
    if (value.find("AD") != std::string_view::npos) {
      // atoi stops at the first character that is not a digit, so "15 PRE_AD" gives 15.
      const int seconds = std::atoi(std::string(value).c_str());
      if (value.find("PRE_AD") != std::string_view::npos) {
        mPre.emplace_back(std::string(url), seconds);
        platform::log_info("pre ad time %d", seconds);
      } else if (value.find("POST_AD") != std::string_view::npos) {
        mPost.emplace_back(std::string(url), seconds);
      } else if (value.find("MID_AD") != std::string_view::npos) {
        mMid.emplace_back(std::string(url), seconds);
        platform::log_info("mid ad time %d", seconds);
      }
      // value and url are views into mText and must not be used after this. With entryStart 100
      // and urlEnd 139, 40 characters go, line break included, and the next line then begins at
      // 100, where the cursor is set.
      mText.erase(entryStart, urlEnd + 1 - entryStart);
      cursor = entryStart;
      continue;
    }
    if (value.find("START_TIME") != std::string_view::npos) {
      long long start = -1;
      // The skipped %*d is not counted, so "10 START_TIME 90000" returns 1 and gives 90000. If
      // several entries carry the mark, the last one decides.
      if (std::sscanf(std::string(value).c_str(), "%*d START_TIME %lld", &start) != 1) start = -1;
      mStartTime = start;
      platform::log_info("ParsesList::parses video start time %lld", start);
    }
    cursor = urlEnd + 1;
  }
  platform::log_info("ParsesList::parses() over");
  return 0;
}
