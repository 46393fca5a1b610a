#include "web_page.h"

#include <gumbo.h>
#include <litehtml.h>

#include <algorithm>
#include <cmath>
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
// the depth of nested tables. Pages people read stay far below these.
constexpr size_t kMaxTags = 20000;  // start and end tags: a stray end tag makes an element too
constexpr size_t kMaxTables = 100;
constexpr int kMaxDepth = 200;
// litehtml lays a table out several times over for each table around it: time grows as a power
// of the nesting (tables made by CSS count as well).
constexpr int kMaxNestedTables = 8;
// litehtml makes an element of every word, every space and every Chinese character, measures each
// and walks them all on every draw; one word is measured and drawn whole.
constexpr size_t kMaxWords = 100000;
constexpr size_t kMaxWordBytes = 2048;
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

// Counts the elements litehtml will make of a text (as it splits it) and finds its longest word.
void countWords(const char* text, size_t* words, size_t* longest) {
  size_t run = 0;
  auto endRun = [&] {
    if (run > 0) ++*words;
    *longest = std::max(*longest, run);
    run = 0;
  };
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    if (htmlSpace(*p)) {
      endRun();
      ++*words;
      ++p;
      continue;
    }
    // U+4E00..U+9FCC (three bytes, E4 B8 80 .. E9 BF 8C): each character is a word of its own.
    if (*p >= 0xe4 && *p <= 0xe9 && p[1] && p[2] && (*p > 0xe4 || p[1] >= 0xb8)) {
      endRun();
      ++*words;
      p += 3;
      continue;
    }
    ++run;
    ++p;
  }
  endRun();
}

// The page as litehtml is given it: the spans of cells clamped and spans elsewhere (which browsers
// ignore) set to 1. Empty when the page is within the limits, else why not. The tag counts come
// from the text (cheap, before any parse); the rest from gumbo's tree, walked without recursion.
std::string preparePage(const std::string& html, std::string* prepared) {
  size_t tags = 0, tables = 0;
  for (size_t i = html.find('<'); i != std::string::npos && i + 2 < html.size(); i = html.find('<', i + 1)) {
    const size_t name = html[i + 1] == '/' ? i + 2 : i + 1;
    if (!asciiLetter(html[name])) continue;
    ++tags;
    if (name == i + 1 && html.size() - i > 6 && g_ascii_strncasecmp(html.c_str() + i + 1, "table", 5) == 0) ++tables;
  }
  if (tags > kMaxTags) return "the page has more than " + std::to_string(kMaxTags) + " elements";
  if (tables > kMaxTables) return "the page has more than " + std::to_string(kMaxTables) + " tables";
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return "the page cannot be parsed";
  int deepest = 0;
  size_t words = 0, longest = 0;
  uint64_t cells = 0;
  struct Edit {
    size_t at, length;
    long value;
  };
  std::vector<Edit> edits;
  std::vector<std::pair<const GumboNode*, int>> todo{{out->root, 1}};
  while (!todo.empty() && deepest <= kMaxDepth) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
      const GumboNode* parent = node->parent;
      const bool script = parent && parent->type == GUMBO_NODE_ELEMENT &&
                          (parent->v.element.tag == GUMBO_TAG_SCRIPT || parent->v.element.tag == GUMBO_TAG_STYLE);
      if (!script) countWords(node->v.text.text, &words, &longest);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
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
  if (deepest > kMaxDepth) return "the page nests elements more than " + std::to_string(kMaxDepth) + " deep";
  if (words > kMaxWords) return "the page has more than " + std::to_string(kMaxWords) + " words";
  if (longest > kMaxWordBytes) return "the page has a word longer than " + std::to_string(kMaxWordBytes) + " bytes";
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
std::string validText(const char* text) {
  if (g_utf8_validate(text, -1, nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text, -1);
  std::string out = fixed;
  g_free(fixed);
  return out;
}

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

  bool parse(const std::string& html, std::string* error) {
    std::string prepared;
    if (std::string why = preparePage(html, &prepared); !why.empty()) {
      if (error) *error = why;
      return false;
    }
    doc_ = litehtml::document::createFromUTF8(prepared.c_str(), this, &sharedContext());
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

  double layout(double width) override {
    width_ = std::max(1, static_cast<int>(std::floor(width)));
    doc_->render(width_);
    return std::max(0, doc_->height());
  }

  void draw(cairo_t* cr, Rect visible) {
    litehtml::position clip(static_cast<int>(std::floor(visible.minX())), static_cast<int>(std::floor(visible.minY())),
                            static_cast<int>(std::ceil(visible.width())) + 1,
                            static_cast<int>(std::ceil(visible.height())) + 1);
    visible_ = clip;
    doc_->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
  }

  // ---- litehtml's container ----

  litehtml::uint_ptr create_font(const char* /*faceName*/, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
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
    Font& f = it->second;
    std::string s = validText(text);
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
    const std::string s = validText(text);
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

  std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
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

std::shared_ptr<WebPage> makeWebPage(const std::string& html, const std::string& /*baseUrl*/, std::string* error) {
  auto page = std::make_shared<LitePage>();
  if (!page->parse(html, error)) return nullptr;
  return page;
}

void drawWebPage(cairo_t* cr, WebPage& page, Rect visible) {
  if (auto* lite = dynamic_cast<LitePage*>(&page)) lite->draw(cr, visible);
}

}  // namespace platform::ui::detail
