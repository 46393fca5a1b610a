/*
 * Holds the small services that the launch starts. RemoteLogger reads an address from the
 * settings, connects a datagram socket to it and registers as the log's sink, so each log line
 * goes out as one datagram. The audio category and the analytics start are only recorded, for
 * later reading. Each service guards its state with a mutex, and the log's lock must be taken
 * before the logger's, not after it.
 */
#include "app/shell/launch_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/log.h"
#include "platform/settings_store.h"
#include "sdk/dv_core_player.h"

namespace appshell {

namespace {

// "a.b.c.d:port" or "[v6]:port"; numeric only, so configuring the address never triggers a lookup.
bool parseAddress(const std::string& text, sockaddr_storage* out, socklen_t* len) {
  // The last colon is the one before the port, since a v6 address has colons of its own. Text that
  // ends in a colon has no port and is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // At most five digits and nothing else, so stol can neither throw nor overflow. 99999 still
  // passes here and fails the range check below.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
  const long port = std::stol(portText);
  if (port <= 0 || port > 65535) return false;
  // The result is written to before the host is checked, so it may be used only after a return of
  // true.
  std::memset(out, 0, sizeof(*out));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) return false;
    *len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  // Takes dotted numbers only, so a host name or a v6 address without brackets ends here with
  // false.
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
  *len = sizeof(sockaddr_in);
  return true;
}

std::mutex g_analytics_mutex;
AnalyticsStart g_analytics;

}  // namespace

RemoteLogger& RemoteLogger::defaultLogger() {
  static RemoteLogger* logger = new RemoteLogger();  // lives as long as the console capture may call it
  return *logger;
}

bool RemoteLogger::start() {
  const auto configured = platform::SettingsStore::standard()->string_value(kRemoteLogAddressKey);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (configured && !configured->empty() && !parseAddress(*configured, &addr, &len)) {
    // Logged without our lock held: the console capture takes the log's lock, then ours.
    platform::log_plain("RemoteLogger: the configured address is not a numeric host:port; remote logging stays off");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A running logger keeps its socket and address even if the setting has changed; stop it first
    // to move to a new one.
    if (fd_ >= 0) return true;
    if (!configured || configured->empty()) return false;
    const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A connected datagram socket: each send goes to the one configured peer only.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    address_ = *configured;
  }
  // Done after our lock is released, because the log calls send under its own lock and the
  // opposite order could deadlock. The socket is ready by now, so the first line already goes out.
  platform::set_log_sink([this](std::string_view line) { send(line); });
  return true;
}

void RemoteLogger::stop() {
  // The sink goes first, so no new lines come in. One already on its way waits for the lock and
  // then finds no socket.
  platform::set_log_sink(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  address_.clear();
}

bool RemoteLogger::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

std::string RemoteLogger::address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

void RemoteLogger::send(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  // Never blocks: a viewer that is not listening or is slow loses lines, the app does not wait.
  (void)::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

AudioSession& AudioSession::sharedInstance() {
  static AudioSession session;
  return session;
}

bool AudioSession::setCategory(const std::string& category) {
  std::lock_guard<std::mutex> lock(mutex_);
  category_ = category;
  return true;
}

std::string AudioSession::category() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return category_;
}

void startAnalytics(const std::string& appKey, int reportPolicy, const std::string& channelId) {
  std::lock_guard<std::mutex> lock(g_analytics_mutex);
  g_analytics.appKey = appKey;
  g_analytics.reportPolicy = reportPolicy;
  g_analytics.channelId = channelId;
  // Counts the calls, while the values above keep only the latest one.
  ++g_analytics.starts;
}

AnalyticsStart analyticsStart() {
  std::lock_guard<std::mutex> lock(g_analytics_mutex);
  return g_analytics;
}

}  // namespace appshell

namespace appshell {

void configureLaunchCache() {
  // The launch calls this before it builds the first screen, so the cache is configured before a
  // screen can start a player.
  DVCorePlayer::configPeltoFileCacheSystem(kLaunchCacheDirectory, kLaunchCacheDiskMb, kLaunchCacheMemoryMb);
}

}  // namespace appshell
