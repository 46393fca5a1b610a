/*
 * Checks base64, AES, MD5 and whole-file encryption, partly against the openssl command and partly
 * against fixed results. One table of awkward inputs feeds the comparisons with the tool, which
 * runs with its own padding off, so each test must fill the text to whole 16-byte blocks itself.
 * How that filling is done is the main thing the AES tests pin down: spaces for text, zero bytes
 * for short keys, and filling that stays in place after decryption. The file tests work in a
 * scratch directory and also check what is left on disk after a failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../file_size_limit.h"
#include "app/services/aes.h"
#include "app/services/base64.h"
#include "app/services/play_info.h"
#include "services_env.h"

using servicestest::hex;
using servicestest::openssl;

namespace {

// The length 9 is needed: built from the literal alone, the string would end at the leading NUL
// and be empty. The space after \x10 also matters, since a following "a" would be read as one more
// hex digit.
const std::string kBinary("\x00\x01\xff\x10 a\x00z\x80", 9);

// `what` is printed when a check fails, because the bytes themselves may be empty or unprintable.
struct Input {
  std::string bytes;
  const char* what;
};
// The sizes 0, 16, 17, 5, 9 and 48 cover no block, whole blocks and partial ones, which is where
// the filling rules differ. kBinary has to be defined above this table, as its value is copied in
// during initialization.
const Input kInputs[] = {
    {"", "empty"},
    {"0123456789abcdef", "one block"},
    {"0123456789abcdefX", "not a multiple of the block"},
    {"short", "shorter than a block"},
    {kBinary, "binary with NUL"},
    {std::string(48, 'q'), "three blocks"},
};

// The expected filling of the AES class: 17 bytes gain 15 spaces to make 32, while 16 bytes and
// empty text stay as they are. The outer remainder test is what stops a whole extra block from
// being added.
std::string spaces_filled(std::string s) {
  if (s.size() % 16) s.append(16 - s.size() % 16, ' ');
  return s;
}

}  // namespace

TEST(CipherAgainstOpenssl, Base64EncodeMatchesTheTool) {
  for (const auto& in : kInputs) {
    bool ok = false;
    // -A keeps the tool's output on one line; without it, long output is wrapped and would not
    // match ours.
    std::string tool = openssl("base64 -A", in.bytes, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Base64::encode(in.bytes), tool) << in.what;
    // Where the text is well-formed, our decoding rules agree with the tool's.
    EXPECT_EQ(Base64::decode(tool), in.bytes) << in.what;
  }
}

// Encrypts each input both ways, then decrypts our own result. Decryption is expected to give the
// filled text, not the input, because nothing in the ciphertext records where the text ended.
TEST(CipherAgainstOpenssl, Aes128EcbMatchesTheTool) {
  const std::string key = "plok7huj2mn9vbtr";
  for (const auto& in : kInputs) {
    auto ours = AES::AESEncryptWithPassphrase(in.bytes, key, 128);
    ASSERT_TRUE(ours) << in.what;
    const std::string filled = spaces_filled(in.bytes);
    bool ok = false;
    // Empty input stays empty after filling, so the expected ciphertext is set to empty directly
    // and the tool is not run.
    std::string tool = filled.empty() ? std::string()
                                      : openssl("enc -aes-128-ecb -nopad -K " + hex(key), filled, &ok);
    if (!filled.empty()) {
      ASSERT_TRUE(ok) << in.what;
    }
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(hex(*ours), hex(tool)) << in.what;
    auto back = AES::AESDecryptWithPassphrase(*ours, key, 128);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, filled) << in.what;
  }
}

TEST(CipherAgainstOpenssl, EngineCryptManagerAddsAFillerBlockLikeTheToolsNopadOnFilledInput) {
  const std::string key = "5c0e9a7b3d1f4e28";
  for (const auto& in : kInputs) {
    auto ours = DVEngineCryptManager::encryptedDataForData(in.bytes, key);
    ASSERT_TRUE(ours);
    std::string filled = in.bytes;
    // Unlike spaces_filled, this adds filling even to whole blocks: 16 bytes become 32, empty text
    // becomes 16 spaces, and 17 bytes become 32. The two encryptors therefore differ on
    // block-sized input and can't replace each other.
    filled.append(16 - in.bytes.size() % 16, ' ');
    std::string tool = openssl("enc -aes-128-ecb -nopad -K " + hex(key), filled);
    EXPECT_EQ(hex(*ours), hex(tool)) << in.what;
    // The string form must be the base64 of exactly the bytes that the data form gives.
    auto text = DVEngineCryptManager::encryptedStringForString(in.bytes, key);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, openssl("base64 -A", tool)) << in.what;
  }
}

TEST(CipherAgainstOpenssl, AnswerDecryptionReadsWhatTheToolEncrypted) {
  const std::string key = "plok7huj2mn9vbtr";
  std::string plain = R"({"status":"success","title":"t"})";
  // The JSON is 32 bytes, already two blocks, so this adds a full block of 16 NULs, 48 in all. The
  // answer reader must therefore cope with zero bytes after the closing brace.
  plain.append(16 - plain.size() % 16, '\0');
  const std::string data = openssl("base64 -A", openssl("enc -aes-128-ecb -nopad -K " + hex(key), plain));
  auto info = appservices::videoInfoFromPlayAnswer(apputils::Json{{"data", data}}, key);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["title"], "t");
}

TEST(Base64Rules, DecodingFollowsTheSystemsRulesNotOpenssls) {
  // Both fields are optional because a refusal (no value) and a successful decoding to zero bytes
  // are different results: "abc" is refused, while "" and "====" give an empty string.
  struct Case { std::optional<std::string> text; std::optional<std::string> want; const char* what; };
  const Case cases[] = {
      {"====", std::string(), "only padding gives empty bytes"},
      {"abc", std::nullopt, "length not a multiple of 4"},
      {std::nullopt, std::nullopt, "absent text"},
      {"QUJD", std::string("ABC"), "plain group"},
      {"QQ==", std::string("A"), "padding shortens"},
      {"QQ=A", Base64::decode(std::string("QQAA")), "an inner = counts as A"},
      {"Q Q=", Base64::decode(std::string("QAQ=")), "a space counts as A"},
      {"QUJD\nQUJD", std::nullopt, "a line break makes the length odd"},
      {"QUJ\nQUJD", Base64::decode(std::string("QUJAQUJD")), "a line break counts as A"},
      {"QQ\xc3\xa9", std::nullopt, "a character outside ASCII"},
      {"", std::string(), "empty text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::decode(c.text), c.want) << c.what;
    // Absent text exists only for the optional overload; the calls below need a real string.
    if (!c.text) continue;
    // Read where it lies, and written over itself: the same bytes, the same refusals.
    EXPECT_EQ(Base64::decodeText(*c.text), c.want) << c.what;
    std::string over = *c.text;
    // The in-place form reports refusal through its bool and leaves the decoded bytes in its
    // argument, so the content is compared only when a value is wanted.
    EXPECT_EQ(Base64::decodeInPlace(over), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ(over, *c.want) << c.what;
    }
  }
  // A null pointer with a non-zero length is refused, not read.
  EXPECT_EQ(Base64::decode(nullptr, 4), std::nullopt);
}

// Every length of the last group, any number of "=", a byte outside ASCII anywhere: each way of
// decoding gives what the one-group-at-a-time rules give.
TEST(Base64Rules, EveryWayOfDecodingAgrees) {
  // A character's position in this string is its 6-bit value, for the reference decoder and for
  // building the texts.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The rules, a group of four at a time, as written.
  auto rules = [&](const std::string& text, bool refuseNotAscii) -> std::optional<std::string> {
    if (text.size() % 4) return std::nullopt;
    size_t a = text.size();
    while (a && text[a - 1] == '=') --a;
    // After the trailing "=" are dropped, `a` characters carry 6 bits each, so 3 * a / 4 whole
    // bytes come out: 2 characters give 1 byte, 3 give 2, 4 give 3, and a single one gives none.
    const size_t n = 3 * a / 4;
    std::string out;
    for (size_t i = 0; i < a; i += 4) {
      uint32_t g = 0;
      for (size_t k = 0; k < 4; ++k) {
        // Positions past the last significant character read as "A", which is zero bits. The
        // unsigned cast is needed for the check below: with a signed char, bytes from 128 up would
        // be negative and pass it.
        const auto c = static_cast<unsigned char>(i + k < a ? text[i + k] : 'A');
        if (c >= 128 && refuseNotAscii) return std::nullopt;
        const size_t v = alphabet.find(static_cast<char>(c));
        // A character outside the alphabet counts as zero, just like "A", and is not refused.
        g = g << 6 | (v == std::string::npos ? 0 : static_cast<uint32_t>(v));
      }
      // Takes the 24-bit group from its high byte down and stops at n. "QQ==" gives 0x410000 and n
      // = 1, so only 0x41, "A", is written.
      for (int k = 2; k >= 0 && out.size() < n; --k) out.push_back(static_cast<char>(g >> (8 * k)));
    }
    return out;
  };
  std::vector<std::string> texts;
  // Body and padding lengths vary independently, so many texts have a total that is not a multiple
  // of 4 and test the refusal as well.
  for (size_t body = 0; body <= 13; ++body)
    for (size_t pad = 0; pad <= 5; ++pad) {
      std::string t;
      // 7 shares no factor with 64, so the characters within one text all differ and a swapped or
      // skipped position shows up.
      for (size_t i = 0; i < body; ++i) t.push_back(alphabet[(i * 7 + body) % 64]);
      t.append(pad, '=');
      texts.push_back(t);
      for (size_t at = 0; at < t.size(); ++at) {
        // Two bytes above ASCII, a misplaced padding sign, an ASCII character outside the
        // alphabet, and a NUL that would cut short any code relying on C strings.
        for (const char odd : {'\x80', '\xff', '=', '-', '\0'}) {
          std::string u = t;
          u[at] = odd;
          texts.push_back(u);
        }
      }
    }
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    const auto strict = rules(t, true);
    EXPECT_EQ(Base64::decode(std::optional<std::string>(t)), strict);
    EXPECT_EQ(Base64::decodeText(t), strict);
    std::string over = t;
    ASSERT_EQ(Base64::decodeInPlace(over), strict.has_value());
    if (strict) {
      EXPECT_EQ(over, *strict);
    }
    // The pointer overload is the lenient one: a byte from 128 up counts as zero there, while the
    // three forms above refuse the whole text. The length rule is the same for all.
    EXPECT_EQ(Base64::decode(t.data(), t.size()), rules(t, false));
  }
}

TEST(AesData, BlockFillingAndKeyRules) {
  const std::string pass = "e5d7103bc96af2480d1e7b5c3a92f6d0";
  // With no size given the key is 256 bits, as the comparison with the tool below confirms. Whole
  // blocks gain no filling here, so 16 bytes stay 16.
  EXPECT_EQ(AES::AESEncryptWithPassphrase(std::string(16, 'a'), pass)->size(), 16u);
  EXPECT_EQ(AES::AESEncryptWithPassphrase(std::string(17, 'a'), pass)->size(), 32u);
  EXPECT_EQ(AES::AESEncryptWithPassphrase("", pass)->size(), 0u);
  auto back = AES::AESDecryptWithPassphrase(*AES::AESEncryptWithPassphrase(std::string(17, 'a'), pass), pass);
  EXPECT_EQ(*back, std::string(17, 'a') + std::string(15, ' '));

  // A 40-character passphrase uses its first 32 bytes; a 10-character one is zero-filled.
  const std::string forty = pass + "EXTRA123";
  EXPECT_EQ(AES::AESEncryptWithPassphrase("x", forty), AES::AESEncryptWithPassphrase("x", pass));
  const std::string ten = "abcdefghij";
  const std::string zero_filled = ten + std::string(22, '\0');
  EXPECT_EQ(AES::AESEncryptWithPassphrase("x", ten), AES::AESEncryptWithPassphrase("x", zero_filled));
  EXPECT_EQ(hex(*AES::AESEncryptWithPassphrase("x", ten)),
            hex(openssl("enc -aes-256-ecb -nopad -K " + hex(zero_filled), spaces_filled("x"))));
}

TEST(AesData, UnsupportedKeySizesAndPartialBlocksAreRefused) {
  struct Case { int bits; bool ok; };
  for (const Case c : {Case{128, true}, Case{192, true}, Case{256, true}, Case{100, false},
                       Case{0, false}, Case{512, false}}) {
    EXPECT_EQ(AES::AESEncryptWithPassphrase("data", "k", c.bits).has_value(), c.ok) << c.bits;
    EXPECT_EQ(AES::AESDecryptWithPassphrase(std::string(16, 'x'), "k", c.bits).has_value(), c.ok)
        << c.bits;
  }
  AesKeySchedule ks;
  const uint8_t key[32] = {};
  // The return value is the number of rounds, with 0 for an unsupported key size; 128, 192 and 256
  // bits give 10, 12 and 14. A block call given 0 rounds must fail, so an unchecked refusal does
  // not yield output.
  EXPECT_EQ(aes_key_schedule_encrypt(ks, key, 100), 0);
  uint8_t in[16] = {}, out[16] = {};
  EXPECT_FALSE(aes_block_encrypt(ks, 0, in, out));
  EXPECT_EQ(aes_key_schedule_encrypt(ks, key, 128), 10);
  EXPECT_EQ(aes_key_schedule_decrypt(ks, key, 192), 12);
  EXPECT_EQ(aes_key_schedule_encrypt(ks, key, 256), 14);
  EXPECT_FALSE(AES::AESDecryptWithPassphrase(std::string(20, 'x'), "k").has_value())
      << "input that is not whole blocks";
  EXPECT_FALSE(DVEngineCryptManager::encryptedDataForData("x", "short-key").has_value())
      << "a key text shorter than 16 characters is never read past its end";
  EXPECT_FALSE(aes128_ecb_decrypt_string(std::string(16, 'x'), "short").has_value());
  EXPECT_FALSE(aes128_ecb_decrypt_string(std::string(17, 'x'), "plok7huj2mn9vbtr").has_value());
}

TEST(AesText, FixedPassphraseRoundTripsAndFillCountsClamp) {
  servicestest::use_scratch_home("aes-text");
  const std::string enc = AES::stringWithAESEncode("hello");
  EXPECT_EQ(AES::stringWithAESDecode(enc), "hello" + std::string(11, ' '));
  // 40 appends 32 spaces; -1 appends none.
  EXPECT_EQ(AES::stringWithAESEncodeAndFillSpaceCount("ab", 40),
            AES::stringWithAESEncode("ab" + std::string(32, ' ')));
  EXPECT_EQ(AES::stringWithAESEncodeAndFillSpaceCount("ab", -1), AES::stringWithAESEncode("ab"));
  // 28 characters plus 4 spaces make exactly 32, so the cipher adds nothing more, and dropping 4
  // on decoding restores the original. For other lengths the count must make up the whole gap to
  // the next block.
  const std::string carried = AES::stringWithAESEncodeAndFillSpaceCount(std::string(28, 'c'), 4);
  EXPECT_EQ(AES::stringWithAESDecodeAndFillSpaceCount(carried, 4), std::string(28, 'c'));
  // A decoded text shorter than asked for is returned whole, never sliced past its end.
  EXPECT_EQ(AES::stringWithAESDecodeAndFillSpaceCount(AES::stringWithAESEncode("abc"), 0),
            "abc" + std::string(13, ' '));
  // 11 characters, not a multiple of 4.
  EXPECT_FALSE(AES::stringWithAESDecode("not base64!").has_value());
}

TEST(AesText, VideoTokenIsEscapedBase64) {
  // "MDLvPcS7Lhv6ZTFgE7GzHw==" decodes to the passphrase "0123456789abcdef".
  for (const char* text : {"sid_fileid_token", "a", "0123456789abcdef0123", "~~~~~~~~"}) {
    auto token = AES::stringWithAESEncodeByVideo(text, "MDLvPcS7Lhv6ZTFgE7GzHw==");
    ASSERT_TRUE(token);
    // These three base64 characters have a meaning of their own in URLs, so they may appear only
    // in escaped form.
    EXPECT_EQ(token->find_first_of("+/="), std::string::npos) << *token;
    std::string unescaped;
    for (size_t i = 0; i < token->size(); ++i) {
      if ((*token)[i] == '%') {
        unescaped.push_back(static_cast<char>(std::stoi(token->substr(i + 1, 2), nullptr, 16)));
        // Skips the two hex digits, and the loop's own step skips the "%": "%2B" becomes the
        // single byte 0x2B, "+".
        i += 2;
      } else {
        unescaped.push_back((*token)[i]);
      }
    }
    EXPECT_EQ(unescaped, Base64::encode(*AES::AESEncryptWithPassphrase(text, "0123456789abcdef", 128)));
  }
  // Escaping works on UTF-8 bytes, so é takes two escapes, and a space becomes %20 rather than
  // "+".
  EXPECT_EQ(AES::stringEncodeByUTF8("a+b/c=d e&é"), "a%2Bb%2Fc%3Dd%20e%26%C3%A9");
}

TEST(AesText, Md5GroupsAgree) {
  EXPECT_EQ(Encrypt::md5Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The short form is the first 16 of the 32 hex digits, not the middle 16.
  EXPECT_EQ(Encrypt::md5Digest16("abc"), "900150983cd24fb0");
}

// Gives each test a scratch directory. The entry count in the failure test relies on that
// directory starting empty.
class AesFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::make_scratch_dir("aes-file"); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(AesFileTest, EncryptThenDecryptKeepsTheFilling) {
  servicestest::write_file(path("plain"), std::string(20, 'p'));
  AES::FileError err;
  ASSERT_TRUE(AES::AESEncryptFile(path("plain"), path("enc"), "pass", &err));
  EXPECT_EQ(servicestest::read_file(path("enc")).size(), 32u);
  // The 4-character passphrase is extended with 28 zero bytes to a 32-byte key, and the 20-byte
  // file with 12 spaces to 32 bytes: the same rules as for data in memory.
  EXPECT_EQ(hex(servicestest::read_file(path("enc"))),
            hex(openssl("enc -aes-256-ecb -nopad -K " + hex(std::string("pass") + std::string(28, '\0')),
                        std::string(20, 'p') + std::string(12, ' '))));
  ASSERT_TRUE(AES::AESDecryptFile(path("enc"), path("dec"), "pass", &err));
  EXPECT_EQ(servicestest::read_file(path("dec")), std::string(20, 'p') + std::string(12, ' '));
}

TEST_F(AesFileTest, FailuresReportAndLeaveNoPartialFile) {
  AES::FileError err;
  EXPECT_FALSE(AES::AESEncryptFile(path("missing"), path("out"), "pass", &err));
  EXPECT_EQ(err.domain, "AES Encryption");
  EXPECT_EQ(err.code, 1000);
  EXPECT_EQ(err.description, "File Open Error");

  // A source that is not whole blocks: the partial block is no longer dropped silently.
  servicestest::write_file(path("odd"), std::string(20, 'x'));
  EXPECT_FALSE(AES::AESDecryptFile(path("odd"), path("odd.dec"), "pass", &err));
  EXPECT_EQ(err.description, "File is not whole blocks");
  EXPECT_FALSE(std::filesystem::exists(path("odd.dec")));

  // A write that fails half-way leaves neither the destination nor a temporary file.
  servicestest::write_file(path("big"), std::string(4096, 'b'));
  {
    // The source is written before the limit applies, and the block ends the limit's life before
    // the checks. Its 4096 bytes exceed the 1024 allowed, so the failure comes after writing has
    // begun.
    testsupport::FileSizeLimit limit(1024);
    EXPECT_FALSE(AES::AESEncryptFile(path("big"), path("big.enc"), "pass", &err));
  }
  EXPECT_EQ(err.description, "File write error");
  EXPECT_FALSE(std::filesystem::exists(path("big.enc")));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // The count also covers the first call, whose missing source must not leave an "out" file
  // behind.
  EXPECT_EQ(entries, 2) << "only odd and big remain";
}

// The file written beside the destination is always a new one: links planted under every name it
// could take (the temporary names of this process) are passed over, never followed, and the
// victim they point at keeps its bytes. The result is readable by its owner only.
TEST_F(AesFileTest, TheFileBesideTheDestinationIsCreatedNewAndPrivate) {
  servicestest::write_file(path("plain"), std::string(40, 'p'));
  servicestest::write_file(path("victim"), "victim's own bytes");
  const std::string dest = path("enc");
  const std::string pid = std::to_string(getpid());
  // Takes 2000 names, such as enc.tmp-<pid>-0 and enc.part-<pid>-999, before the call is made.
  for (int n = 0; n < 1000; ++n) {
    for (const char* infix : {".tmp-", ".part-"}) {
      const std::string link = dest + infix + pid + "-" + std::to_string(n);
      ASSERT_EQ(symlink(path("victim").c_str(), link.c_str()), 0) << link;
    }
  }
  AES::FileError err;
  const bool written = AES::AESEncryptFile(path("plain"), dest, "pass", &err);
  EXPECT_EQ(servicestest::read_file(path("victim")), "victim's own bytes");
  // Both outcomes are accepted: the code may find a free name and write 48 bytes, or give up with
  // an open error. The victim must be unchanged either way, so it is checked first.
  if (written) {
    EXPECT_EQ(servicestest::read_file(dest).size(), 48u);
  } else {
    EXPECT_EQ(err.description, "File Open Error");
  }
  // Removing a link leaves its target alone. With the names free again, the next call has no
  // excuse to fail.
  for (auto& e : std::filesystem::directory_iterator(dir_))
    if (e.is_symlink()) std::filesystem::remove(e.path());

  // With the mask cleared, the mode seen below is the one the code asked for; a strict inherited
  // mask could hide a wider one. It is restored before the ASSERT, which would leave the test
  // early and keep the mask at 0.
  const mode_t old_mask = umask(0);
  const bool ok = AES::AESEncryptFile(path("plain"), dest, "pass", &err);
  umask(old_mask);
  ASSERT_TRUE(ok) << err.description;
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(AES::AESDecryptFile(dest, path("dec"), "pass", &err));
  ASSERT_EQ(stat(path("dec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(servicestest::read_file(path("dec")), std::string(40, 'p') + std::string(8, ' '));
}
