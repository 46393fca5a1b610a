#include "app/lists/data_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "airplay/property_list.h"
#include "app/lists/current_user.h"
#include "app/utils/string_groups.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/paths.h"
#include "platform/run_loop.h"

using airplay::PlistValue;
using apputils::Json;

namespace {

// A JSON string that XML cannot carry (control characters, U+FFFE, U+FFFF) is stored as <data>
// holding its bytes, and read back as the same string: answers are JSON, which has no binary
// values, so a <data> element in the cache is always such a string. A key cannot be data: the
// characters XML cannot carry are left out of it, with a log line.
std::string storableKey(const std::string& key) {
  if (airplay::isPropertyListText(key)) return key;
  std::string kept = airplay::propertyListTextOnly(key);
  platform::log_plain("DataCache: a key holds characters a property list cannot store; stored as \"%s\"",
                      kept.c_str());
  return kept;
}

// Nulls go; anything else a property list cannot hold makes the whole value unwritable.
std::optional<PlistValue> toPlist(const Json& j, size_t depth) {
  if (depth > airplay::kMaxPropertyListDepth) return std::nullopt;
  switch (j.type()) {
    case Json::value_t::object: {
      PlistValue d = PlistValue::emptyDict();
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.value().is_null()) continue;
        auto v = toPlist(it.value(), depth + 1);
        if (!v) return std::nullopt;
        d.dict.emplace_back(storableKey(it.key()), std::move(*v));
      }
      return d;
    }
    case Json::value_t::array: {
      PlistValue a = PlistValue::emptyArray();
      for (const Json& e : j) {
        if (e.is_null()) continue;
        auto v = toPlist(e, depth + 1);
        if (!v) return std::nullopt;
        a.array.push_back(std::move(*v));
      }
      return a;
    }
    case Json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      return airplay::isPropertyListText(text) ? PlistValue::string(text) : PlistValue::data(text);
    }
    case Json::value_t::boolean: return PlistValue::booleanValue(j.get<bool>());
    case Json::value_t::number_integer: return PlistValue::integerValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: return PlistValue::unsignedValue(j.get<uint64_t>());
    case Json::value_t::number_float: return PlistValue::realValue(j.get<double>());
    default: return std::nullopt;
  }
}

Json toJson(const PlistValue& v) {
  switch (v.kind) {
    case PlistValue::Kind::Dict: {
      Json o = Json::object();
      for (const auto& [k, e] : v.dict) o[k] = toJson(e);
      return o;
    }
    case PlistValue::Kind::Array: {
      Json a = Json::array();
      for (const auto& e : v.array) a.push_back(toJson(e));
      return a;
    }
    case PlistValue::Kind::Integer:
      if (v.unsignedInteger) return static_cast<uint64_t>(v.integer);
      return v.integer;
    case PlistValue::Kind::Real: return v.real;
    case PlistValue::Kind::Boolean: return v.boolean;
    case PlistValue::Kind::String:
    case PlistValue::Kind::Date: return v.text;
    case PlistValue::Kind::Data: return v.text;
  }
  return nullptr;
}

}  // namespace

DataCache& DataCache::shareManager() {
  static DataCache cache;
  return cache;
}

std::string DataCache::encodeComponent(const std::string& text) {
  // Only letters, digits, '-' and '_' stay as they are, so "", ".", ".." and "/" can never form a path part.
  return apputils::percentEscape(text, "-_");
}

std::string DataCache::path() {
  auto user = applists::currentUserId();
  const std::string name = (user && !user->empty()) ? encodeComponent(*user) : "visitor";
  return platform::app_data_dir() + "/Documents/" + name + "/";
}

bool DataCache::exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool DataCache::makedir(const std::string& p) {
  if (exists(p)) {
    platform::log_plain("%s is exists.", p.c_str());
    return true;
  }
  std::string partial;
  size_t pos = 0;
  while (pos <= p.size()) {
    const size_t next = p.find('/', pos);
    partial = p.substr(0, next == std::string::npos ? p.size() : next);
    if (!partial.empty() && !exists(partial) && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      platform::log_plain("%s", (std::string("Error creating ") + partial + ": " + std::strerror(errno)).c_str());
      return false;
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return true;
}

namespace {

// Where the cache's file work runs: one worker, so writes and reads happen in the order asked for.
// Kept to the end of the process: its tasks hold only their own paths and values.
platform::OperationQueue& fileQueue() {
  static platform::OperationQueue* queue = [] {
    auto* q = new platform::OperationQueue(1);
    q->setName("data-cache");
    return q;
  }();
  return *queue;
}

// The bytes a text takes in the property list at the least: '<' and '&' are always escaped.
size_t leastTextBytes(const std::string& text) {
  size_t n = text.size();
  for (char c : text) n += c == '<' ? 3 : c == '&' ? 4 : 0;
  return n;
}

// The fewest bytes the property list of `j` can take: each element with its tags and line end,
// each text at least as long as it is with its escapes; indentation left out. Counting stops once
// past `limit`, so the walk is cheap next to the building it saves.
size_t leastPlistBytes(const Json& j, size_t limit, size_t depth = 0) {
  if (depth > airplay::kMaxPropertyListDepth) return 0;  // not storable at all: said when it is built
  switch (j.type()) {
    case Json::value_t::object: {
      size_t n = 8;  // "<dict/>\n"
      for (auto it = j.begin(); it != j.end() && n <= limit; ++it) {
        if (it.value().is_null()) continue;
        n += 12 + leastTextBytes(it.key()) + leastPlistBytes(it.value(), limit, depth + 1);  // "\t<key></key>\n"
      }
      return n;
    }
    case Json::value_t::array: {
      size_t n = 9;  // "<array/>\n"
      for (auto it = j.begin(); it != j.end() && n <= limit; ++it)
        if (!it->is_null()) n += leastPlistBytes(*it, limit, depth + 1);
      return n;
    }
    case Json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      if (airplay::isPropertyListText(text)) return 18 + leastTextBytes(text);  // "<string></string>\n"
      return 14 + (text.size() + 2) / 3 * 4;                                      // "<data></data>\n", Base64
    }
    case Json::value_t::boolean: return 8;                 // "<true/>\n"
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return 21;       // "<integer>0</integer>\n"
    case Json::value_t::number_float: return 14;          // "<real>0</real>\n"
    default: return 0;
  }
}

bool writeFile(const Json& dictionary, const std::string& dir, const std::string& file, const std::string& key) {
  if (!DataCache::exists(dir) && !DataCache::makedir(dir)) return false;
  // Checked before anything is built: building the property list of a long answer takes far longer
  // and several times the memory of the answer itself.
  if (leastPlistBytes(dictionary, DataCache::kMaxFileBytes) > DataCache::kMaxFileBytes) {
    platform::log_plain("DataCache: the answer for %s takes more than %zu bytes; not stored", key.c_str(),
                        DataCache::kMaxFileBytes);
    return false;
  }
  std::optional<std::string> xml;
  if (dictionary.is_object())
    if (auto plist = toPlist(dictionary, 0)) xml = airplay::writePropertyList(*plist);
  if (!xml) {
    platform::log_plain("DataCache: the answer for %s cannot be stored as a property list", key.c_str());
    return false;
  }
  if (xml->size() > DataCache::kMaxFileBytes) {
    platform::log_plain("DataCache: the answer for %s takes %zu bytes, over %zu; not stored", key.c_str(),
                        xml->size(), DataCache::kMaxFileBytes);
    return false;
  }
  std::string error;
  if (!platform::write_file_atomically(file, *xml, 0600, &error)) {
    platform::log_plain("DataCache: writing %s failed: %s", key.c_str(), error.c_str());
    return false;
  }
  return true;
}

std::optional<Json> readFile(const std::string& file, const std::string& key) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_size > static_cast<off_t>(DataCache::kMaxFileBytes)) {
    platform::log_plain("DataCache: the stored %s is longer than %zu bytes; not read", key.c_str(),
                        DataCache::kMaxFileBytes);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past its size: a file that grew since (written by someone else) is not read.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(st.st_size)) return std::nullopt;
  auto plist = airplay::readPropertyList(text);
  if (!plist || plist->kind != PlistValue::Kind::Dict) return std::nullopt;
  return toJson(*plist);
}

}  // namespace

bool DataCache::writeDictionary(const Json& dictionary, const std::string& key) {
  return writeFile(dictionary, path(), fileForKey(key), key);
}

std::optional<Json> DataCache::readDictionaryForKey(const std::string& key) {
  return readFile(fileForKey(key), key);
}

void DataCache::writeDictionaryInBackground(Json dictionary, const std::string& key) {
  fileQueue().addOperation([dictionary = std::move(dictionary), dir = path(), file = fileForKey(key), key] {
    writeFile(dictionary, dir, file, key);
  });
}

void DataCache::readDictionaryForKeyInBackground(const std::string& key,
                                                 std::function<void(std::optional<Json>)> done) {
  fileQueue().addOperation([file = fileForKey(key), key, done = std::move(done)]() mutable {
    auto stored = std::make_shared<std::optional<Json>>(readFile(file, key));
    platform::main_post([stored, done = std::move(done)] { done(std::move(*stored)); }, "DataCache read");
  });
}

void DataCache::waitUntilIdle() { fileQueue().waitUntilAllFinished(); }
