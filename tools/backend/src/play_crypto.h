// The play service's own cryptography (OpenSSL directly), kept apart from the client's helpers so
// that each side checks the other.
#pragma once

#include <optional>
#include <string>

namespace loopback::crypto {

std::string md5_hex(const std::string& text);
std::string base64_encode(const std::string& bytes);
// Standard Base64; nothing for a text that is not.
std::optional<std::string> base64_decode(const std::string& text);
// AES-128-ECB without padding over whole blocks, key = first 16 bytes of `key`.
std::optional<std::string> aes128_ecb(const std::string& data, const std::string& key, bool encrypt);
std::string random_hex(size_t bytes);

}  // namespace loopback::crypto
