/*
 * Checks the small text, digest, screen and date helpers, mostly by running tables of inputs
 * through them. The two blank tests pin down rules that look like opposites but are not, for JSON
 * values and for plain text. Digests are compared with the openssl tool, the screen sizes rest on
 * replaced device facts, and the date cases need UTC so that their expected seconds hold on every
 * machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/utils/addition.h"
#include "app/utils/common.h"
#include "app/utils/format_time.h"
#include "platform/device.h"
#include "support/media.h"

using apputils::Json;
using apputils::Object;

TEST(CommonText, BlankMeansAbsentNullOrExactlyEmpty) {
  struct Case { Object value; bool blank; const char* what; };
  const Case cases[] = {
      {std::nullopt, true, "absent"},
      {Json(nullptr), true, "null"},
      {Json(""), true, "empty text"},
      {Json(" "), false, "a space is not blank"},
      {Json("\n"), false, "a line break is not blank"},
      {Json("a"), false, "text"},
      {Json(0), false, "a number"},
      {Json::array(), false, "a list"},
  };
  // Only absence, null and "" are blank; zero and an empty list are values. The table goes through
  // Object, which can be absent or hold a JSON null, while the checks after it reach the plain
  // text forms.
  for (const auto& c : cases) EXPECT_EQ(Common::isBlank(c.value), c.blank) << c.what;
  EXPECT_TRUE(Common::isBlank(std::optional<std::string>()));
  EXPECT_TRUE(Common::isBlank(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(Common::isBlank(""));
  EXPECT_FALSE(Common::isBlank(" "));
  // Unlike isNotBlankString, this one trims line breaks too.
  EXPECT_TRUE(Common::isTrimedBlank(Json(" \t\n ")));
}

TEST(AdditionText, NotBlankStringTrimsOnlySpacesAndTabs) {
  struct Case { Object value; bool notBlank; const char* what; };
  const Case cases[] = {
      {std::nullopt, false, "absent"},
      {Json(nullptr), false, "null"},
      {Json(""), false, "empty"},
      {Json(" \t "), false, "spaces and tabs"},
      {Json("\n"), true, "a line break is not trimmed"},
      {Json(" x "), true, "text with spaces"},
      {Json(5), false, "a number is not a text"},
  };
  // This is not the negation of isBlank: a single space and a number are false in both, so one
  // can't replace the other.
  for (const auto& c : cases) EXPECT_EQ(Addition::isNotBlankString(c.value), c.notBlank) << c.what;
}

TEST(AdditionText, Md5DigestMatchesTheOpensslTool) {
  const std::string inputs[] = {"", "a", "abc", "message digest", std::string(100, 'x'), "中文"};
  for (const auto& in : inputs) {
    const char* path = "md5_input.bin";
    FILE* f = std::fopen(path, "wb");
    ASSERT_TRUE(f);
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
    int status = 0;
    // With -r openssl prints the digest first and the file name after it, so the first 32
    // characters are the digest.
    std::string out = testsupport::run_command(std::string("openssl dgst -md5 -r ") + path, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Addition::md5Digest(in), out.substr(0, 32)) << in;
    EXPECT_EQ(Addition::md5Digest16(in), out.substr(0, 16)) << in;
    std::remove(path);
  }
}

TEST(AdditionText, Md5DigestStopsAtTheFirstNul) {
  // The explicit length keeps all seven bytes; without it the constructor would stop at the NUL
  // and the test would compare "abc" with itself.
  const std::string with_nul("abc\0def", 7);
  EXPECT_EQ(Addition::md5Digest(with_nul), Addition::md5Digest("abc"));
  EXPECT_EQ(Addition::md5Digest(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AdditionScreen, WidthIsTheShorterSideInEitherOrientation) {
  struct Case { double w, h, want_w, want_h; };
  const Case cases[] = {{375, 667, 375, 667}, {667, 375, 375, 667}, {1280, 720, 720, 1280}};
  for (const auto& c : cases) {
    // Each round starts from the real facts, so the size of the round before doesn't carry over.
    // 667 by 375 has to give width 375 and height 667.
    platform::DeviceFacts f = platform::system_device_facts();
    f.screen_width = c.w;
    f.screen_height = c.h;
    platform::set_device_facts(f);
    EXPECT_EQ(Addition::screenWidth(), c.want_w);
    EXPECT_EQ(Addition::screenHeight(), c.want_h);
  }
  platform::reset_device_facts();
}

TEST(FormatTime, DateFromStringReadsTheFormatOrNothing) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case { const char* text; const char* format; std::optional<double> want; };
  // A format without a date falls on 2000-01-01, which begins at 946684800: 22:00 adds 79200 and
  // gives 946764000. The whole text must fit the format, so a trailing space fails, and February
  // 30 is refused instead of rolling over into March.
  const Case cases[] = {
      {"22:00", "HH:mm", 946764000},   // 2000-01-01 22:00 UTC
      {"06:00", "HH:mm", 946706400},
      {"2023-11-14 22:13:20", "yyyy-MM-dd HH:mm:ss", 1700000000},
      {"22-00", "HH:mm", std::nullopt},
      {"25:00", "HH:mm", std::nullopt},
      {"22:00 ", "HH:mm", std::nullopt},
      {"", "HH:mm", std::nullopt},
      {"2023-02-30 00:00:00", "yyyy-MM-dd HH:mm:ss", std::nullopt},
      {"at 07", "'at' HH", 946710000},
  };
  for (const auto& c : cases) {
    auto d = formatTime::dateFromString(c.text, c.format);
    // Stops the test on a mismatch, so the expected value is not read below when there is none.
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(d->seconds_since_1970, *c.want) << c.text;
    }
  }
  EXPECT_EQ(FormatTime::stringFromDate(platform::Date{1700000000}, "yyyy-MM-dd HH:mm:ss"),
            "2023-11-14 22:13:20");
  EXPECT_EQ(FormatTime::stringFromDate(platform::Date{946706400}, "HH"), "06");
}

TEST(CommonText, EveryTextFormTakesTheSameRule) {
  const std::string space = " ", empty;
  EXPECT_FALSE(Common::isBlank(space));
  EXPECT_TRUE(Common::isBlank(empty));
  EXPECT_FALSE(Addition::isNotBlankString(space));
  EXPECT_TRUE(Addition::isNotBlankString(std::string("x")));
  // The cast picks the const char* form; a null pointer counts as no text.
  EXPECT_FALSE(Addition::isNotBlankString(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(Addition::isNotBlankString(" \t"));
}
