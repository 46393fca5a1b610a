// Notifications by name: `post` calls the observers synchronously on the posting thread, in the
// order they were added. Any thread may add, remove and post. An observer removed while a post is
// under way (by itself or another observer) is not called after its removal returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;
  std::map<std::string, std::string> userInfo;
};

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // `owner` groups observers for removal (usually the observing object); `name` empty: every name.
  ObserverId addObserver(const void* owner, std::string name, Handler handler);
  void removeObserver(ObserverId id);
  void removeObservers(const void* owner);
  void removeObservers(const void* owner, const std::string& name);
  size_t observerCount() const;

  void post(const Notification& n);
  void post(const std::string& name, const void* sender = nullptr) { post(Notification{name, sender, {}}); }

 private:
  struct Entry {
    ObserverId id = 0;
    const void* owner = nullptr;
    std::string name;
    Handler handler;
    bool removed = false;  // under mutex_
  };
  void removeIf(const std::function<bool(const Entry&)>& pred);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  ObserverId next_ = 1;
};

}  // namespace platform
