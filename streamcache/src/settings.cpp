/*
 * Keeps a process-wide table of typed settings, each stored as text, that starts from built-in
 * defaults and can be changed while threads read it. Reads and writes go through one mutex, and a
 * read succeeds only when the row exists with the type asked for. The free functions are shortcuts
 * to the single table, and scoped_setting_t uses them to replace a value for its lifetime and put
 * the old one back.
 */
#include "streamcache/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace streamcache {
namespace {

struct builtin_row_t {
  const char* key;
  const char* value;
  int type;
};

constexpr builtin_row_t kBuiltinRows[] = {
    {kHomeDirectory, "/sdcard/pelto", kSettingString},
    {kDownloadThreads, "8", kSettingInt},
    {kCacheMemoryReserved, "16", kSettingInt},
    {kUserAgent, "pelto-marsk", kSettingString},
    {kHttpHeader, "", kSettingString},
    {kDnsTimeout, "3000", kSettingInt},
    {kDnsRetryTimes, "10", kSettingInt},
    {kConnectRetryTimes, "4", kSettingInt},
    {kTcpConnectionTimeout, "2000", kSettingInt},
    {kTcpReadTimeout, "2000", kSettingInt},
    {kTcpWriteTimeout, "2000", kSettingInt},
    {kDnsExpireTime, "600000", kSettingInt},
    {kSettingRwsReadTimeout, "200", kSettingInt},
    {kThreadAbortTimeout, "4000", kSettingInt},
    {kMemAllocFreeRatio, "15", kSettingInt},
    {kRwStreamReadTimeout, "1000000", kSettingInt},
    {kStreamOpenTimeout, "10000", kSettingInt},
};

// A whole decimal integer in int range: an optional sign, digits, nothing else.
bool parse_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  // Checked before strtol, which would accept leading spaces and stop quietly at trailing text.
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  // strtol sets errno on overflow but doesn't clear it on success, so a stale ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // Where long has 64 bits, 3000000000 converts without ERANGE and only the comparison with
  // INT_MAX rejects it.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX || *end != '\0') return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

setting_tbl_t::setting_tbl_t() { reset_defaults(); }

setting_tbl_t& setting_tbl_t::instance() {
  // Made once even when several threads arrive together. Never destroyed: detached download and
  // lookup threads read settings until the process is gone, after static destruction at exit.
  static setting_tbl_t* table = new setting_tbl_t;
  return *table;
}

// On failure out keeps its value, so a caller may preset a default and ignore the result, as the
// tcpclient_t constructor ignores it.
bool setting_tbl_t::get_int(const std::string& key, int& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rows_.find(key);
  if (it == rows_.end() || it->second.type != kSettingInt) return false;
  return parse_int(it->second.text, out);
}

bool setting_tbl_t::get_string(const std::string& key, std::string& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rows_.find(key);
  if (it == rows_.end() || it->second.type != kSettingString) return false;
  out = it->second.text;
  return true;
}

// The text isn't checked against the type: a kSettingInt row holding "abc" is stored, and get_int
// then fails on it. Without overwrite an existing row keeps both its value and its type.
void setting_tbl_t::set(const std::string& key, const std::string& value, int type,
                        bool overwrite) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    rows_.emplace(key, value_t{value, type});
  } else if (overwrite) {
    it->second = value_t{value, type};
  }
}

// Also drops keys that were added later. Clearing and refilling happen under one lock, so no
// reader sees a partly filled table.
void setting_tbl_t::reset_defaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  rows_.clear();
  for (const auto& row : kBuiltinRows) rows_.emplace(row.key, value_t{row.value, row.type});
}

bool get_int(const std::string& key, int& out) { return setting_tbl_t::instance().get_int(key, out); }

bool get_string(const std::string& key, std::string& out) {
  return setting_tbl_t::instance().get_string(key, out);
}

// The old value has to be read before the new one is set. Scopes on the same key must end in
// reverse order, as nested blocks do, because each one restores what it found: with 2000 in the
// table, an outer 50 and an inner 10 go back to 50, then 2000.
scoped_setting_t::scoped_setting_t(const std::string& key, int value)
    : key_(key), type_(kSettingInt) {
  int old = 0;
  if (get_int(key, old)) old_ = std::to_string(old);
  setting_tbl_t::instance().set(key, std::to_string(value), kSettingInt, true);
}

scoped_setting_t::scoped_setting_t(const std::string& key, const std::string& value)
    : key_(key), type_(kSettingString) {
  std::string old;
  if (get_string(key, old)) old_ = old;
  setting_tbl_t::instance().set(key, value, kSettingString, true);
}

scoped_setting_t::~scoped_setting_t() {
  if (old_) {
    setting_tbl_t::instance().set(key_, *old_, type_, true);
  } else {
    setting_tbl_t::instance().set(key_, "", 0, true);  // a row of no type reads as absent
  }
}

}  // namespace streamcache
