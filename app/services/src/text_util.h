// Small text helpers shared inside the backend services library.
#pragma once

#include <string>
#include <string_view>

namespace appservices::detail {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Percent-escapes every byte except ASCII letters, digits and "-_.~", with upper-case digits.
std::string percent_escape(std::string_view text);

// The key bytes a passphrase gives: its first `size` bytes, zero bytes after its end.
std::string key_bytes(std::string_view passphrase, size_t size);

}  // namespace appservices::detail
