// The process-wide memory of redirect targets: once a URL has redirected, later opens of the same
// URL can go straight to the target; a failing URL is forgotten.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace streamcache {

class url_redirect_listener_t {
 public:
  virtual void on_redirect(const std::string& url, const std::string& location) = 0;
  virtual void on_failure(const std::string& url) = 0;

 protected:
  virtual ~url_redirect_listener_t() = default;
};

class url_redirect_manager_t : public url_redirect_listener_t {
 public:
  // Made on first use (thread-safe); lives for the process.
  static url_redirect_manager_t& instance();

  // Remembers `location` as the target of `url` unless `url` is empty, points at the local host
  // 127.0.0.1, or already has a target (the first one stays), or `location` is empty.
  void on_redirect(const std::string& url, const std::string& location) override;
  // Forgets the entry of `url`, or else the first entry (in key order) whose target is `url`.
  void on_failure(const std::string& url) override;
  // The remembered target of `url`, or `url` itself.
  std::string lookup(const std::string& url) const;
  void clear();

  url_redirect_manager_t() = default;
  ~url_redirect_manager_t() override = default;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> targets_;
};

}  // namespace streamcache
