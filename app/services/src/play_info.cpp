#include "app/services/play_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/services/aes.h"
#include "app/services/base64.h"
#include "app/services/json_limits.h"
#include "app/services/rwzb_config.h"
#include "app/services/services_config.h"
#include "text_util.h"

using apputils::Json;
using apputils::Object;
using appservices::Bytes;
using appservices::detail::is_valid_utf8;
using appservices::detail::percent_escape;

namespace {

// AES-128-ECB over whole blocks with the first 16 bytes of `key`.
std::optional<Bytes> ecb128(std::string_view data, std::string_view key, bool encrypt) {
  if (key.size() < 16 || data.size() % 16 != 0) return std::nullopt;
  return encrypt ? AES::AESEncryptWithPassphrase(data, key.substr(0, 16), 128)
                 : AES::AESDecryptWithPassphrase(data, key.substr(0, 16), 128);
}

std::optional<Bytes> strict_base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad) {
      return std::nullopt;
    }
  }
  Bytes out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

constexpr const char* kNull = "(null)";

std::string or_null(const std::optional<std::string>& v) { return v ? *v : kNull; }
std::string escaped_or_null(const std::optional<std::string>& v) {
  return v ? percent_escape(*v) : kNull;
}

const char* const kCopiedKeys[] = {
    "next_video", "showid", "weburl", "uid", "img_hd", "siddecode", "results",
    "video_type", "show_videoseq", "trailers", "drm_type", "paid", "paystate", "cs", "sct",
    "streamlogos", "showname", "ct", "copyright", "title", "pcs", "videoid", "pct",
    "videoid_play", "stream_milliseconds", "scs", "sid_data", "totalseconds", "viddecode"};

// Read from the answer itself rather than kept as fields.
const char* const kReadKeys[] = {"status", "type", "interact"};

}  // namespace

// --- DVEngineCryptManager ------------------------------------------------------------------------

std::optional<Bytes> DVEngineCryptManager::encryptedDataForData(std::string_view data,
                                                                std::string_view key) {
  Bytes filled(data);
  filled.append(16 - data.size() % 16, ' ');
  return ecb128(filled, key, true);
}

std::optional<std::string> DVEngineCryptManager::encryptedStringForString(std::string_view text,
                                                                          std::string_view key) {
  auto enc = encryptedDataForData(text, key);
  if (!enc) return std::nullopt;
  return Base64::encode(*enc);
}

std::optional<Bytes> DVEngineCryptManager::decryptedDataForData(std::string_view data,
                                                                std::string_view key) {
  return ecb128(data, key, false);
}

std::optional<std::string> DVEngineCryptManager::decryptedStringForString(const std::string& text,
                                                                          std::string_view key) {
  auto bytes = strict_base64_decode(text);
  if (!bytes) return std::nullopt;
  auto plain = decryptedDataForData(*bytes, key);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

namespace {

// AES-128-ECB decryption of whole blocks where they lie, with the first 16 bytes of `key`; true
// when the result is UTF-8. A play answer runs to megabytes, and a copy of them is as many fresh
// pages.
bool decrypt_text_in_place(Bytes& bytes, std::string_view key) {
  if (key.size() < 16 || bytes.size() % 16 != 0) return false;
  AesKeySchedule schedule;
  const int rounds = aes_key_schedule_decrypt(schedule, reinterpret_cast<const uint8_t*>(key.data()), 128);
  auto* at = reinterpret_cast<uint8_t*>(bytes.data());
  return rounds != 0 && aes_blocks_decrypt(schedule, rounds, at, at, bytes.size()) && is_valid_utf8(bytes);
}

}  // namespace

std::optional<std::string> aes128_ecb_decrypt_string(std::string_view bytes, std::string_view key) {
  std::string plain;
  plain.reserve(bytes.size() + 16);
  plain.assign(bytes);
  if (!decrypt_text_in_place(plain, key)) return std::nullopt;
  plain.append(16, '\0');
  return plain;
}

// --- the play answer ---------------------------------------------------------------------------

namespace appservices {

std::optional<Json> videoInfoFromPlayAnswer(const Json& answer, std::string_view answerKey) {
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_string())
    return std::nullopt;
  return videoInfoFromPlayData(answer["data"].get_ref<const std::string&>(), answerKey);
}

namespace {

// The decrypted text of "data" where it lies, trailing NULs cut (the first character always
// stays); false when it does not decode.
bool to_play_text(std::string& text, std::string_view answerKey) {
  if (!Base64::decodeInPlace(text) || !decrypt_text_in_place(text, answerKey)) return false;
  size_t end = text.size();
  while (end > 1 && text[end - 1] == '\0') --end;
  text.resize(end);
  return true;
}

// The same of a text that stays as it is.
std::optional<std::string> play_text(const std::string& data, std::string_view answerKey) {
  auto text = Base64::decodeText(data);
  if (!text || !decrypt_text_in_place(*text, answerKey)) return std::nullopt;
  size_t end = text->size();
  while (end > 1 && (*text)[end - 1] == '\0') --end;
  text->resize(end);
  return text;
}

// The members of the answer the app reads.
const TopLevelFilter& only_read() {
  static const TopLevelFilter read = [](std::string_view key) {
    for (const char* k : kCopiedKeys)
      if (key == k) return true;
    for (const char* k : kReadKeys)
      if (key == k) return true;
    return false;
  };
  return read;
}

}  // namespace

std::optional<Json> videoInfoFromPlayData(const std::string& data, std::string_view answerKey, bool onlyRead) {
  auto text = play_text(data, answerKey);
  if (!text) return std::nullopt;
  if (!onlyRead) return appservices::parseBoundedJson(*text);
  auto info = appservices::parseBoundedJson(*text, nullptr, &only_read());
  if (info) *info = playFieldsOf(std::move(*info));
  return info;
}

PlayAnswer playAnswerFromPlayData(std::string&& data, std::string_view answerKey,
                                  const std::vector<std::string>& listKeys) {
  PlayAnswer out;
  // Decoded and decrypted in the text's own buffer: a long answer's megabytes of fresh pages once,
  // not twice.
  std::string text = std::move(data);
  if (!to_play_text(text, answerKey)) return out;
  auto owned = std::make_unique<const std::string>(std::move(text));
  NotedMembers notes;
  notes.outerKey = "results";
  notes.keys = listKeys;
  auto info = appservices::parseBoundedJson(*owned, nullptr, &only_read(), &notes);
  if (!info) return out;
  *info = playFieldsOf(std::move(*info));
  if (notes.noted) {
    out.lists = std::move(notes.found);
    if (!out.lists.empty()) out.text = std::move(owned);
  } else if (auto results = info->find("results"); results != info->end() && results->is_object()) {
    for (const std::string& key : listKeys) {
      auto list = results->find(key);
      if (list == results->end()) continue;
      out.parsedLists.emplace_back(key, std::move(*list));
      results->erase(list);
    }
  }
  out.videoInfo = std::move(info);
  return out;
}

const std::string_view* PlayAnswer::listText(std::string_view key) const {
  for (const auto& [k, list] : lists)
    if (k == key) return &list;
  return nullptr;
}

const Json* PlayAnswer::parsedList(std::string_view key) const {
  for (const auto& [k, list] : parsedLists)
    if (k == key) return &list;
  return nullptr;
}

Json playFieldsOf(Json&& videoInfo) {
  if (!videoInfo.is_object()) return std::move(videoInfo);
  Json kept = Json::object();
  auto take = [&](const char* key) {
    auto it = videoInfo.find(key);
    if (it != videoInfo.end()) kept[key] = std::move(*it);
  };
  for (const char* key : kCopiedKeys) take(key);
  for (const char* key : kReadKeys) take(key);
  // Of an object, only the given members.
  auto only = [](Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object()) return;
    // Left where they are, the others taken out: tens of thousands of segments are each an object.
    auto& members = object.get_ref<Json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      const bool wanted = std::any_of(keys.begin(), keys.end(), [&](const char* key) { return it->first == key; });
      it = wanted ? std::next(it) : members.erase(it);
    }
  };
  // "results": the lists of the stream types and of the m3u8 choices, each entry with the members
  // a segment is read by. An entry that is not an object stays in its place as null (entries are
  // found by position too).
  if (auto results = kept.find("results"); results != kept.end() && results->is_object()) {
    only(*results, {"flvhd", "mp4", "hd2", "3gphd", "hd3", "m3u8_hd", "m3u8_mp4", "m3u8_flv"});
    for (auto& list : *results) {
      if (!list.is_array()) continue;
      for (auto& entry : list) {
        if (entry.is_object()) only(entry, {"url", "fileid", "id", "seconds", "size"});
        else entry = nullptr;
      }
    }
  }
  if (auto sid = kept.find("sid_data"); sid != kept.end()) only(*sid, {"sid", "token", "oip"});
  if (auto type = kept.find("type"); type != kept.end() && type->is_array() && type->size() > 1)
    type->get_ref<Json::array_t&>().resize(1);
  return kept;
}

std::optional<Json> videoInfoFromPlayAnswer(const Json& answer) {
  return videoInfoFromPlayAnswer(answer, services_config()->answer_key);
}

bool isSafeSegmentURL(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  const size_t host = starts("http://") ? 7 : starts("https://") ? 8 : 0;
  if (host == 0 || url.size() == host) return false;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace appservices

// --- PlayInfo ----------------------------------------------------------------------------------

bool PlayInfo::isPlayInfo(const Object& object) { return object && isPlayInfo(*object); }

bool PlayInfo::isPlayInfo(const Json& object) {
  return object.is_object() && object.contains("status") && object["status"].is_string() &&
         object["status"].get<std::string>() == "success";
}

std::shared_ptr<PlayInfo> PlayInfo::Instance(const Object& object) {
  return object ? Instance(*object) : nullptr;
}

std::shared_ptr<PlayInfo> PlayInfo::Instance(const Json& d) { return make(d, nullptr); }

std::shared_ptr<PlayInfo> PlayInfo::Instance(Json&& d) { return make(d, &d); }

std::shared_ptr<PlayInfo> PlayInfo::make(const Json& d, Json* owned) {
  if (!isPlayInfo(d)) return nullptr;
  // The fields are copies, and a copy recurses once per level: a value nested past the bound
  // (built by a caller rather than read through the bounded parser) is refused, not copied.
  if (!appservices::jsonDepthWithin(d)) return nullptr;
  if (!d.contains("results") || d["results"].is_null()) return nullptr;
  auto info = std::make_shared<PlayInfo>();
  info->fields_["status"] = "success";
  for (const char* key : kCopiedKeys) {
    if (!d.contains(key)) continue;
    if (owned) {
      info->fields_[key] = std::move((*owned)[key]);
    } else {
      info->fields_[key] = d[key];
    }
  }
  info->interact_ = d.contains("interact");
  if (d.contains("type") && d["type"].is_array() && !d["type"].empty() && d["type"][0].is_string() &&
      d["type"][0].get<std::string>() == "panorama")
    info->panorama_ = "panorama";
  return info;
}

Object PlayInfo::field(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fields_.contains(key)) return std::nullopt;
  return fields_[key];
}

void PlayInfo::setField(const std::string& key, Object value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value) fields_[key] = std::move(*value);
  else fields_.erase(key);
}

std::optional<std::string> PlayInfo::textField(const std::string& key) const {
  auto v = field(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<Json> PlayInfo::results() const {
  auto v = field("results");
  if (v && v->is_object()) return v;
  return std::nullopt;
}

bool PlayInfo::interact() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interact_;
}
void PlayInfo::setInteract(bool v) {
  std::lock_guard<std::mutex> lock(mutex_);
  interact_ = v;
}
std::optional<std::string> PlayInfo::panorama() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return panorama_;
}
void PlayInfo::setPanorama(std::optional<std::string> v) {
  std::lock_guard<std::mutex> lock(mutex_);
  panorama_ = std::move(v);
}
std::optional<std::string> PlayInfo::fileid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileid_;
}
void PlayInfo::setFileid(std::optional<std::string> v) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileid_ = std::move(v);
}

std::optional<std::string> PlayInfo::sidDataText(const char* key) const {
  auto sid = field("sid_data");
  if (!sid || !sid->is_object() || !sid->contains(key) || !(*sid)[key].is_string())
    return std::nullopt;
  return (*sid)[key].get<std::string>();
}

std::optional<std::string> PlayInfo::getEpSid() const { return sidDataText("sid"); }
std::optional<std::string> PlayInfo::getEpToken() const { return sidDataText("token"); }
std::optional<std::string> PlayInfo::getEpOip() const { return sidDataText("oip"); }

namespace {

// The "ep" token of a segment: sid, fileid and token under the configured key, as
// DVEngineCryptManager::encryptedStringForString seals a text. A long answer makes one for each of
// tens of thousands of segments: the cipher is set up once for all of them, and the token is made
// in buffers used again for each.
class Ep2Sealer {
 public:
  explicit Ep2Sealer(std::string_view key) {
    if (key.size() >= 16) rounds_ = aes_key_schedule_encrypt(schedule_, reinterpret_cast<const uint8_t*>(key.data()), 128);
  }

  // The token's Base64 text (before its percent-escaping) in `base64`, `plain` the buffer it is
  // sealed in; false when there is none ("(null)" stands for it).
  bool base64Into(std::string& base64, std::string& plain, std::string_view sid, std::string_view fileid,
                  std::string_view token) const {
    if (rounds_ == 0) return false;
    plain.clear();
    plain.append(sid).append("_").append(fileid).append("_").append(token);
    // Always filled, a whole block of spaces when the text fills its blocks.
    plain.append(16 - plain.size() % 16, ' ');
    uint8_t sealed[16];
    for (size_t i = 0; i < plain.size(); i += 16) {
      auto* at = reinterpret_cast<uint8_t*>(plain.data() + i);
      if (!aes_block_encrypt(schedule_, rounds_, at, sealed)) return false;
      std::memcpy(at, sealed, 16);
    }
    base64.clear();
    Base64::appendEncoded(base64, plain.data(), plain.size());
    return true;
  }

  std::string operator()(const std::optional<std::string>& sid, const std::optional<std::string>& fileid,
                         const std::optional<std::string>& token) const {
    std::string base64, plain;
    if (!base64Into(base64, plain, sid ? *sid : kNull, fileid ? *fileid : kNull, token ? *token : kNull)) return kNull;
    return percent_escape(base64);
  }

 private:
  AesKeySchedule schedule_;
  int rounds_ = 0;
};

// The length of Base64 text percent-escaped, and the escaped text appended to `out`: of its
// characters only "+", "/" and "=" are escaped.
bool escapedInBase64(char c) { return c == '+' || c == '/' || c == '='; }
size_t escapedBase64Length(std::string_view base64) {
  return base64.size() + 2 * static_cast<size_t>(std::count_if(base64.begin(), base64.end(), escapedInBase64));
}
void appendEscapedBase64(std::string& out, std::string_view base64) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : base64) {
    if (!escapedInBase64(c)) {
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    const char escaped[3] = {'%', kHex[u >> 4], kHex[u & 15]};
    out.append(escaped, 3);
  }
}

}  // namespace

std::string PlayInfo::getEp2() {
  return Ep2Sealer(appservices::services_config()->ep_key)(getEpSid(), fileid(), getEpToken());
}

std::string PlayInfo::getEp() {
  const std::string plain = or_null(getEpSid()) + "_" + or_null(videoid()) + "_" + or_null(getEpToken());
  auto token = AES::stringWithAESEncodeByVideo(plain, appservices::services_config()->ep_key);
  return token ? *token : kNull;
}

std::string PlayInfo::addressTail(const std::string& deviceId) const {
  return "&sid=" + escaped_or_null(getEpSid()) + "&ctype=" + ctype() + "&token=" + escaped_or_null(getEpToken()) +
         "&ev=1&oip=" + escaped_or_null(getEpOip()) + "&did=" + percent_escape(deviceId);
}

std::string PlayInfo::buildAddress(const std::string& url, const std::string& ep,
                                   const std::string& deviceId) const {
  return url + "&ep=" + ep + addressTail(deviceId);
}

std::optional<std::string> PlayInfo::getRealM3U8Url(const std::string& url,
                                                    const std::optional<std::string>& fileID) {
  setFileid(fileID);
  if (!appservices::isSafeSegmentURL(url)) return std::nullopt;
  return buildAddress(url, getEp2(), RWZBConfig::sharedInstance().did());
}

std::optional<std::string> PlayInfo::getRealM3U8Url(const std::string& url) {
  if (!appservices::isSafeSegmentURL(url)) return std::nullopt;
  return buildAddress(url, getEp(), RWZBConfig::sharedInstance().guid());
}

Object PlayInfo::getM3U8() const {
  auto res = results();
  if (!res) return std::nullopt;
  const auto hd = RWZBConfig::sharedInstance().hdType();
  std::vector<const char*> order;
  if (hd == "m3u8_mp4") order = {"m3u8_mp4", "m3u8_flv"};
  else if (hd == "m3u8_flv") order = {"m3u8_flv"};
  else order = {"m3u8_hd", "m3u8_mp4", "m3u8_flv"};
  for (const char* key : order) {
    if (res->contains(key) && !(*res)[key].is_null()) return (*res)[key];
  }
  return std::nullopt;
}

size_t PlayInfo::getM3U8Count() const {
  auto list = getM3U8();
  return list && list->is_array() ? list->size() : 0;
}

namespace {

Object entry_value_by_position(const Object& list, size_t i, const char* key) {
  if (!list || !list->is_array() || i >= list->size()) return std::nullopt;
  const Json& entry = (*list)[i];
  if (!entry.is_object()) return std::nullopt;
  auto id_is = [&](const Json& e) {
    return e.is_object() && e.contains("id") && e["id"].is_number() &&
           appservices::clampedWhole(e["id"]) == static_cast<int64_t>(i + 1);
  };
  auto value_of = [&](const Json& e) -> Object {
    if (e.contains(key)) return e[key];
    return std::nullopt;
  };
  if (id_is(entry)) return value_of(entry);
  for (const Json& e : *list)
    if (id_is(e)) return value_of(e);
  return std::nullopt;
}

}  // namespace

Object PlayInfo::getM3U8UrlByPosition(size_t position) const {
  return entry_value_by_position(getM3U8(), position, "url");
}
Object PlayInfo::getM3U8SecondsByPosition(size_t position) const {
  return entry_value_by_position(getM3U8(), position, "seconds");
}
Object PlayInfo::getM3U8SizeByPosition(size_t position) const {
  return entry_value_by_position(getM3U8(), position, "size");
}

// A long answer has tens of thousands of segments, and the item asks for each of five stream types:
// the list is read where it lies (a copy of "results" for each type cost more than all the
// addresses), and what every address shares is made once.
std::optional<std::vector<appservices::PlaySegment>> PlayInfo::segments(const std::string& streamType) {
  const Addresses addresses = addressParts();
  std::lock_guard<std::mutex> lock(mutex_);
  auto res = fields_.find("results");
  if (res == fields_.end() || !res->is_object()) return std::nullopt;
  auto list = res->find(streamType);
  if (list == res->end() || !list->is_array()) return std::nullopt;
  return segmentsIn(*list, addresses);
}

std::optional<std::vector<appservices::PlaySegment>> PlayInfo::segmentsOf(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  const Addresses addresses = addressParts();
  std::lock_guard<std::mutex> lock(mutex_);
  return segmentsIn(list, addresses);
}

PlayInfo::Addresses PlayInfo::addressParts() const {
  return {getEpSid(), getEpToken(), addressTail(RWZBConfig::sharedInstance().did())};
}

// What a segment's entry says, as its members' values came (the last of a key given twice). The
// texts are lent: they lie in the entry read, as long as it.
struct PlayInfo::SegmentFields {
  std::string_view url, fileid;
  bool urlIsText = false, fileidIsText = false;
  std::optional<int64_t> itemid, size;
  std::optional<double> seconds;

  // From an entry parsed (an object).
  static SegmentFields of(const Json& entry) {
    SegmentFields f;
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
      f.url = url->get_ref<const std::string&>();
      f.urlIsText = true;
    }
    if (auto fileid = entry.find("fileid"); fileid != entry.end() && fileid->is_string()) {
      f.fileid = fileid->get_ref<const std::string&>();
      f.fileidIsText = true;
    }
    if (auto id = entry.find("id"); id != entry.end() && id->is_number()) f.itemid = appservices::clampedWhole(*id);
    if (auto sec = entry.find("seconds"); sec != entry.end() && sec->is_number()) f.seconds = sec->get<double>();
    if (auto size = entry.find("size"); size != entry.end() && size->is_number()) f.size = appservices::clampedWhole(*size);
    return f;
  }
};

// Makes the playable address of each segment of one list; under mutex_.
class PlayInfo::SegmentMaker {
 public:
  SegmentMaker(PlayInfo& info, const Addresses& addresses)
      : info_(info), addresses_(addresses), ep2_(appservices::services_config()->ep_key) {}

  // Nothing for a segment left out: without a text url and fileid, or an address that is not a
  // safe http(s) one. As each address made alone does, the last segment's fileid is the one kept.
  // The address is made in one allocation of its exact size: a long list's addresses are most of
  // the memory its records take.
  std::optional<std::string> address(const SegmentFields& f) {
    if (!f.urlIsText || !f.fileidIsText) return std::nullopt;
    if (info_.fileid_) info_.fileid_->assign(f.fileid);
    else info_.fileid_.emplace(f.fileid);
    if (!appservices::isSafeSegmentURL(f.url)) return std::nullopt;
    const bool sealed = ep2_.base64Into(base64_, plain_, addresses_.sid ? *addresses_.sid : kNull, f.fileid,
                                        addresses_.token ? *addresses_.token : kNull);
    const std::string_view null = kNull;
    std::string address;
    address.reserve(f.url.size() + 4 + (sealed ? escapedBase64Length(base64_) : null.size()) + addresses_.tail.size());
    address.append(f.url).append("&ep=");
    if (sealed) appendEscapedBase64(address, base64_);
    else address.append(null);
    address.append(addresses_.tail);
    return address;
  }

 private:
  PlayInfo& info_;
  const Addresses& addresses_;
  const Ep2Sealer ep2_;
  std::string plain_, base64_;  // a token's buffers, used again for each
};

std::vector<appservices::PlaySegment> PlayInfo::segmentsIn(const Json& list, const Addresses& addresses) {
  SegmentMaker maker(*this, addresses);
  std::vector<appservices::PlaySegment> out;
  out.reserve(list.size());
  for (const Json& seg : list) {
    if (!seg.is_object()) continue;
    SegmentFields f = SegmentFields::of(seg);
    auto address = maker.address(f);
    if (!address) continue;
    appservices::PlaySegment s;
    s.url = std::move(*address);
    s.fileid = std::string(f.fileid);
    s.itemid = f.itemid.value_or(0);
    s.seconds = f.seconds.value_or(0);
    s.size = f.size.value_or(0);
    out.push_back(std::move(s));
  }
  return out;
}

bool PlayInfo::eachSegmentOf(const Json& list, const SegmentSink& each) {
  if (!list.is_array()) return false;
  const Addresses addresses = addressParts();
  std::lock_guard<std::mutex> lock(mutex_);
  SegmentMaker maker(*this, addresses);
  for (const Json& seg : list) {
    if (!seg.is_object()) continue;
    const SegmentFields f = SegmentFields::of(seg);
    if (auto address = maker.address(f))
      each(std::move(*address), f.itemid.value_or(0), f.seconds.value_or(0), f.size.value_or(0));
  }
  return true;
}

namespace {

// A list's JSON text read event by event: each entry's members a segment is read by are taken as
// they pass (the last of a key given twice, as a parsed object keeps it), and each entry is handed
// on as it closes; nothing else is kept.
template <class Fields, class Done>
class SegmentListEvents final : public appservices::JsonTextEvents {
 public:
  explicit SegmentListEvents(Done& done) : done_(done) {}

  bool isList() const { return isList_; }

  bool null() override { return scalar([](Fields&) {}); }
  bool boolean(bool) override { return scalar([](Fields&) {}); }
  bool number_integer(number_integer_t v) override {
    return scalar([v](Fields& f) { f.itemid = v, f.size = v, f.seconds = static_cast<double>(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([v](Fields& f) {
      const int64_t whole = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
      f.itemid = whole, f.size = whole, f.seconds = static_cast<double>(v);
    });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar([v](Fields& f) {
      const int64_t whole = appservices::clampedWhole(v);
      f.itemid = whole, f.size = whole, f.seconds = v;
    });
  }
  bool stringText(std::string_view v, bool inText) override {
    return scalar([v, inText](Fields& f) { f.text = v, f.inText = inText; });
  }
  bool binary(binary_t&) override { return scalar([](Fields&) {}); }

  bool start_object(std::size_t) override {
    if (level_ == 0) return false;  // not a list
    if (level_ == 1) {
      entry_.clear();
      inEntry_ = true;
    } else if (inEntry_ && level_ == 2) {
      member(nullptr);
    }
    ++level_;
    return true;
  }
  bool end_object() override {
    if (--level_ == 1 && inEntry_) {
      inEntry_ = false;
      done_(entry_);
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (level_ == 0) isList_ = true;
    else if (inEntry_ && level_ == 2) member(nullptr);
    ++level_;
    return true;
  }
  bool end_array() override {
    --level_;
    return true;
  }
  bool key(string_t& k) override {
    if (inEntry_ && level_ == 2) key_ = k == "url" ? Key::kUrl : k == "fileid" ? Key::kFileid : k == "id" ? Key::kId
                                                   : k == "seconds"                  ? Key::kSeconds
                                                   : k == "size"                     ? Key::kSize
                                                                                     : Key::kOther;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  enum class Key { kOther, kUrl, kFileid, kId, kSeconds, kSize };

  // A value that is not a container: at the top (not a list), an entry that is not an object
  // (left out), or the value of an entry's member.
  template <class Set>
  bool scalar(Set&& set) {
    if (level_ == 0) return false;
    if (inEntry_ && level_ == 2) {
      Fields value;
      set(value);
      member(&value);
    }
    return true;
  }
  // The member whose key came last takes `value` (none: a value of a kind no field takes).
  void member(Fields* value) {
    switch (key_) {
      case Key::kUrl:
        entry_.urlIsText = value && value->text;
        if (entry_.urlIsText) entry_.url = entry_.keep(*value->text, value->inText, entry_.urlKept);
        break;
      case Key::kFileid:
        entry_.fileidIsText = value && value->text;
        if (entry_.fileidIsText) entry_.fileid = entry_.keep(*value->text, value->inText, entry_.fileidKept);
        break;
      case Key::kId: entry_.itemid = value ? value->itemid : std::nullopt; break;
      case Key::kSeconds: entry_.seconds = value ? value->seconds : std::nullopt; break;
      case Key::kSize: entry_.size = value ? value->size : std::nullopt; break;
      case Key::kOther: break;
    }
    key_ = Key::kOther;
  }

  Done& done_;
  size_t level_ = 0;      // containers open
  bool isList_ = false;   // the text's value is an array
  bool inEntry_ = false;  // inside an entry that is an object (its members at level 2)
  Key key_ = Key::kOther;
  typename Done::Entry entry_;
};

}  // namespace

bool PlayInfo::eachSegmentOf(std::string_view listText, const SegmentSink& each) {
  const Addresses addresses = addressParts();
  std::lock_guard<std::mutex> lock(mutex_);
  SegmentMaker maker(*this, addresses);
  // One value as it came: a text (lent by the reader), or a number read each way a field takes it.
  struct Value {
    std::optional<std::string_view> text;
    bool inText = false;  // the text lies in the list's text
    std::optional<int64_t> itemid, size;
    std::optional<double> seconds;
  };
  // An entry's fields; a text that does not lie in the list's text (one with escapes) is kept here.
  struct TextEntry : SegmentFields {
    std::string urlKept, fileidKept;
    void clear() { static_cast<SegmentFields&>(*this) = {}; }
    std::string_view keep(std::string_view text, bool inText, std::string& kept) {
      if (inText) return text;
      kept.assign(text);
      return kept;
    }
  };
  struct Done {
    using Entry = TextEntry;
    SegmentMaker& maker;
    const SegmentSink& each;
    void operator()(const SegmentFields& f) {
      if (auto address = maker.address(f))
        each(std::move(*address), f.itemid.value_or(0), f.seconds.value_or(0), f.size.value_or(0));
    }
  } done{maker, each};
  SegmentListEvents<Value, Done> events(done);
  return appservices::readJsonEvents(listText, events) && events.isList();
}
