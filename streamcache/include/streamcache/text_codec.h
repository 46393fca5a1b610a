// Small byte/text codecs of the stream library: hexadecimal text, Base64 (RFC 4648, standard
// alphabet, '=' padding) and MD5 digests (RFC 1321, through OpenSSL) for the Digest answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace streamcache {

// Writes two digits per byte, high half first ("0123456789ABCDEF", or lower-case when `lower`).
// Writes exactly 2 * length characters and no terminator.
void hex_encode(char* output, const uint8_t* bytes, size_t length, bool lower);

std::string base64_encode(std::string_view bytes);

// MD5 of the parts fed one after another, as 32 lower-case hexadecimal digits.
std::string md5_hex(std::initializer_list<std::string_view> parts);

}  // namespace streamcache
