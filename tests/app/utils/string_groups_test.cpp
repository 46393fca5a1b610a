// The text groups against independent references where one exists: md5sum, iconv and python3's
// URL quoting; the rest against the values the groups are defined by.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "app/utils/addition.h"
#include "app/utils/date_groups.h"
#include "app/utils/file_refer.h"
#include "app/utils/format_time.h"
#include "app/utils/string_groups.h"
#include "app/utils/url_utils.h"
#include "support/media.h"
#include "support/test_paths.h"

using apputils::OrderedJson;

namespace {

// Makes one shell word of any text. A single quote can't be escaped inside single quotes, so each
// one closes the quoting, adds \' and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The text written to a scratch file, then `command` run over it.
std::string overFile(const std::string& text, const std::string& command) {
  const std::string file = testsupport::make_scratch_dir("text") + "/in";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it. Going through a file also keeps the text itself out of the
  // shell's parsing.
  std::ofstream(file, std::ios::binary) << text;
  return testsupport::run_command("cat " + shellQuote(file) + " | " + command);
}

// Gives the 127 characters from 1 to 127. NUL is left out because the digest stops at it. The int
// counter matters too: a signed char could never reach 128, so the loop would not end.
std::string allAscii() {
  std::string s;
  for (int c = 1; c < 128; ++c) s += static_cast<char>(c);
  return s;
}

// Pins the time zone for the dates read and written, and puts it back.
struct PinnedZone {
  explicit PinnedZone(const char* tz) {
    // The value is copied because setenv may invalidate the pointer getenv returned. An unset TZ
    // leaves saved empty, so the destructor can tell it from a TZ set to empty text.
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so tzset has to follow each change of TZ, here and in the
    // destructor.
    tzset();
  }
  ~PinnedZone() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};

}  // namespace

TEST(TextGroups, DigestsMatchMd5sum) {
  for (const std::string& text : {std::string(""), std::string("zizezer"), std::string("全景视频"),
                                 std::string("emoji 😀 and \t tab"), allAscii()}) {
    // md5sum prints 32 hex digits and then a file name, so only the first 32 characters count. The
    // short digest is the first half of the long one, not its middle.
    const std::string want = overFile(text, "md5sum").substr(0, 32);
    EXPECT_EQ(Addition::md5Digest(text), want) << text;
    EXPECT_EQ(Addition::md5Digest16(text), want.substr(0, 16));
    EXPECT_EQ(Common::md5Encryption(text), want);
  }
}

// Counts bytes in GB18030, not characters: "中文字符" gives 8 at two bytes each, and "😀𠀀" also gives 8
// at four bytes each.
TEST(TextGroups, Gb18030CountMatchesIconv) {
  for (const std::string& text : {std::string("abc"), std::string("中文字符"), std::string("混合 mixed 文本"),
                                 std::string("😀𠀀"), std::string("€ and ￥"), std::string("")}) {
    const std::string bytes = overFile(text, "iconv -f UTF-8 -t GB18030 | wc -c");
    // atoll skips the leading blanks that some versions of wc print.
    EXPECT_EQ(Addition::count(text), std::atoll(bytes.c_str())) << text;
  }
}

TEST(TextGroups, EscapesMatchPythonQuoting) {
  const std::string text = allAscii() + "中文😀";
  const std::string py = "python3 -c 'import sys,urllib.parse; s=sys.stdin.buffer.read().decode(); "
                         "sys.stdout.write(urllib.parse.quote(s, safe=\"\"))'";
  // With safe="" Python leaves just letters, digits and _ . - ~ unescaped. It reads raw bytes, so
  // the \r in the text is not turned into a line feed before quoting.
  const std::string quoted = overFile(text, py);
  ASSERT_FALSE(quoted.empty());
  EXPECT_EQ(Addition::escape(text), quoted);
  EXPECT_EQ(Utils::encodedURIComponent(text), quoted);
  std::string noTilde = quoted;
  // encodeUrl differs from the other two in escaping the tilde as well. The search can resume at p
  // because "%7E" contains no tilde.
  for (size_t p = noTilde.find('~'); p != std::string::npos; p = noTilde.find('~', p)) noTilde.replace(p, 1, "%7E");
  EXPECT_EQ(Utils::encodeUrl(text), noTilde);
  // Unescaping decodes: the escaped text comes back whole.
  EXPECT_EQ(Addition::unescape(quoted), text);
  EXPECT_EQ(Utils::decodeUrl(std::string("a+b%20c")), "a b c");
  // Each of these fails as a whole instead of being decoded in part. "%C3%28" has valid hex digits
  // but yields broken UTF-8, since the lead byte C3 needs a continuation byte and 28 is not one.
  for (const char* bad : {"%", "%4", "%G1", "%C3%28", "100%"}) EXPECT_FALSE(Addition::unescape(bad)) << bad;
  // Absent input is treated differently: encodedURIComponent gives empty text, encodeUrl gives no
  // value.
  EXPECT_EQ(Utils::encodedURIComponent(std::nullopt), "");
  EXPECT_FALSE(Utils::encodeUrl(std::nullopt));
}

TEST(TextGroups, QueryParsingAndJoining) {
  // A repeated name collects its values in a list, a name without "=" gets empty text, and the
  // piece with an empty name is dropped. Passing false below keeps the first value instead of a
  // list, so "a" is "1".
  auto parsed = Utils::parseQueryComponentsFromQueryString(std::string("a=1&b=2&a=3&c&=x"));
  EXPECT_EQ(parsed, (OrderedJson{{"a", {"1", "3"}}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(Utils::parseQueryComponentsFromQueryString(std::string("a=1&b=2&a=3&c&=x"), false),
            (OrderedJson{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  // Pieces split at their first "=", so "k=v=w" gives "v=w". Nothing is decoded: "%41" and "+"
  // stay as written.
  EXPECT_EQ(Utils::parseQueryComponentsFromQueryString(std::string("k=v=w&e=&%41=+")),
            (OrderedJson{{"k", "v=w"}, {"e", ""}, {"%41", "+"}}));
  EXPECT_TRUE(Utils::parseQueryComponentsFromQueryString(std::nullopt).empty());
  EXPECT_EQ(Utils::queryComponentsOfUrlString("zizezer://play/video/?a=1#top"), (OrderedJson{{"a", "1"}}));
  // Text without a question mark is taken as the query itself.
  EXPECT_EQ(Utils::queryComponentsOfUrlString("a=1&b=2"), (OrderedJson{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(Utils::joinQueryComponents(OrderedJson{{"v", "1"}}), "v=1");
  // A list is written out as one pair per value, so the two values of "a" end up side by side
  // although "b" stood between them in the input.
  EXPECT_EQ(Utils::joinQueryComponents(parsed), "a=1&a=3&b=2&c=");
  // This parser has other rules than the one above: the last value of a repeated name wins, and a
  // name without "=" is skipped.
  EXPECT_EQ(URLHandler::transQueryToDictionary("http://h/p?a=1&b=x=y&a=2&c"), (OrderedJson{{"a", "2"}, {"b", "x=y"}}));
  EXPECT_TRUE(URLHandler::transQueryToDictionary("no query").empty());
  // The value is escaped selectively: space, slash and tilde change while brackets, dot and star
  // stay. In the next check the space in the name "k y" is removed, not escaped, and "&" is used
  // because the address already has a query.
  EXPECT_EQ(URLHandler::stringByAppendingParams("http://h/p", OrderedJson{{"q", "a b/[1].*~"}, {"n", 5}}),
            "http://h/p?q=a%20b%2F[1].*%7E&n=5");
  EXPECT_EQ(Common::stringByAppendingParams("http://h/p?x=1", OrderedJson{{"k y", "v"}}), "http://h/p?x=1&ky=v");
  const OrderedJson params{{"a b", "c&d"}, {"e", "f"}};
  EXPECT_EQ(Addition::toQueryString("p", &params), "p?a%20b=c%26d&e=f");
  EXPECT_EQ(Addition::toQueryString("p?z=1", nullptr), "p?z=1");

  auto url = apputils::URL::parse("http://user:pw@host:81/path?a=1&a=2&b=3#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(Utils::queryComponentNamed(*url, "a", 1), "2");
  EXPECT_EQ(Utils::queryComponentNamed(*url, "a", 5), std::nullopt);
  // The index picks among repeated values only. "b" occurs once, so index 3 still gives "3",
  // whereas "a" has two values and index 5 gives nothing.
  EXPECT_EQ(Utils::queryComponentNamed(*url, "b", 3), "3");
  // An existing "b" is replaced in its place rather than added a second time, and the fragment
  // stays at the end.
  const auto replaced = Utils::URLByAppendingQueryComponentNamed(*url, "b", std::string("9"));
  EXPECT_EQ(replaced.absoluteString(), "http://host:81/path?a=1&a=2&b=9#frag");  // user and password dropped
  EXPECT_EQ(Utils::URLByRemovingQueryComponents(*url, {"a"}).absoluteString(), "http://host:81/path?b=3#frag");
  const auto token = Utils::URLByAppendingRandomToken(*url);
  // The random token is stored under the name "__" as four upper-case hex digits. The text varies
  // from run to run, so only its length and alphabet can be checked.
  const auto t = Utils::queryComponentNamed(token, "__");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 4u);
  EXPECT_EQ(t->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(url_type::isTel(*apputils::URL::parse("tel:10086")));
  EXPECT_EQ(url_type::appStoreID(*apputils::URL::parse("https://apps.apple.com/cn/app/id1234567?mt=8")), "1234567");
  // The host is compared without regard to case, and the path must hold "id" followed by digits,
  // which "none" lacks.
  EXPECT_TRUE(url_type::isAppStoreURL(*apputils::URL::parse("https://APPS.apple.com/app/id12")));
  EXPECT_FALSE(url_type::isAppStoreURL(*apputils::URL::parse("https://apps.apple.com/app/none")));
  EXPECT_FALSE(apputils::URL::parse("http://bad host/"));
}

// Each unit starts exactly at its length and the rest is cut off: 119 seconds is one minute, 120
// is two. A month is 30 days and a year 365, so 31535999 seconds, about 12.17 months, still reads
// as 12 months and one second more as a year.
TEST(TextGroups, RelativeTimesAtEachBoundary) {
  const platform::Date now{1800000000.0};
  struct Case {
    double offset;
    const char* want;
  };
  const Case cases[] = {
      {60, "刚刚"},          {-59, "刚刚"},          {-60, "1分钟前"},       {-90, "1分钟前"},
      {-119, "1分钟前"},     {-120, "2分钟前"},      {-3599, "59分钟前"},    {-3600, "1小时前"},
      {-7199, "1小时前"},    {-7200, "2小时前"},     {-10799, "2小时前"},    {-10800, "3小时前"},
      {-86399, "23小时前"},  {-86400, "1天前"},      {-172800, "2天前"},     {-259200, "3天前"},
      {-604799, "6天前"},    {-604800, "1周前"},     {-1209600, "2周前"},    {-1814400, "3周前"},
      {-2591999, "4周前"},   {-2592000, "1个月前"},  {-40 * 86400, "1个月前"}, {-31535999, "12个月前"},
      {-31536000, "1年前"},  {-63071999, "1年前"},   {-63072000, "2年前"},   {-59.9, "刚刚"},
      {-60.9, "1分钟前"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HumanInterval::humanIntervalAgoSinceNow({now.seconds_since_1970 + c.offset}, now), c.want) << c.offset;
  // A time 60 seconds ahead still counts as just now, but 120 seconds ahead is printed as a full
  // date in UTC.
  EXPECT_EQ(HumanInterval::humanIntervalAgoSinceNow({now.seconds_since_1970 + 120}, now), "2027-01-15 08:02:00 +0000");

  // The texts below carry no zone, so their distance from now depends on TZ. Shanghai is eight
  // hours ahead of UTC, which puts now at 16:00.
  PinnedZone zone("Asia/Shanghai");
  // 2027-01-15 16:00:00 in Shanghai is `now`.
  struct Until {
    const char* text;
    const char* want;
  };
  const Until until[] = {
      {"2027-01-15 16:30:00", "30分钟"}, {"2027-01-15 17:00:00", ""},     {"2027-01-15 18:30:00", "2小时"},
      {"2027-01-17 16:00:00", "2天"},    {"2027-01-15 15:59:30", "-0分钟"}, {"2027-01-16 16:00:00", ""},
      {"not a date", "-30000000分钟"},
  };
  // Exactly one hour or one day ahead gives empty text, and half a minute in the past keeps its
  // sign as "-0". A text that can't be read counts as time zero: -1800000000 / 60 is -30000000
  // minutes.
  for (const auto& u : until) EXPECT_EQ(HumanInterval::intervalSinceNowDate(u.text, now), u.want) << u.text;
}

TEST(TextGroups, NumbersTimesAndSizes) {
  EXPECT_EQ(Addition::hexWithNumber(255), "000000FF");
  EXPECT_EQ(Addition::hexWithNumber(4294967295LL), "FFFFFFFF");
  // Eight digits is a minimum width, not a limit: a negative number shows all 64 bits of its two's
  // complement.
  EXPECT_EQ(Addition::hexWithNumber(-1), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(FormatTime::stringTimeFormatWithSeconds(3599), "59:59");
  // The hours part appears from 3600 seconds on; one second less still reads "59:59".
  EXPECT_EQ(FormatTime::stringTimeFormatWithSeconds(3600), "01:00:00");
  EXPECT_EQ(FormatTime::noColonstringTimeFormatWithSeconds(65), "01分05秒");
  EXPECT_EQ(FormatTime::noColonstringTimeFormatWithSeconds(3725), "01小时02分05秒");
  struct Total {
    const char* text;
    const char* want;
  };
  for (const Total t : {Total{"02:05", "125"}, Total{"1:02:05", "3725"}, Total{"1:2:3:4", "0"}, Total{"90", "90"},
                        Total{"x:y", "0"}, Total{"2147483647:59", "128849018879"}})
    EXPECT_EQ(FormatTime::formatTotalTime(t.text), t.want) << t.text;
  EXPECT_EQ(Size::getSpacestringWithSize(0), "0.0 M");
  // 100000 / 1048576 is about 0.095. This function shows it as 0.0, while longLongSizeToString
  // below shows 0.1 and puts no space before the unit.
  EXPECT_EQ(Size::getSpacestringWithSize(100000), "0.0 M");
  EXPECT_EQ(Size::getSpacestringWithSize(1048576), "1.0 M");
  EXPECT_EQ(Size::getSpacestringWithSize(1610612736), "1.50 G");
  EXPECT_EQ(Addition::longLongSizeToString("100000"), "0.1M");
  EXPECT_EQ(Addition::longLongSizeToString("1610612736"), "1.50G");
  EXPECT_EQ(HexConversion::decimalTOBinary(std::string("10")), "1010");
  EXPECT_EQ(HexConversion::decimalTOBinary(std::string("0")), "0");
  EXPECT_EQ(HexConversion::decimalTOBinary(std::string("65534")), "1111111111111110");
  // 65534 is the largest value converted here; 65535 gives no value, just as absent input does.
  EXPECT_EQ(HexConversion::decimalTOBinary(std::string("65535")), std::nullopt);
  EXPECT_EQ(HexConversion::decimalTOBinary(std::nullopt), std::nullopt);
}

TEST(TextGroups, ChecksAndPatterns) {
  struct Vid {
    const char* text;
    bool want;
  };
  // "NjQ0MTk2ODA0" is Base64 of 644196804; "Mw==" of 3.
  const Vid vids[] = {{"XNjQ0MTk2ODA0", true}, {"xNjQ0MTk2ODA0", true}, {"id_NjQ0MTk2ODA0", true},
                      {"NjQ0MTk2ODA0", true},  {"XMw==", false},        {"XNDA=", false},
                      {"XNjQ0-MTk2", false},   {"", false},             {"X NjQ0", false},
                      {"XNTAw", true},         {"abc", false}};
  // The prefixes X, x and id_ are optional, and the rest must be Base64 of a number that is not
  // too small: "NTAw" is 500 and passes, "NDA=" is 40 and fails.
  for (const auto& v : vids) EXPECT_EQ(Addition::isVideoID(v.text), v.want) << v.text;

  EXPECT_TRUE(Common::stringContainsEmoji("a😀"));
  EXPECT_TRUE(Common::stringContainsEmoji("1\u20E3"));
  EXPECT_FALSE(Common::stringContainsEmoji("\u2764\uFE0F"));
  EXPECT_TRUE(Common::stringContainsEmoji("\u00A9"));
  EXPECT_FALSE(Common::stringContainsEmoji("中文"));
  // A flag is one cluster whose first code point lies in the tested range.
  EXPECT_EQ(Common::stringContainsEmojiCount("😀x😀🇨🇳"), 3);
  // A Chinese character counts as two and an ASCII letter as one: 1 + 1 + 2 = 4.
  EXPECT_EQ(Common::wordCount("ab中"), 4u);
  EXPECT_TRUE(Common::standardText("张三abc"));
  EXPECT_FALSE(Common::standardText("1abc"));
  EXPECT_FALSE(Common::standardText("a"));

  EXPECT_TRUE(RegexExpression::isMatchedByRegex("Hello World", "world"));
  EXPECT_FALSE(RegexExpression::isMatchedByRegex("Hello", "("));
  // Matching ignores case, so [a-z0-9] also takes the capitals in "XAB12".
  EXPECT_EQ(RegexExpression::stringByMatching("vid=XAB12&x", "X[a-z0-9]+"), "XAB12");
  EXPECT_EQ(RegexExpression::stringByReplacingOccurrencesOfRegex("a1b22", "(\\d+)", "<$1>"), "a<1>b<22>");
  // A pattern that doesn't compile gives no value here and false in isMatchedByRegex; neither
  // throws.
  EXPECT_EQ(RegexExpression::stringByReplacingOccurrencesOfRegex("a", "[", "x"), std::nullopt);

  struct Form {
    const char* text;
    bool mobile, six, password;
  };
  const Form forms[] = {{"13812345678", true, false, false}, {"17012345678", true, false, false},
                        {"12812345678", false, false, false}, {"123456", false, true, false},
                        {"a12345", false, false, true},       {"a1234", false, false, false},
                        {"1abcdef", false, false, false},     {"a123456789012345", false, false, true},
                        {"a1234567890123456", false, false, false}};
  // Each text goes through all three checks, so a rule that grows too wide shows up in another
  // column. A password starts with a letter and has 6 to 16 characters: the samples with 5 and 17
  // fail.
  for (const auto& f : forms) {
    EXPECT_EQ(Regular::validateMobile(std::string(f.text)), f.mobile) << f.text;
    EXPECT_EQ(Check::validateSixNumber(std::string(f.text)), f.six) << f.text;
    EXPECT_EQ(Regular::validatePassword(std::string(f.text)), f.password) << f.text;
  }
  EXPECT_FALSE(Regular::validateMobile(std::nullopt));

  EXPECT_EQ(Addition::trim(" \t中文\n\u3000"), "中文");
  // Only the pair \r\n is removed; a lone \n stays.
  EXPECT_EQ(Addition::replaceNewLineWithBlank("a\r\nb\nc"), "ab\nc");
  EXPECT_EQ(Addition::replaceQuoteWithBlank("a\"b"), "ab");
  // A single quote leaves a space behind, whereas a double quote just disappears.
  EXPECT_EQ(Addition::replaceSingleQuoteWithBlank("a'b"), "a b");
  EXPECT_TRUE(Addition::isContainSpace("a b"));
}

TEST(TextGroups, FileWritesReportFailure) {
  const std::string dir = testsupport::make_scratch_dir("fileio");
  const std::string file = dir + "/log.txt";
  std::string error;
  ASSERT_TRUE(FileIO::writeToEndOfFile("第一行", file, "GB18030", &error)) << error;
  ASSERT_TRUE(FileIO::writeToEndOfFile("second", file, "GB18030", &error)) << error;
  // The file is converted back from GB18030 to compare it. The second write keeps the first text,
  // with \r\n between the two.
  EXPECT_EQ(testsupport::run_command("iconv -f GB18030 -t UTF-8 " + shellQuote(file)), "第一行\r\nsecond");
  // The write fails: no folder, a folder in place of the file, text that is not UTF-8.
  EXPECT_FALSE(FileIO::writeToEndOfFile("x", dir + "/missing/log.txt", "UTF-8", &error));
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  // The error argument may be left out; the result alone reports the failure.
  EXPECT_FALSE(FileIO::writeToEndOfFile("x", dir + "/folder", "UTF-8"));
  EXPECT_FALSE(FileIO::writeToEndOfFile("\xff", file, "UTF-8"));
  EXPECT_FALSE(FileIO::writeToEndOfFile("x", file, "no-such-encoding"));

  EXPECT_TRUE(FileRefer::makedir(dir + "/a/b/c"));
  // Repeating the call succeeds, so a folder that exists already is no error. A regular file in
  // the middle of the path is one.
  EXPECT_TRUE(FileRefer::makedir(dir + "/a/b/c"));
  EXPECT_FALSE(FileRefer::makedir(file + "/sub"));
}
