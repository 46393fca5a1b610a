/*
 * Checks how XmlDocument turns a text into numbered element records and a string of syntax
 * records, and how callers then walk those elements and read their texts. Elements are numbered
 * from 1 in document order, and 0 stands for no element or the top level. Tables pin the results
 * for sound and broken markup, paths and character references. Further tests compare the entity
 * table with Python's, read generated plist bodies, and push nesting depth, tag length and the
 * number of errors to large values.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "airplay/xml_document.h"
#include "test_util.h"

using airplay::XmlDocument;
using airplay_test::describe;

namespace {

// One text with all that is expected of it. In the elements string, "string:2:2=paused;" is an
// element at level 2 whose parent is element 2. A u marks an element without an end tag, and an e
// one with faulty markup directly in its content.
struct ReaderCase {
  const char* text;
  const char* elements;  // describe(): name:level:parent[u][e]=text;
  // Offsets count bytes from 0. For an unended element, offset is its start tag and offset2 is one
  // past the '<' of the end tag that closed an outer element, or the text's length at the end: in
  // <a><b>x</a> the b starts at 3, </a> at 7, and offset2 is 8.
  const char* records;
  // The expected return value of setText: true in the rows that have an element and no records.
  // The empty text has no records either, yet gives false.
  bool tree;
};

// Every reader behaviour and every syntax record in one table, records pinned byte for byte.
const ReaderCase kReaderCases[] = {
    {"<plist><dict><key>state</key><string>paused</string></dict></plist>",
     "plist:0:0=;dict:1:1=;key:2:2=state;string:2:2=paused;", "", true},
    {"<a><b>x</a>", "a:0:0=;b:1:1u=;", "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"8\"/>", false},
    {"<a>x</b></a>", "a:0:0e=x;", "<lone_end_tag tagname=\"b\" offset=\"4\"/>", false},
    {"<a/><b/>", "a:0:0=;b:0:0=;", "<root_has_sibling/>", false},
    {"", "", "", false},
    {"just text", "", "<no_root_element/>", false},
    {"<a>&lt;&#65;&#x42;&unknown;&#0;</a>", "a:0:0=<AB&unknown;&#0;;", "", true},
    {"<a><![CDATA[x]]>y<!--c-->z</a>", "a:0:0=xyz;", "", true},
    {"<a> <![CDATA[ <&amp; ]]> <?p x?> &amp; </a>", "a:0:0= <&amp;  & ;", "", true},
    {"<a>  </a>", "a:0:0=  ;", "", true},
    // '>' inside quoted values, unquoted values holding '/', quotes outside values.
    {"<a b='x>y' c=\"p>q\">t</a>", "a:0:0=t;", "", true},
    {"<r><a href=x/>t</a></r>", "r:0:0=;a:1:1=t;", "", true},
    {"<r><a b=\"x\"/><c d=/>t</r>", "r:0:0=;a:1:1=;c:1:1=;", "", true},
    {"<r><a \"x>y\">t</a></r>", "r:0:0=;a:1:1=y\">t;", "", true},
    // Children of an unended element follow it under its parent, at its depth.
    {"<r><u><c1/>t<c2><d/></c2></r>", "r:0:0=;u:1:1u=;c1:1:1=;c2:1:1=;d:2:4=;",
     "<unended_start_tag tagname=\"u\" offset=\"3\" offset2=\"26\"/>", false},
    {"<a><b><c>", "a:0:0u=;b:0:0u=;c:0:0u=;",
     "<unended_start_tag tagname=\"c\" offset=\"6\" offset2=\"9\"/><unended_start_tag tagname=\"b\" offset=\"3\" "
     "offset2=\"9\"/><unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/><root_has_sibling/>",
     false},
    // Syntax records.
    {"<a><1/></a>", "a:0:0e=;", "<first_tag_syntax offset=\"3\"/>", false},
    {"<a><!x></a>", "a:0:0e=;", "<exclamation_tag_syntax offset=\"3\"/>", false},
    {"<a><!-x></a>", "a:0:0e=;", "<comment_tag_syntax offset=\"3\"/>", false},
    {"<a><![x]></a>", "a:0:0e=;", "<cdata_section_syntax offset=\"3\"/>", false},
    {"<!DOCTYPE a [<!X>]><a/>", "a:0:0=;",
     "<doctype_tag_syntax offset=\"0\"/><exclamation_tag_syntax offset=\"13\"/>", false},
    {"<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!ATTLIST a b CDATA \"x>y\"><!-- > --><!ENTITY e 'v>'>]><a>k</a>",
     "a:0:0=k;", "", true},
    {"<a>x<", "a:0:0ue=;",
     "<unterminated_tag_syntax type=\"tag\" offset=\"4\"/><unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"5\"/>",
     false},
    {"<a></a", "a:0:0ue=;",
     "<unterminated_tag_syntax type=\"end_tag\" offset=\"3\"/><unended_start_tag tagname=\"a\" offset=\"0\" "
     "offset2=\"6\"/>",
     false},
    {"<a/><![CDATA[x", "a:0:0=;", "<unterminated_tag_syntax type=\"cdata_section\" offset=\"4\"/>", false},
    {"<a/><?pi", "a:0:0=;", "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"4\"/>", false},
    {"<a/><!--x", "a:0:0=;", "<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>", false},
    {"<!DOCTYPE a [", "", "<unterminated_tag_syntax type=\"document_type\" offset=\"0\"/><no_root_element/>", false},
    {"<a/><b c='>", "a:0:0=;", "<unterminated_tag_syntax type=\"start_tag\" offset=\"4\"/>", false},
    {"<a/><!", "a:0:0=;", "<unterminated_tag_syntax type=\"tag\" offset=\"4\"/>", false},
};

TEST(XmlReader, TableOfTextsGivesElementsTextsAndRecords) {
  for (const ReaderCase& c : kReaderCases) {
    XmlDocument d;
    EXPECT_EQ(d.setText(c.text), c.tree) << c.text;
    EXPECT_EQ(describe(d), c.elements) << c.text;
    EXPECT_EQ(d.resultText(), c.records) << c.text;
  }
}

TEST(XmlReader, NullTextIsAnEmptyDocument) {
  XmlDocument d;
  d.setText("<a/>");
  // The cast selects the const char* overload. The document already holds an element, so this also
  // shows that a new text replaces the old one: a free index of 1 means that no element is stored.
  EXPECT_FALSE(d.setText(static_cast<const char*>(nullptr)));
  EXPECT_EQ(d.freeIndex(), 1);
  EXPECT_EQ(d.resultText(), "");
}

struct PathCase {
  const char* path;
  const char* want;  // name found, or "" for none
};

TEST(XmlReader, PathsMatchTheFirstStepByName) {
  const char* text = "<r><dict x='1'/><a/><dict/><b c='2'/></r>";
  // Predicates and later steps must be well formed but do not filter: "dict[y]" and "dict/key"
  // find a dict although none has such a child, while "dict[0]", "dict/" and the unclosed "a["
  // find nothing. A leading slash finds nothing either.
  const PathCase cases[] = {
      {"", "dict"},           {"dict", "dict"},       {"dict[2]", "dict"},   {"dict[@x='1']", "dict"},
      {"dict[@x=1]", "dict"}, {"dict[y]", "dict"},    {"dict/key", "dict"},  {"dict/@x", "dict"},
      {"b", "b"},             {"/r", ""},             {"//dict", ""},        {"a[", ""},
      {"dict[0]", ""},        {"dict[@]", ""},        {"dict/", ""},         {"dic", ""},
      {"dicts", ""},          {"dict x", ""},         {"dict[@x='1]", ""},   {"dict/@x/y", ""},
  };
  for (const PathCase& c : cases) {
    XmlDocument d;
    d.setText(text);
    ASSERT_TRUE(d.nextElement("r"));
    ASSERT_TRUE(d.enterElement());
    EXPECT_EQ(d.nextElement(c.path), *c.want != 0) << c.path;
    // Entering r leaves no current element until a step succeeds, so the name is empty when the
    // path finds nothing.
    EXPECT_EQ(d.elementName(), c.want) << c.path;
  }
}

TEST(XmlReader, WalkingMovesThroughSiblingsAndRefusesWithoutAnElement) {
  XmlDocument d;
  d.setText("<r><a/><b><c/></b></r>");
  EXPECT_FALSE(d.enterElement());
  EXPECT_EQ(d.elementName(), "");
  EXPECT_EQ(d.elementText(0), "");
  ASSERT_TRUE(d.nextElement());
  // A step that fails keeps the current element, so the name below is still r and it can be
  // entered.
  EXPECT_FALSE(d.nextElement());
  EXPECT_EQ(d.elementName(), "r");
  ASSERT_TRUE(d.enterElement());
  ASSERT_TRUE(d.nextElement("b"));
  ASSERT_TRUE(d.enterElement());
  ASSERT_TRUE(d.nextElement());
  EXPECT_EQ(d.elementName(), "c");
  // In document order r is 1, a is 2, b is 3 and c is 4, so the parent of c is 3.
  EXPECT_EQ(d.parentPos(), 3);
}

TEST(XmlReader, ReferenceNamesAndValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A reference that cannot be decoded stays in the text exactly as written, including its '&' and
  // ';'. This holds for bad digits, surrogates, values out of range and names that are too long.
  const Case cases[] = {
      {"&eacute;", "\xC3\xA9"},          // the exact name wins over the folded one
      {"&Eacute;", "\xC3\x89"},
      {"&EACUTE;", "\xC3\x89"},          // no exact entry: folds to the capital form
      {"&dagger;&Dagger;", "\xE2\x80\xA0\xE2\x80\xA1"},
      {"&AMP;&Amp;", "&&"},              // names with one form fold
      {"&apos;&quot;", "'\""},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#x110000;", "&#x110000;"},      // beyond Unicode: like 0
      {"&#xD800;&#57343;", "&#xD800;&#57343;"},  // surrogates: like 0
      {"&#99999999999;", "&#99999999999;"},
      {"&#0000065;", "A"},               // 8 name bytes: the ';' is the 9th byte
      {"&#00000065;", "&#00000065;"},    // 9 name bytes: too long
      {"&#;&#x;&;&#12a;", "&#;&#x;&;&#12a;"},
      {"&\xC3\xA9;", "&\xC3\xA9;"},
  };
  for (const Case& c : cases) EXPECT_EQ(airplay::decodeXmlReferences(c.in), c.out) << c.in;
}

TEST(XmlReader, EntityTableIsPythonsHtmlTablePlusApos) {
  // The \n puts a real line break into the Python code, because a for statement cannot follow an
  // import on the same line.
  const std::string out = airplay_test::runCommand(
      "python3 -c \"import html.entities as h\nfor k,v in sorted(h.name2codepoint.items()): print(k, v)\"");
  std::istringstream in(out);
  std::map<std::string, unsigned> want;
  std::string name;
  unsigned cp;
  while (in >> name >> cp) want[name] = cp;
  // Catches a failed or cut-off Python run before the tables are compared. HTML 4 does not define
  // apos, so it is added by hand.
  ASSERT_EQ(want.size(), 252u);
  want["apos"] = 39;
  std::map<std::string, unsigned> have;
  for (const auto& [n, v] : airplay::xmlEntityTable()) have[n] = v;
  EXPECT_EQ(have, want);
  for (const auto& [n, v] : want) {
    XmlDocument d;
    d.setText("<a>&" + n + ";</a>");
    // For eacute, 0xE9, the two-byte form gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Three bytes
    // are enough for the largest code points in this table.
    std::string expect;
    // Encode by hand to keep the check independent of the decoder.
    if (v < 0x80) expect = std::string(1, static_cast<char>(v));
    else if (v < 0x800) expect = {static_cast<char>(0xC0 | (v >> 6)), static_cast<char>(0x80 | (v & 0x3F))};
    else expect = {static_cast<char>(0xE0 | (v >> 12)), static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (v & 0x3F))};
    EXPECT_EQ(d.elementText(1), expect) << n;
  }
}

TEST(XmlReader, PlistlibEventBodiesGiveTheStateWord) {
  // Bodies as python's plistlib writes them: declaration, DOCTYPE, keys sorted so that several come
  // before "state".
  const std::string out = airplay_test::runCommand("python3 " + airplay_test::scriptPath("plist_bodies.py"));
  std::istringstream in(out);
  std::string line;
  int bodies = 0;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string want = line.substr(0, tab);
    std::string body = line.substr(tab + 1);
    // Each line holds the expected word, a tab and a body whose line breaks are written as
    // backslash and n; this restores them.
    for (std::size_t p; (p = body.find("\\n")) != std::string::npos;) body.replace(p, 2, "\n");
    EXPECT_EQ(airplay_test::eventStateWord(body), want) << body;
    ++bodies;
  }
  // Without a lower bound, a script that printed nothing would pass.
  EXPECT_GE(bodies, 8);
}

TEST(XmlReader, DeepNestingAndLongTagsKeepFullWidthFields) {
  // More than 65,535, so a level kept in 16 bits would wrap: 69,999 would become 4,463.
  const int depth = 70000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += "x";
  // An end tag of 3 + 1,100 + 1 = 1,104 bytes, too long for a length field of ten bits.
  const std::string longEnd = "</a" + std::string(1100, ' ') + ">";
  text += longEnd;
  // Starts at 1 because the innermost element already has its end tag, the long one.
  for (int i = 1; i < depth; ++i) text += "</a>";
  XmlDocument d;
  EXPECT_TRUE(d.setText(text));
  // With one element per level, the record number of the deepest element equals the depth, and its
  // level is one less.
  const airplay::ElementRecord& deepest = d.record(depth);
  EXPECT_EQ(deepest.level, static_cast<unsigned>(depth - 1));
  EXPECT_EQ(deepest.endTagLength, longEnd.size());
  EXPECT_EQ(d.elementText(depth), "x");
  EXPECT_EQ(d.record(1).length, text.size());

  // The same nesting never closed: every element ends up at top level, in linear time.
  std::string open;
  for (int i = 0; i < depth; ++i) open += "<a>";
  XmlDocument u;
  u.setText(open);
  EXPECT_EQ(u.freeIndex(), depth + 1);
  // As in the table row for <a><b><c>, elements that are never closed do not keep their children,
  // so even the last one has parent 0 and level 0.
  EXPECT_EQ(u.record(depth).parent, 0);
  EXPECT_EQ(u.record(depth).level, 0u);
  EXPECT_EQ(u.record(u.record(1).firstChild).prevSibling, 0);
}

TEST(XmlReader, HostileTextsKeepTheResultCap) {
  const std::string texts[] = {
      std::string(1 << 20, '<'),
      [] { std::string t; for (int i = 0; i < 20000; ++i) t += "<1>"; return t; }(),
      [] { std::string t; for (int i = 0; i < 20000; ++i) t += "</b>"; return t; }(),
      std::string("<a>") + std::string(1000, '\0') + "\xff\xfe\xc0\x80</a>",
      "<" + std::string(2000, 'n') + ">t</" + std::string(2000, 'n') + ">",
      "<a b='unbalanced><c>t</c></a>",
  };
  for (const std::string& t : texts) {
    XmlDocument d;
    d.setText(t);
    // The cap is checked before each record; a record holds at most one 2,000-byte name.
    EXPECT_LT(d.resultText().size(), airplay::kResultTextLimit + 2100) << t.substr(0, 40);
    // The texts are not compared; reading each one checks that the stored positions can be used
    // even after broken markup.
    for (int i = 1; i < d.freeIndex(); ++i) d.elementText(i);
  }
  // Names of 2,000 bytes in both tags must still match and leave the text between them readable.
  XmlDocument n;
  n.setText("<" + std::string(2000, 'n') + ">t</" + std::string(2000, 'n') + ">");
  EXPECT_EQ(n.elementText(1), "t");
}

}  // namespace
