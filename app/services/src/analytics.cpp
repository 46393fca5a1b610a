/*
 * Collects named events in memory in one shared instance and, when a journal path is set, also
 * tries to append each as a line of JSON. Both event() forms go through record(), which holds the
 * same mutex as the readers and the journal setter, so neither list nor path changes midway.
 */
#include "app/services/analytics.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/log.h"

Analytics& Analytics::shared() {
  static Analytics a;
  return a;
}

void Analytics::event(const std::string& name, const apputils::Json& attributes) {
  record({name, attributes.is_object() ? attributes : apputils::Json::object(), std::nullopt});
}

void Analytics::event(const std::string& name, const apputils::Json& attributes, int64_t counter) {
  record({name, attributes.is_object() ? attributes : apputils::Json::object(), counter});
}

void Analytics::record(Event e) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
  if (journal_.empty()) return;
  const std::string& name = events_.back().name;
  apputils::Json entry{{"event", name}, {"attributes", events_.back().attributes}};
  if (events_.back().counter) entry["counter"] = *events_.back().counter;
  // Invalid UTF-8 is replaced, since dump() would otherwise throw on it.
  const std::string line = entry.dump(-1, ' ', false, apputils::Json::error_handler_t::replace) + "\n";
  // One write per line on an O_APPEND descriptor: lines from several processes never interleave.
  const int fd = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    platform::log_plain("Analytics: the event %s was not written to the journal", name.c_str());
  if (fd >= 0) ::close(fd);
}

std::vector<Analytics::Event> Analytics::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void Analytics::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

bool Analytics::setJournalFile(const std::string& path) {
  if (!path.empty()) {
    // A trial open: a path that cannot be written is refused and the earlier journal stays in use.
    // An empty path skips this and turns the journal off.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  journal_ = path;
  return true;
}
