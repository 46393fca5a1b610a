#include "engine/controller/parses_list.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

bool hasControlCharacters(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) return true;
  return false;
}

std::string ParsesList::getTitleValue(const char* title, size_t* cursor) {
  size_t at = mText.find(title, *cursor);
  if (at == std::string::npos) return {};
  size_t p = at + std::char_traits<char>::length(title);
  while (p < mText.size() && std::isspace(static_cast<unsigned char>(mText[p]))) ++p;
  size_t nl = mText.find('\n', p);
  if (nl == std::string::npos) {
    platform::log_error("ParsesList::getTitleValue no line end after %s", title);
    return {};
  }
  std::string value = mText.substr(p, nl - p);
  if (!value.empty() && value.back() == '\r') value.pop_back();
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
  cursor = 0;
  std::string target = getTitleValue("#EXT-X-TARGETDURATION:", &cursor);
  if (target.empty()) return -1;
  mTargetDuration = std::atof(target.c_str());
  mDiscontinuity = mText.find("#EXT-X-DISCONTINUITY") != std::string::npos;

  cursor = 0;
  for (;;) {
    const size_t entryStart = mText.find("#EXTINF:", cursor);
    std::string value = getTitleValue("#EXTINF:", &cursor);
    if (value.empty()) break;
    const size_t urlStart = cursor;
    const size_t urlEnd = mText.find('\n', urlStart);
    if (urlEnd == std::string::npos) break;
    std::string url = mText.substr(urlStart, urlEnd - urlStart);
    if (!url.empty() && url.back() == '\r') url.pop_back();
    if (value.find("AD") != std::string::npos) {
      const int seconds = std::atoi(value.c_str());
      if (value.find("PRE_AD") != std::string::npos) {
        mPre.emplace_back(url, seconds);
        platform::log_info("pre ad time %d", seconds);
      } else if (value.find("POST_AD") != std::string::npos) {
        mPost.emplace_back(url, seconds);
      } else if (value.find("MID_AD") != std::string::npos) {
        mMid.emplace_back(url, seconds);
        platform::log_info("mid ad time %d", seconds);
      }
      mText.erase(entryStart, urlEnd + 1 - entryStart);
      cursor = entryStart;
      continue;
    }
    if (value.find("START_TIME") != std::string::npos) {
      long long start = -1;
      if (std::sscanf(value.c_str(), "%*d START_TIME %lld", &start) != 1) start = -1;
      mStartTime = start;
      platform::log_info("ParsesList::parses video start time %lld", start);
    }
    cursor = urlEnd + 1;
  }
  platform::log_info("ParsesList::parses() over");
  return 0;
}
