// Usage analytics, kept on this machine: every event goes into memory and, when a journal file is
// set, as one JSON line appended to it. Nothing is ever sent. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/object.h"

class Analytics {
 public:
  struct Event {
    std::string name;
    apputils::Json attributes;  // an object
    std::optional<int64_t> counter;  // the counted value of an event that carries one
  };

  static Analytics& shared();

  void event(const std::string& name, const apputils::Json& attributes = apputils::Json::object());
  // An event with a counted value (a duration in whole seconds, say).
  void event(const std::string& name, const apputils::Json& attributes, int64_t counter);
  std::vector<Event> events() const;
  void clear();
  // Appends later events to `path` (empty: memory only). False when the file cannot be opened.
  bool setJournalFile(const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string journal_;

  void record(Event e);
};
