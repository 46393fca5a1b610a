/*
 * Encrypts and decrypts text and files with AES in ECB mode through OpenSSL's EVP interface. A key
 * schedule holds one cipher context, set up for a single direction, together with its round count;
 * schedule() has to fill it before a block call, which refuses a round count other than the stored
 * one. Text passes through run_blocks() in one buffer, with space filling, Base64 and UTF-8 checks
 * around it, while crypt_file() takes files sixteen bytes at a time. Failure comes back as
 * nullopt, false or an empty string.
 */
#include "app/services/aes.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/services/services_config.h"
#include "app/utils/addition.h"
#include "platform/paths.h"
#include "text_util.h"

using appservices::detail::is_valid_utf8;
using appservices::detail::key_bytes;
using appservices::detail::percent_escape;

struct AesKeySchedule::Impl {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  // Stays 0 until schedule() succeeds, and is set together with ctx, so the two are either both
  // usable or both empty.
  int rounds = 0;
};

AesKeySchedule::AesKeySchedule() : impl(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type: deleting it needs the full definition.
AesKeySchedule::~AesKeySchedule() = default;

namespace {

const EVP_CIPHER* ecb_for_bits(int bits) {
  switch (bits) {
    case 128: return EVP_aes_128_ecb();
    case 192: return EVP_aes_192_ecb();
    case 256: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// The AES round count is the key's length in 32-bit words plus six: 256 bits are 8 words, so 14
// rounds. 0 marks a key size that is not supported.
int rounds_for_bits(int bits) { return bits == 128 ? 10 : bits == 192 ? 12 : bits == 256 ? 14 : 0; }

// Returns the round count, or 0 on failure. The old context is dropped first, so a failed call
// leaves the schedule empty rather than still holding the earlier key.
int schedule(AesKeySchedule& s, const uint8_t* key, int bits, bool encrypt) {
  s.impl->ctx.reset();
  s.impl->rounds = 0;
  const EVP_CIPHER* cipher = ecb_for_bits(bits);
  if (!cipher || !key) return 0;
  std::unique_ptr<EVP_CIPHER_CTX, AesKeySchedule::Impl::CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return 0;
  // With padding on, OpenSSL would hold back the last block when decrypting until a final call,
  // and blocks() would get fewer bytes than it handed in.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  s.impl->ctx = std::move(ctx);
  s.impl->rounds = rounds_for_bits(bits);
  return s.impl->rounds;
}

// `size` bytes of whole blocks, at most a few megabytes.
bool blocks(const AesKeySchedule& s, int rounds, const uint8_t* in, uint8_t* out, size_t size) {
  // `rounds` must be what schedule() returned for this very schedule. A size of 32 passes as two
  // blocks, a size of 20 is refused.
  if (!s.impl->ctx || rounds != s.impl->rounds || rounds == 0 || size % 16 != 0) return false;
  if (size == 0) return true;
  int len = 0;
  // The cast holds only up to INT_MAX: run_blocks() passes at most 1 MiB at a time, and
  // aes_blocks_decrypt() checks the size beforehand.
  return EVP_CipherUpdate(s.impl->ctx.get(), out, &len, in, static_cast<int>(size)) == 1 &&
         static_cast<size_t>(len) == size;
}

bool block(const AesKeySchedule& s, int rounds, const uint8_t in[16], uint8_t out[16]) {
  return blocks(s, rounds, in, out, 16);
}

// ECB over whole blocks of `data` (the caller has already filled the last block).
std::optional<appservices::Bytes> run_blocks(std::string_view data, std::string_view passphrase,
                                             int bits, bool encrypt) {
  if (!ecb_for_bits(bits)) return std::nullopt;
  const std::string key = key_bytes(passphrase, static_cast<size_t>(bits / 8));
  AesKeySchedule ks;
  const int rounds = schedule(ks, reinterpret_cast<const uint8_t*>(key.data()), bits, encrypt);
  if (rounds == 0) return std::nullopt;
  // A block more than needed: a decrypted answer is given a block of NULs after it.
  appservices::Bytes out;
  out.reserve(data.size() + 16);
  out.resize(data.size());
  // ECB without padding: a run of blocks in one call reads as each block alone does, and a
  // megabyte answer is tens of thousands of blocks.
  constexpr size_t kRun = size_t{1} << 20;
  // 2.5 MiB goes through as runs of 1, 1 and 0.5 MiB. kRun is a multiple of 16, so each run is
  // whole blocks as long as the data is; a kRun that is not would make blocks() refuse.
  for (size_t i = 0; i < data.size(); i += kRun) {
    const size_t n = std::min(kRun, data.size() - i);
    if (!blocks(ks, rounds, reinterpret_cast<const uint8_t*>(data.data() + i), reinterpret_cast<uint8_t*>(out.data() + i), n))
      return std::nullopt;
  }
  return out;
}

// Fills up to a multiple of 16: 20 bytes gain 12 spaces, while 32 bytes or an empty text gain
// none. Decrypting does not strip them, so they stay in the decoded text.
std::string space_filled(std::string_view data) {
  std::string filled(data);
  if (filled.size() % 16) filled.append(16 - filled.size() % 16, ' ');
  return filled;
}

std::string configured_passphrase() { return appservices::services_config()->aes256_passphrase; }

AES::FileError file_error(const char* message) { return AES::FileError{"AES Encryption", 1000, message}; }

// Writes the output beside the destination and renames it into place only when every block was
// written, so that no half-written destination is ever left behind. The file beside it is created
// new (never an existing file or a link planted under its name) and readable by its owner only:
// it holds the plain text when decrypting.
bool crypt_file(const std::string& source, const std::string& destination,
                std::string_view passphrase, bool encrypt, AES::FileError* error) {
  // The caller may pass no error object; the result is always false, so that a failing path can
  // return it directly.
  auto fail = [&](const char* message) {
    if (error) *error = file_error(message);
    return false;
  };
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail("File Open Error");
  std::string tmp;
  // Being in the destination's directory also keeps the later rename within one file system, which
  // rename() requires.
  const int fd = platform::create_temp_beside(destination, 0600, &tmp);
  if (fd < 0) return fail("File Open Error");
  // For failures once the temporary file exists: it is closed and removed before the error is
  // reported.
  auto abandon = [&](const char* message) {
    close(fd);
    unlink(tmp.c_str());
    return fail(message);
  };
  // write() may take fewer bytes than asked, so the rest is offered again. An interrupted call is
  // repeated; a result of 0 counts as failure, which keeps the loop from spinning.
  auto write_all = [&](const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  const std::string key = key_bytes(passphrase, 32);
  AesKeySchedule ks;
  const int rounds = schedule(ks, reinterpret_cast<const uint8_t*>(key.data()), 256, encrypt);
  char buf[16];
  while (true) {
    // A short last read sets the stream's fail bit as well, so gcount() tells what arrived, and
    // only bad() means a real read error. A source of 40 bytes gives 16, 16 and 8.
    in.read(buf, 16);
    const auto got = static_cast<size_t>(in.gcount());
    if (in.bad()) return abandon("File read error");
    if (got == 0) break;
    // Encrypting fills the last piece with spaces as space_filled() does, 8 bytes gaining 8.
    // Encrypted output is whole blocks, so a short piece when decrypting means that the source is
    // cut or is something else.
    if (got < 16) {
      if (!encrypt) return abandon("File is not whole blocks");
      std::memset(buf + got, ' ', 16 - got);
    }
    uint8_t outb[16];
    if (!block(ks, rounds, reinterpret_cast<const uint8_t*>(buf), outb))
      return abandon("File write error");
    if (!write_all(outb, 16)) return abandon("File write error");
    if (got < 16) break;
  }
  // close() can report a write error that was held back until then, so it is checked before the
  // rename. abandon() does not fit here, as it would close the descriptor a second time.
  if (close(fd) != 0 || std::rename(tmp.c_str(), destination.c_str()) != 0) {
    unlink(tmp.c_str());
    return fail("File write error");
  }
  return true;
}

}  // namespace

int aes_key_schedule_encrypt(AesKeySchedule& s, const uint8_t* key, int bits) {
  return schedule(s, key, bits, true);
}
int aes_key_schedule_decrypt(AesKeySchedule& s, const uint8_t* key, int bits) {
  return schedule(s, key, bits, false);
}
bool aes_block_encrypt(const AesKeySchedule& s, int rounds, const uint8_t in[16], uint8_t out[16]) {
  return block(s, rounds, in, out);
}
bool aes_block_decrypt(const AesKeySchedule& s, int rounds, const uint8_t in[16], uint8_t out[16]) {
  return block(s, rounds, in, out);
}
bool aes_blocks_decrypt(const AesKeySchedule& s, int rounds, const uint8_t* in, uint8_t* out, size_t size) {
  // The bound comes first because blocks() narrows the size to int.
  return size <= INT_MAX && blocks(s, rounds, in, out, size);
}

namespace AES {

std::optional<Bytes> AESEncryptWithPassphrase(std::string_view data, std::string_view passphrase,
                                              int keyBits) {
  return run_blocks(space_filled(data), passphrase, keyBits, true);
}

std::optional<Bytes> AESDecryptWithPassphrase(std::string_view data, std::string_view passphrase,
                                              int keyBits) {
  // Nothing is filled up here, unlike when encrypting: a partial block cannot be decrypted. Empty
  // data passes and gives an empty result.
  if (data.size() % 16 != 0) return std::nullopt;
  return run_blocks(data, passphrase, keyBits, false);
}

std::string stringWithAESEncode(std::string_view text) {
  Base64::initialize();
  auto enc = AESEncryptWithPassphrase(text, configured_passphrase(), 256);
  return enc ? Base64::encode(*enc) : std::string();
}

std::optional<std::string> stringWithAESDecode(const std::string& text) {
  Base64::initialize();
  auto bytes = Base64::decode(text);
  if (!bytes) return std::nullopt;
  auto plain = AESDecryptWithPassphrase(*bytes, configured_passphrase(), 256);
  // Decrypting without padding has no check of its own, so bytes that do not form UTF-8 are turned
  // away here instead of reaching callers as text.
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::string stringWithAESEncodeAndFillSpaceCount(std::string_view text, int count) {
  std::string padded(text);
  // A count of 40 adds 32 spaces, and a negative one adds none. AESEncryptWithPassphrase() may
  // then add more to complete the last block.
  if (count > 0) padded.append(static_cast<size_t>(std::min(count, 32)), ' ');
  return stringWithAESEncode(padded);
}

std::optional<std::string> stringWithAESDecodeAndFillSpaceCount(const std::string& text,
                                                                int count) {
  auto decoded = stringWithAESDecode(text);
  if (!decoded) return std::nullopt;
  // `count` is the number of fill characters in a text of 32: 12 keeps the first 20 characters, 32
  // or more keeps none, and 0 or less keeps 32.
  const size_t keep = static_cast<size_t>(32 - std::clamp(count, 0, 32));
  // Counted in characters, not bytes; a shorter text is returned whole rather than read past.
  size_t chars = 0, i = 0;
  while (i < decoded->size() && chars < keep) {
    const auto c = static_cast<unsigned char>((*decoded)[i]);
    // The lead byte gives the length of the character: 0x41 is one byte, 0xC3 starts two, 0xE4
    // three, and the rest four. This relies on the UTF-8 check in stringWithAESDecode(), which
    // keeps `i` on lead bytes.
    i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    ++chars;
  }
  return decoded->substr(0, std::min(i, decoded->size()));
}

std::optional<std::string> stringWithAESEncodeByVideo(std::string_view text,
                                                      const std::string& keyText) {
  Base64::initialize();
  auto passphrase = Base64::decode(keyText);
  if (!passphrase) return std::nullopt;
  auto enc = AESEncryptWithPassphrase(text, *passphrase, 128);
  if (!enc) return std::nullopt;
  // Base64 can hold "+", "/" and "=", which have meanings of their own in a URL, hence the
  // escaping as the last step.
  return percent_escape(Base64::encode(*enc));
}

std::optional<std::string> stringWithAESDecodeByVideo(const std::string& text,
                                                      const std::string& keyText) {
  Base64::initialize();
  auto passphrase = Base64::decode(keyText);
  if (!passphrase) return std::nullopt;
  // Base64::decode() refuses a length that is not a multiple of four, so one trailing newline,
  // making 24 characters 25, would fail the whole text. Percent escapes are not undone here.
  const size_t b = text.find_first_not_of(" \t\n\r\v\f");
  const std::string trimmed =
      b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t\n\r\v\f") - b + 1);
  auto bytes = Base64::decode(trimmed);
  if (!bytes) return std::nullopt;
  auto plain = AESDecryptWithPassphrase(*bytes, *passphrase, 256);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::string stringEncodeByUTF8(std::string_view text) { return percent_escape(text); }

// Source and destination may be the same path: the source is read through its open stream, and the
// destination is replaced only by the final rename.
bool AESEncryptFile(const std::string& source, const std::string& destination,
                    std::string_view passphrase, FileError* error) {
  return crypt_file(source, destination, passphrase, true, error);
}

bool AESDecryptFile(const std::string& source, const std::string& destination,
                    std::string_view passphrase, FileError* error) {
  return crypt_file(source, destination, passphrase, false, error);
}

}  // namespace AES

namespace Encrypt {

std::string md5Digest(std::string_view text) { return Addition::md5Digest(text); }
std::string md5Digest16(std::string_view text) { return Addition::md5Digest16(text); }
std::optional<std::string> stringWithAESDecodeByVideo(const std::string& text,
                                                      const std::string& keyText) {
  return AES::stringWithAESDecodeByVideo(text, keyText);
}

}  // namespace Encrypt
