#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "airplay/xml_document.h"
#include "airplay/xml_file.h"
#include "test_util.h"

using airplay::XmlDocument;
using airplay::XmlFile;

namespace {
namespace xml_write_mode_test {

using airplay_test::File;
using airplay_test::readAll;


std::string writeModeDir() {
  const std::string dir = std::string(ZZ_AIRPLAY_BUILD_DIR) + "/write_mode";
  std::filesystem::create_directories(dir);
  return dir;
}

// One edit of the writer; the same steps run on an in-memory document and in write mode.
struct Step {
  enum Kind { kAppend, kEnter, kAttribute } kind;
  std::string name;
  std::optional<std::string> text;  // the value for kAttribute
  unsigned options = 0;
};

Step append(std::string name, std::optional<std::string> text = std::nullopt, unsigned options = 0) {
  return {Step::kAppend, std::move(name), std::move(text), options};
}
Step enter() { return {Step::kEnter, "", std::nullopt, 0}; }
Step attribute(std::string name, std::string value) { return {Step::kAttribute, std::move(name), std::move(value), 0}; }

bool apply(XmlDocument& d, const Step& s) {
  switch (s.kind) {
    case Step::kAppend: return d.appendElement(s.name, s.text, s.options);
    case Step::kEnter: return d.enterElement();
    case Step::kAttribute: return d.setAttribute(d.currentPos(), s.name, *s.text);
  }
  return false;
}

// A property list of `entries` key/value pairs, opened with start-only tags as a streaming writer does.
std::vector<Step> plist(int entries, const std::string& key, const std::string& value) {
  std::vector<Step> steps = {append("plist", std::nullopt, airplay::kAppendStartTagOnly), attribute("version", "1.0"),
                             enter(), append("dict", std::nullopt, airplay::kAppendStartTagOnly), enter()};
  for (int i = 0; i < entries; ++i) {
    steps.push_back(append("key", key + std::to_string(i)));
    steps.push_back(append("string", value + std::to_string(i)));
  }
  return steps;
}

struct WriteCase {
  const char* label;
  std::string prologue;
  std::string fileEncoding;  // XmlFile's encoding name (empty: the declared one)
  unsigned flags;
  const char* iconvName;     // what the iconv tool calls the written encoding
  std::size_t writeSize;
  std::vector<Step> steps;
};

// Write mode must put into the file exactly the text an in-memory document builds from the same
// edits, in the file's encoding, while the text in memory stays near the write size and the table
// holds one element however many are written.
TEST(XmlWriteMode, WritesTheInMemoryTextInTheFileEncoding) {
  const std::string jp = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
  const std::string latin = "caf\xC3\xA9 \xE2\x82\xAC";  // café €
  const char* utf16Native = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
  const char* utf16Swapped = std::endian::native == std::endian::little ? "UTF-16BE" : "UTF-16LE";
  std::vector<Step> mixed = {append("root", std::nullopt, airplay::kAppendSpaceBeforeSlash), enter(),
                             append("a", "x<y&z", airplay::kAppendNoLineBreak),
                             append("b", "]]>cdata", airplay::kAppendCdata),
                             append("before", std::nullopt, airplay::kAppendBefore),
                             attribute("q", "\"'<>&"), attribute("q", "replaced"), attribute("r", "added"),
                             // Values larger than the text's room: the text before the element goes out first.
                             attribute("big", std::string(300, 'x')), attribute("big", std::string(1000, 'y')),
                             append("open", std::nullopt, airplay::kAppendStartTagOnly), enter(),
                             append("first", "1", airplay::kAppendAtContentStart),
                             append("second", "&amp; kept", airplay::kAppendKeepReferences), enter(),
                             append("deep", "in a text element")};
  const std::vector<WriteCase> cases = {
      {"utf8 plist, many flushes", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "", 0, "UTF-8", 256,
       plist(3000, "k&", "v<")},
      {"declared Shift_JIS", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n", "", 0, "CP932", 64,
       plist(400, jp, jp + "\xEF\xBD\xB1")},
      {"declared windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n", "", 0, "CP1252", 100,
       plist(300, latin, "x")},
      {"no declaration is UTF-8", "", "", 0, "UTF-8", 1, plist(50, jp, latin)},
      {"UTF-16 machine order", "", "UTF-16", airplay::kXmlFileUtf16Native, utf16Native, 128, plist(300, jp, latin)},
      {"UTF-16 other order", "", "UTF-16", airplay::kXmlFileUtf16Swapped, utf16Swapped, 128, plist(300, latin, jp)},
      {"every placement option, flushes", "<!-- a prologue that is written out -->\n", "", 0, "UTF-8", 1, mixed},
      {"every placement option, no flush", "", "", 0, "UTF-8", 1 << 20, mixed},
  };
  const std::string dir = writeModeDir();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const WriteCase& c = cases[n];
    SCOPED_TRACE(c.label);
    XmlDocument memory;
    memory.setText(c.prologue);
    const std::string path = dir + "/case" + std::to_string(n);
    File f(std::fopen(path.c_str(), "wb"));
    ASSERT_TRUE(f);
    XmlFile file(f.get(), 0, c.fileEncoding, c.flags);
    file.writeSize = c.writeSize;
    XmlDocument doc;
    doc.startWriteMode(file, c.prologue);
    std::size_t peak = 0;
    std::size_t largestStep = 0;
    for (const Step& s : c.steps) {
      const std::size_t before = memory.text().size();
      ASSERT_TRUE(apply(memory, s));
      largestStep = std::max({largestStep, memory.text().size() - std::min(before, memory.text().size()),
                              std::size_t{memory.record(memory.currentPos()).length}});
      ASSERT_TRUE(apply(doc, s)) << doc.resultText();
      ASSERT_TRUE(doc.checkTree());
      ASSERT_LE(doc.freeIndex(), 3);
      // The element being edited stays readable across the writes.
      ASSERT_EQ(doc.elementName(), memory.elementName());
      ASSERT_EQ(doc.elementText(doc.currentPos()), memory.elementText(memory.currentPos()));
      peak = std::max(peak, doc.text().size());
    }
    // Room grows by half again plus 128 bytes; the element being edited and the end tags after it stay.
    if (c.writeSize < memory.text().size()) {
      ASSERT_GT(memory.text().size(), peak) << "nothing was written out before the end";
    }
    EXPECT_LE(peak, 2 * (c.writeSize + largestStep) + 512) << "whole text " << memory.text().size();
    const airplay::ElementRecord& last = doc.record(doc.currentPos());
    EXPECT_EQ(last.level, file.names().size());
    EXPECT_EQ(doc.elementName(), c.steps.back().name);
    ASSERT_TRUE(doc.finishWriteMode()) << doc.resultText();
    EXPECT_FALSE(doc.inWriteMode());
    EXPECT_NE(doc.resultText().find("<write encoding="), std::string::npos) << doc.resultText();
    f.reset();

    std::ofstream(path + ".utf8", std::ios::binary) << memory.text();
    const std::string expected =
        airplay_test::runCommand(std::string("iconv -f UTF-8 -t ") + c.iconvName + " " + path + ".utf8");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(readAll(path), expected);
    // And the tool reads the file back to the in-memory text.
    EXPECT_EQ(airplay_test::runCommand(std::string("iconv -f ") + c.iconvName + " -t UTF-8 " + path), memory.text());
  }
}

// In write mode the document has no tree to check or replace and no child to place under.
TEST(XmlWriteMode, RefusesTreeEditsAndAlwaysChecks) {
  File f(std::fopen((writeModeDir() + "/refuse").c_str(), "wb"));
  XmlFile file(f.get(), 0, "");
  XmlDocument doc;
  doc.startWriteMode(file);
  EXPECT_TRUE(doc.checkTree());  // no element yet
  EXPECT_TRUE(doc.appendElement("a", std::nullopt, 0));
  EXPECT_TRUE(doc.appendElement("b", std::nullopt, 0));  // a second top-level element
  EXPECT_TRUE(doc.checkTree());
  EXPECT_FALSE(doc.appendElement("c", std::nullopt, airplay::kAppendAsChild));
  EXPECT_FALSE(doc.setText("<x/>"));
  EXPECT_EQ(doc.text(), "<a/>\n<b/>\n");
  ASSERT_TRUE(doc.finishWriteMode());
  EXPECT_TRUE(doc.setText("<x/>"));
  ASSERT_TRUE(doc.nextElement());
  EXPECT_TRUE(doc.appendElement("c", std::nullopt, airplay::kAppendAsChild));
}

// A full device fails the write that makes room: the edit is refused with "file_error" (ENOSPC) and
// the document keeps its text; the final write fails the same way and the document stays in write
// mode. Through the stdio buffer the failure surfaces at the latest when the file is flushed, after
// the text has been handed to the buffer.
TEST(XmlWriteMode, FullDeviceRefusesTheEditAndKeepsTheText) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "stdio buffer" : "unbuffered");
    File full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    if (!buffered) std::setvbuf(full.get(), nullptr, _IONBF, 0);
    XmlFile file(full.get(), 0, "");
    file.writeSize = 64;
    XmlDocument doc;
    doc.startWriteMode(file, "<?xml version=\"1.0\"?>\n");
    ASSERT_TRUE(doc.appendElement("list", std::nullopt, airplay::kAppendStartTagOnly));
    ASSERT_TRUE(doc.enterElement());
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; ++i) {
      const std::string before = doc.text();
      if (!doc.appendElement("item", std::to_string(i), 0)) {
        refused = true;
        EXPECT_EQ(doc.text(), before);
      }
    }
    const std::string fileError = "<file_error msg=\"No space left on device\" n=\"28\"/>";
    if (!buffered) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(doc.resultText(), fileError);
    }
    const std::string kept = doc.text();
    EXPECT_FALSE(doc.finishWriteMode());
    EXPECT_NE(doc.resultText().find(fileError), std::string::npos) << doc.resultText();
    EXPECT_TRUE(doc.inWriteMode());
    if (!buffered) {
      EXPECT_EQ(doc.text(), kept);
    }
  }
}

}  // namespace xml_write_mode_test
}  // namespace
