// The stream library's compiled-in settings: one process-wide table of {key, value text, type},
// built on first use from the built-in rows. Callers that get no value keep their own fallback.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace streamcache {

// Row types of the table.
constexpr int kSettingInt = 1;
constexpr int kSettingString = 3;

// Keys, as the library and its callers spell them.
inline constexpr const char kHomeDirectory[] = "RW_STREAM_HOME_DIRECTORY";   // string path
inline constexpr const char kDownloadThreads[] = "Download-Threads";         // thread-pool slots
inline constexpr const char kCacheMemoryReserved[] = "Cache-Memory-Reserved";
inline constexpr const char kUserAgent[] = "User-Agent";                     // string
inline constexpr const char kHttpHeader[] = "HTTP-Header";                   // string
inline constexpr const char kDnsTimeout[] = "DNS-Timeout";                   // ms (read, unused)
inline constexpr const char kDnsRetryTimes[] = "DNS-Retry-Times";            // connect passes
inline constexpr const char kConnectRetryTimes[] = "Connect-Retry-Times";    // read, unused
inline constexpr const char kTcpConnectionTimeout[] = "TCP-Connection-Timeout";  // ms
inline constexpr const char kTcpReadTimeout[] = "TCP-Read-Timeout";          // ms
inline constexpr const char kTcpWriteTimeout[] = "TCP-Write-Timeout";        // ms
inline constexpr const char kDnsExpireTime[] = "DNS-Expire-Time";            // ms (read, unused)
inline constexpr const char kSettingRwsReadTimeout[] = "RWS-Read-Timeout";   // ms
inline constexpr const char kThreadAbortTimeout[] = "Thread-Abort-Timeout";  // ms
inline constexpr const char kMemAllocFreeRatio[] = "Mem-Alloc-Free-Ratio";
inline constexpr const char kRwStreamReadTimeout[] = "RW-stream-read-timeout";
inline constexpr const char kStreamOpenTimeout[] = "Stream-Open_Timeout";    // ms

class setting_tbl_t {
 public:
  // The process-wide table, built from the built-in rows on first use (thread-safe).
  static setting_tbl_t& instance();

  // True only for a type-1 key whose whole value text is a decimal integer; `out` is left alone
  // otherwise.
  bool get_int(const std::string& key, int& out) const;
  // True only for a type-3 key.
  bool get_string(const std::string& key, std::string& out) const;

  // Inserts `key`, or replaces its value and type when it exists and `overwrite` is true.
  void set(const std::string& key, const std::string& value, int type, bool overwrite);

  // Puts every built-in row back to its default and drops keys that are not built in (tests that
  // shorten time-outs restore the table with this).
  void reset_defaults();

  setting_tbl_t();  // a private table with the built-in rows (the process-wide one is instance())

 private:
  struct value_t {
    std::string text;
    int type;
  };
  mutable std::mutex mutex_;
  std::map<std::string, value_t> rows_;
};

// Shorthands on the process-wide table.
bool get_int(const std::string& key, int& out);
bool get_string(const std::string& key, std::string& out);

// Sets an integer row for the life of the object and restores the previous value afterwards; used
// by tests and tools that shorten time-outs.
class scoped_setting_t {
 public:
  scoped_setting_t(const std::string& key, int value);
  scoped_setting_t(const std::string& key, const std::string& value);
  ~scoped_setting_t();
  scoped_setting_t(const scoped_setting_t&) = delete;
  scoped_setting_t& operator=(const scoped_setting_t&) = delete;

 private:
  std::string key_;
  int type_;
  std::optional<std::string> old_;
};

}  // namespace streamcache
