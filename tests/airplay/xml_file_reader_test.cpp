/*
 * Walks the same documents through XmlFileReader, which works from an open file, and through
 * XmlDocument, which holds the whole text, and expects equal names and texts from both. The loaded
 * document serves as the reference. One test walks a file of more than 2 MiB in two encodings and
 * bounds the reader's window; the other compares path searches on a small document.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "airplay/xml_document.h"
#include "airplay/xml_file.h"
#include "airplay/xml_file_reader.h"
#include "test_util.h"

namespace {

using Walk = std::vector<std::pair<std::string, std::string>>;

// The event connection's way in (plist, dict), then every child of the dict with its text.
template <typename Reader>
Walk walkDict(Reader& r) {
  Walk out;
  if (!r.nextElement("plist") || !r.enterElement() || !r.nextElement("dict") || !r.enterElement()) return out;
  while (r.nextElement()) out.emplace_back(r.elementName(), r.elementText());
  return out;
}

// Gives XmlDocument the elementText() without a position that walkDict calls on a reader. It only
// borrows the document, which must outlive it.
struct DocumentWalker {
  airplay::XmlDocument& d;
  bool nextElement(std::string_view p = {}) { return d.nextElement(p); }
  bool enterElement() { return d.enterElement(); }
  std::string elementName() { return d.elementName(); }
  std::string elementText() { return d.elementText(d.currentPos()); }
};

TEST(XmlFileReadMode, LargeDocumentWalksAsALoadedOneInABoundedWindow) {
  const std::string dir = std::string(ZZ_AIRPLAY_BUILD_DIR) + "/readmode";
  std::filesystem::create_directories(dir);
  const std::string utf8 = dir + "/big.plist";
  if (!std::filesystem::exists(utf8))
    airplay_test::runCommand("python3 " + airplay_test::scriptPath("big_plist.py") + " " + utf8 + " 40000");
  const std::string utf16 = dir + "/big16.plist";
  airplay_test::runCommand("iconv -f UTF-8 -t UTF-16LE " + utf8 + " > " + utf16);

  std::ifstream in(utf8, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string whole = s.str();
  ASSERT_GT(whole.size(), 2u << 20);
  airplay::XmlDocument d;
  d.setText(std::string_view(whole));
  DocumentWalker dw{d};
  const Walk want = walkDict(dw);
  // walkDict gives an empty walk when the plist or the dict is not found, so this bound keeps two
  // empty walks from passing as equal.
  ASSERT_GT(want.size(), 80000u);
  EXPECT_EQ(want.back(), (std::pair<std::string, std::string>("string", "paused")));

  struct Case {
    std::string path;
    const char* encoding;
    unsigned flags;
  };
  const Case cases[] = {{utf8, "UTF-8", 0}, {utf8, "", 0}, {utf16, "UTF-16", airplay::kXmlFileUtf16Native}};
  for (const Case& c : cases) {
    // Declared before the XmlFile that borrows its pointer, so the stream is closed last.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(c.path.c_str(), "rb"), std::fclose);
    airplay::XmlFile file(f.get(), std::filesystem::file_size(c.path), c.encoding, c.flags);
    airplay::XmlFileReader reader(file, 1024);
    EXPECT_EQ(walkDict(reader), want) << c.path;
    // The file is over 2 MiB, so this holds the window below a thirty-second of it.
    EXPECT_LT(reader.peakWindow(), 64u * 1024) << c.path;
    EXPECT_EQ(airplay_test::eventStateWord(whole), "paused");
  }
}

TEST(XmlFileReadMode, PathsAndLevelsMatchTheLoadedDocument) {
  const std::string dir = std::string(ZZ_AIRPLAY_BUILD_DIR) + "/readmode";
  std::filesystem::create_directories(dir);
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE r><r><a>1</a><b/><c><d>x</d></c><a><![CDATA[2]]>&amp;</a><e>t</e></r>";
  const std::string path = dir + "/small.xml";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // fopen below.
  std::ofstream(path, std::ios::binary) << text;
  const std::vector<std::string> paths = {"a", "b", "c", "a[2]", "zz", "//a", "e"};
  // Each path starts with a new document and reader, since a walk moves forward. For "a" both
  // lists hold a=1 and a=2&, the second joined from a CDATA section and a decoded reference.
  for (const std::string& p : paths) {
    airplay::XmlDocument d;
    d.setText(std::string_view(text));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    airplay::XmlFile file(f.get(), text.size(), "UTF-8");
    airplay::XmlFileReader r(file, 8);
    ASSERT_TRUE(d.nextElement("r") && d.enterElement());
    ASSERT_TRUE(r.nextElement("r") && r.enterElement());
    std::vector<std::string> a, b;
    while (d.nextElement(p)) a.push_back(d.elementName() + "=" + d.elementText(d.currentPos()));
    while (r.nextElement(p)) b.push_back(r.elementName() + "=" + r.elementText());
    EXPECT_EQ(a, b) << p;
  }
}

}  // namespace
