// JSON text from outside as the backend client reads it: whatever the reader makes of a text, the
// JSON library's own parser makes the same (the kinds of numbers included), and a text the reader
// refuses for its syntax the library refuses too. Only nesting past the client's bound may differ.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/json_limits.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  appservices::JsonReadFailure why = appservices::JsonReadFailure::kNone;
  const auto ours = appservices::parseBoundedJson(text, &why);
  if (why == appservices::JsonReadFailure::kTooDeep) return 0;
  const apputils::Json theirs = apputils::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(ours.has_value() == !theirs.is_discarded());
  if (!ours) return 0;
  FUZZ_CHECK(ours->dump() == theirs.dump());
  // The same tree, the kinds of numbers included (an unsigned and a signed 1 print alike).
  std::vector<std::pair<const apputils::Json*, const apputils::Json*>> todo{{&*ours, &theirs}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    FUZZ_CHECK(a->type() == b->type() && a->size() == b->size());
    if (a->is_object()) {
      for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) todo.emplace_back(&*i, &*j);
    } else if (a->is_array()) {
      for (size_t k = 0; k < a->size(); ++k) todo.emplace_back(&(*a)[k], &(*b)[k]);
    }
  }
  return 0;
}
