/*
 * Keeps settings as typed values in memory and mirrors them to one JSON file. The constructor
 * loads the file through from_json, and each change made by set or remove rewrites it whole
 * through save_locked and to_json. Reads go through object, which prefers a stored value to a
 * registered default; the typed getters convert the copy it returns. One mutex guards the maps and
 * the dirty flag, which stays raised after a failed write so that synchronize tries again.
 */
#include "platform/settings_store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/log.h"
#include "platform/paths.h"

namespace platform {
namespace {

using nlohmann::json;

// Dates have no JSON form of their own; they are written as {"$date": seconds} so that their type
// survives a restart.
constexpr const char* kDateTag = "$date";

json to_json(const SettingValue& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, Date>) {
          return json{{kDateTag, x.seconds_since_1970}};
        } else {
          return json(x);
        }
      },
      v);
}

std::optional<SettingValue> from_json(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return NullValue{};
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>();
    // The parser labels non-negative integers unsigned, so a stored 5 arrives here and -5 in the
    // signed case; both become int64_t.
    case json::value_t::number_unsigned: return static_cast<int64_t>(j.get<uint64_t>());
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::object:
      // Exactly one member is required, so a larger object that happens to contain the tag is not
      // taken for a date. A whole number such as 5 is accepted and read as 5.0.
      if (j.size() == 1 && j.contains(kDateTag) && j[kDateTag].is_number())
        return Date{j[kDateTag].get<double>()};
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// The path is looked up on every call, so a changed path yields a new store; holders of the
// earlier one keep it alive through their shared_ptr.
std::shared_ptr<SettingsStore> SettingsStore::standard() {
  static std::mutex m;
  static std::shared_ptr<SettingsStore> store;
  std::lock_guard<std::mutex> lock(m);
  const std::string path = settings_file_path();
  if (!store || store->path() != path) store = std::make_shared<SettingsStore>(path);
  return store;
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, malformed or empty text gives a discarded value, which fails the object
  // test below just as a top-level array does.
  json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    log_plain("settings: %s is not a settings file; starting empty", path_.c_str());
    return;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (auto v = from_json(it.value())) values_[it.key()] = std::move(*v);
  }
}

std::optional<SettingValue> SettingsStore::object(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A stored null counts as found and hides the default, so the typed getters then return nothing.
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

bool SettingsStore::has_stored(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.count(key) != 0;
}

std::optional<std::string> SettingsStore::string_value(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

std::optional<bool> SettingsStore::bool_value(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto b = std::get_if<bool>(&*v)) return *b;
  if (auto i = std::get_if<int64_t>(&*v)) return *i != 0;
  if (auto d = std::get_if<double>(&*v)) return *d != 0;
  return std::nullopt;
}

std::optional<int64_t> SettingsStore::integer_value(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&*v)) return *i;
  if (auto d = std::get_if<double>(&*v)) {
    // Only a value inside the integer range converts; anything else (1e300, NaN) is no integer.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return std::nullopt;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(*d);
  }
  if (auto b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<double> SettingsStore::double_value(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<double>(&*v)) return *d;
  if (auto i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
  if (auto b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<Date> SettingsStore::date_value(const std::string& key) const {
  auto v = object(key);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<Date>(&*v)) return *d;
  return std::nullopt;
}

void SettingsStore::set(const std::string& key, SettingValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
  dirty_ = true;
  save_locked();
}

void SettingsStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An absent key costs no write. After a removal, a registered default for the key shows through
  // again.
  if (values_.erase(key) == 0) return;
  dirty_ = true;
  save_locked();
}

bool SettingsStore::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !dirty_ || save_locked();
}

void SettingsStore::register_defaults(const std::map<std::string, SettingValue>& defaults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Merges into earlier defaults, replacing equal keys. save_locked walks only values_, so
  // defaults do not reach the file.
  for (const auto& [k, v] : defaults) defaults_[k] = v;
}

// The caller must already hold mutex_, which one thread may not lock twice.
bool SettingsStore::save_locked() {
  // A default-constructed json is null; starting from an object makes an empty store write {},
  // which the constructor accepts.
  json doc = json::object();
  for (const auto& [k, v] : values_) doc[k] = to_json(v);
  std::string error;
  // dump() with the replace handler: a stored text that is not UTF-8 must not make the write throw.
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (!write_file_atomically(path_, text, 0600, &error)) {
    log_plain("settings: cannot write %s (%s)", path_.c_str(), error.c_str());
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace platform
