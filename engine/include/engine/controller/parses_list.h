// The controller's reading of the internal playlist text: the ad entries are cut out of the text
// and collected by group, the rest (the video) stays, with its start position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ParsesList {
 public:
  explicit ParsesList(std::string text) : mText(std::move(text)) {}

  // 0 on success, -1 when the text is not a playlist with a version and a target duration.
  int parses();

  const std::string& text() const { return mText; }
  // The text as parsed, moved out: a long play's text is not copied again.
  std::string takeText() { return std::move(mText); }
  const std::vector<std::pair<std::string, int>>& preAds() const { return mPre; }
  const std::vector<std::pair<std::string, int>>& postAds() const { return mPost; }
  const std::vector<std::pair<std::string, int>>& midAds() const { return mMid; }
  int64_t startTime() const { return mStartTime; }
  double targetDuration() const { return mTargetDuration; }
  bool discontinuity() const { return mDiscontinuity; }

  // The value after `title` found at or after `*cursor`: white space skipped, up to the newline,
  // the cursor moved past it. Empty when the title is missing or no newline follows.
  std::string getTitleValue(const char* title, size_t* cursor);

 private:
  // As getTitleValue, a view into the text (valid until the text changes).
  std::string_view titleValue(std::string_view title, size_t* cursor) const;

  std::string mText;
  std::string mVersion;
  double mTargetDuration = 0;
  bool mDiscontinuity = false;
  std::vector<std::pair<std::string, int>> mPre, mPost, mMid;
  int64_t mStartTime = -1;
};

// True when a playlist line holds a control character other than the line end (such lines never
// reach a pipeline).
bool hasControlCharacters(const std::string& text);
