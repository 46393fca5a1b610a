/*
 * Checks XmlFile in both directions: readText turns a file into UTF-8 one block at a time, and
 * flushText writes UTF-8 text out in the encoding its declaration names. Input files are made by
 * the iconv tool or from literal bytes, so the expected text does not depend on the code under
 * test. Besides the text, the tests pin the record string that resultText gives after a call, and
 * the encoding the object ends up with.
 */
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "airplay/text_converter.h"
#include "airplay/xml_file.h"
#include "test_util.h"

using airplay::XmlFile;

namespace {
namespace xml_file_test {

using airplay_test::File;
using airplay_test::readAll;

// An existing directory is no error here, so each test can call this first and run alone or in any
// order.
std::string filesDir() {
  const std::string dir = std::string(ZZ_AIRPLAY_BUILD_DIR) + "/files";
  std::filesystem::create_directories(dir);
  return dir;
}

// The stream closes on return, so callers can open the file or ask for its size at once.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


// Reads the whole file block by block; answers the joined UTF-8 and every block's records.
std::string readInBlocks(const std::string& path, const std::string& encoding, unsigned flags, std::size_t block,
                         std::string* records = nullptr, std::string* finalEncoding = nullptr) {
  File f(std::fopen(path.c_str(), "rb"));
  const auto size = std::filesystem::file_size(path);
  XmlFile x(f.get(), size, encoding, flags);
  std::string joined, text;
  // The guard ends the loop if reads keep succeeding without ever reaching the end of the file.
  for (int guard = 0; !x.atEnd() && guard < 1000000; ++guard) {
    x.blockLength = block;
    // A failed read leaves its records out and ends the loop, so the caller sees the failure as
    // joined text that is too short.
    if (!x.readText(text)) break;
    joined += text;
    if (records) *records += x.resultText() + "\n";
  }
  // This can differ from the encoding passed in: a file opened with "" may end as "UTF-8".
  if (finalEncoding) *finalEncoding = x.encoding();
  return joined;
}

TEST(XmlFileBlocks, FilesMadeByTheIconvToolJoinToTheWholeFileConversion) {
  const std::string dir = filesDir();
  airplay_test::runCommand("python3 " + airplay_test::scriptPath("codec_samples.py") + " " + dir + " 3");
  struct Case {
    const char* label;    // sample written by codec_samples.py
    const char* tool;     // the iconv tool's name
    const char* encoding;  // ours
    unsigned flags;
  };
  const Case cases[] = {
      {"utf16", "UTF-8", "UTF-8", 0},          {"utf16", "UTF-8", "", 0},
      {"utf16", "UTF-16LE", "UTF-16", airplay::kXmlFileUtf16Native},
      {"utf16", "UTF-16BE", "UTF-16", airplay::kXmlFileUtf16Swapped},
      {"utf16", "UTF-16BE", "UTF-16BE", 0},
      {"utf32", "UTF-32LE", "UTF-32", 0},      {"sjis", "CP932", "Shift_JIS", 0},
      {"gb18030", "GB18030", "GB18030", 0},    {"big5", "BIG5", "Big5", 0},
      {"euckr", "EUC-KR", "EUC-KR", 0},        {"cp1252", "CP1252", "windows-1252", 0},
      // Shift states that must carry from one block to the next.
      {"sjis", "ISO-2022-JP", "ISO-2022-JP", 0}, {"euckr", "ISO-2022-KR", "ISO-2022-KR", 0},
      {"utf16", "UTF-7", "UTF-7", 0},
  };
  for (const Case& c : cases) {
    const std::string utf8 = readAll(dir + "/" + c.label + ".utf8");
    const std::string path = dir + "/" + c.label + "." + c.tool;
    airplay_test::runCommand("iconv -f UTF-8 -t " + std::string(c.tool) + " " + dir + "/" + c.label + ".utf8 > " + path);
    // The shell creates the output file even when iconv fails, so a size of 0 means the tool did
    // not know the encoding or found no sample.
    ASSERT_GT(std::filesystem::file_size(path), 0u) << path;
    // The small sizes are shorter than a single character in several encodings, such as the
    // four-byte units of UTF-32, and the odd ones cut two-byte units at changing places. The
    // joined text must be the same for all of them.
    for (std::size_t block : {1, 2, 3, 4, 5, 6, 7, 11, 13, 101, 4099}) {
      std::string records;
      EXPECT_EQ(readInBlocks(path, c.encoding, c.flags, block, &records), utf8)
          << c.label << " as " << c.tool << ", block " << block;
      // A character cut by the end of a block has to be carried over without being recorded as an
      // error.
      EXPECT_EQ(records.find("truncation_error"), std::string::npos) << c.tool << " block " << block;
    }
  }
}

TEST(XmlFileBlocks, BlockRecordsCarryAndRepair) {
  const std::string dir = filesDir();
  struct Case {
    std::string bytes;
    const char* encoding;
    unsigned flags;
    std::size_t block;
    const char* firstText;
    const char* firstRecords;
  };
  // The length of 8 keeps the embedded NUL bytes, and the literal is split because "\xDEb" would
  // be read as one hex escape. In little-endian units it is a, D83D, DE00, b. Six bytes give 3
  // units and 1 + 4 = 5 bytes of UTF-8; four bytes end after the high surrogate, which leaves only
  // a.
  const std::string u16pair("a\0\x3D\xD8\x00\xDE" "b\0", 8);
  const Case cases[] = {
      // A UTF-8 block ending in two bytes of a three-byte character carries them.
      {"ab\xE4\xB8\xAD", "UTF-8", 0, 4, "ab", "<read encoding=\"UTF-8\" length=\"2\"/>"},
      {std::string("a\0b", 3), "UTF-8", 0, 3, "ab",
       "<read encoding=\"UTF-8\" length=\"3\"/><nulls_removed count=\"1\"/>"},
      // UTF-32 NUL units go whole: the characters around them survive.
      {std::string("A\0\0\0\0\0\0\0B\0\0\0", 12), "UTF-32", 0, 12, "AB",
       "<read encoding=\"UTF-32\" length=\"3\"/><nulls_removed count=\"1\"/><converted_to encoding=\"UTF-8\" "
       "length=\"2\"/>"},
      // A complete surrogate pair carries nothing, a high surrogate carries 2 bytes.
      {u16pair, "UTF-16", airplay::kXmlFileUtf16Native, 6, "a\xF0\x9F\x98\x80",
       "<read encoding=\"UTF-16\" length=\"3\"/><converted_to encoding=\"UTF-8\" length=\"5\"/>"},
      {u16pair, "UTF-16", airplay::kXmlFileUtf16Native, 4, "a",
       "<read encoding=\"UTF-16\" length=\"1\"/><converted_to encoding=\"UTF-8\" length=\"1\"/>"},
      {std::string("\0a\xD8\x3D", 4) + "xx", "UTF-16", airplay::kXmlFileUtf16Swapped, 4, "a",
       "<read encoding=\"UTF-16\" length=\"1\"/><endian_swap/><converted_to encoding=\"UTF-8\" length=\"1\"/>"},
      // No character start within 39 bytes of the block's end.
      {"a" + std::string(50, '\x80') + "z", "UTF-8", 0, 45, nullptr,
       "<read encoding=\"UTF-8\" length=\"45\"/><truncation_error encoding=\"UTF-8\"/>"},
      // A UTF-8 character split across blocks of an undeclared file stays UTF-8.
      {"a\xC3\xA9", "", 0, 2, "a",
       "<read encoding=\"UTF-8\" length=\"1\"/><utf8_detection/>"},
      {"", "UTF-8", 0, 8, "", "<read encoding=\"UTF-8\" length=\"0\"/>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/carry" + std::to_string(n++);
    writeAll(path, c.bytes);
    File f(std::fopen(path.c_str(), "rb"));
    XmlFile x(f.get(), c.bytes.size(), c.encoding, c.flags);
    x.blockLength = c.block;
    std::string text;
    // Only the first block of each file is read here, and a truncation error still counts as a
    // successful read.
    ASSERT_TRUE(x.readText(text)) << path;
    if (c.firstText) {
      EXPECT_EQ(text, c.firstText) << path;
    }
    EXPECT_EQ(x.resultText(), c.firstRecords) << path;
  }
  std::string enc;
  // carry7 is the eighth case above, the undeclared a, C3, A9, so a case added before it would
  // change which file this reads. The first two-byte block gives a, and the rest completes the
  // character.
  EXPECT_EQ(readInBlocks(dir + "/carry7", "", 0, 2, nullptr, &enc), "a\xC3\xA9");
  EXPECT_EQ(enc, "UTF-8");
}

TEST(XmlFileBlocks, ShortFilesAndFailedWritesRecordTheFileError) {
  const std::string dir = filesDir();
  const std::string path = dir + "/short";
  writeAll(path, "<a>0123456789</a>");
  File f(std::fopen(path.c_str(), "rb"));
  XmlFile x(f.get(), 100, "UTF-8");  // the stated length is longer than the file
  // A block of 50 lies within the stated 100 bytes but beyond the 17 the file has, so the read
  // comes up short.
  x.blockLength = 50;
  std::string text;
  EXPECT_FALSE(x.readText(text));
  EXPECT_EQ(x.resultText(), "<file_error msg=\"Input/output error\" n=\"5\"/>");

  // On Linux, writes to this device fail with "no space left". Stdio may buffer such a short text,
  // so the error has to surface within the flushText call to be recorded.
  File full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  XmlFile w(full.get(), 0, "");
  std::string doc = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\xE6\x97\xA5</a>";
  EXPECT_FALSE(w.flushText(doc, doc.size(), true));
  // The encoding is taken from the declaration even though the write fails.
  EXPECT_EQ(w.encoding(), "Shift_JIS");
  EXPECT_NE(w.resultText().find("<file_error msg=\"No space left on device\" n=\"28\"/>"), std::string::npos)
      << w.resultText();
}

TEST(XmlFileBlocks, WriteModeWritesTheTextInTheDeclaredEncoding) {
  const std::string dir = filesDir();
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<a>\xE6\x97\xA5\xE6\x9C\xAC</a>\n";
  writeAll(dir + "/w.utf8", utf8);
  const std::string path = dir + "/w.sjis";
  {
    // Leaving this block closes the file, so the buffered bytes are written before readAll
    // compares them.
    File f(std::fopen(path.c_str(), "wb"));
    XmlFile w(f.get(), 0, "");
    std::string text = utf8;
    // The first 20 bytes end just before encoding=, so the declaration is split between the two
    // calls and the second one must still write Shift_JIS.
    ASSERT_TRUE(w.flushText(text, 20, false));
    EXPECT_EQ(text, utf8.substr(20));
    ASSERT_TRUE(w.flushText(text, text.size(), true)) << w.resultText();
    EXPECT_TRUE(text.empty());
    // The records cover the last call alone. The two kanji take 6 bytes in UTF-8 and 4 in
    // Shift_JIS, hence the 2 bytes less.
    EXPECT_EQ(w.resultText(), "<converted_from encoding=\"UTF-8\" length=\"" + std::to_string(utf8.size() - 20) +
                                  "\"/><write encoding=\"Shift_JIS\" length=\"" +
                                  std::to_string(utf8.size() - 20 - 2) + "\"/>");
  }
  EXPECT_EQ(readAll(path), airplay_test::runCommand("iconv -f UTF-8 -t CP932 " + dir + "/w.utf8"));
}

TEST(XmlFileBlocks, UndeclaredLatin1ConvertsFromTheLocalCodePage) {
  const std::string dir = filesDir();
  const std::string locales = dir + "/locales";
  std::filesystem::create_directories(locales);
  if (!std::filesystem::exists(locales + "/en_US.ISO-8859-1"))
    airplay_test::runCommand("localedef -i en_US -f ISO-8859-1 " + locales + "/en_US.ISO-8859-1 2>&1");
  // The C library looks up locales in this directory, so it must be set before setlocale asks for
  // the one built above.
  setenv("LOCPATH", locales.c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "en_US.ISO-8859-1"), nullptr) << "localedef could not build the Latin-1 locale";
  const std::string path = dir + "/latin1";
  writeAll(path, "<a>caf\xE9 na\xEFve</a>");
  std::string records, enc;
  const std::string text = readInBlocks(path, "", 0, 4096, &records, &enc);
  // Later tests in the same process must not run under the Latin-1 locale.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(text, "<a>caf\xC3\xA9 na\xC3\xAFve</a>");
  // The encoding stays empty because the conversion came from the locale, not from a declaration.
  // The two accented letters grow from one byte to two, which turns 17 bytes into 19.
  EXPECT_EQ(enc, "");
  EXPECT_EQ(records,
            "<read encoding=\"UTF-8\" length=\"17\"/><converted_to encoding=\"UTF-8\" length=\"19\"/>"
            "<utf8_detection/>\n");
}

}  // namespace xml_file_test
}  // namespace
