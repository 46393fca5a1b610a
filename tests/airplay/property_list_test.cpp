// The property-list codec against plistutil (libplist) as the independent reader and writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "airplay/property_list.h"
#include "support/test_paths.h"
#include "test_util.h"

using airplay::PlistValue;

namespace {

// Holds the codec to its contract from both sides: a sample tree must come back equal after a
// direct round trip and after plistutil has rewritten it, while values or documents outside the
// format must yield no result. The helpers form a chain: text goes to a uniquely named scratch
// file, plistutil converts it twice, and the final XML returns as a string for the reader. The
// tests share no state, but two of them need plistutil to be runnable.
std::string scratchFile(const std::string& content) {
  // mkstemp overwrites the six X's in place, so the template has to be a writable string;
  // afterwards it holds the real path.
  std::string name = testsupport::make_scratch_dir("plist") + "/in-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before another process opens it.
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

using airplay_test::readAll;

// plistutil converts to binary and back: what comes out is libplist's own XML writing of what it
// read from ours.
std::string throughPlistutil(const std::string& xml) {
  const std::string in = scratchFile(xml), bin = in + ".bin", out = in + ".xml";
  // Neither exit status is looked at and error output is dropped; callers judge a conversion by
  // the text that comes back.
  airplay_test::runCommand("plistutil -i " + in + " -o " + bin + " -f bin 2>/dev/null");
  airplay_test::runCommand("plistutil -i " + bin + " -o " + out + " -f xml 2>/dev/null");
  std::string text = readAll(out);
  std::remove(in.c_str());
  std::remove(bin.c_str());
  std::remove(out.c_str());
  return text;
}

PlistValue sample() {
  PlistValue video = PlistValue::emptyDict();
  // Values sit where a careless codec loses something. -9007199254740993 is -(2^53 + 1), which a
  // detour through double would round; the unsigned ones are 2^64 - 1 and 2^63, the first value
  // past the signed range. A literal CR LF would become a lone LF under XML line-end rules. The
  // raw bytes need their explicit length of 10 because they begin with NUL.
  video.dict = {{"videoID", PlistValue::string("v1")},
                {"videoTitle", PlistValue::string("长城 <4K> & \"more\" 😀")},
                {"playCount", PlistValue::integerValue(-9007199254740993LL)},
                {"bigId", PlistValue::unsignedValue(18446744073709551615ULL)},
                {"justAbove", PlistValue::unsignedValue(9223372036854775808ULL)},
                {"duration", PlistValue::realValue(12.25)},
                {"isFavorite", PlistValue::booleanValue(true)},
                {"isParanoma", PlistValue::booleanValue(false)},
                {"cr lf", PlistValue::string("a\r\nb\tc")},
                {"empty", PlistValue::string("")},
                {"raw", PlistValue::data(std::string("\0\1\2\xff bytes", 10))},
                {"when", PlistValue::date("2026-12-14T15:30:00Z")},
                {"none", PlistValue::emptyArray()},
                {"nothing", PlistValue::emptyDict()}};
  PlistValue videos = PlistValue::emptyArray();
  videos.array = {video, video};
  PlistValue result = PlistValue::emptyDict();
  result.dict = {{"pl", PlistValue::integerValue(20)}, {"videos", videos}};
  PlistValue root = PlistValue::emptyDict();
  root.dict = {{"msg", PlistValue::string("success")}, {"result", result}};
  return root;
}

}  // namespace

TEST(PropertyList, RoundTripsThroughItselfAndThroughLibplist) {
  const PlistValue root = sample();
  const auto xml = airplay::writePropertyList(root);
  ASSERT_TRUE(xml);
  auto back = airplay::readPropertyList(*xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, root);

  const std::string other = throughPlistutil(*xml);
  // Stops here on empty tool output, so that a plistutil failure is not mistaken for one in our
  // reader.
  ASSERT_FALSE(other.empty()) << "plistutil did not read our document";
  auto fromLibplist = airplay::readPropertyList(other);
  ASSERT_TRUE(fromLibplist) << other;
  EXPECT_EQ(*fromLibplist, root) << other;
}

TEST(PropertyList, RefusesValuesAPropertyListCannotHold) {
  struct Case {
    const char* what;
    PlistValue value;
  };
  PlistValue nested = PlistValue::emptyArray();
  // Runs limit + 2 times around an initial array, giving limit + 3 levels: a limit of 4 would mean
  // 6 wraps and 7 nested arrays.
  for (size_t i = 0; i <= airplay::kMaxPropertyListDepth + 1; ++i) {
    PlistValue outer = PlistValue::emptyArray();
    outer.array.push_back(std::move(nested));
    nested = std::move(outer);
  }
  PlistValue badKey = PlistValue::emptyDict();
  // The length 3 keeps the NUL and the y; a plain literal would end the key at "k".
  badKey.dict = {{std::string("k\0y", 3), PlistValue::string("v")}};
  // The UTF-8 rows each break a different rule: c3 is followed by a non-continuation byte, c0 af
  // spells "/" in two bytes, ed a0 80 encodes U+D800, and e4 b8 lacks its third byte.
  const Case cases[] = {
      {"NUL in text", PlistValue::string(std::string("a\0b", 3))},
      {"control character", PlistValue::string("bell\x07")},
      {"invalid UTF-8", PlistValue::string("\xc3\x28")},
      {"overlong UTF-8", PlistValue::string("\xc0\xaf")},
      {"surrogate in UTF-8", PlistValue::string("\xed\xa0\x80")},
      {"cut UTF-8", PlistValue::string("abc\xe4\xb8")},
      {"NaN", PlistValue::realValue(std::nan(""))},
      {"infinity", PlistValue::realValue(HUGE_VAL)},
      {"date text", PlistValue::date("yesterday")},
      {"key with NUL", badKey},
      {"too deep", nested},
  };
  for (const auto& c : cases) EXPECT_FALSE(airplay::writePropertyList(c.value)) << c.what;
}

TEST(PropertyList, DamagedDocumentsReadAsNothing) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  const std::string tail = "</plist>";
  // Each body goes inside a sound head and tail, so the body alone must cause the refusal. The
  // integers include 2^64 and -2^63 - 1, each one step outside the 64-bit ranges.
  const char* bodies[] = {
      "<dict><key>a</key><string>x</string>",             // unended
      "<dict><key>a</key></dict>",                        // key without value
      "<dict><string>x</string><string>y</string></dict>",  // value without key
      "<dict><key>a</key><integer>12x</integer></dict>",
      "<integer></integer>",
      "<integer>99999999999999999999</integer>",
      "<integer>18446744073709551616</integer>",
      "<integer>-9223372036854775809</integer>",
      "<real>1.5.2</real>",
      "<real>nan</real>",
      "<data>!!!!</data>",
      "<unknown>1</unknown>",
      "<string>a</string><string>b</string>",
      "<string><b>bold</b></string>",
      "",
  };
  for (const char* b : bodies) EXPECT_FALSE(airplay::readPropertyList(head + b + tail)) << b;
  EXPECT_FALSE(airplay::readPropertyList(""));
  EXPECT_FALSE(airplay::readPropertyList("not xml at all"));
  EXPECT_FALSE(airplay::readPropertyList(std::string(200000, '<')));
  std::string deep;
  // The tags balance, so nesting is the sole ground for refusal; a reader limit that admits 100
  // levels would break this expectation.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  EXPECT_FALSE(airplay::readPropertyList(head + deep + tail));
}

TEST(PropertyList, ReadsWhatOtherWritersWrite) {
  // libplist's own writing of a hand-made document, and a receiver-style event body.
  const std::string made =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>state</key><string>playing</string>"
      "<key>n</key><integer>+7</integer><key>r</key><real>-1e3</real><key>e</key><string>&#x4e2d;&amp;&lt;</string>"
      "</dict></plist>";
  // The first pass reads the hand-made spellings directly: +7 as 7, -1e3 as -1000 and &#x4e2d; as
  // 中. The second must find the same values in libplist's rewriting.
  for (const std::string& text : {made, throughPlistutil(made)}) {
    auto v = airplay::readPropertyList(text);
    ASSERT_TRUE(v) << text;
    ASSERT_TRUE(v->find("state"));
    EXPECT_EQ(v->find("state")->text, "playing");
    EXPECT_EQ(v->find("n")->integer, 7);
    EXPECT_EQ(v->find("r")->real, -1000.0);
    EXPECT_EQ(v->find("e")->text, "中&<");
  }
}
