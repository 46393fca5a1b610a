#include "app/services/json_limits.h"

#include <utility>
#include <vector>

namespace appservices {

std::optional<apputils::Json> parseBoundedJson(std::string_view text, JsonReadFailure* failure) {
  using apputils::Json;
  bool too_deep = false;
  // `depth` is the number of containers around the one that starts; a container past the bound is
  // dropped at once (nothing inside it is built) and the whole text is refused afterwards.
  Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start)
      return true;
    if (static_cast<size_t>(depth) < kMaxJsonDepth) return true;
    too_deep = true;
    return false;
  };
  Json parsed = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  JsonReadFailure why = JsonReadFailure::kNone;
  if (too_deep) why = JsonReadFailure::kTooDeep;
  else if (parsed.is_discarded()) why = JsonReadFailure::kSyntax;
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
