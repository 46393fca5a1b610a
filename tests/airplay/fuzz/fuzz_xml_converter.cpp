// Conversions both ways between pairs of encodings: output stays in its room, counting equals
// converting, and UTF-8 produced by the native paths is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "airplay/text_converter.h"
#include "fuzz_check.h"

namespace {
// The first input byte picks a pair of encodings from this table and the second sets the output
// room; the remaining bytes are converted one way, the other way, and to UTF-8. Each conversion
// runs twice, with a null buffer to count and then into a guarded buffer, and the two results are
// compared.
const char* const kNames[] = {"UTF-8", "UTF-16", "UTF-32", "Shift_JIS", "GB18030", "Big5", "windows-1252", "EUC-KR",
                              "UTF-16BE", "ISO-2022-JP", ""};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE3 >> 4 is 14, so 3 bytes. A stray continuation
    // byte such as 0x80 matches no case and gives 0, which is rejected below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void convertOnce(const char* from, const char* to, const std::uint8_t* data, std::size_t size, std::size_t room) {
  airplay::TextConverter c;
  c.fromEncoding = from;
  c.source = data;
  c.sourceLength = size / airplay::TextConverter::unitSize(from);
  const std::size_t counted = c.convert(nullptr, to);
  const std::size_t unit = airplay::TextConverter::unitSize(to);
  const std::size_t give = std::min(room, counted);
  // Sixteen guard bytes follow the room. With 2-byte units and give 5 the buffer has 26 bytes, and
  // bytes 10 to 25 must still be 0xA5 afterwards.
  std::vector<unsigned char> out(give * unit + 16, 0xA5);
  c.resultLength = give;
  const std::size_t n = c.convert(out.data());
  airplay_fuzz::require(n <= give, "result within the room");
  for (std::size_t i = give * unit; i < out.size(); ++i) airplay_fuzz::require(out[i] == 0xA5, "no write past the room");
  // A smaller room may cut the output short, so the counts are compared only when everything fits.
  if (give == counted && n != counted) {
    fprintf(stderr, "%s -> %s: counted %zu converted %zu, input:", from, to, counted, n);
    for (std::size_t i = 0; i < size; ++i) fprintf(stderr, " %02x", data[i]);
    fprintf(stderr, "\n");
    airplay_fuzz::require(false, "counting equals converting");
  }
  const int fromCp = airplay::encodingCodePage(from);
  if (std::strcmp(to, "UTF-8") == 0 && (fromCp == airplay::kCodePageUtf16 || fromCp == airplay::kCodePageUtf32))
    airplay_fuzz::require(validUtf8(std::string(reinterpret_cast<char*>(out.data()), n)), "valid UTF-8");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* a = kNames[data[0] % kNameCount];
  const char* b = kNames[(data[0] / kNameCount) % kNameCount];
  // The large value means no limit: min() in convertOnce lowers it to the count before the buffer
  // size is computed.
  const std::size_t room = data[1] < 128 ? data[1] : SIZE_MAX / 8;
  convertOnce(a, b, data + 2, size - 2, room);
  convertOnce(b, a, data + 2, size - 2, room);
  convertOnce(a, "UTF-8", data + 2, size - 2, SIZE_MAX / 8);
  return 0;
}
