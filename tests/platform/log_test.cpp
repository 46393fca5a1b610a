/*
 * Checks the text a log line ends up with. One part feeds strings straight to the URL redaction
 * and to the escaping and compares the results with literals. Another sends formatted messages
 * through the logger into a sink that collects them, so formatting, redaction and prefix are seen
 * together. The sink and the stdout switch outlive a test, so the test that changes them puts them
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace {

TEST(LogRedaction, SecretsInUrlsNeverReachALine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Parameter names match whole and in either case: TOKEN is masked, while d=1 beside did=2 stays.
  // A masked value ends at an ampersand, a quote or a hash, and the text after it is kept.
  const Case cases[] = {
      {"GET http://user:pw@host:80/a?x=1", "GET http://***@host:80/a?x=1"},
      {"url=http://h/p?ep=abc&sid=1&ctype=2&token=t&ev=1&oip=9&did=d",
       "url=http://h/p?ep=***&sid=***&ctype=2&token=***&ev=1&oip=***&did=***"},
      {"rwstream://[[:url=\"http://h/f?TOKEN=z\":]]", "rwstream://[[:url=\"http://h/f?TOKEN=***\":]]"},
      {"no url here", "no url here"},
      {"two http://a/?sid=1 and https://b/c?d=1&did=2#frag",
       "two http://a/?sid=*** and https://b/c?d=1&did=***#frag"},
      {"http://h/path", "http://h/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redact_urls(c.text), c.want) << c.text;
}

TEST(LogRedaction, SinkReceivesRedactedPrefixedLines) {
  std::vector<std::string> lines;
  platform::set_log_to_stdout(false);
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  // The URL comes in as an argument, so masking has to work on the formatted text, not on the
  // format string.
  platform::log_info("open %s", "http://h/x?ep=secret");
  platform::log_error("failed %d", 7);
  // The sink holds a reference to the local vector, so it must be gone before the test returns.
  platform::set_log_sink({});
  platform::set_log_to_stdout(true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "quvix:open http://h/x?ep=***");
  EXPECT_EQ(lines[1], "quvix_err:failed 7");
}

// Text from outside goes into a line with nothing in it that a terminal acts on or that starts a line,
// every byte still readable; text that is plain (Chinese included) is kept as it is.
TEST(LogEscape, OutsideTextCannotActOnTheTerminalOrForgeALine) {
  struct Case {
    // A std::string, since one input holds a nul byte that would end a C string early.
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Living Room \"TV\" 客厅", "Living Room \"TV\" 客厅"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"one\r\ntwo\tthree", "one\\x0d\\x0atwo\\x09three"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},               // U+009B, the one-byte CSI
      {"sep \xe2\x80\xa8", "sep \\xe2\\x80\\xa8"},          // U+2028
      {"bad \xff\xc0\xaf \xed\xa0\x80", "bad \\xff\\xc0\\xaf \\xed\\xa0\\x80"},  // not UTF-8
      {"cut \xe5\xae", "cut \\xe5\\xae"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::log_escape(c.in), c.want) << c.want;
  // Long input is cut: of 600 characters the first 512 stay, and three dots mark the cut.
  EXPECT_EQ(platform::log_escape(std::string(600, 'a')), std::string(512, 'a') + "...");
}

}  // namespace
