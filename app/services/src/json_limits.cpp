#include "app/services/json_limits.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace appservices {
namespace {

using apputils::Json;

// Builds the tree from the library's public event interface, counting the nesting as containers
// open and close. A container past the bound ends the parse at once, so nothing past it is built;
// each value is placed where it belongs as it arrives, so a long flat answer costs what a plain
// parse costs.
class BoundedDomBuilder final : public nlohmann::json_sax<Json> {
 public:
  BoundedDomBuilder(Json& root, const TopLevelFilter* keep) : root_(root), keep_(keep) {}

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return skipped() || place(Json(v)); }
  bool binary(binary_t& v) override { return place(Json::binary(v)); }

  bool start_object(std::size_t) override { return enter(Json::object()); }
  bool key(string_t& k) override {
    if (skipping_) return true;
    if (keep_ && stack_.size() == 1 && !(*keep_)(k)) {
      skipping_ = true;  // the member's value is read but not built
      skipNesting_ = 0;
      return true;
    }
    member_ = &stack_.back()->get_ref<Json::object_t&>()[k];
    return true;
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

  Json& root_;
  const TopLevelFilter* keep_;
  bool skipping_ = false;   // inside the value of a member left out
  size_t skipNesting_ = 0;  // containers open inside it
  std::vector<Json*> stack_;  // the open containers, innermost last
  Json* member_ = nullptr;    // where the value of the last key goes
  bool tooDeep_ = false;
  bool errored_ = false;
};

}  // namespace

std::optional<apputils::Json> parseBoundedJson(std::string_view text, JsonReadFailure* failure,
                                               const TopLevelFilter* keep) {
  Json parsed;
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
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (value.is_number_float()) return clampedWhole(value.get<double>());
  return 0;
}

}  // namespace appservices
