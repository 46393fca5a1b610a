#include "airplay/md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace airplay {

MD5::MD5(std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // A failure leaves the digest zero; it cannot match any receiver's expectation, which is the
  // right outcome for a process whose crypto library cannot give MD5.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1) {
    EVP_DigestFinal_ex(ctx.get(), digest_.data(), &len);
  }
}

std::string MD5::hexdigest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : digest_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string md5(std::string_view text) { return MD5(text).hexdigest(); }

}  // namespace airplay
