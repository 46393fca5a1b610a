#include "streamcache/redirect_manager.h"

#include "streamcache/url.h"

namespace streamcache {

url_redirect_manager_t& url_redirect_manager_t::instance() {
  // A function-local static is made once even when several download threads arrive together. Never
  // destroyed: detached download threads may still record a redirect while the process exits.
  static url_redirect_manager_t* manager = new url_redirect_manager_t;
  return *manager;
}

void url_redirect_manager_t::on_redirect(const std::string& url, const std::string& location) {
  // A local server's redirects are per request (a proxy on this device), never worth remembering.
  if (url.empty() || location.empty() || url_is_local(url)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.emplace(url, location);  // keeps the first target
}

void url_redirect_manager_t::on_failure(const std::string& url) {
  if (url.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (targets_.erase(url) > 0) return;
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->second == url) {
      targets_.erase(it);
      return;
    }
  }
}

std::string url_redirect_manager_t::lookup(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = targets_.find(url);
  return it == targets_.end() ? url : it->second;
}

void url_redirect_manager_t::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.clear();
}

}  // namespace streamcache
