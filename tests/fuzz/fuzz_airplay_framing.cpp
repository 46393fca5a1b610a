// The AirPlay client's framing and answer parser on any bytes: whatever the receiver sends, framing
// stays inside the bytes and the buffer, and an accepted answer has a three-digit status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "airplay/airplay_constants.h"
#include "airplay/http_parses.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t capacity : {airplay::kAirplayBufferSize, std::size_t{64}}) {
    std::size_t start = 0;
    std::size_t end = 0;
    const auto framing = airplay::HttpParses::isComplete(bytes, capacity, start, end);
    if (framing == airplay::HttpParses::Framing::kIncomplete) {
      FUZZ_CHECK(size < capacity);
      continue;
    }
    if (framing == airplay::HttpParses::Framing::kBroken) continue;
    FUZZ_CHECK(start <= end && end <= size && end <= capacity);
    FUZZ_CHECK(bytes.substr(start - 4, 4) == "\r\n\r\n");
    FUZZ_CHECK(airplay::HttpParses::hasNoBody(bytes) == (start == end));
    airplay::HttpParses parser;
    if (parser.parse(bytes, start, end)) {
      FUZZ_CHECK(parser.status >= 100 && parser.status <= 999);
      FUZZ_CHECK(parser.body.size() == end - start);
    }
  }
  return 0;
}
