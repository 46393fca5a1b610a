#include "platform/bonjour.h"

#include <sys/socket.h>

namespace platform {

std::string BonjourService::firstIPv4() const {
  for (const auto& a : addresses)
    if (a.family == AF_INET) return a.text;
  return {};
}

struct BonjourBrowser::Session {};

BonjourBrowser::BonjourBrowser(Callbacks callbacks, BonjourBrowserOptions options)
    : callbacks_(std::move(callbacks)), options_(options) {}

BonjourBrowser::~BonjourBrowser() { stop(); }

void BonjourBrowser::search(const std::string&, const std::string&) {
  if (callbacks_.didNotSearch) callbacks_.didNotSearch("not built yet");
}

void BonjourBrowser::stop() { session_.reset(); }

bool BonjourBrowser::searching() const { return false; }

void BonjourBrowser::setOptions(BonjourBrowserOptions options) { options_ = options; }

}  // namespace platform
