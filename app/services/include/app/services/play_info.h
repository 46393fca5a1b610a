// The play answer: its decoding into `videoInfo`, the model `PlayInfo` read from it, the playable
// address of each segment with its "ep" token, and the AES-128-ECB helpers that make the token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/base64.h"
#include "app/utils/object.h"

// AES-128 in ECB mode with space filling and Base64 text. A key is a text of at least 16
// characters whose first 16 bytes are the key; a shorter key is refused (nothing comes back).
class DVEngineCryptManager {
 public:
  // Appends 1 to 16 spaces (a whole block when the length is already a multiple of 16).
  static std::optional<appservices::Bytes> encryptedDataForData(std::string_view data,
                                                                std::string_view key);
  static std::optional<std::string> encryptedStringForString(std::string_view text,
                                                             std::string_view key);
  // Whole blocks only; the filling spaces stay.
  static std::optional<appservices::Bytes> decryptedDataForData(std::string_view data,
                                                                std::string_view key);
  // Strict Base64 (no characters outside the alphabet), then decryption; nothing when the result
  // is not UTF-8.
  static std::optional<std::string> decryptedStringForString(const std::string& text,
                                                             std::string_view key);
};

// Decrypts whole 16-byte blocks with AES-128-ECB into a buffer 16 bytes longer than the input and
// returns the whole buffer as text (so it ends in at least 16 NUL characters). Nothing for a key
// shorter than 16 characters, an input that is not whole blocks, or a result that is not UTF-8.
std::optional<std::string> aes128_ecb_decrypt_string(std::string_view bytes, std::string_view key);

namespace appservices {

// The play answer's "data" turned into `videoInfo`: Base64, AES-128-ECB with the answer key,
// trailing NULs cut (the first character always stays), JSON. Nothing when any step fails or when
// "data" is not a text.
std::optional<apputils::Json> videoInfoFromPlayAnswer(const apputils::Json& answer);
// The same steps with a given key (the configured answer key is used above).
std::optional<apputils::Json> videoInfoFromPlayAnswer(const apputils::Json& answer,
                                                      std::string_view answerKey);

// The same steps from the "data" text itself. With `onlyRead`, the result is playFieldsOf the
// answer, and the members it drops are never built.
std::optional<apputils::Json> videoInfoFromPlayData(const std::string& data, std::string_view answerKey,
                                                    bool onlyRead = false);
// The play answer's "data" as the play item reads it: `videoInfo` as videoInfoFromPlayData reads it
// with `onlyRead`, except that the lists in "results" named by `listKeys` are not built into it. A
// long answer's lists hold tens of thousands of segments: they are read once, from the answer's
// text, straight into what is made of them (PlayInfo::eachSegmentOf).
struct PlayAnswer {
  std::optional<apputils::Json> videoInfo;
  // The decrypted text; `lists` lie in it.
  std::unique_ptr<const std::string> text;
  // The JSON text of each list of `listKeys` that "results" holds, by key.
  std::vector<std::pair<std::string, std::string_view>> lists;
  // The same lists parsed, instead, when the text could not be read that way (it holds "\\u"
  // escapes, say).
  std::vector<std::pair<std::string, apputils::Json>> parsedLists;

  const std::string_view* listText(std::string_view key) const;
  const apputils::Json* parsedList(std::string_view key) const;
};
// `data` is taken: it is decoded and decrypted where it lies.
PlayAnswer playAnswerFromPlayData(std::string&& data, std::string_view answerKey,
                                  const std::vector<std::string>& listKeys);

// `videoInfo` with only what the app reads: the members PlayInfo keeps as fields, "status", "type"
// (its first element) and "interact"; of "results" the lists of the stream types and m3u8 choices
// with each entry's "url", "fileid", "id", "seconds" and "size"; of "sid_data" the sid, token and
// oip. Anything else a play answer carries (megabytes, for all the app knows) is dropped. A value
// that is not an object is handed back as it is.
apputils::Json playFieldsOf(apputils::Json&& videoInfo);

// True for an http or https URL without control characters or spaces: the only segment addresses
// that may go on to the player.
bool isSafeSegmentURL(std::string_view url);

// One segment of a stream type, with its playable address.
struct PlaySegment {
  std::string url;  // playable address (with the "ep" token)
  std::string fileid;
  int64_t itemid = 0;
  double seconds = 0;
  int64_t size = 0;
};

}  // namespace appservices

class PlayInfo {
 public:
  // True for a JSON object whose "status" is the text "success".
  static bool isPlayInfo(const apputils::Object& object);
  static bool isPlayInfo(const apputils::Json& object);
  // Nothing unless the object is a play answer with "results" present and not null, nested no
  // deeper than kMaxJsonDepth (json_limits.h). The Json form reads the value where it lies (the
  // Object form would copy a Json handed to it before it could be checked).
  static std::shared_ptr<PlayInfo> Instance(const apputils::Object& object);
  static std::shared_ptr<PlayInfo> Instance(const apputils::Json& object);
  // The same, taking the copied members over rather than copying them.
  static std::shared_ptr<PlayInfo> Instance(apputils::Json&& object);
  static std::string ctype() { return "21"; }

  // The address of one segment: url + "&ep=…&sid=…&ctype=21&token=…&ev=1&oip=…&did=…". The sid,
  // token, oip and did are percent-escaped; a missing one is written "(null)". Nothing when the url
  // is not a safe http(s) address. Sets `fileid`.
  std::optional<std::string> getRealM3U8Url(const std::string& url,
                                            const std::optional<std::string>& fileID);
  // The older builder: token by getEp and the device GUID in place of the did.
  std::optional<std::string> getRealM3U8Url(const std::string& url);

  std::string getEp2();
  std::string getEp();
  std::optional<std::string> getEpSid() const;
  std::optional<std::string> getEpToken() const;
  std::optional<std::string> getEpOip() const;

  // The list chosen by the hdType setting among "m3u8_hd", "m3u8_mp4", "m3u8_flv".
  apputils::Object getM3U8() const;
  size_t getM3U8Count() const;
  apputils::Object getM3U8UrlByPosition(size_t position) const;
  apputils::Object getM3U8SecondsByPosition(size_t position) const;
  apputils::Object getM3U8SizeByPosition(size_t position) const;

  // The segments of a stream type ("hd2", "mp4", "flvhd", …) with their playable addresses, in the
  // answer's order. A segment whose url or fileid is not a text, or whose url is not a safe http(s)
  // address, is left out. Nothing when the answer has no list for the type.
  std::optional<std::vector<appservices::PlaySegment>> segments(const std::string& streamType);
  // The same of `list`, a stream type's list of this play's answer read where it lies (the answer
  // need not be kept here); nothing when `list` is not a list.
  std::optional<std::vector<appservices::PlaySegment>> segmentsOf(const apputils::Json& list);

  // Every segment of a stream type's list that `segments` would give, handed to `each` in the
  // list's order with its playable address (and `fileid` left as `segments` leaves it), without a
  // copy of the list: `listText` is the list's JSON text as parseBoundedJson notes it, `list` the
  // list parsed. False when the value is not a list (or its text does not read whole, when
  // whatever was handed before is to be dropped).
  using SegmentSink = std::function<void(std::string&& address, int64_t itemid, double seconds, int64_t size)>;
  bool eachSegmentOf(std::string_view listText, const SegmentSink& each);
  bool eachSegmentOf(const apputils::Json& list, const SegmentSink& each);

  // Fields, named after the answer's keys. Values are kept as they came; the typed readers below
  // treat a value of the wrong type as absent.
  apputils::Object field(const std::string& key) const;
  void setField(const std::string& key, apputils::Object value);
  std::optional<std::string> status() const { return textField("status"); }
  std::optional<std::string> title() const { return textField("title"); }
  std::optional<std::string> videoid() const { return textField("videoid"); }
  // "results" when it is an object.
  std::optional<apputils::Json> results() const;
  bool interact() const;
  void setInteract(bool v);
  std::optional<std::string> panorama() const;
  void setPanorama(std::optional<std::string> v);
  std::optional<std::string> fileid() const;
  void setFileid(std::optional<std::string> v);

 private:
  // `owned` is `d` when its members may be moved out, else null.
  static std::shared_ptr<PlayInfo> make(const apputils::Json& d, apputils::Json* owned);
  std::optional<std::string> textField(const std::string& key) const;
  std::optional<std::string> sidDataText(const char* key) const;
  // Every part of a segment's address after its "ep" token.
  std::string addressTail(const std::string& deviceId) const;
  std::string buildAddress(const std::string& url, const std::string& ep,
                           const std::string& deviceId) const;

  // What every segment address of the play shares.
  struct Addresses {
    std::optional<std::string> sid, token;
    std::string tail;
  };
  Addresses addressParts() const;
  // The segments of `list`; under mutex_.
  std::vector<appservices::PlaySegment> segmentsIn(const apputils::Json& list, const Addresses& addresses);
  // One segment's fields, as read from its entry, made into its address and handed on; under mutex_.
  struct SegmentFields;
  class SegmentMaker;

  mutable std::mutex mutex_;  // each property reads and writes atomically
  apputils::Json fields_ = apputils::Json::object();
  bool interact_ = false;
  std::optional<std::string> panorama_;
  std::optional<std::string> fileid_;
};
