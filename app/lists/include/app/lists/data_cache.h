// The per-user offline cache: the whole answer of each list's first page as an XML property list
// in <app data>/Documents/<user>/<key>, written atomically. The user id and the key are
// percent-encoded into one path component each (only letters, digits, "-" and "_" stay), so no id
// can name another folder; a missing or empty user id uses the folder "visitor". Main thread only.
#pragma once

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

  static std::string fileForKey(const std::string& key) { return path() + encodeComponent(key); }
};
