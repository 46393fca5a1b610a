// The "rwstream://" address grammar and the cache key, as tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "streamcache/cache_key.h"
#include "streamcache/scheme_resolver.h"

namespace streamcache {
namespace {

// Refused rows carry an empty url that is not compared, as url() is checked just for addresses
// that should parse.
TEST(RwsAddress, GrammarAcceptsOnlyWellFormedItems) {
  struct Case {
    std::string text;
    bool ok;
    const char* url;
  };
  // Length alone does not decide: the row with the key ur has the minimum of 24 characters and
  // still fails, and an empty url followed by a second item is longer and fails too.
  const Case cases[] = {
      // The shortest valid address: the prefix and one url item with a one-character value.
      {"rwstream://[[:url=\"a\":]]", true, "a"},
      {"rwstream://[[:url=\"\":]]", false, ""},                     // 23 characters
      {"rwstream://[[:ur=\"ab\":]]", false, ""},                    // 24 characters, no url
      {"rwstream://[[:url=\"\":]][[:a=\"b\":]]", false, ""},        // empty url
      {"rwstream://[[:url=\"a\":]][[:url=\"b\":]]", false, ""},     // two urls
      {"rwstream://[[:url=\"a\":]]x[[:playerid=\"1\":]]", false, ""},  // stray character between
      {"rwstream://[[:url=\"a\":]]x", false, ""},                   // stray character after
      {"xrwstream://[[:url=\"a\":]]", false, ""},                   // stray character before
      {"rwstream://[[:url=\"a\":]] [[:ads=\"0\":]]", false, ""},    // white space between items
      {"  \t rwstream://[[:url=\"a\":]]\r\n ", true, "a"},          // white space around is ignored
      {"RWSTREAM://[[:url=\"a\":]]", false, ""},                    // the prefix is case-sensitive
      {"rwstream://[[:url=\"a\":]", false, ""},                     // item not closed
      {"rwstream://[[:url=\"a\":]]]", false, ""},
      {"rwstream://[[:url=a:]][[:x=\"y\":]]", false, ""},           // value not quoted
      {"rwstream://[[:=\"a\":]][[:url=\"b\":]]", false, ""},        // empty key
      {"rwstream://[[:url=\"a\"]]", false, ""},
      {"rwstream://[[url=\"abc\":]]", false, ""},
      {"rwstream://[[:url=\"http://h/x\":]][[:playerid=\"3\":]][[:ads=\"1\":]][[:other=\"z\":]]", true,
       "http://h/x"},
      {"rwstream://[[:url=\"http://h/a\rb\":]]", false, ""},        // control characters in the url
      {"", false, ""},
  };
  for (const auto& c : cases) {
    rws_scheme_resolver_t parsed(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.url(), c.url) << c.text;
    }
  }
  // Backs the counts noted in the table: 11 characters of prefix and 13 of item make 24.
  EXPECT_EQ(std::string("rwstream://[[:url=\"a\":]]").size(), 24u);
}

// The value goes into a playerid item behind a valid url, so the address must parse in every row,
// even with an empty value, and a refusal comes from int_value alone.
TEST(RwsAddress, IntegerItemsReadAsSigned32BitDecimals) {
  struct Case {
    const char* value;
    bool ok;
    int want;
  };
  // A lone sign reads as 0 while an empty value is refused, and leading zeros stay decimal. The
  // lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit
  // int.
  const Case cases[] = {
      {"7", true, 7},           {"+7", true, 7},         {"-7", true, -7},
      {"+", true, 0},           {"-", true, 0},          {"007", true, 7},
      {"2147483647", true, 2147483647},                  {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
      {"7a", false, 0},         {" 7", false, 0},        {"", false, 0},
      {"0x10", false, 0},       {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("rwstream://[[:url=\"u\":]][[:playerid=\"") + c.value + "\":]]";
    rws_scheme_resolver_t parsed(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // No row wants -12345, so an accepted value that was not written to out would fail the
    // comparison.
    int out = -12345;
    EXPECT_EQ(parsed.int_value("playerid", out), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.value;
    }
  }
}

TEST(RwsAddress, FirstItemOfAKeyWinsAndKeysAreCaseSensitive) {
  rws_scheme_resolver_t parsed(
      "rwstream://[[:url=\"u\":]][[:ads=\"1\":]][[:ads=\"0\":]][[:PlayerId=\"4\":]]");
  ASSERT_TRUE(parsed.ok());
  // Neither ads item holds -1 and they differ, so reading 1 proves that the first one was used.
  int ads = -1, player = -1;
  EXPECT_TRUE(parsed.int_value("ads", ads));
  EXPECT_EQ(ads, 1);
  EXPECT_FALSE(parsed.int_value("playerid", player));
  // The repeated ads counts as well: url, ads, ads and PlayerId.
  EXPECT_EQ(parsed.keys().size(), 4u);
}

TEST(CacheKey, TakesTheTextAfterTheFileIdMarker) {
  // Longer than the 255 characters at which a key is cut; the row of 255 q's sits on that limit
  // and stays whole.
  const std::string long_id(300, 'k');
  struct Case {
    std::string url;
    std::string want;
  };
  // The marker matches in any mix of case, while the key keeps its own case and ends at the next
  // '/' or '?'. The key is empty when the marker is missing, lacks its closing '/' or has nothing
  // after it.
  const Case cases[] = {
      {"http://h/v/FILEID/Ab12?x=1", "Ab12"},
      {"http://h/v/FileId/Ab12/st", "Ab12"},
      {"http://h/v/fileid/Ab12", "Ab12"},
      {"http://h/v/fIlEiD/x-Y_z.9/seg.ts", "x-Y_z.9"},
      {"http://h/v/fileid/", ""},
      {"http://h/v/fileid/?q", ""},
      {"http://h/v/fileid", ""},
      {"http://h/v/file/Ab12", ""},
      {"http://h/fileid/a/fileid/b", "a"},
      {"http://h/fileid/" + long_id, std::string(255, 'k')},
      {"http://h/fileid/" + long_id + "/x", std::string(255, 'k')},
      {"http://h/fileid/" + std::string(255, 'q') + "/x", std::string(255, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_key_from_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace streamcache
