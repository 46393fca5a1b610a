/*
 * Delivers a posted notification synchronously to the observers registered for its name. One mutex
 * guards the entry list, but handlers run without it, so they may post, add or remove observers
 * themselves. Entries are shared pointers, which lets a post in progress keep using an entry that
 * has just been removed.
 */
#include "platform/notification_center.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* c = new NotificationCenter;  // never destroyed: posts may come during exit
  return *c;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const void* owner, std::string name, Handler handler) {
  if (!handler) return 0;
  auto e = std::make_shared<Entry>();
  e->owner = owner;
  e->name = std::move(name);
  e->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  e->id = next_++;
  entries_.push_back(e);
  return e->id;
}

// Backs the three removal methods. The predicate runs under the lock and must not call the center.
// Setting removed also reaches posts that already copied the entry, and they skip it.
void NotificationCenter::removeIf(const std::function<bool(const Entry&)>& pred) {
  std::vector<std::shared_ptr<Entry>> gone;  // handlers are destroyed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : entries_) {
    if (pred(*e)) {
      e->removed = true;
      gone.push_back(e);
    }
  }
  std::erase_if(entries_, [](const auto& e) { return e->removed; });
}

void NotificationCenter::removeObserver(ObserverId id) {
  removeIf([&](const Entry& e) { return e.id == id; });
}

void NotificationCenter::removeObservers(const void* owner) {
  removeIf([&](const Entry& e) { return e.owner == owner; });
}

// Matches the registered name exactly, so an empty name removes only the owner's observers of all
// notifications.
void NotificationCenter::removeObservers(const void* owner, const std::string& name) {
  removeIf([&](const Entry& e) { return e.owner == owner && e.name == name; });
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void NotificationCenter::post(const Notification& n) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty name matches every notification. Observers added by a handler during this post are
    // not in the copy and first hear the next one.
    for (const auto& e : entries_) {
      if (e->name.empty() || e->name == n.name) targets.push_back(e);
    }
  }
  for (const auto& e : targets) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (e->removed) continue;
    }
    e->handler(n);
  }
}

}  // namespace platform
