#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "airplay/xml_document.h"
#include "test_util.h"

using airplay::XmlDocument;

namespace {

// Walk commands: ">" enters the current element, any other word is a nextElement path.
void walk(XmlDocument& d, const std::vector<std::string>& steps) {
  for (const std::string& s : steps) {
    if (s == ">") ASSERT_TRUE(d.enterElement()) << s;
    else ASSERT_TRUE(d.nextElement(s)) << s;
  }
}

// After an edit the table must be what a fresh load of the edited text gives.
void expectReloadSame(const XmlDocument& d) {
  XmlDocument fresh;
  fresh.setText(std::string_view(d.text()));
  EXPECT_EQ(airplay_test::dumpTable(d), airplay_test::dumpTable(fresh)) << d.text();
}

struct AppendCase {
  const char* text;
  std::vector<std::string> walk;
  const char* name;
  const char* value;  // nullptr: no text
  unsigned options;
  const char* want;
  const char* newText;  // elementText of the new element
};

const AppendCase kAppendCases[] = {
    // Into an empty element: <a/> becomes <a>, line feed, <b/>, line feed, </a>.
    {"<a/>", {"a"}, "b", nullptr, 0x4000, "<a>\n<b/>\n</a>", ""},
    {"<a/>", {"a"}, "b", nullptr, 0x4000 | 0x2, "<a><b/></a>", ""},
    {"<a />", {"a"}, "b", "t", 0x4000, "<a >\n<b>t</b>\n</a>", "t"},
    {"<r><a x='1'/></r>", {"r", ">", "a"}, "b", nullptr, 0x4000 | 0x4, "<r><a x='1'>\n<b />\n</a></r>", ""},
    // Into an unended start tag (loaded, and written with the start-only option).
    {"<r><u>x</r>", {"r", ">", "u"}, "c", nullptr, 0x4000, "<r><u>\n<c/>\n</u>x</r>", ""},
    {"<r></r>", {"r", ">"}, "s", nullptr, 0x10, "<r>\n<s>\n</r>", ""},
    {"<r>\n<s>\n</r>", {"r", ">", "s"}, "c", "v", 0x4000 | 0x2, "<r>\n<s><c>v</c></s>\n</r>", "v"},
    // After the current element: white space up to the next '<' is skipped first.
    {"<r>\n  <a/>\n</r>", {"r", ">", "a"}, "b", "x<&>", 0, "<r>\n  <a/>\n<b>x&lt;&amp;&gt;</b>\n</r>", "x<&>"},
    {"<r>\n  <a/>\n</r>", {"r", ">", "a"}, "b", nullptr, 0x2, "<r>\n  <a/><b/>\n</r>", ""},
    // Before the current element; at the start or the end of the parent's content.
    {"<r><a/></r>", {"r", ">", "a"}, "b", nullptr, 0x2000, "<r><b/>\n<a/></r>", ""},
    {"<r>\n <a/></r>", {"r", ">"}, "b", nullptr, 0x1000, "<r><b/>\n\n <a/></r>", ""},
    {"<r>\n <a/></r>", {"r", ">"}, "b", nullptr, 0x2000, "<r>\n <b/>\n<a/></r>", ""},
    {"<r><a/></r>", {"r", ">"}, "b", nullptr, 0, "<r><a/><b/>\n</r>", ""},
    {"<r></r>", {"r", ">"}, "b", nullptr, 0x2, "<r>\n<b/></r>", ""},
    {"<r></r>", {"r", ">"}, "b", nullptr, 0x1000, "<r>\n<b/>\n</r>", ""},
    // At top level.
    {"<a/>", {}, "b", nullptr, 0, "<a/><b/>\n", ""},
    {"<a/>\n", {}, "b", nullptr, 0x1000 | 0x2, "<b/><a/>\n", ""},
    // Text forms: CDATA, kept references.
    {"<r></r>", {"r", ">"}, "c", "a]]>b", 0x1, "<r>\n<c><![CDATA[a]]]]><![CDATA[>b]]></c>\n</r>", "a]]>b"},
    {"<r></r>", {"r", ">"}, "c", "&amp;x&y &#65;", 0x8 | 0x2, "<r>\n<c>&amp;x&amp;y &#65;</c></r>", "&x&y A"},
    // Deeper: offsets and lengths of the enclosing elements and of everything after grow.
    {"<r><a><b/></a><c>t</c></r>", {"r", ">", "a", ">", "b"}, "n", "v", 0x2, "<r><a><b/><n>v</n></a><c>t</c></r>", "v"},
};

TEST(XmlWriter, AppendPlacesTheElementAndKeepsTheTableAsALoadWouldBuildIt) {
  for (const AppendCase& c : kAppendCases) {
    XmlDocument d;
    d.setText(c.text);
    walk(d, c.walk);
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    ASSERT_TRUE(d.appendElement(c.name, value, c.options)) << c.text << " opt " << c.options;
    EXPECT_EQ(d.text(), c.want) << c.text << " opt " << c.options;
    const int made = (c.options & 0x4000) ? d.childPos() : d.currentPos();
    EXPECT_EQ(std::string(airplay::xmlTagName(d.text(), d.record(made).start)), c.name) << c.text;
    EXPECT_EQ(d.elementText(made), c.newText) << c.text;
    expectReloadSame(d);
  }
}

TEST(XmlWriter, RepeatedAppendsBuildAPropertyList) {
  XmlDocument d;
  d.setText("<plist><dict></dict></plist>");
  walk(d, {"plist", ">", "dict", ">"});
  ASSERT_TRUE(d.appendElement("key", "state", 0));
  ASSERT_TRUE(d.appendElement("string", "paused", 0));
  ASSERT_TRUE(d.appendElement("key", "x&y", 0x2000));
  expectReloadSame(d);
  EXPECT_EQ(d.text(), "<plist><dict>\n<key>state</key>\n<key>x&amp;y</key>\n<string>paused</string>\n</dict></plist>");
  // The walk takes the element after "state", whatever it is.
  EXPECT_EQ(airplay_test::eventStateWord(d.text()), "x&y");
}

TEST(XmlWriter, RefusedEditsLeaveTheTextAlone) {
  XmlDocument d;
  d.setText("<r><a/></r>");
  EXPECT_FALSE(d.appendElement("b", "t", 0x10));
  EXPECT_FALSE(d.appendElement("b", std::nullopt, 0x4000));
  EXPECT_FALSE(d.setAttribute(0, "x", "1"));
  EXPECT_FALSE(d.setAttribute(9, "x", "1"));
  EXPECT_EQ(d.text(), "<r><a/></r>");
}

struct AttributeCase {
  const char* text;
  int index;
  const char* name;
  const char* value;
  const char* want;
};

void expectAttributeSet(const AttributeCase& c) {
  XmlDocument d;
  d.setText(c.text);
  ASSERT_TRUE(d.setAttribute(c.index, c.name, c.value)) << c.text;
  EXPECT_EQ(d.text(), c.want) << c.text;
  expectReloadSame(d);
}

TEST(XmlWriter, SetAttributeReplacesTheFirstOrAddsAfterTheLastToken) {
  const AttributeCase cases[] = {
      {"<a x='1'/>", 1, "x", "2\"", "<a x=\"2&quot;\"/>"},
      {"<a/>", 1, "y", "v", "<a y=\"v\"/>"},
      {"<a x='1' />", 1, "y", "<'&>", "<a x='1' y=\"&lt;&apos;&amp;&gt;\" />"},
      {"<a x=1 x=2>t</a>", 1, "x", "3", "<a x=\"3\" x=2>t</a>"},
      {"<a x>t</a>", 1, "x", "1", "<a x=\"1\">t</a>"},
      {"<r><a b=\"1\">t</a><c/></r>", 2, "b", "long value", "<r><a b=\"long value\">t</a><c/></r>"},
      {"<r><a b=\"1\">t</a><c/></r>", 3, "d", "", "<r><a b=\"1\">t</a><c d=\"\"/></r>"},
      {"<?xml version='1.0'?><r/>", 1, "v", "1", "<?xml version='1.0'?><r v=\"1\"/>"},
  };
  for (const AttributeCase& c : cases) expectAttributeSet(c);
}

// Tags a lenient reader still reads: a bare '=' takes the value after it, a bare value runs to
// white space, and the '/' of "x=/>" closes the element. The new value goes where the node
// scanner reads x's value, never outside the start tag.
TEST(XmlWriter, SetAttributeInLenientTagsStaysInsideTheStartTag) {
  const AttributeCase cases[] = {
      {"<a x= y=\"v=\">t</a>", 1, "x", "N", "<a x= \"N\">t</a>"},
      {"<a x= y=v=>t</a>", 1, "x", "N", "<a x= \"N\">t</a>"},
      {"<a = b x=\"v=\"/>", 1, "x", "N", "<a = b x=\"N\"/>"},
      {"<a = x=v=/>t</a>", 1, "x", "N", "<a = x=v=/ x=\"N\">t</a>"},
      {"<a = b=\"c=\">t</a>", 1, "x", "N", "<a = b=\"c=\" x=\"N\">t</a>"},
      {"<a b= \"c=\"/>", 1, "x", "N", "<a b= \"c=\" x=\"N\"/>"},
      {"<a x=/>", 1, "x", "N", "<a x=\"N\"/>"},
      {"<a x=v\"/>", 1, "x", "N", "<a x=\"N\"/>"},
      {"<a x=v/>t</a>", 1, "x", "N", "<a x=\"N\">t</a>"},
  };
  for (const AttributeCase& c : cases) expectAttributeSet(c);
}

TEST(XmlWriter, EscapingForms) {
  EXPECT_EQ(airplay::escapeXmlText("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
  EXPECT_EQ(airplay::escapeXmlAttribute("a<b>&c\"'"), "a&lt;b&gt;&amp;c&quot;&apos;");
  EXPECT_EQ(airplay::escapeXmlText("&a; &#1; &\xC3\xA9-x.1; &1; & ;&", true), "&a; &#1; &\xC3\xA9-x.1; &amp;1; &amp; ;&amp;");
  EXPECT_EQ(airplay::xmlCdataForm("]]>]]>"), "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>");
}

TEST(XmlWriter, ResultRecordsUpdateInPlaceAndStopAtTheCap) {
  std::string r;
  airplay::writeResultRecord(r, "read", {{"encoding", "UTF-8"}, {"length", "10"}});
  airplay::writeResultRecord(r, "nulls_removed", {{"count", "1"}});
  airplay::updateResultRecord(r, "read", {{"length", "8"}});
  EXPECT_EQ(r, "<read encoding=\"UTF-8\" length=\"8\"/><nulls_removed count=\"1\"/>");
  airplay::updateResultRecord(r, "utf8_detection", {});
  EXPECT_EQ(r, "<read encoding=\"UTF-8\" length=\"8\"/><nulls_removed count=\"1\"/><utf8_detection/>");
  while (r.size() < airplay::kResultTextLimit) airplay::writeResultRecord(r, "x", {{"msg", "0123456789"}});
  const std::string full = r;
  airplay::writeResultRecord(r, "x", {});
  EXPECT_EQ(r, full);

  // A name from the document is cut (never inside a character or an entity), so one record stays
  // small however long the name and however much its escaping grows it.
  for (const std::string& name : {std::string(5000, '"'), std::string(3000, 'n'), std::string(200, 'x') + "&",
                                  std::string(1000, '\xE4') /* not UTF-8 */, std::string("\xE4\xB8\xAD") + std::string(900, '<')}) {
    std::string one;
    airplay::writeResultRecord(one, "lone_end_tag", {{"tagname", name}, {"offset", "12345"}});
    EXPECT_LT(one.size(), airplay::kRecordValueLimit + 60) << one;
    EXPECT_EQ(one.rfind("<lone_end_tag tagname=\"", 0), 0u) << one;
    EXPECT_NE(one.find("\" offset=\"12345\"/>"), std::string::npos) << one;
    const auto value = one.substr(23, one.find('"', 23) - 23);
    const auto amp = value.rfind('&');
    if (amp != std::string::npos) {
      EXPECT_NE(value.find(';', amp), std::string::npos) << value;
    }
  }
}

}  // namespace
