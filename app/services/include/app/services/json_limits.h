// Bounds on JSON that comes from outside (server answers, the play answer, the configuration file).
// The parser itself keeps its own stack, but copying, comparing or printing a parsed value recurses
// once per level: a few hundred kilobytes of brackets would overflow the thread's stack. Every JSON
// the backend services read goes through parseBoundedJson; a value handed in already parsed is
// checked with jsonDepthWithin before it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/object.h"

namespace appservices {

// Levels of arrays and objects one inside the other that a value may have ("[]" is one level,
// "[[1]]" two). Real answers use fewer than ten.
constexpr size_t kMaxJsonDepth = 64;

enum class JsonReadFailure {
  kNone,
  kSyntax,   // not JSON
  kTooDeep,  // nests deeper than kMaxJsonDepth
};

// Whether a member of the outermost object is kept, by its key.
using TopLevelFilter = std::function<bool(std::string_view key)>;

// Members of the object that is the outermost object's member `outerKey`, by their keys, that are
// read (and checked) as all the rest but not built: where each one's value lies in the text is
// noted instead, for the caller to read it there later (readJsonEvents).
struct NotedMembers {
  std::string outerKey;
  std::vector<std::string> keys;
  // Out: each noted member's key and its value's text, a key given twice once (the later value,
  // as the parsed object would keep it).
  std::vector<std::pair<std::string, std::string_view>> found;
  // Out: true when the members were noted; false when the text went to the library's parser,
  // which tells no positions: the members are then built as the others are.
  bool noted = false;
};

// The parsed value, or nothing (with the reason in `failure` when given). With `keep`, the members
// of the outermost object it refuses are read (and checked) but never built. With `notes`, the
// members it names are noted (see NotedMembers).
std::optional<apputils::Json> parseBoundedJson(std::string_view text,
                                               JsonReadFailure* failure = nullptr,
                                               const TopLevelFilter* keep = nullptr,
                                               NotedMembers* notes = nullptr);

// The same of a text handed over: a long string member of the outermost object that is most of the
// text (a play answer's {"data":"<megabytes of Base64>"}) takes the text's own buffer instead of a
// copy of its characters.
std::optional<apputils::Json> parseBoundedJson(std::string&& text, JsonReadFailure* failure = nullptr);

// Reads `text`, a value such as parseBoundedJson noted, handing `events` what the library's SAX
// parser would hand it. Only the common run of JSON is read here (no "\\u" escapes, which a
// noted value never holds), nested no deeper than kMaxJsonDepth; false when the text does not read
// whole or `events` stops the reading.
bool readJsonEvents(std::string_view text, nlohmann::json_sax<apputils::Json>& events);

// Events that take each string value as characters lent (stringText, called in place of string):
// a value without escapes where it lies in the text read (`inText`, valid as long as the text), any
// other from a buffer the reader keeps (valid during the call only). Reading a long list this way
// makes no string of its own per value.
class JsonTextEvents : public nlohmann::json_sax<apputils::Json> {
 public:
  bool string(string_t& value) override { return stringText(value, false); }
  virtual bool stringText(std::string_view value, bool inText) = 0;
};
bool readJsonEvents(std::string_view text, JsonTextEvents& events);

// True when no array or object inside `value` lies more than `maxDepth` levels deep. Walks without
// recursion and stops at the first level past the bound.
bool jsonDepthWithin(const apputils::Json& value, size_t maxDepth = kMaxJsonDepth);

// A number from outside as a whole number: the fraction dropped, a value past the range held at
// its end, NaN as 0. (A plain conversion of a value out of range is undefined: 1e308 came out as
// the lowest integer.)
int64_t clampedWhole(double value);
// The same for a JSON number of any kind; 0 for a value that is not a number.
int64_t clampedWhole(const apputils::Json& value);

}  // namespace appservices
