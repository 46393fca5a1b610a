#include "app/services/base64.h"

#include <array>
#include <mutex>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<uint8_t, 128>& table() {
  static std::array<uint8_t, 128> t{};
  return t;
}

void build_table() {
  // Characters outside the alphabet stay 0, so they decode as "A" does.
  std::array<uint8_t, 128> t{};
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  table() = t;
}

std::once_flag g_once;

uint8_t value_of(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 128 ? table()[u] : 0;
}

}  // namespace

void Base64::initialize() {
  // The first call builds the table; explicit later calls would rewrite the same values, so they
  // are harmless, but they must not race with readers: only the once-guarded build writes.
  std::call_once(g_once, build_table);
}

std::string Base64::encode(const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

std::string Base64::encode(std::string_view bytes) { return encode(bytes.data(), bytes.size()); }

std::optional<appservices::Bytes> Base64::decode(const char* chars, size_t length) {
  initialize();
  if (!chars || length % 4 != 0) return std::nullopt;
  size_t a = length;
  size_t b = 3 * a;
  while (a > 0 && chars[a - 1] == '=') {
    --a;
    b -= 3;
  }
  const size_t out_len = b / 4;
  // Written in place: an answer of megabytes is decoded here, a byte at a time.
  appservices::Bytes out(out_len, '\0');
  size_t o = 0;
  for (size_t i = 0; i < a && o < out_len; i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // A character beyond the end counts as "A" (value 0).
      group = (group << 6) | (i + k < a ? value_of(chars[i + k]) : 0);
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                              static_cast<uint8_t>(group)};
    for (size_t k = 0; k < 3 && o < out_len; ++k) out[o++] = static_cast<char>(bytes[k]);
  }
  out.resize(o);
  return out;
}

std::optional<appservices::Bytes> Base64::decode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (char c : *text)
    if (static_cast<unsigned char>(c) >= 128) return std::nullopt;
  return decode(text->c_str(), text->size());
}
