// The settings store that takes the place of the platform's user defaults: typed values by key,
// registered defaults that answer for keys never stored, and a file written atomically (mode 0600)
// in the app data directory. A key stored with the null value is present (it reads as null), which is
// not the same as an absent key (it reads as its registered default, or as nothing).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/date.h"

namespace platform {

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

using SettingValue = std::variant<NullValue, bool, int64_t, double, std::string, Date>;

class SettingsStore {
 public:
  // The process's store, on settings_file_path(). It follows a change of the app data directory
  // (tests point ZIZEZER_HOME elsewhere), so hold the pointer only as long as you need it.
  static std::shared_ptr<SettingsStore> standard();

  // A store on its own file; the file is read now (a missing file is an empty store, an unreadable
  // or broken one is logged and read as empty).
  explicit SettingsStore(std::string path);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The stored value (null included); when the key is absent, its registered default; else nothing.
  std::optional<SettingValue> object(const std::string& key) const;
  // True when the key is stored (with any value, null included); registered defaults do not count.
  bool has_stored(const std::string& key) const;

  // Typed readers over object(): nothing for an absent key, a null, or a value of another kind.
  // Numbers convert between integer and floating point; a boolean reads as 0 or 1 and a number as a
  // boolean (non-zero is true). A floating-point value outside the 64-bit range (or NaN) is no
  // integer: integer_value gives nothing for it.
  std::optional<std::string> string_value(const std::string& key) const;
  std::optional<bool> bool_value(const std::string& key) const;
  std::optional<int64_t> integer_value(const std::string& key) const;
  std::optional<double> double_value(const std::string& key) const;
  std::optional<Date> date_value(const std::string& key) const;

  // Store and remove. Each change is written to the file at once; `synchronize` reports whether
  // the file holds every change.
  void set(const std::string& key, SettingValue value);
  void remove(const std::string& key);
  bool synchronize();

  // Defaults answer for absent keys; they are never written to the file. Later registrations of the
  // same key replace earlier ones.
  void register_defaults(const std::map<std::string, SettingValue>& defaults);

  const std::string& path() const { return path_; }

 private:
  bool save_locked();

  const std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, SettingValue> values_;
  std::map<std::string, SettingValue> defaults_;
  bool dirty_ = false;
};

}  // namespace platform
