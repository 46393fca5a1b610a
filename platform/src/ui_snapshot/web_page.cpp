#include "web_page.h"

#include <gumbo.h>
#include <litehtml.h>
#include <litehtml/el_div.h>
#include <litehtml/el_para.h>
#include <litehtml/el_table.h>
#include <litehtml/el_td.h>
#include <litehtml/el_tr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/log.h"
#include "text_style.h"

namespace platform::ui::detail {
namespace {

// The defaults a browser gives elements before the page's own styles (a short user-agent sheet).
constexpr const char* kDefaultStyles = R"css(
html { display: block; }
head, script, style, title, meta, link, base, template, noscript { display: none; }
body { display: block; margin: 8px; }
div, p, h1, h2, h3, h4, h5, h6, ul, ol, dl, dt, dd, address, article, aside, blockquote, center, figure,
figcaption, footer, header, hr, main, nav, pre, section, form, fieldset, legend, details, summary { display: block; }
p, blockquote, figure, dl, pre { margin-top: 1em; margin-bottom: 1em; }
blockquote, figure { margin-left: 40px; margin-right: 40px; }
dd { margin-left: 40px; }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold; }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold; }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold; }
h4 { margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold; }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold; }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold; }
b, strong, th { font-weight: bold; }
i, em, cite, var, dfn, address { font-style: italic; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
small { font-size: 0.83em; }
big { font-size: 1.17em; }
sub { vertical-align: sub; font-size: 0.83em; }
sup { vertical-align: super; font-size: 0.83em; }
pre, code, kbd, samp, tt { white-space: pre; }
code, kbd, samp, tt { white-space: normal; }
pre { white-space: pre; }
center { text-align: center; }
a:link, a { color: #0000ee; text-decoration: underline; }
ul, ol, menu, dir { display: block; margin-top: 1em; margin-bottom: 1em; padding-left: 40px; }
ul ul, ol ol, ul ol, ol ul { margin-top: 0; margin-bottom: 0; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul { list-style-type: circle; }
li { display: list-item; }
hr { border: 1px inset #a0a0a0; margin-top: 0.5em; margin-bottom: 0.5em; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
img { display: inline-block; }
br { display: block; }
)css";

// What a page may hold before it is refused: litehtml lays out and draws by recursion over the
// element tree (a deep tree overflows the stack), and gumbo takes time growing with the square of
// the depth of nested elements (seconds at a few thousand, half a minute at 20000), which nothing
// can stop once it runs: the text is checked first for its tags and how deep they open elements,
// then gumbo's tree for its elements and its depth. Pages people read stay far below these.
constexpr size_t kMaxElements = 20000;
constexpr size_t kMaxTags = 2 * kMaxElements;  // start and end tags
constexpr int kMaxOpenInText = 1000;  // elements the tags leave open at once, read from the text
constexpr size_t kMaxTables = 100;
constexpr int kMaxDepth = 200;
// litehtml lays a table out several times over for each table around it: time grows as a power
// of the nesting (tables made by CSS count as well).
constexpr int kMaxNestedTables = 8;
// litehtml makes an element of every word, every space and every Chinese character, measures each
// and walks them all on every draw. A longer word is measured and drawn as its first 2048 bytes: at
// any font size that reaches far past the widest view, so nothing that could show is lost.
constexpr size_t kMaxWords = 100000;
constexpr size_t kMaxWordBytes = 2048;
// The CPU clock is read at every this many of the engine's calls into the page (measuring a word,
// making an element, laying out a block): often enough to stop within milliseconds of the budget.
constexpr unsigned kCallsPerClockRead = 16;
// A table's grid holds rows x columns cells (64 bytes each), padded to its widest row: spans are
// clamped as browsers clamp them, and the grids of a page together stay below this.
constexpr long kMaxColSpan = 1000;
constexpr long kMaxRowSpan = 65534;
constexpr uint64_t kMaxTableCells = 200000;

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool htmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A span attribute read as browsers read it (leading spaces, digits; anything else is the default),
// saturating rather than wrapping.
long spanValue(const char* v, long fallback) {
  while (*v && htmlSpace(static_cast<unsigned char>(*v))) ++v;
  if (*v == '+') ++v;
  if (*v < '0' || *v > '9') return fallback;
  long n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) n = std::min<long>(n * 10 + (*v - '0'), 100000000L);
  return n;
}

bool isCell(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT && (n->v.element.tag == GUMBO_TAG_TD || n->v.element.tag == GUMBO_TAG_TH);
}

// The span a cell will have after clamping (1 for anything but a cell).
long clampedSpan(const GumboNode* n, const char* name, long most) {
  if (!isCell(n)) return 1;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  if (!a) return 1;
  return std::clamp(spanValue(a->value, 1), 1L, most);
}

// The cells of the grid litehtml makes for one HTML table: its rows times its widest row (cells
// spanning rows push the rows below to the right, so their columns are added).
uint64_t tableCells(const GumboNode* table) {
  uint64_t rows = 0, widest = 0, pushed = 0;
  std::vector<const GumboNode*> todo;
  auto pushChildren = [&todo](const GumboNode* n) {
    const GumboVector& c = n->v.element.children;
    for (unsigned i = 0; i < c.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(c.data[i]);
      if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag != GUMBO_TAG_TABLE) todo.push_back(child);
    }
  };
  pushChildren(table);
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->v.element.tag == GUMBO_TAG_TR) {
      ++rows;
      uint64_t width = 0;
      const GumboVector& c = n->v.element.children;
      for (unsigned i = 0; i < c.length; ++i) {
        const auto* cell = static_cast<const GumboNode*>(c.data[i]);
        if (!isCell(cell)) continue;
        const auto span = static_cast<uint64_t>(clampedSpan(cell, "colspan", kMaxColSpan));
        width += span;
        if (clampedSpan(cell, "rowspan", kMaxRowSpan) > 1) pushed += span;
      }
      widest = std::max(widest, width);
    }
    pushChildren(n);
  }
  return rows * (widest + pushed);
}

// Counts the elements litehtml will make of a text (as it splits it).
void countWords(const char* text, size_t* words) {
  bool inWord = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    if (htmlSpace(*p)) {
      *words += inWord ? 2 : 1;
      inWord = false;
      ++p;
      continue;
    }
    // U+4E00..U+9FCC (three bytes, E4 B8 80 .. E9 BF 8C): each character is a word of its own.
    if (*p >= 0xe4 && *p <= 0xe9 && p[1] && p[2] && (*p > 0xe4 || p[1] >= 0xb8)) {
      *words += inWord ? 2 : 1;
      inWord = false;
      p += 3;
      continue;
    }
    inWord = true;
    ++p;
  }
  if (inWord) ++*words;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// How deep the tags of the text leave elements open at most, read as a parser would but without
// its tree: void elements open nothing, an end tag closes up to its open element (or nothing), and
// the elements that close themselves (a paragraph at a block, a list item at the next, a cell at the
// next cell or row) do. Never less than the depth gumbo will reach for pages people write, and
// cheap: one pass, no parse. Also counts the start and end tags. Script and style texts hold no tags.
void scanTags(const std::string& html, size_t* tags, size_t* tables, int* deepest) {
  std::vector<std::string> open;
  auto closeTop = [&](std::initializer_list<std::string_view> names) {
    if (!open.empty() && oneOf(open.back(), names)) open.pop_back();
  };
  for (size_t i = html.find('<'); i != std::string::npos && i + 2 < html.size(); i = html.find('<', i + 1)) {
    const bool end = html[i + 1] == '/';
    size_t at = end ? i + 2 : i + 1;
    if (at >= html.size() || !asciiLetter(html[at])) continue;
    ++*tags;
    std::string name;
    for (; at < html.size() && name.size() < 16 && (std::isalnum(static_cast<unsigned char>(html[at])) || html[at] == '-'); ++at)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[at])));
    if (end) {
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] == name) {
          open.resize(k);
          break;
        }
      }
      continue;
    }
    if (name == "table") ++*tables;
    if (oneOf(name, {"script", "style", "textarea", "title", "xmp", "noembed", "noframes", "iframe", "plaintext"})) {
      // Raw text up to its end tag, whatever it holds.
      const std::string close = "</" + name;
      size_t j = at;
      for (;;) {
        j = html.find("</", j);
        if (j == std::string::npos || g_ascii_strncasecmp(html.c_str() + j, close.c_str(), close.size()) == 0) break;
        j += 2;
      }
      if (j == std::string::npos) break;
      i = j;  // the end tag itself is read next turn
      --i;
      open.push_back(name);
      continue;
    }
    if (oneOf(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
                     "header", "hgroup", "hr", "main", "menu", "nav", "ol", "p", "pre", "section", "summary", "table",
                     "ul", "li", "dd", "dt"}))
      closeTop({"p"});
    if (name == "li") closeTop({"li"});
    if (name == "dd" || name == "dt") closeTop({"dd", "dt"});
    if (name == "option" || name == "optgroup") closeTop({"option"});
    if (name == "optgroup") closeTop({"optgroup"});
    if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") closeTop({"td", "th"});
    if (name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") closeTop({"tr"});
    if (name == "tbody" || name == "thead" || name == "tfoot") closeTop({"tbody", "thead", "tfoot"});
    if (oneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                     "track", "wbr", "keygen"}))
      continue;
    open.push_back(std::move(name));
    *deepest = std::max(*deepest, static_cast<int>(open.size()));
  }
}

// The page as litehtml is given it: the spans of cells clamped and spans elsewhere (which browsers
// ignore) set to 1. Empty when the page is within the limits, else why not. The tag counts and how
// deep they open elements come from the text (cheap, before any parse); the rest from gumbo's tree,
// walked without recursion.
std::string preparePage(const std::string& html, const PageWorkBudget& budget, std::string* prepared) {
  size_t tags = 0, tables = 0;
  int opened = 0;
  scanTags(html, &tags, &tables, &opened);
  if (tags > kMaxTags) return "the page has more than " + std::to_string(kMaxTags) + " tags";
  if (opened > kMaxOpenInText) return "the page nests elements more than " + std::to_string(kMaxOpenInText) + " deep";
  if (tables > kMaxTables) return "the page has more than " + std::to_string(kMaxTables) + " tables";
  if (budget.spent()) return budget.overrun();
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return "the page cannot be parsed";
  int deepest = 0;
  size_t words = 0, elements = 0, visited = 0;
  bool spent = false;
  uint64_t cells = 0;
  struct Edit {
    size_t at, length;
    long value;
  };
  std::vector<Edit> edits;
  std::vector<std::pair<const GumboNode*, int>> todo{{out->root, 1}};
  while (!todo.empty()) {
    if (++visited % 1024 == 0 && budget.spent()) {
      spent = true;
      break;
    }
    const auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
      const GumboNode* parent = node->parent;
      const bool script = parent && parent->type == GUMBO_NODE_ELEMENT &&
                          (parent->v.element.tag == GUMBO_TAG_SCRIPT || parent->v.element.tag == GUMBO_TAG_STYLE);
      if (!script) countWords(node->v.text.text, &words);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    ++elements;
    const GumboElement& el = node->v.element;
    if (el.tag == GUMBO_TAG_TABLE) cells += tableCells(node);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      const bool col = g_ascii_strcasecmp(a->name, "colspan") == 0;
      if (!col && g_ascii_strcasecmp(a->name, "rowspan") != 0) continue;
      const GumboStringPiece& raw = a->original_value;
      if (raw.length == 0 || raw.data < html.data() || raw.data + raw.length > html.data() + html.size()) continue;
      const long value = clampedSpan(node, col ? "colspan" : "rowspan", col ? kMaxColSpan : kMaxRowSpan);
      if (std::to_string(value) != a->value) {
        edits.push_back({static_cast<size_t>(raw.data - html.data()), raw.length, value});
      }
    }
    for (unsigned i = 0; i < el.children.length; ++i)
      todo.emplace_back(static_cast<const GumboNode*>(el.children.data[i]), depth + 1);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  if (spent) return budget.overrun();
  if (elements > kMaxElements) return "the page has more than " + std::to_string(kMaxElements) + " elements";
  if (deepest > kMaxDepth) return "the page nests elements more than " + std::to_string(kMaxDepth) + " deep";
  if (words > kMaxWords) return "the page has more than " + std::to_string(kMaxWords) + " words";
  if (cells > kMaxTableCells) return "the page's tables have more than " + std::to_string(kMaxTableCells) + " cells";
  if (edits.empty()) {
    *prepared = html;
    return {};
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  prepared->clear();
  prepared->reserve(html.size() + 16 * edits.size());
  size_t from = 0;
  for (const Edit& e : edits) {
    if (e.at < from) continue;  // overlapping pieces cannot come from one text; kept as they are
    prepared->append(html, from, e.at - from);
    *prepared += '"' + std::to_string(e.value) + '"';
    from = e.at + e.length;
  }
  prepared->append(html, from, std::string::npos);
  return {};
}

litehtml::context& sharedContext() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context;  // the page thread's; kept to the end of the process
    c->load_master_stylesheet(kDefaultStyles);
    return c;
  }();
  return *ctx;
}

struct Font {
  PangoFontDescription* desc = nullptr;
  unsigned decoration = 0;
  int ascent = 0;
  int descent = 0;
  std::unordered_map<std::string, int> widths;  // measured words: pages repeat them
};

// A valid UTF-8 copy when `text` is not (Pango refuses invalid text).
std::string validText(const char* text, gssize length = -1) {
  if (g_utf8_validate(text, length, nullptr)) return length < 0 ? std::string(text) : std::string(text, size_t(length));
  gchar* fixed = g_utf8_make_valid(text, length);
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// A word as it is measured and drawn: valid UTF-8, at most its first kMaxWordBytes bytes (cut at a
// character).
std::string shownWord(const char* text) {
  // Each byte that is not UTF-8 becomes three; a few more than the cut are read for its last character.
  const size_t raw = strnlen(text, kMaxWordBytes + 4);
  std::string s = validText(text, static_cast<gssize>(raw));
  if (s.size() <= kMaxWordBytes) return s;
  size_t cut = kMaxWordBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Thrown from the engine's calls into the page once the work's budget is spent: it unwinds
// litehtml's parse or layout, whose half-made state goes with the document.
struct BudgetSpent {};

// The budget of the work under way on a page, if any; asked at the engine's calls into the page.
class BudgetGate {
 public:
  void open(const PageWorkBudget* budget) {
    budget_ = budget;
    calls_ = 0;
  }
  void check() const {
    if (budget_ && ++calls_ % kCallsPerClockRead == 0 && budget_->spent()) throw BudgetSpent{};
  }

 private:
  const PageWorkBudget* budget_ = nullptr;
  mutable unsigned calls_ = 0;
};

// An element of litehtml's own kind that asks the budget as its styles are worked out and at each
// time it is laid out (tables lay their cells out several times over, so these calls are where a
// long layout spends its time).
template <class Element>
class Budgeted final : public Element {
 public:
  Budgeted(const std::shared_ptr<litehtml::document>& doc, const BudgetGate* gate) : Element(doc), gate_(gate) {}
  void parse_styles(bool is_reparse) override {
    gate_->check();
    Element::parse_styles(is_reparse);
  }
  int render(int x, int y, int max_width, bool second_pass) override {
    gate_->check();
    return Element::render(x, y, max_width, second_pass);
  }

 private:
  const BudgetGate* gate_;
};

void setColor(cairo_t* cr, const litehtml::web_color& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

class LitePage final : public WebPage, public litehtml::document_container {
 public:
  LitePage() {
    measure_surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    measure_cr_ = cairo_create(measure_surface_);
    measure_layout_ = pango_cairo_create_layout(measure_cr_);
    setTextOptions(measure_layout_);
  }

  ~LitePage() override {
    doc_.reset();  // deletes its fonts through this container
    for (auto& [id, font] : fonts_) pango_font_description_free(font.desc);
    g_object_unref(measure_layout_);
    cairo_destroy(measure_cr_);
    cairo_surface_destroy(measure_surface_);
  }

  bool parse(const std::string& html, const PageWorkBudget& budget, std::string* error) {
    std::string prepared;
    if (std::string why = preparePage(html, budget, &prepared); !why.empty()) {
      if (error) *error = why;
      return false;
    }
    gate_.open(&budget);
    bool spent = false;
    try {
      doc_ = litehtml::document::createFromUTF8(prepared.c_str(), this, &sharedContext());
    } catch (const BudgetSpent&) {
      doc_.reset();
      spent = true;
    }
    gate_.open(nullptr);
    if (spent) {
      if (error) *error = budget.overrun();
      return false;
    }
    if (!doc_ || !doc_->root()) {
      if (error) *error = "the page cannot be parsed";
      return false;
    }
    // The styled tree, anonymous table boxes included: its tables nest only so deep.
    int nested = 0;
    std::vector<std::pair<litehtml::element::ptr, int>> todo{{doc_->root(), 0}};
    while (!todo.empty() && nested <= kMaxNestedTables) {
      auto [el, tables] = std::move(todo.back());
      todo.pop_back();
      const auto display = el->get_display();
      if (display == litehtml::display_table || display == litehtml::display_inline_table) ++tables;
      nested = std::max(nested, tables);
      const size_t n = el->get_children_count();
      for (size_t i = 0; i < n; ++i) {
        if (auto child = el->get_child(static_cast<int>(i))) todo.emplace_back(std::move(child), tables);
      }
    }
    if (nested > kMaxNestedTables) {
      doc_.reset();
      if (error) *error = "the page nests tables more than " + std::to_string(kMaxNestedTables) + " deep";
      return false;
    }
    return true;
  }

  std::optional<double> layout(double width, const PageWorkBudget& budget, std::string* error) override {
    if (!doc_) {
      if (error) *error = "the page cannot be laid out";
      return std::nullopt;
    }
    width_ = std::max(1, static_cast<int>(std::floor(width)));
    gate_.open(&budget);
    try {
      doc_->render(width_);
    } catch (const BudgetSpent&) {
      doc_.reset();  // a layout left half done is never drawn
      if (error) *error = budget.overrun();
    }
    gate_.open(nullptr);
    if (!doc_) return std::nullopt;
    return std::max(0, doc_->height());
  }

  void draw(cairo_t* cr, Rect visible) {
    if (!doc_) return;
    litehtml::position clip(static_cast<int>(std::floor(visible.minX())), static_cast<int>(std::floor(visible.minY())),
                            static_cast<int>(std::ceil(visible.width())) + 1,
                            static_cast<int>(std::ceil(visible.height())) + 1);
    visible_ = clip;
    doc_->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
  }

  // ---- litehtml's container ----

  litehtml::uint_ptr create_font(const char* /*faceName*/, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    gate_.check();
    // Every page is set in the renderer's face (it has the Chinese glyphs and keeps output stable).
    Font f;
    f.desc = pango_font_description_new();
    pango_font_description_set_family(f.desc, kFontFamily);
    pango_font_description_set_absolute_size(f.desc, std::clamp(size, 1, 2000) * PANGO_SCALE);
    pango_font_description_set_weight(f.desc, static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
    pango_font_description_set_style(f.desc, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    f.decoration = decoration;
    PangoFontMetrics* m = pango_context_get_metrics(pango_layout_get_context(measure_layout_), f.desc, nullptr);
    f.ascent = static_cast<int>(std::ceil(double(pango_font_metrics_get_ascent(m)) / PANGO_SCALE));
    f.descent = static_cast<int>(std::ceil(double(pango_font_metrics_get_descent(m)) / PANGO_SCALE));
    pango_font_metrics_unref(m);
    const litehtml::uint_ptr id = ++next_font_;
    if (fm) {
      fm->ascent = f.ascent;
      fm->descent = f.descent;
      fm->height = f.ascent + f.descent;
      fm->x_height = std::max(1, f.ascent / 2);
      fm->draw_spaces = decoration != 0;
    }
    fonts_.emplace(id, std::move(f));
    return id;
  }

  void delete_font(litehtml::uint_ptr id) override {
    auto it = fonts_.find(id);
    if (it == fonts_.end()) return;
    pango_font_description_free(it->second.desc);
    fonts_.erase(it);
  }

  int text_width(const char* text, litehtml::uint_ptr id) override {
    auto it = fonts_.find(id);
    if (it == fonts_.end() || !text || !*text) return 0;
    gate_.check();
    Font& f = it->second;
    std::string s = shownWord(text);
    if (auto w = f.widths.find(s); w != f.widths.end()) return w->second;
    pango_layout_set_font_description(measure_layout_, f.desc);
    pango_layout_set_text(measure_layout_, s.c_str(), static_cast<int>(s.size()));
    PangoRectangle logical;
    pango_layout_get_extents(measure_layout_, nullptr, &logical);
    const int width = static_cast<int>(std::ceil(double(logical.width) / PANGO_SCALE));
    if (f.widths.size() < 65536) f.widths.emplace(std::move(s), width);
    return width;
  }

  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr id, litehtml::web_color color,
                 const litehtml::position& pos) override {
    auto it = fonts_.find(id);
    if (it == fonts_.end() || !text || !*text) return;
    if (!pos.does_intersect(&visible_)) return;  // only the runs in the view's window on the page
    const Font& f = it->second;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    const std::string s = shownWord(text);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    setTextOptions(layout);
    pango_layout_set_font_description(layout, f.desc);
    pango_layout_set_text(layout, s.c_str(), static_cast<int>(s.size()));
    if (f.decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) {
      PangoAttrList* attrs = pango_attr_list_new();
      if (f.decoration & litehtml::font_decoration_underline)
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (f.decoration & litehtml::font_decoration_linethrough)
        pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    const double baseline = pos.y + pos.height - f.descent;
    cairo_save(cr);
    applyClip(cr);
    setColor(cr, color);
    cairo_move_to(cr, pos.x, baseline - double(pango_layout_get_baseline(layout)) / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
  }

  int pt_to_px(int pt) const override { return static_cast<int>(std::lround(pt * 96.0 / 72.0)); }
  int get_default_font_size() const override { return 16; }
  const char* get_default_font_name() const override { return kFontFamily; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    const auto& p = marker.pos;
    if (p.width <= 0 || p.height <= 0) return;
    cairo_save(cr);
    applyClip(cr);
    setColor(cr, marker.color);
    switch (marker.marker_type) {
      case litehtml::list_style_type_circle:
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, std::max(0.5, p.width / 2.0 - 0.5), 0, 2 * M_PI);
        cairo_stroke(cr);
        break;
      case litehtml::list_style_type_square:
        cairo_rectangle(cr, p.x, p.y, p.width, p.height);
        cairo_fill(cr);
        break;
      default:
        cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
    }
    cairo_restore(cr);
  }

  // Pictures are not fetched: they take no room and draw nothing.
  void load_image(const char*, const char*, bool) override {}
  void get_image_size(const char*, const char*, litehtml::size& sz) override {
    sz.width = 0;
    sz.height = 0;
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    if (bg.color.alpha == 0) return;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    applyClip(cr);
    const auto& b = bg.clip_box;
    roundedBox(cr, b, bg.border_radius);
    setColor(cr, bg.color);
    cairo_fill(cr);
    cairo_restore(cr);
  }

  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& pos,
                    bool /*root*/) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    auto visible = [](const litehtml::border& b) {
      return b.width > 0 && b.style != litehtml::border_style_none && b.style != litehtml::border_style_hidden &&
             b.color.alpha > 0;
    };
    cairo_save(cr);
    applyClip(cr);
    // Each side a filled band inside the border box (the corners go to the top and bottom).
    const double x = pos.x, y = pos.y, w = pos.width, h = pos.height;
    if (visible(borders.top)) band(cr, borders.top.color, x, y, w, borders.top.width);
    if (visible(borders.bottom)) band(cr, borders.bottom.color, x, y + h - borders.bottom.width, w, borders.bottom.width);
    if (visible(borders.left)) band(cr, borders.left.color, x, y, borders.left.width, h);
    if (visible(borders.right)) band(cr, borders.right.color, x + w - borders.right.width, y, borders.right.width, h);
    cairo_restore(cr);
  }

  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  // Links are drawn but never followed: the page stays what the view loaded.
  void on_anchor_click(const char*, const litehtml::element::ptr&) override {}
  void set_cursor(const char*) override {}

  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    gate_.check();
    const std::string s = validText(text.c_str());
    gchar* out = nullptr;
    if (tt == litehtml::text_transform_uppercase) out = g_utf8_strup(s.c_str(), -1);
    if (tt == litehtml::text_transform_lowercase) out = g_utf8_strdown(s.c_str(), -1);
    if (out) {
      text = out;
      g_free(out);
    }
  }

  // Style sheets of other addresses are not fetched.
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}

  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
    clips_.push_back(pos);
  }
  void del_clip() override {
    if (!clips_.empty()) clips_.pop_back();
  }

  void get_client_rect(litehtml::position& client) const override {
    client = litehtml::position(0, 0, width_, kViewportHeight);
  }

  // The blocks and table parts that lay out their contents are made as litehtml makes them, with a
  // call to the budget added; litehtml makes the rest itself.
  std::shared_ptr<litehtml::element> create_element(const char* tag, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>& doc) override {
    gate_.check();
    const std::string_view name = tag ? tag : "";
    if (name == "div") return std::make_shared<Budgeted<litehtml::el_div>>(doc, &gate_);
    if (name == "p") return std::make_shared<Budgeted<litehtml::el_para>>(doc, &gate_);
    if (name == "table") return std::make_shared<Budgeted<litehtml::el_table>>(doc, &gate_);
    if (name == "tr") return std::make_shared<Budgeted<litehtml::el_tr>>(doc, &gate_);
    if (name == "td" || name == "th") return std::make_shared<Budgeted<litehtml::el_td>>(doc, &gate_);
    return nullptr;
  }

  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = width_;
    media.height = kViewportHeight;
    media.device_width = width_;
    media.device_height = kViewportHeight;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }

  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "zh";
    culture = "zh-CN";
  }

 private:
  static constexpr int kViewportHeight = 667;

  void applyClip(cairo_t* cr) const {
    for (const auto& c : clips_) {
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  static void band(cairo_t* cr, const litehtml::web_color& color, double x, double y, double w, double h) {
    if (w <= 0 || h <= 0) return;
    cairo_rectangle(cr, x, y, w, h);
    setColor(cr, color);
    cairo_fill(cr);
  }

  static void roundedBox(cairo_t* cr, const litehtml::position& b, const litehtml::border_radiuses& r) {
    const double x = b.x, y = b.y, w = b.width, h = b.height;
    const double tl = std::min({double(r.top_left_x), w / 2, h / 2});
    const double tr = std::min({double(r.top_right_x), w / 2, h / 2});
    const double br = std::min({double(r.bottom_right_x), w / 2, h / 2});
    const double bl = std::min({double(r.bottom_left_x), w / 2, h / 2});
    if (tl <= 0 && tr <= 0 && br <= 0 && bl <= 0) {
      cairo_rectangle(cr, x, y, w, h);
      return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - tr, y + tr, std::max(0.0, tr), -M_PI / 2, 0);
    cairo_arc(cr, x + w - br, y + h - br, std::max(0.0, br), 0, M_PI / 2);
    cairo_arc(cr, x + bl, y + h - bl, std::max(0.0, bl), M_PI / 2, M_PI);
    cairo_arc(cr, x + tl, y + tl, std::max(0.0, tl), M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  }

  BudgetGate gate_;
  litehtml::document::ptr doc_;
  std::unordered_map<litehtml::uint_ptr, Font> fonts_;
  litehtml::uint_ptr next_font_ = 0;
  std::vector<litehtml::position> clips_;
  litehtml::position visible_;
  int width_ = 375;
  cairo_surface_t* measure_surface_ = nullptr;
  cairo_t* measure_cr_ = nullptr;
  PangoLayout* measure_layout_ = nullptr;
};

}  // namespace

std::shared_ptr<WebPage> makeWebPage(const std::string& html, const std::string& /*baseUrl*/,
                                     const PageWorkBudget& budget, std::string* error) {
  auto page = std::make_shared<LitePage>();
  if (!page->parse(html, budget, error)) return nullptr;
  return page;
}

void drawWebPage(cairo_t* cr, WebPage& page, Rect visible) {
  if (auto* lite = dynamic_cast<LitePage*>(&page)) lite->draw(cr, visible);
}

}  // namespace platform::ui::detail
