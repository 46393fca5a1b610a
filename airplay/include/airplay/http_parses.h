// Framing and parsing of the HTTP messages on both AirPlay connections.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace airplay {

class HttpParses {
 public:
  enum class Framing {
    kIncomplete,  // more bytes may complete it
    kComplete,    // [messageStart, messageEnd) is the body
    kBroken,      // no number of further bytes makes it a message that fits: drop the connection
  };

  static constexpr std::size_t npos = std::string_view::npos;

  // The offset just after the first "\r\n\r\n", or npos.
  static std::size_t findHeaderEnd(std::string_view bytes);
  // True when the header block of the message at the start of `bytes` declares no body.
  static bool hasNoBody(std::string_view bytes);
  // Frames the message at the start of `bytes` for a buffer of `capacity` bytes. The length is read
  // only from a header line of this message's own header block, so neither a body holding the
  // header's text nor a second message behind it changes the framing.
  static Framing isComplete(std::string_view bytes, std::size_t capacity, std::size_t& messageStart,
                            std::size_t& messageEnd);
  // True when the message starts with a status line (an answer), false for a request line.
  static bool isStatusLine(std::string_view bytes);

  // Reads status, headers and body; false when the status line is rejected.
  bool parse(std::string_view text, std::size_t headerEnd, std::size_t messageEnd);

  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

}  // namespace airplay
