// The request connection: a blocking socket on which each request is written and its answer read
// before the call returns.
#pragma once

#include <array>
#include <string_view>

#include "airplay/airplay_constants.h"
#include "airplay/http_parses.h"
#include "airplay/socket.h"

namespace airplay {

class BlockHttpClient : private Socket {
 public:
  BlockHttpClient() : Socket({}, 0) {}
  ~BlockHttpClient() override { close(); }

  // Closes the current descriptor and aims at another receiver.
  void reinit(const std::string& host, std::uint32_t port);
  bool connect() override;
  void close() override;
  bool onEvent(int, int) override { return true; }

  // Writes all of `text` (at most three writes); false after closing the descriptor.
  bool send(std::string_view text);
  // 0 with `parser` filled, -1 for an incomplete, oversized or rejected answer, -2 when nothing
  // arrived or the receiver closed.
  int receive(HttpParses& parser);

  using Socket::descriptor;
  using Socket::isConnected;

 private:
  // The connection is reused only while the receiver has neither closed it nor sent anything
  // unasked: a late answer to an earlier request must never pass for the answer to the next one.
  bool isFresh() const;

  std::array<char, kAirplayBufferSize> buffer_{};
};

}  // namespace airplay
