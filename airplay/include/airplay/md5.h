// The MD5 digest as 32 lower-case hexadecimal digits, for the receiver's Digest password answer.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace airplay {

class MD5 {
 public:
  explicit MD5(std::string_view text);
  std::string hexdigest() const;

 private:
  std::array<unsigned char, 16> digest_{};
};

std::string md5(std::string_view text);

}  // namespace airplay
