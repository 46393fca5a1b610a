/*
 * Hashing, Base64, AES and random hex for the play service, each a free function over byte strings
 * held in std::string. No state is shared between calls, so they can be called in any order. The
 * decoder and the cipher answer nullopt for input they refuse, so callers must check before using
 * the result.
 */
#include "play_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace loopback::crypto {

std::string md5_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: a byte 0x3f becomes "3f", and MD5's 16 bytes become 32 lower-case digits.
    out.push_back(k[md[i] >> 4]);
    out.push_back(k[md[i] & 15]);
  }
  return out;
}

std::string base64_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.size() % 4) return std::nullopt;
  for (char c : text) {
    // EVP_DecodeBlock itself skips blanks around the text, so they are refused here first.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and two '=' leave the one
  // real byte.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> aes128_ecb(const std::string& data, const std::string& key, bool encrypt) {
  if (key.size() < 16 || data.size() % 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                                reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // With padding on, encryption would add a block and decryption would expect one to strip; off,
  // 32 bytes in give 32 out.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// `bytes` counts raw bytes, not characters: 16 gives 32 digits.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

}  // namespace loopback::crypto
