// One HTTP/1.1 request written byte for byte on a fresh loopback connection, for servers whose
// handling of odd paths and methods is under test (no client library normalises the request line).
#pragma once

#include <string>

namespace testsupport {

struct RawReply {
  int status = -1;      // -1: no connection or no status line
  std::string body;     // everything after the header block
  size_t bytes = 0;     // the whole answer's size, header included
};

// Sends "<method> <path> HTTP/1.1" with "Connection: close" to 127.0.0.1:port and reads until the
// server closes.
RawReply raw_http(int port, const std::string& path, const std::string& method = "GET");

}  // namespace testsupport
