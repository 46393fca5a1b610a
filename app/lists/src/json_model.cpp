/*
 * Reads single members out of JSON objects and converts them leniently, because a value may arrive
 * as a number or as text. A missing member, a parent that is no object or an unsuitable value
 * gives nothing instead of an exception, so callers can read fields without checks.
 */
#include "app/lists/json_model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

using apputils::Json;

namespace {

const Json* member(const Json& dict, const char* key) {
  if (!dict.is_object()) return nullptr;
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &*it;
}

// The whole text must be a number: "1e3" gives 1000, while "12px" and "12 " give nothing. Leading
// space is refused first because strtod would skip it.
std::optional<double> readNumber(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // Hexadecimal and the words strtod knows are not numbers an answer writes.
  if (s.find_first_of("xXnN") != std::string::npos) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> JSONModel::text(const Json& dict, const char* key) {
  const Json* v = member(dict, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Whole floats are written without a fraction, so 3.0 gives "3" and 3.5 stays "3.5".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return std::to_string(static_cast<int64_t>(d));
    return v->dump();
  }
  return std::nullopt;
}

std::optional<double> JSONModel::number(const Json& dict, const char* key) {
  const Json* v = member(dict, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) {
    const double d = v->get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v->is_string()) return readNumber(v->get<std::string>());
  return std::nullopt;
}

std::optional<int64_t> JSONModel::integer(const Json& dict, const char* key) {
  const Json* v = member(dict, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  std::optional<double> d;
  if (v->is_number_float()) d = v->get<double>();
  else if (v->is_string()) d = readNumber(v->get<std::string>());
  // Only whole values pass: "20" and 20.0 give 20, 20.5 gives nothing. Up to 9.0e15 a double holds
  // each integer exactly.
  if (!d || *d != std::trunc(*d) || std::fabs(*d) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(*d);
}

// The pointer refers into `dict` and is valid only as long as that is.
const Json* JSONModel::object(const Json& dict, const char* key) {
  const Json* v = member(dict, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* JSONModel::array(const Json& dict, const char* key) {
  const Json* v = member(dict, key);
  return v && v->is_array() ? v : nullptr;
}
