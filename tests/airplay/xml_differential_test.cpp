// Our reader against libxml2 and expat on well-formed documents from a seeded generator.
//
// Expected differences, all of them (the generator stays clear of these and the comparison applies
// the rest):
// - HTML-only entity names (&eacute;) are decoded by our reader and are errors to XML parsers;
// - an element with child elements has the text "" with us: only leaf texts are compared;
// - inside mixed content (comments, CDATA, processing instructions) a run of white space only is
//   left out by us: the parsers' leaf texts drop such text nodes the same way;
// - XML parsers fold "\r\n" to "\n" and references to white space into text; the generator writes
//   neither;
// - attribute values are not compared (we do not read them).
#include <expat.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "airplay/xml_document.h"
#include "test_util.h"

namespace {

struct Element {
  std::string name;
  int depth = 0;
  int parent = 0;  // 1-based document-order index, 0 at top level
  bool leaf = true;
  std::string text;
  bool operator==(const Element&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Element& e) {
  return os << e.name << " depth " << e.depth << " parent " << e.parent << " text '" << e.text << "'";
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r") == std::string::npos; }

struct Segment {
  bool cdata;
  bool text;  // false: comment or processing instruction
  std::string value;
};

std::string leafText(const std::vector<Segment>& segments) {
  if (segments.size() == 1 && segments[0].text && !segments[0].cdata) return segments[0].value;
  std::string out;
  for (const Segment& s : segments) {
    if (s.cdata) out += s.value;
    else if (s.text && !blank(s.value)) out += s.value;
  }
  return out;
}

std::vector<Element> ours(const std::string& doc) {
  airplay::XmlDocument d;
  d.setText(std::string_view(doc));
  std::vector<Element> out;
  for (int i = 1; i < d.freeIndex(); ++i) {
    const airplay::ElementRecord& r = d.record(i);
    Element e;
    e.name = std::string(airplay::xmlTagName(d.text(), r.start));
    e.depth = static_cast<int>(r.level);
    e.parent = r.parent;
    e.leaf = r.firstChild == 0;
    if (e.leaf) e.text = d.elementText(i);
    out.push_back(e);
  }
  return out;
}

void walkLibxml(xmlNode* node, int depth, int parent, std::vector<Element>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    Element e;
    e.name = reinterpret_cast<const char*>(n->name);
    e.depth = depth;
    e.parent = parent;
    std::vector<Segment> segments;
    for (xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) e.leaf = false;
      const std::string content = c->content ? reinterpret_cast<const char*>(c->content) : "";
      if (c->type == XML_TEXT_NODE) segments.push_back({false, true, content});
      else if (c->type == XML_CDATA_SECTION_NODE) segments.push_back({true, true, content});
      else segments.push_back({false, false, ""});
    }
    if (e.leaf) e.text = leafText(segments);
    out.push_back(e);
    const int self = static_cast<int>(out.size());
    walkLibxml(n->children, depth + 1, self, out);
  }
}

std::vector<Element> libxml(const std::string& doc, bool& ok) {
  std::vector<Element> out;
  xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "generated.xml", nullptr, XML_PARSE_NONET);
  ok = d != nullptr;
  if (!d) return out;
  walkLibxml(xmlDocGetRootElement(d), 0, 0, out);
  xmlFreeDoc(d);
  return out;
}

struct ExpatState {
  std::vector<Element> out;
  std::vector<int> open;                    // indices into out
  std::vector<std::vector<Segment>> segs;   // per open element
  bool inCdata = false;
  std::string run;
  bool haveRun = false;

  void flush() {
    if (!haveRun || open.empty()) {
      run.clear();
      haveRun = false;
      return;
    }
    segs.back().push_back({inCdata, true, run});
    run.clear();
    haveRun = false;
  }
  void boundary() {
    flush();
    if (!open.empty()) segs.back().push_back({false, false, ""});
  }
};

std::vector<Element> expat(const std::string& doc, bool& ok) {
  ExpatState st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto& s = *static_cast<ExpatState*>(u);
        s.flush();
        Element e;
        e.name = name;
        e.depth = static_cast<int>(s.open.size());
        e.parent = s.open.empty() ? 0 : s.open.back() + 1;
        if (!s.open.empty()) s.out[s.open.back()].leaf = false;
        s.out.push_back(e);
        s.open.push_back(static_cast<int>(s.out.size()) - 1);
        s.segs.emplace_back();
      },
      [](void* u, const XML_Char*) {
        auto& s = *static_cast<ExpatState*>(u);
        s.flush();
        Element& e = s.out[s.open.back()];
        if (e.leaf) e.text = leafText(s.segs.back());
        s.open.pop_back();
        s.segs.pop_back();
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* t, int len) {
    auto& s = *static_cast<ExpatState*>(u);
    s.run.append(t, static_cast<std::size_t>(len));
    s.haveRun = true;
  });
  XML_SetCdataSectionHandler(
      p,
      [](void* u) {
        auto& s = *static_cast<ExpatState*>(u);
        s.flush();
        s.inCdata = true;
        s.haveRun = true;
      },
      [](void* u) {
        auto& s = *static_cast<ExpatState*>(u);
        s.flush();
        s.inCdata = false;
      });
  XML_SetCommentHandler(p, [](void* u, const XML_Char*) { static_cast<ExpatState*>(u)->boundary(); });
  XML_SetProcessingInstructionHandler(
      p, [](void* u, const XML_Char*, const XML_Char*) { static_cast<ExpatState*>(u)->boundary(); });
  ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return st.out;
}

void quiet(void*, const char*, ...) {}

TEST(XmlDifferential, GeneratedDocumentsReadAsLibxml2AndExpatReadThem) {
  xmlSetGenericErrorFunc(nullptr, quiet);
  int compared = 0;
  std::size_t elements = 0;
  for (int seed : {1, 2, 3}) {
    const std::string all = airplay_test::runCommand("python3 " + airplay_test::scriptPath("xml_gen.py") + " " +
                                                     std::to_string(seed) + " 150");
    ASSERT_FALSE(all.empty());
    std::size_t pos = 0;
    while (pos <= all.size()) {
      std::size_t end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      const std::string doc = all.substr(pos, end - pos);
      pos = end + 1;
      bool libxmlOk = false, expatOk = false;
      const std::vector<Element> a = ours(doc);
      const std::vector<Element> b = libxml(doc, libxmlOk);
      const std::vector<Element> c = expat(doc, expatOk);
      ASSERT_TRUE(libxmlOk) << doc;
      ASSERT_TRUE(expatOk) << doc;
      EXPECT_EQ(a, b) << "libxml2, seed " << seed << ":\n" << doc;
      EXPECT_EQ(a, c) << "expat, seed " << seed << ":\n" << doc;
      airplay::XmlDocument d;
      EXPECT_TRUE(d.setText(std::string_view(doc))) << d.resultText() << "\n" << doc;
      ++compared;
      elements += a.size();
    }
  }
  EXPECT_EQ(compared, 450);
  EXPECT_GT(elements, 2000u);
}

}  // namespace
