// The play service's answer and the codecs it travels in. The first byte of an input picks what the
// rest is:
//   'D'  the decrypted text of "data": it is encrypted with a test key and Base64-encoded into an
//        answer, so the fuzzer reaches the JSON and the segment records through the real decoding
//   'B'  Base64 text and AES input (Base64, AES-128/256 with space filling, the crypt manager)
//   else the whole input is the JSON answer as it comes off the wire (its "data" is decoded too)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/aes.h"
#include "app/services/base64.h"
#include "app/services/play_info.h"
#include "fuzz_check.h"
#include "fuzz_dir.h"
#include "platform/log.h"

namespace {

constexpr std::string_view kAnswerKey = "0123456789abcdef";
const char* const kStreamTypes[] = {"hd2", "mp4", "flvhd", "hd3", "3gphd"};

void use_answer(const apputils::Json& json) {
  auto info = PlayInfo::Instance(json);
  if (!info) return;
  for (const char* type : kStreamTypes) {
    auto segments = info->segments(type);
    if (!segments) continue;
    for (const appservices::PlaySegment& s : *segments) {
      // Only safe http(s) addresses may reach the player.
      FUZZ_CHECK(appservices::isSafeSegmentURL(s.url));
    }
  }
  const size_t count = info->getM3U8Count();
  for (size_t i = 0; i < count && i < 64; ++i) {
    (void)info->getM3U8UrlByPosition(i);
    (void)info->getM3U8SecondsByPosition(i);
    (void)info->getM3U8SizeByPosition(i);
  }
  (void)info->getEp();
  (void)info->getEp2();
  (void)info->title();
  (void)info->results();
}

void decode_answer(const apputils::Json& answer) {
  const auto whole = appservices::videoInfoFromPlayAnswer(answer, kAnswerKey);
  if (whole) use_answer(*whole);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_string()) return;
  // Keeping only what the app reads never changes whether an answer reads, nor what it plays.
  const auto kept = appservices::videoInfoFromPlayData(answer["data"].get<std::string>(), kAnswerKey, true);
  FUZZ_CHECK(kept.has_value() == whole.has_value());
  if (!whole) return;
  auto a = PlayInfo::Instance(*whole);
  auto b = PlayInfo::Instance(*kept);
  FUZZ_CHECK(!a == !b);
  if (!a) return;
  for (const char* type : kStreamTypes) {
    const auto sa = a->segments(type);
    const auto sb = b->segments(type);
    FUZZ_CHECK(sa.has_value() == sb.has_value());
    if (!sa) continue;
    FUZZ_CHECK(sa->size() == sb->size());
    for (size_t i = 0; i < sa->size(); ++i) {
      FUZZ_CHECK((*sa)[i].url == (*sb)[i].url && (*sa)[i].fileid == (*sb)[i].fileid);
      FUZZ_CHECK((*sa)[i].itemid == (*sb)[i].itemid && (*sa)[i].size == (*sb)[i].size);
    }
  }
  FUZZ_CHECK(a->getM3U8Count() == b->getM3U8Count());
  FUZZ_CHECK(a->title() == b->title() && a->panorama() == b->panorama() && a->interact() == b->interact());

  // The lists read apart, from the text, make the segments the parsed answer makes.
  const std::vector<std::string> types(std::begin(kStreamTypes), std::end(kStreamTypes));
  const appservices::PlayAnswer apart =
      appservices::playAnswerFromPlayData(answer["data"].get<std::string>(), kAnswerKey, types);
  FUZZ_CHECK(apart.videoInfo.has_value());
  auto c = PlayInfo::Instance(*apart.videoInfo);
  FUZZ_CHECK(c != nullptr);
  for (const char* type : kStreamTypes) {
    const auto want = b->segments(type);
    struct Made {
      std::string url;
      int64_t itemid;
      double seconds;
      int64_t size;
    };
    std::vector<Made> made;
    const PlayInfo::SegmentSink each = [&made](std::string&& url, int64_t itemid, double seconds, int64_t size) {
      made.push_back({std::move(url), itemid, seconds, size});
    };
    bool isList = false;
    if (const auto* text = apart.listText(type)) isList = c->eachSegmentOf(*text, each);
    else if (const auto* parsed = apart.parsedList(type)) isList = c->eachSegmentOf(*parsed, each);
    FUZZ_CHECK(isList == want.has_value());
    if (!want) continue;
    FUZZ_CHECK(made.size() == want->size());
    for (size_t i = 0; i < made.size(); ++i) {
      FUZZ_CHECK(made[i].url == (*want)[i].url && made[i].itemid == (*want)[i].itemid);
      FUZZ_CHECK(made[i].seconds == (*want)[i].seconds && made[i].size == (*want)[i].size);
    }
  }
  FUZZ_CHECK(c->fileid() == b->fileid());
}

void codecs(std::string_view text) {
  const std::string s(text);
  if (auto bytes = Base64::decode(s.data(), s.size())) (void)Base64::encode(*bytes);
  (void)Base64::decode(std::optional<std::string>(s));
  // Whatever bytes go in come back from Base64.
  const std::string encoded = Base64::encode(text);
  const auto decoded = Base64::decode(encoded.data(), encoded.size());
  FUZZ_CHECK(decoded && *decoded == text);

  (void)DVEngineCryptManager::decryptedStringForString(s, kAnswerKey);
  (void)DVEngineCryptManager::decryptedDataForData(text, kAnswerKey);
  (void)aes128_ecb_decrypt_string(text, kAnswerKey);
  for (int bits : {128, 192, 256}) {
    (void)AES::AESDecryptWithPassphrase(text, kAnswerKey, bits);
    // Encryption fills the last block with spaces; decryption keeps them.
    auto sealed = AES::AESEncryptWithPassphrase(text, kAnswerKey, bits);
    FUZZ_CHECK(sealed && sealed->size() % 16 == 0);
    auto opened = AES::AESDecryptWithPassphrase(*sealed, kAnswerKey, bits);
    FUZZ_CHECK(opened && opened->compare(0, text.size(), text) == 0);
    for (size_t i = text.size(); i < opened->size(); ++i) FUZZ_CHECK((*opened)[i] == ' ');
  }
  (void)AES::stringWithAESDecodeByVideo(s, "MDEyMzQ1Njc4OWFiY2RlZg==");
  (void)AES::stringWithAESDecodeAndFillSpaceCount(s, 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  // The configuration and settings the answer's readers consult stay inside a private directory.
  static std::string home = fuzz_private_dir("play-answer");
  setenv("ZIZEZER_HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == 'D') {
    auto sealed = DVEngineCryptManager::encryptedDataForData(input.substr(1), kAnswerKey);
    FUZZ_CHECK(sealed.has_value());
    apputils::Json answer = {{"data", Base64::encode(*sealed)}};
    decode_answer(answer);
    return 0;
  }
  if (!input.empty() && input[0] == 'B') {
    codecs(input.substr(1));
    return 0;
  }
  apputils::Json answer = apputils::Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  use_answer(answer);
  decode_answer(answer);
  return 0;
}
