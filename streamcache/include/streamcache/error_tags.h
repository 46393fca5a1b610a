// Error tags of the stream library: negative 32-bit numbers made from four characters, the way
// FFmpeg makes its own (so 'GEOF' is -1179600199). G.. come from the stream cache, H.. from the HTTP
// client, T.. from the TCP client. Plain negative errno values pass through unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace streamcache {

constexpr int err_tag(char c1, char c2, char c3, char c4) {
  return -static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(c1)) |
                           static_cast<uint32_t>(static_cast<unsigned char>(c2)) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(c3)) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(c4)) << 24);
}

// Stream cache.
constexpr int kGEOF = err_tag('G', 'E', 'O', 'F');  // read at or past the end
constexpr int kGOOM = err_tag('G', 'O', 'O', 'M');  // out of memory / no window
constexpr int kGSTO = err_tag('G', 'S', 'T', 'O');  // stopped
constexpr int kGURE = err_tag('G', 'U', 'R', 'E');  // url error
constexpr int kGURP = err_tag('G', 'U', 'R', 'P');  // url parameter error

// HTTP client.
constexpr int kHABT = err_tag('H', 'A', 'B', 'T');  // aborted before a connection existed
constexpr int kHEOF = err_tag('H', 'E', 'O', 'F');  // end of body
constexpr int kHEIO = err_tag('H', 'E', 'I', 'O');  // i/o error
constexpr int kHORD = err_tag('H', 'O', 'R', 'D');  // redirect error
constexpr int kHSIZ = err_tag('H', 'S', 'I', 'Z');  // size error
constexpr int kH400 = err_tag('H', '4', '0', '0');
constexpr int kH401 = err_tag('H', '4', '0', '1');
constexpr int kH403 = err_tag('H', '4', '0', '3');
constexpr int kH404 = err_tag('H', '4', '0', '4');
constexpr int kH4XX = err_tag('H', '4', 'X', 'X');
constexpr int kH5XX = err_tag('H', '5', 'X', 'X');
// Our additions: an answer whose header did not end within the open time-out, and an answer of
// another version of the resource than the stream's bytes are of (its size or a validator differs).
constexpr int kHTOT = err_tag('H', 'T', 'O', 'T');
constexpr int kHCHG = err_tag('H', 'C', 'H', 'G');
// A download that could not complete its range: its answers ended before the bytes they declared,
// and asking again brought nothing more.
constexpr int kHSHT = err_tag('H', 'S', 'H', 'T');

// TCP client.
constexpr int kTABT = err_tag('T', 'A', 'B', 'T');  // abort flag or abort listener
constexpr int kTTOT = err_tag('T', 'T', 'O', 'T');  // no readiness within the time-out
constexpr int kTCNF = err_tag('T', 'C', 'N', 'F');  // no address could be connected
constexpr int kTIFD = err_tag('T', 'I', 'F', 'D');  // socket could not be made
constexpr int kTPLL = err_tag('T', 'P', 'L', 'L');  // poll failed while connecting
constexpr int kTAGN = err_tag('T', 'A', 'G', 'N');  // not ready yet (inside the wait loop)
// Bad host, port or URL handed in from outside (our addition: such input is refused up front).
constexpr int kTARG = err_tag('T', 'A', 'R', 'G');

static_assert(kGEOF == -1179600199);

// "TABT" for a four-printable-character tag, "-<errno name or number>" otherwise; for log lines and
// test messages.
std::string tag_text(int code);

}  // namespace streamcache
