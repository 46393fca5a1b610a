// AES over 16-byte blocks in ECB mode with space filling of the last block, for bytes, texts and
// whole files, and the MD5 digests of the group Encrypt. The block cipher is OpenSSL's.
//
// A passphrase gives the key bytes: the first keyBits/8 bytes of its UTF-8 form, zero bytes after
// its end. Only 128-, 192- and 256-bit keys exist; any other size is refused (nothing comes back).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/base64.h"

// --- the block cipher -------------------------------------------------------------------------

struct AesKeySchedule {
  AesKeySchedule();
  ~AesKeySchedule();
  AesKeySchedule(const AesKeySchedule&) = delete;
  AesKeySchedule& operator=(const AesKeySchedule&) = delete;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Prepare `schedule` for encryption (or decryption) with `bits` of `key`; the number of rounds
// (10, 12, 14), or 0 for a key size other than 128, 192 or 256 bits (the schedule is then unusable
// and the block operations write nothing).
int aes_key_schedule_encrypt(AesKeySchedule& schedule, const uint8_t* key, int bits);
int aes_key_schedule_decrypt(AesKeySchedule& schedule, const uint8_t* key, int bits);
// One block; false when the schedule is unusable or `rounds` does not match it.
bool aes_block_encrypt(const AesKeySchedule& schedule, int rounds, const uint8_t in[16],
                       uint8_t out[16]);
bool aes_block_decrypt(const AesKeySchedule& schedule, int rounds, const uint8_t in[16],
                       uint8_t out[16]);
// Whole blocks of `size` bytes (a multiple of 16, under 2 GB) at once, as many calls of
// aes_block_decrypt would; `out` may be `in`.
bool aes_blocks_decrypt(const AesKeySchedule& schedule, int rounds, const uint8_t* in, uint8_t* out, size_t size);

namespace AES {

using appservices::Bytes;

// --- bytes ------------------------------------------------------------------------------------

// Encrypts block by block; a last block shorter than 16 bytes is filled with spaces. Empty data
// gives empty data. Nothing for an unsupported key size.
std::optional<Bytes> AESEncryptWithPassphrase(std::string_view data, std::string_view passphrase,
                                              int keyBits = 256);
// Decrypts whole blocks, filling kept. Nothing for an unsupported key size or for data whose length
// is not a multiple of 16.
std::optional<Bytes> AESDecryptWithPassphrase(std::string_view data, std::string_view passphrase,
                                              int keyBits = 256);

// --- texts ------------------------------------------------------------------------------------

// With the configured AES-256 passphrase: Base64 of the encrypted UTF-8 text, and back (filling
// spaces kept). Decoding gives nothing for a text that is not Base64 of whole blocks.
std::string stringWithAESEncode(std::string_view text);
std::optional<std::string> stringWithAESDecode(const std::string& text);
// Carry a text of 32 - n characters padded to 32 with n spaces (n clamped to 0..32).
std::string stringWithAESEncodeAndFillSpaceCount(std::string_view text, int count);
// The first 32 - min(n, 32) characters of the decoded text, or fewer when it is shorter.
std::optional<std::string> stringWithAESDecodeAndFillSpaceCount(const std::string& text, int count);

// AES-128 with the passphrase that the Base64 key text decodes to, then Base64, then escaped for a
// URL (so it holds no "+", "/" or "=").
std::optional<std::string> stringWithAESEncodeByVideo(std::string_view text,
                                                      const std::string& keyText);
// AES-256 decryption with the passphrase that the Base64 key text decodes to, of the Base64 text
// trimmed of white space (no percent-unescaping). Not the inverse of the encoder above.
std::optional<std::string> stringWithAESDecodeByVideo(const std::string& text,
                                                      const std::string& keyText);
// Percent-escapes the UTF-8 text: every byte except ASCII letters, digits and "-_.~" becomes "%XX".
std::string stringEncodeByUTF8(std::string_view text);

// --- files ------------------------------------------------------------------------------------

struct FileError {
  std::string domain;       // "AES Encryption"
  int code = 0;             // 1000
  std::string description;  // "File Open Error", "File write error", "File read error",
                            // "File is not whole blocks"
};

// AES-256 over whole files. The destination appears only when the whole file was written (it is
// written beside the destination and renamed), so a failure never leaves a partial file.
bool AESEncryptFile(const std::string& source, const std::string& destination,
                    std::string_view passphrase, FileError* error);
// Fails, writing nothing, when the source is not whole 16-byte blocks.
bool AESDecryptFile(const std::string& source, const std::string& destination,
                    std::string_view passphrase, FileError* error);

}  // namespace AES

namespace Encrypt {

std::string md5Digest(std::string_view text);
std::string md5Digest16(std::string_view text);
std::optional<std::string> stringWithAESDecodeByVideo(const std::string& text,
                                                      const std::string& keyText);

}  // namespace Encrypt
