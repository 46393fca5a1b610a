// Small byte/text codecs of the stream library: hexadecimal text, Base64 (RFC 4648, standard
// alphabet, '=' padding), MD5 digests (RFC 1321, through OpenSSL) for the Digest answer and HTTP's
// dates.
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

// An HTTP-date (RFC 9110 §5.6.7) as seconds since 1970 (UTC): the preferred form ("Sun, 06 Nov
// 1994 08:49:37 GMT") and the two obsolete ones a recipient must take as well ("Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). False for anything else, a day or time out of range
// included.
bool parse_http_date(std::string_view text, int64_t& seconds);

}  // namespace streamcache
