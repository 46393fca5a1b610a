#include "airplay/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "airplay/http_parses.h"
#include "airplay/socket_loop.h"
#include "airplay/xml_document.h"
#include "engine/pipeline/quvix_listener.h"

namespace airplay {

HttpClient::HttpClient(std::string host, std::uint32_t port)
    : Socket(std::move(host), port),
      stateTable_{{"loading", kEventLoading},
                  {"playing", kEventPlaying},
                  {"paused", kEventPaused},
                  {"stopped", kEventStopped}} {}

HttpClient::~HttpClient() { close(); }

bool HttpClient::connect() {
  close();
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    pending_ = 0;
    written_ = 0;
  }
  // Not registered with the loop yet, so the loop thread cannot be reading these.
  clearReceive();
  const int fd = createSocket();
  if (fd < 0 || !connectTo(fd, host_, port_)) return false;
  if (!setNonBlocking(fd)) {
    ::close(fd);
    return false;
  }
  fd_.store(fd);
  connected_.store(true);
  if (!SocketLoop::getInstance().add(fd, this, kMaskRead)) {
    close();
    return false;
  }
  return true;
}

void HttpClient::close() {
  connected_.store(false);
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // Out of the loop before the number can be handed to another socket; from another thread this
  // also waits for a handler of ours that is running, so the object may go right after.
  SocketLoop::getInstance().remove(fd);
  ::close(fd);
}

bool HttpClient::send(std::string_view text) {
  if (!isValid(fd_.load()) && !connect()) return false;
  const int fd = fd_.load();
  bool kick = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (text.empty() || text.size() > sendBuffer_.size() - pending_) return false;
    std::memcpy(sendBuffer_.data() + pending_, text.data(), text.size());
    pending_ += static_cast<std::uint32_t>(text.size());
    kick = written_ == 0;
  }
  if (kick) SocketLoop::getInstance().modify(fd, this, kMaskRead | kMaskWrite);
  return true;
}

bool HttpClient::onEvent(int fd, int mask) {
  if (fd != fd_.load()) return false;
  if (mask & kMaskRead) onReadable(fd);
  if ((mask & kMaskWrite) && fd == fd_.load()) onWritable(fd);
  return true;
}

void HttpClient::onWritable(int fd) {
  std::unique_lock<std::mutex> lock(sendMutex_);
  while (written_ < pending_) {
    const ssize_t n =
        ::send(fd, sendBuffer_.data() + written_, pending_ - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      pending_ = 0;
      written_ = 0;
      lock.unlock();
      close();
      return;
    }
    written_ += static_cast<std::uint32_t>(n);
  }
  pending_ = 0;
  written_ = 0;
  lock.unlock();
  SocketLoop::getInstance().modify(fd, this, kMaskRead);
}

void HttpClient::flushPending(int fd) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  while (written_ < pending_) {
    const ssize_t n =
        ::send(fd, sendBuffer_.data() + written_, pending_ - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written_ += static_cast<std::uint32_t>(n);
  }
  pending_ = 0;
  written_ = 0;
}

void HttpClient::clearReceive() {
  used_ = 0;
  messageStart_ = 0;
  messageEnd_ = 0;
}

void HttpClient::queueReply() {
  // Through the send buffer, behind anything still queued: a direct write could land in the
  // middle of a request that is half written.
  static constexpr std::string_view reply = kEventReply;
  const int fd = fd_.load();
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // A receiver that does not read its replies loses the ones that do not fit.
    if (reply.size() > sendBuffer_.size() - pending_) return;
    std::memcpy(sendBuffer_.data() + pending_, reply.data(), reply.size());
    pending_ += static_cast<std::uint32_t>(reply.size());
  }
  SocketLoop::getInstance().modify(fd, this, kMaskRead | kMaskWrite);
}

void HttpClient::onReadable(int fd) {
  while (true) {
    const std::size_t room = receiveBuffer_.size() - used_;
    const ssize_t n = room == 0 ? 0 : ::recv(fd, receiveBuffer_.data() + used_, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      clearReceive();
      close();
      return;
    }
    used_ += static_cast<std::uint32_t>(n);
    // Every complete message held is handled now, one event at most per message.
    while (used_ > 0) {
      std::size_t start = 0;
      std::size_t end = 0;
      const std::string_view held(receiveBuffer_.data(), used_);
      const auto framing = HttpParses::isComplete(held, receiveBuffer_.size(), start, end);
      if (framing == HttpParses::Framing::kIncomplete) break;
      if (framing == HttpParses::Framing::kBroken) {
        clearReceive();
        // The replies to the messages before the broken one still go out.
        flushPending(fd);
        close();
        return;
      }
      messageStart_ = static_cast<std::uint32_t>(start);
      messageEnd_ = static_cast<std::uint32_t>(end);
      // The answer to our reverse request (101) and any other answer take no reply; every request
      // of the receiver gets one, with a body or without.
      if (!HttpParses::isStatusLine(held)) {
        if (end > start) handleEventBody(held.substr(start, end - start));
        queueReply();
      }
      std::memmove(receiveBuffer_.data(), receiveBuffer_.data() + end, used_ - end);
      used_ -= static_cast<std::uint32_t>(end);
    }
  }
}

std::string HttpClient::stateWordOf(std::string_view body) {
  XmlDocument doc;
  doc.setText(body);
  if (!doc.nextElement("plist") || !doc.enterElement()) return {};
  if (!doc.nextElement("dict") || !doc.enterElement()) return {};
  while (doc.nextElement()) {
    if (doc.elementText(doc.currentPos()) != "state") continue;
    if (!doc.nextElement()) return {};
    return doc.elementText(doc.currentPos());
  }
  return {};
}

void HttpClient::handleEventBody(std::string_view body) {
  QuvixListener* listener = listener_.load();
  if (listener == nullptr) return;
  const std::string word = stateWordOf(body);
  if (word.empty()) return;
  auto it = stateTable_.find(word);
  if (it != stateTable_.end()) listener->notify(kAirplayMessage, it->second, 0);
}

}  // namespace airplay
