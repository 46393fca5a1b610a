#include "app/services/json_limits.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace appservices {
namespace {

using apputils::Json;

// A string value this long that is most of its text takes the text's buffer rather than a copy
// (parseBoundedJson of a std::string&&).
constexpr size_t kLongText = 64 * 1024;

// Builds the tree from the library's public event interface, counting the nesting as containers
// open and close. A container past the bound ends the parse at once, so nothing past it is built;
// each value is placed where it belongs as it arrives, so a long flat answer costs what a plain
// parse costs.
class BoundedDomBuilder final : public nlohmann::json_sax<Json> {
 public:
  // With `notes`, its members are noted rather than built (only when the reader tells where each
  // member's value lies: see memberRead).
  BoundedDomBuilder(Json& root, const TopLevelFilter* keep, NotedMembers* notes = nullptr)
      : root_(root), keep_(keep), notes_(notes) {}

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return skipped() || place(Json(std::move(v))); }
  bool binary(binary_t& v) override { return place(Json::binary(v)); }

  bool start_object(std::size_t) override { return enter(Json::object()); }
  bool key(string_t& k) override {
    if (skipping_) return true;
    if (stack_.size() == 1) {
      // A member given again takes the earlier one's place: a long text placed for it is gone.
      if (longAt_) {
        auto& members = stack_.back()->get_ref<Json::object_t&>();
        if (auto it = members.find(k); it != members.end() && &it->second == longAt_) longAt_ = nullptr;
      }
      if (keep_ && !(*keep_)(k)) {
        skipping_ = true;  // the member's value is read but not built
        skipNesting_ = 0;
        return true;
      }
      if (notes_) {
        inOuter_ = k == notes_->outerKey;
        // A later member of the same key takes the earlier one's place, and what was noted in it.
        if (inOuter_) notes_->found.clear();
      }
    } else if (notes_ && inOuter_ && stack_.size() == 2 && noted(k)) {
      for (auto it = notes_->found.begin(); it != notes_->found.end(); ++it) {
        if (it->first != k) continue;
        notes_->found.erase(it);
        break;
      }
      notedKey_ = std::move(k);
      noting_ = true;
      skipping_ = true;
      skipNesting_ = 0;
      return true;
    }
    member_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }
  // The reader's word that a member's value lay in [begin, end) of the text.
  void memberRead(const char* begin, const char* end) {
    // Still skipping: a member inside the value noted ended, not the value itself.
    if (!noting_ || skipping_) return;
    noting_ = false;
    notes_->found.emplace_back(std::move(notedKey_), std::string_view(begin, static_cast<size_t>(end - begin)));
    notedKey_.clear();
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(Json::array()); }
  bool end_array() override { return leave(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    errored_ = true;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  bool errored() const { return errored_; }

  // With the text's buffer to hand over (parseBoundedJson of a std::string&&): the first string of
  // the common run at least kLongText long that is a member of the outermost object is not copied
  // (and at least half the text) but placed empty, to take the text's own buffer once all is read
  // (takeLongText).
  void lendLongTextFrom(std::string_view text) { lendFrom_ = text; }
  // The reader's word that a string value of the common run lies at [begin, end): true when it is
  // placed empty, to take the text's buffer.
  bool longPlainString(const char* begin, const char* end) {
    const auto length = static_cast<size_t>(end - begin);
    if (lendFrom_.empty() || longAt_ || length < kLongText || length < lendFrom_.size() / 2 || skipping_ ||
        stack_.size() != 1)
      return false;
    longAt_ = put(Json(Json::string_t()));
    longBegin_ = static_cast<size_t>(begin - lendFrom_.data());
    longLength_ = length;
    return true;
  }
  // The text's buffer, what lies before and after the long value cut away, into the value placed
  // for it (a move of its characters within pages already touched, where a copy of megabytes is as
  // many fresh pages).
  void takeLongText(std::string&& text) {
    if (!longAt_) return;
    std::memmove(text.data(), text.data() + longBegin_, longLength_);
    text.resize(longLength_);
    *longAt_ = std::move(text);
  }

 private:
  // Puts `v` where the next value goes: the root, the end of the open array, or the member whose
  // key came last. Returns where it lies.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  // True when the value that just ended belongs to a member left out (and ends the leaving out).
  bool skipped() {
    if (!skipping_) return false;
    if (skipNesting_ == 0) skipping_ = false;
    return true;
  }
  bool place(Json&& v) {
    if (!skipped()) put(std::move(v));
    return true;
  }
  bool enter(Json&& container) {
    if (stack_.size() + skipNesting_ >= kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    if (skipping_) ++skipNesting_;
    else stack_.push_back(put(std::move(container)));
    return true;
  }
  bool leave() {
    if (skipping_) {
      if (--skipNesting_ == 0) skipping_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool noted(const string_t& k) const {
    for (const auto& key : notes_->keys)
      if (k == key) return true;
    return false;
  }

  Json& root_;
  const TopLevelFilter* keep_;
  NotedMembers* notes_;
  bool inOuter_ = false;    // inside the value of the outermost object's member notes_->outerKey
  bool noting_ = false;     // reading the value of a member to note
  string_t notedKey_;       // its key
  bool skipping_ = false;   // inside the value of a member left out
  size_t skipNesting_ = 0;  // containers open inside it
  std::vector<Json*> stack_;  // the open containers, innermost last
  Json* member_ = nullptr;    // where the value of the last key goes
  bool tooDeep_ = false;
  bool errored_ = false;
  std::string_view lendFrom_;  // the text, when its buffer may be handed over
  Json* longAt_ = nullptr;          // the long text's value, placed empty
  size_t longBegin_ = 0, longLength_ = 0;
};

// Reads the common run of JSON (what servers print) straight into the builder, and gives up, to
// leave the text to the library's parser, at anything else: a "\\u" escape, a number that is no
// finite double, a byte-order mark, any syntax error, the nesting bound. What it reads it reads
// as the library does, value for value; the library's lexer takes every character through a
// call of its own and a copy into a token buffer, which for an answer of megabytes costs more
// than all the rest of reading it.
//
// `Out` takes the library's events; when it has memberRead, it is told where each member's value
// lies. The reader keeps to the nesting bound itself, whatever `Out` counts.
template <class Out>
class CommonJsonReader {
 public:
  CommonJsonReader(std::string_view text, Out& out) : p_(text.data()), end_(p_ + text.size()), out_(out) {}

  bool read() {
    skipSpace();
    if (!value()) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"': {
        if constexpr (std::is_base_of_v<JsonTextEvents, Out>) return stringText();
        if constexpr (requires { out_.longPlainString(p_, p_); }) {
          const char* begin = p_ + 1;
          const char* run = plainRunEnd(begin, end_);
          if (run != end_ && *run == '"' && out_.longPlainString(begin, run)) {
            p_ = run + 1;
            return true;
          }
        }
        Json::string_t s;
        return string(&s) && out_.string(s);
      }
      case 't': return word("true") && out_.boolean(true);
      case 'f': return word("false") && out_.boolean(false);
      case 'n': return word("null") && out_.null();
      default: return number();
    }
  }

  // Counts a container opened; false past the bound.
  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  bool object() {
    ++p_;
    if (!out_.start_object(static_cast<size_t>(-1)) || !enter()) return false;
    skipSpace();
    if (take('}')) return --depth_, out_.end_object();
    while (true) {
      Json::string_t k;
      if (p_ == end_ || *p_ != '"' || !string(&k) || !out_.key(k)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      const char* begin = p_;
      if (!value()) return false;
      if constexpr (requires { out_.memberRead(begin, p_); }) out_.memberRead(begin, p_);
      skipSpace();
      if (take('}')) return --depth_, out_.end_object();
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool array() {
    ++p_;
    if (!out_.start_array(static_cast<size_t>(-1)) || !enter()) return false;
    skipSpace();
    if (take(']')) return --depth_, out_.end_array();
    while (true) {
      if (!value()) return false;
      skipSpace();
      if (take(']')) return --depth_, out_.end_array();
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // A string value from its opening quote, lent to the events: where it lies when it is one plain
  // run, else read into a buffer kept for all of them.
  bool stringText() {
    const char* begin = p_ + 1;
    const char* run = plainRunEnd(begin, end_);
    if (run != end_ && *run == '"') {
      p_ = run + 1;
      return out_.stringText(std::string_view(begin, static_cast<size_t>(run - begin)), true);
    }
    text_.clear();
    return string(&text_) && out_.stringText(text_, false);
  }

  // A string from its opening quote. Runs of plain characters are copied whole; the short escapes
  // are read, UTF-8 is taken only when well-formed (as the library takes it).
  bool string(Json::string_t* s) {
    ++p_;
    while (true) {
      const char* run = p_;
      p_ = plainRunEnd(p_, end_);
      s->append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        char e;
        switch (*p_) {
          case '"': e = '"'; break;
          case '\\': e = '\\'; break;
          case '/': e = '/'; break;
          case 'b': e = '\b'; break;
          case 'f': e = '\f'; break;
          case 'n': e = '\n'; break;
          case 'r': e = '\r'; break;
          case 't': e = '\t'; break;
          default: return false;  // "\\u" and anything not JSON
        }
        s->push_back(e);
        ++p_;
        continue;
      }
      const size_t n = utf8Length();
      if (n == 0) return false;
      s->append(p_, n);
      p_ += n;
    }
  }

  // The end of the run of printable ASCII other than the quote and the backslash from `p` (most of
  // any answer, and a Base64 text of megabytes whole), looked at eight bytes at a time.
  static const char* plainRunEnd(const char* p, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Whether some byte of `w` is below `n` (n at most 0x80), or equal to `c`.
    const auto below = [](uint64_t w, uint64_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; };
    const auto holds = [&](uint64_t w, uint64_t c) { return below(w ^ (kOnes * c), 1); };
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighs) || below(w, 0x20) || holds(w, '"') || holds(w, '\\')) break;
      p += 8;
    }
    while (p != end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p;
    }
    return p;
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at p_, or 0.
  size_t utf8Length() const {
    const auto at = [&](size_t i) -> unsigned { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0x100; };
    const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned b0 = at(0), b1 = at(1);
    if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const bool second = b0 == 0xE0 ? in(b1, 0xA0, 0xBF) : b0 == 0xED ? in(b1, 0x80, 0x9F) : in(b1, 0x80, 0xBF);
      return second && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const bool second = b0 == 0xF0 ? in(b1, 0x90, 0xBF) : b0 == 0xF4 ? in(b1, 0x80, 0x8F) : in(b1, 0x80, 0xBF);
      return second && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, converted as the library converts it: a whole
  // number to a signed (with a minus) or unsigned 64-bit integer when it fits, anything else to a
  // double, which must be finite.
  bool number() {
    const char* start = p_;
    take('-');
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') ++p_;
    else while (p_ != end_ && isDigit(*p_)) ++p_;
    bool whole = true;
    if (take('.')) {
      whole = false;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (!take('+')) take('-');
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    char token[64];
    const auto length = static_cast<size_t>(p_ - start);
    if (length >= sizeof token) return false;
    std::memcpy(token, start, length);
    token[length] = '\0';
    char* stop = nullptr;
    if (whole) {
      errno = 0;
      if (*start == '-') {
        const long long v = std::strtoll(token, &stop, 10);
        if (errno == 0) return out_.number_integer(v);
      } else {
        const unsigned long long v = std::strtoull(token, &stop, 10);
        if (errno == 0) return out_.number_unsigned(v);
      }
    }
    // The library reads a fraction with the locale's decimal point.
    if (!whole && *std::localeconv()->decimal_point != '.') return false;
    const double v = std::strtod(token, &stop);
    if (stop != token + length || !std::isfinite(v)) return false;
    Json::string_t text(token, length);
    return out_.number_float(v, text);
  }

  const char* p_;
  const char* end_;
  Out& out_;
  size_t depth_ = 0;  // containers open
  Json::string_t text_;  // a string value with escapes, read (stringText)
};

}  // namespace

namespace {

// parseBoundedJson; with `owner`, the text's own string, whose buffer a long text may take.
std::optional<apputils::Json> parseBounded(std::string_view text, JsonReadFailure* failure, const TopLevelFilter* keep,
                                           NotedMembers* notes, std::string* owner) {
  Json parsed;
  if (notes) {
    notes->found.clear();
    notes->noted = false;
  }
  {
    BoundedDomBuilder common(parsed, keep, notes);
    if (owner) common.lendLongTextFrom(text);
    if (CommonJsonReader<BoundedDomBuilder>(text, common).read()) {
      if (failure) *failure = JsonReadFailure::kNone;
      if (notes) notes->noted = true;
      if (owner) common.takeLongText(std::move(*owner));
      return parsed;
    }
  }
  parsed = Json();
  if (notes) notes->found.clear();
  // The library's parser tells no positions: the members to note are built as the others.
  BoundedDomBuilder builder(parsed, keep);
  const bool complete = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
  JsonReadFailure why = JsonReadFailure::kNone;
  if (builder.tooDeep()) why = JsonReadFailure::kTooDeep;
  else if (!complete || builder.errored()) why = JsonReadFailure::kSyntax;
  if (failure) *failure = why;
  if (why != JsonReadFailure::kNone) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<apputils::Json> parseBoundedJson(std::string_view text, JsonReadFailure* failure,
                                               const TopLevelFilter* keep, NotedMembers* notes) {
  return parseBounded(text, failure, keep, notes, nullptr);
}

std::optional<apputils::Json> parseBoundedJson(std::string&& text, JsonReadFailure* failure) {
  return parseBounded(text, failure, nullptr, nullptr, &text);
}

bool readJsonEvents(std::string_view text, nlohmann::json_sax<apputils::Json>& events) {
  return CommonJsonReader<nlohmann::json_sax<Json>>(text, events).read();
}

bool readJsonEvents(std::string_view text, JsonTextEvents& events) {
  return CommonJsonReader<JsonTextEvents>(text, events).read();
}

bool jsonDepthWithin(const apputils::Json& value, size_t maxDepth) {
  // (value, its level) for every container still to look into.
  std::vector<std::pair<const apputils::Json*, size_t>> todo;
  if (value.is_structured()) todo.emplace_back(&value, 1);
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (level > maxDepth) return false;
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, level + 1);
  }
  return true;
}

int64_t clampedWhole(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range; every double below it converts exactly.
  constexpr double kTop = 9223372036854775808.0;
  if (value >= kTop) return INT64_MAX;
  if (value < -kTop) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int64_t clampedWhole(const apputils::Json& value) {
  // Asked first: an unsigned number is an integer to the library too, and read as a signed one
  // 2^64 - 1 came out as -1.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return clampedWhole(value.get<double>());
  return 0;
}

}  // namespace appservices
