#include "app/services/json_limits.h"

#include <utility>
#include <vector>

namespace appservices {
namespace {

using apputils::Json;

// The library's own tree builder, with the nesting counted as containers open and close. The
// library's callback parser would do the same check but looks back over the parent container
// after every value it keeps, which makes a long flat answer cost the square of its length; this
// builder costs what a plain parse costs. A container past the bound ends the parse at once, so
// nothing past it is built.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit BoundedDomBuilder(Json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  bool tooDeep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::optional<apputils::Json> parseBoundedJson(std::string_view text, JsonReadFailure* failure) {
  Json parsed;
  BoundedDomBuilder builder(parsed);
  const bool complete = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
  JsonReadFailure why = JsonReadFailure::kNone;
  if (builder.tooDeep()) why = JsonReadFailure::kTooDeep;
  else if (!complete || builder.is_errored()) why = JsonReadFailure::kSyntax;
  if (failure) *failure = why;
  if (why != JsonReadFailure::kNone) return std::nullopt;
  return parsed;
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

}  // namespace appservices
