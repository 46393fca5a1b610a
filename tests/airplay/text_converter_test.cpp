/*
 * Pins the behaviour of the airplay text converter: which code page a name resolves to, which
 * encodings can be opened, what valid, invalid and oversized input turns into, and which encoding
 * a document declares for itself. Most tests loop over a table of inputs and expected values. The
 * valid-text test instead takes its reference bytes from files written by a python script and
 * cross-checked with the iconv command line tool, so both must be available when it runs.
 * convertText takes the target encoding before the source encoding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "airplay/text_converter.h"
#include "test_util.h"

using airplay::convertText;
using airplay::encodingCodePage;

namespace {

// Binary mode keeps the encoded bytes exactly as stored. A file that cannot be opened gives an
// empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lets a mismatch print as readable bytes even when the text holds zeros or invalid sequences.
// Iterating as unsigned char matters: a negative char would widen to something like ffffff80 and
// be cut off by the four-byte buffer, which holds two digits, a space and the terminator.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

TEST(EncodingNames, CodePagesOfNames) {
  struct Case {
    std::string name;
    int cp;
  };
  // An unknown name answers -1. A trailing space is tolerated, as "cp1256 " shows, but "utf-8"
  // padded with 95 spaces is 100 characters long and is rejected.
  const Case cases[] = {
      {"Shift_JIS", 932}, {"shift_jis", 932}, {"SJIS", 932},       {"UTF-32LE", 65005}, {"utf-32le", 12000},
      {"UTF-32", 65005},  {"UTF-32BE", 12001}, {"", 0},            {"latin-2", -1},     {"cp1256 ", 1256},
      {"UTF-8", 65001},   {"utf-16", 1200},   {"UTF-16BE", 1201},  {"GB18030", 54936},  {"Big5", 950},
      {"EUC-KR", 51949},  {"ISO-8859-1", 28591}, {std::string(99, 'a'), -1}, {std::string(100, 'a'), -1},
      {"utf-8" + std::string(95, ' '), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(encodingCodePage(c.name), c.cp) << c.name;
}

TEST(EncodingNames, EveryCodePageGlibcKnowsOpensAndUnknownNamesConvertNothing) {
  const char* names[] = {"cp932", "ms_kanji", "big5-hkscs", "x-euc-jp", "macintosh", "ks_c_5601-1987", "gb2312",
                         "iso-8859-8-i", "koi8-ru", "ibm437", "cp1125", "johab", "x-mac-ce", "utf-7", "unicode",
                         "utf32be", "windows-874", "asmo-708", ""};
  for (const char* n : names) EXPECT_TRUE(airplay::canConvert("UTF-8", n)) << n;
  EXPECT_FALSE(airplay::canConvert("UTF-8", "latin-2"));
  EXPECT_FALSE(airplay::canConvert("UTF-8", "x-iscii-de"));
  // A name glibc knows but the table does not never reaches iconv.
  EXPECT_FALSE(airplay::canConvert("UTF-8", "ISO-8859-16"));
  EXPECT_EQ(convertText("abc", "UTF-8", "ISO-8859-16"), "");
}

TEST(TextConverter, ValidTextConvertsAsPythonAndTheIconvToolDo) {
  const std::string dir = std::string(ZZ_AIRPLAY_BUILD_DIR) + "/codecs";
  std::filesystem::create_directories(dir);
  // Counted so that the test cannot pass on nothing: if the script fails to run, its output is
  // empty and the loop below never executes.
  int samples = 0;
  for (int seed : {1, 2}) {
    // runCommand returns only after the script's output has ended, so the sample files can be read
    // as each line of label, encoding name and iconv tool name is parsed.
    std::istringstream list(airplay_test::runCommand("python3 " + airplay_test::scriptPath("codec_samples.py") + " " +
                                                     dir + " " + std::to_string(seed)));
    std::string label, name, tool;
    while (list >> label >> name >> tool) {
      const std::string utf8 = readFile(dir + "/" + label + ".utf8");
      const std::string enc = readFile(dir + "/" + label + ".enc");
      const std::string byTool =
          airplay_test::runCommand("iconv -f UTF-8 -t " + tool + " " + dir + "/" + label + ".utf8");
      // ASSERT leaves the test here, because without agreement between the two references there is
      // nothing reliable to compare the converter with.
      ASSERT_EQ(byTool, enc) << label << ": python and the iconv tool disagree";
      EXPECT_EQ(convertText(enc, "UTF-8", name), utf8) << label;
      EXPECT_EQ(convertText(utf8, name, "UTF-8"), enc) << label;
      // Into UTF-32 (through UTF-16 for iconv encodings) and back.
      const std::string u32 = convertText(enc, "UTF-32", name);
      EXPECT_EQ(convertText(u32, "UTF-8", "UTF-32"), utf8) << label;
      ++samples;
    }
  }
  EXPECT_EQ(samples, 16);
}

struct InvalidCase {
  const char* from;
  const char* to;
  std::string in;
  std::string want;
};

// The pinned '?' rules. UTF-8 replacements follow python's decode(errors="replace") one for one.
TEST(TextConverter, InvalidInputBecomesQuestionMarks) {
  // The explicit length of 2 keeps the zero byte of units such as 'A'. Units are stored in the
  // byte order of the host.
  auto u16 = [](std::initializer_list<std::uint16_t> units) {
    std::string s;
    for (std::uint16_t u : units) s.append(reinterpret_cast<const char*>(&u), 2);
    return s;
  };
  auto u32 = [](std::initializer_list<std::uint32_t> units) {
    std::string s;
    for (std::uint32_t u : units) s.append(reinterpret_cast<const char*>(&u), 4);
    return s;
  };
  // A truncated but so far valid sequence costs one '?', so E2 82 gives one, while ED A0 80 gives
  // three because A0 cannot follow ED. In D800 D800 DC00 only the first unit is unpaired; the
  // other two form U+10000, which is F0 90 80 80. Literals such as "\x82" "A" are split because a
  // hex escape would otherwise swallow the next letter.
  const InvalidCase cases[] = {
      {"UTF-8", "UTF-16", "\x80\x80", u16({'?', '?'})},
      {"UTF-8", "UTF-16", std::string("\xC0\x80", 2), u16({'?', '?'})},
      {"UTF-8", "UTF-16", "\xED\xA0\x80", u16({'?', '?', '?'})},
      {"UTF-8", "UTF-16", "\xF4\x90\x80\x80", u16({'?', '?', '?', '?'})},
      {"UTF-8", "UTF-16", "\xE2\x82", u16({'?'})},
      {"UTF-8", "UTF-16", "\xE2\x82" "A", u16({'?', 'A'})},
      {"UTF-8", "UTF-16", "\xF0\x9F\x98\x80", u16({0xD83D, 0xDE00})},
      {"UTF-8", "UTF-32", "\xFF" "a\xF8\x88\x80\x80\x80", u32({'?', 'a', '?', '?', '?', '?', '?'})},
      {"UTF-16", "UTF-8", u16({0xD800, 'A'}), "?A"},
      {"UTF-16", "UTF-8", u16({0xDC00, 0xD800}), "??"},
      {"UTF-16", "UTF-8", u16({0xD800, 0xD800, 0xDC00}), "?\xF0\x90\x80\x80"},
      {"UTF-16", "UTF-32", u16({'a', 0xDBFF}), u32({'a', '?'})},
      {"UTF-32", "UTF-8", u32({0x110000, 0xD800, 'b', 0x10FFFF}), "??b\xF4\x8F\xBF\xBF"},
      {"UTF-32", "UTF-16", u32({0xFFFFFFFF, 0x1F600}), u16({'?', 0xD83D, 0xDE00})},
      {"windows-1252", "UTF-8", "a\x81" "b", "a?b"},
      // iconv input units are bytes: an unencodable UTF-8 character costs one '?' per byte.
      {"UTF-8", "windows-1252", "\xE2\x82\xAC\xE4\xB8\xAD", "\x80???"},
      {"UTF-8", "UTF-16BE", "a\xFF", std::string("\0a\0?", 4)},
  };
  for (const InvalidCase& c : cases) EXPECT_EQ(hex(convertText(c.in, c.to, c.from)), hex(c.want)) << c.from << " " << hex(c.in);
}

TEST(TextConverter, FullOutputStopsWithoutWritingPastTheRoom) {
  struct Case {
    const char* from;
    const char* to;
    std::string in;
    std::size_t room;
    std::string want;
  };
  // Room is counted in output units, here single bytes. With room 3, "ab" leaves one byte, so just
  // the first of the three '?' fits. In the last case 'a' leaves two bytes, and the four-byte
  // character is dropped whole instead of being cut.
  const Case cases[] = {
      {"UTF-8", "windows-1252", "a\xE4\xB8\xAD", 1, "a"},   // no room for the '?'
      {"UTF-8", "windows-1252", "ab\xE4\xB8\xAD", 3, "ab?"},
      {"UTF-8", "windows-1252", "abcdef", 4, "abcd"},
      {"UTF-16", "UTF-8", std::string("a\0\x3D\xD8\x00\xDE", 6), 3, "a"},    // a four-byte character does not fit
  };
  for (const Case& c : cases) {
    // The eight extra '#' bytes lie beyond the room given to the converter, so a write past the
    // limit shows up in the second check.
    std::vector<char> out(c.room + 8, '#');
    airplay::TextConverter t;
    t.fromEncoding = c.from;
    t.toEncoding = c.to;
    t.source = c.in.data();
    // The source length is in units of the source encoding, not in bytes.
    t.sourceLength = c.in.size() / airplay::TextConverter::unitSize(c.from);
    t.resultLength = c.room;
    const std::size_t n = t.convert(out.data());
    EXPECT_EQ(std::string(out.data(), n), c.want) << c.in;
    EXPECT_EQ(std::string(out.data() + c.room, 8), "########") << c.in;
  }
}

// A null output buffer makes convert only count. Per repetition, windows-1252 needs five bytes:
// one for x, three '?' for the unencodable character and one for the euro sign, 15000 in total.
TEST(TextConverter, CountingEqualsConverting) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "x\xE4\xB8\xAD\xE2\x82\xAC";
  for (const char* to : {"UTF-16", "UTF-32", "GB18030", "windows-1252", "Big5", "UTF-16BE"}) {
    airplay::TextConverter t;
    t.fromEncoding = "UTF-8";
    t.source = big.data();
    t.sourceLength = big.size();
    const std::size_t counted = t.convert(nullptr, to);
    std::vector<char> out(counted * airplay::TextConverter::unitSize(to) + 4);
    t.resultLength = counted;
    // No target is passed here, so this call relies on the one given to the counting call. The
    // room is exactly the counted size, so a count that is too small would cut the output short.
    EXPECT_EQ(t.convert(out.data()), counted) << to;
  }
}

TEST(DeclaredEncoding, DeclarationsAndMetaElements) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An XML declaration counts only at the very start, so one leading space hides it. A meta
  // element counts under an html root, with or without head, but not once head has closed or after
  // other markup such as <!x>. A Content-Type meta that has no charset settles the answer as
  // empty, even when a second one names a charset.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>", "Shift_JIS"},
      {"<?XML encoding='gb18030' version='1.0'?>", "gb18030"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {" <?xml encoding=\"x\"?><a/>", ""},
      {"<?pi x?><a/>", ""},
      {"<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=EUC-KR\"></head></html>", "EUC-KR"},
      {"<HTML><META HTTP-EQUIV='Content-Type' CONTENT='text/html;charset = Big5'>", "Big5"},
      {"<html><head></head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=x\">", ""},
      {"<html><meta http-equiv=\"Content-Type\" content=\"text/html\"><meta http-equiv=\"Content-Type\" content=\"charset=y\">", ""},
      {"<a><meta http-equiv=\"Content-Type\" content=\"text/html; charset=x\">", ""},
      {"<html><!x><meta http-equiv=\"Content-Type\" content=\"charset=x\">", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(airplay::declaredEncoding(c.text), c.want) << c.text;
}

}  // namespace
