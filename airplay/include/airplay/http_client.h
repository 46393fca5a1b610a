// The event (reverse) connection: a non-blocking socket served by the socket loop. The receiver
// sends its playback state as requests with property-list bodies; each becomes an engine event and
// gets a reply.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "airplay/airplay_constants.h"
#include "airplay/socket.h"

class QuvixListener;

namespace airplay {

class HttpClient : private Socket {
 public:
  HttpClient(std::string host, std::uint32_t port);
  ~HttpClient() override;

  bool connect() override;
  void close() override;
  bool onEvent(int fd, int mask) override;

  // Queues `text` for the loop thread to write; refused when empty or when it does not fit the
  // free space of the send buffer.
  bool send(std::string_view text);
  void setListener(QuvixListener* listener) { listener_.store(listener); }

  using Socket::descriptor;
  using Socket::isConnected;
  // Bytes of an unfinished message held; read it only where the handlers run.
  std::size_t heldBytes() const { return used_; }

  // The state word of an event body, empty when the body holds none; exposed for the fuzz target.
  static std::string stateWordOf(std::string_view body);

 private:
  void onReadable(int fd);
  void onWritable(int fd);
  void handleEventBody(std::string_view body);
  void queueReply();
  // Writes what is queued as far as the socket takes it now, then forgets the rest.
  void flushPending(int fd);
  void clearReceive();

  std::mutex sendMutex_;
  std::array<char, kAirplayBufferSize> sendBuffer_{};
  std::uint32_t pending_ = 0;
  std::uint32_t written_ = 0;

  // Touched only on the loop thread (and by connect before the descriptor is registered).
  std::array<char, kAirplayBufferSize> receiveBuffer_{};
  std::uint32_t used_ = 0;
  std::uint32_t messageStart_ = 0;
  std::uint32_t messageEnd_ = 0;

  std::atomic<QuvixListener*> listener_{nullptr};
  const std::map<std::string, int, std::less<>> stateTable_;
};

}  // namespace airplay
