#include "app/services/base64.h"

#include <array>
#include <mutex>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Outside ASCII: the value 0 with this mark, so that one pass both decodes and notes such a byte.
constexpr uint8_t kNotAscii = 0x80;

// Every byte's value: the alphabet's 64 characters their positions, the rest of ASCII 0 (so it
// decodes as "A" does), the bytes past ASCII 0 with kNotAscii.
std::array<uint8_t, 256>& table() {
  static std::array<uint8_t, 256> t{};
  return t;
}

void build_table() {
  std::array<uint8_t, 256> t{};
  for (size_t c = 128; c < 256; ++c) t[c] = kNotAscii;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  table() = t;
}

std::once_flag g_once;

// The decoded length of a text of `length` characters whose last `a` are not "=" counted off.
size_t decoded_length(const char* chars, size_t length, size_t* a) {
  // Any number of trailing "=" shorten the result.
  *a = length;
  while (*a > 0 && chars[*a - 1] == '=') --*a;
  return 3 * *a / 4;
}

// Decodes the first `a` characters of `in` into `out_len` bytes at `o`, in one pass; `o` may be
// `in` itself (each group of four is read before its three bytes are written, behind it). False
// when `refuseNotAscii` and a byte is outside ASCII.
bool decode_into(const unsigned char* in, size_t a, size_t out_len, unsigned char* o, bool refuseNotAscii) {
  const std::array<uint8_t, 256>& t = table();
  uint8_t marks = 0;
  // Whole groups of four: three bytes each, all of them within the output.
  const size_t whole = a / 4 * 4;
  for (size_t i = 0; i < whole; i += 4) {
    const uint8_t v0 = t[in[i]], v1 = t[in[i + 1]], v2 = t[in[i + 2]], v3 = t[in[i + 3]];
    marks |= v0 | v1 | v2 | v3;
    const uint32_t group = (uint32_t{v0} & 63) << 18 | (uint32_t{v1} & 63) << 12 | (uint32_t{v2} & 63) << 6 | (v3 & 63);
    o[0] = static_cast<unsigned char>(group >> 16);
    o[1] = static_cast<unsigned char>(group >> 8);
    o[2] = static_cast<unsigned char>(group);
    o += 3;
  }
  // The last one to three characters before the "=" run; a character beyond them counts as "A".
  if (whole < a) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t v = whole + k < a ? t[in[whole + k]] : 0;
      marks |= v;
      group = (group << 6) | (v & 63);
    }
    const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                    static_cast<unsigned char>(group)};
    for (size_t k = 0; k < out_len - (whole / 4 * 3); ++k) *o++ = bytes[k];
  }
  return !(refuseNotAscii && (marks & kNotAscii));
}

// The decoding into an output sized once; nothing when `refuseNotAscii` and a byte is outside
// ASCII.
std::optional<appservices::Bytes> decode_text(const char* chars, size_t length, bool refuseNotAscii) {
  Base64::initialize();
  if (!chars || length % 4 != 0) return std::nullopt;
  size_t a = 0;
  const size_t out_len = decoded_length(chars, length, &a);
  appservices::Bytes out(out_len, '\0');
  if (!decode_into(reinterpret_cast<const unsigned char*>(chars), a, out_len,
                   reinterpret_cast<unsigned char*>(out.data()), refuseNotAscii))
    return std::nullopt;
  return out;
}

}  // namespace

void Base64::initialize() {
  // The first call builds the table; explicit later calls would rewrite the same values, so they
  // are harmless, but they must not race with readers: only the once-guarded build writes.
  std::call_once(g_once, build_table);
}

std::string Base64::encode(const void* bytes, size_t length) {
  std::string out;
  appendEncoded(out, bytes, length);
  return out;
}

void Base64::appendEncoded(std::string& out, const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  const size_t at = out.size();
  out.resize(at + (length + 2) / 3 * 4);
  char* o = out.data() + at;
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    *o++ = kAlphabet[(group >> 18) & 63];
    *o++ = kAlphabet[(group >> 12) & 63];
    *o++ = left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    *o++ = left > 2 ? kAlphabet[group & 63] : '=';
  }
}

std::string Base64::encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }

std::optional<appservices::Bytes> Base64::decode(const char* chars, size_t length) {
  return decode_text(chars, length, false);
}

std::optional<appservices::Bytes> Base64::decode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decodeText(*text);
}

std::optional<appservices::Bytes> Base64::decodeText(std::string_view text) {
  return decode_text(text.data(), text.size(), true);
}

bool Base64::decodeInPlace(std::string& text) {
  initialize();
  if (text.size() % 4 != 0) return false;
  size_t a = 0;
  const size_t out_len = decoded_length(text.data(), text.size(), &a);
  auto* at = reinterpret_cast<unsigned char*>(text.data());
  if (!decode_into(at, a, out_len, at, true)) return false;
  text.resize(out_len);
  return true;
}
