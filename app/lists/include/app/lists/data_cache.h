// The per-user offline cache: the whole answer of each list's first page as an XML property list
// in <app data>/Documents/<user>/<key>, written atomically. The user id and the key are
// percent-encoded into one path component each (only letters, digits, "-" and "_" stay), so no id
// can name another folder; a missing or empty user id uses the folder "visitor". Called on the main
// thread; the lists use the background forms, whose file work runs on the cache's own worker.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/utils/object.h"

class DataCache {
 public:
  static DataCache& shareManager();

  // The current user's folder, ending in "/".
  static std::string path();
  static bool exists(const std::string& path);
  static bool makedir(const std::string& path);
  // One path component: letters, digits, "-" and "_" as they are, every other byte as %XX.
  static std::string encodeComponent(const std::string& text);

  // JSON null members and elements are dropped first (a property list cannot hold them). False,
  // with a log line, when the answer still cannot be a property list or the file cannot be written;
  // the earlier file then stays.
  bool writeDictionary(const apputils::Json& dictionary, const std::string& key);
  // None when the file is missing, damaged or not a dictionary.
  std::optional<apputils::Json> readDictionaryForKey(const std::string& key);

  // The same work on the cache's worker, so that a long answer never holds the caller. The user's
  // folder and the file are chosen at the call; writes and reads run in the order they were asked
  // for, so a read sees every write asked before it. `done` runs on the main loop.
  void writeDictionaryInBackground(apputils::Json dictionary, const std::string& key);
  void readDictionaryForKeyInBackground(const std::string& key,
                                        std::function<void(std::optional<apputils::Json>)> done);
  // Returns when every write and read asked for so far has run (tests).
  void waitUntilIdle();

  // A stored file longer than this is neither written nor read (with a log line).
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;

  static std::string fileForKey(const std::string& key) { return path() + encodeComponent(key); }
};
