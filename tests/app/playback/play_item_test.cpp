// A video id becomes videoInfo through the loopback play service; the play item's segments and
// its quality fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/lists/lists_fixture.h"
#include "app/playback/video_info.h"
#include "app/playback/vr_play_item.h"
#include "app/services/base64.h"
#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "sdk/dv_core_playlist.h"

using apputils::Json;

namespace {

// Turns the play service's asynchronous answers into plain values a test can check line by line.
// One helper takes the app's own route, where the segment lists leave the JSON and arrive in a
// prepared item; the other asks the HTTP API directly and decodes the answer with its lists still
// inside. Both issue a request whose callbacks write to locals, then wait for a callback before
// returning those locals, and both count a failed request as an end of the wait.
class VideoInfoTest : public liststest::ListsTest {
 protected:
  struct Result {
    // Raised by the success and the failure callback alike, so a wait on it ends whichever of them
    // comes.
    int calls = 0;
    bool failed = false;
    // Empty after a failed request and also after an answer that could not be decoded; `failed`
    // tells the two apart.
    std::optional<Json> info;
    std::string vid;
    std::shared_ptr<VRPlayItem> item;  // taken as a screen opened by the answer takes it
  };
  Result fetch(const std::string& vid) {
    Result r;
    appplayback::requestVideoInfo(
        vid,
        [&r](const std::optional<Json>& info, const std::string& id) {
          ++r.calls;
          r.info = info;
          r.vid = id;
          r.item = appplayback::takePreparedItem(info, id);
        },
        [&r](const appservices::HttpError&) {
          ++r.calls;
          r.failed = true;
        });
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // returning a Result does not allow.
    EXPECT_TRUE(waitFor([&] { return r.calls > 0; }));
    return r;
  }
  // The catalogue's play answer for `vid` decoded whole, segment lists included.
  std::optional<Json> wholeAnswer(const std::string& vid) {
    // A flag of its own, because `out` stays empty for a failed request and for an undecodable
    // answer; a wait on `out` would then run to its time limit.
    bool done = false;
    std::optional<Json> out;
    VRHttpAPI::get_m3u8_by_vid(
        Json(vid),
        [&](const Json& answer, const appservices::HttpResponse&) {
          out = appservices::videoInfoFromPlayAnswer(answer);
          done = true;
        },
        [&](const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return out;
  }
};

}  // namespace

// Follows the first catalogue video from its id to addresses the media server answers. The
// expected count, file ids and sizes come from the backend's catalogue, so the test keeps no copy
// of them.
TEST_F(VideoInfoTest, CatalogueIdBecomesPlayableSegments) {
  const auto& video = backend_->catalogue()[0];
  auto r = fetch(video.id);
  ASSERT_FALSE(r.failed);
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.vid, video.id);
  EXPECT_EQ((*r.info)["videoid"], video.id);
  // The segment lists live in the item only.
  ASSERT_TRUE(r.info->contains("results"));
  // The "results" object itself stays in videoInfo; what must be gone is each list named after a
  // stream type.
  for (const std::string& type : VRPlayItem::streamTypes()) EXPECT_FALSE((*r.info)["results"].contains(type)) << type;
  ASSERT_TRUE(r.item);
  VRPlayItem& item = *r.item;
  ASSERT_TRUE(item.playInfo());
  auto segments = item.videoURLsWithQuality(DVCorePlayerQualityHd2);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), video.qualities.at("hd2").size());
  // Built at run time from the port this test's backend listens on.
  const std::string media = "http://127.0.0.1:" + std::to_string(backend_->mediaPort()) + "/fileid/";
  for (size_t i = 0; i < segments->size(); ++i) {
    const auto& s = (*segments)[i];
    ASSERT_TRUE(s->url());
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows
    // the file id, the query and the token, is left open.
    EXPECT_EQ(s->url()->rfind(media + video.qualities.at("hd2")[i].fileid, 0), 0u) << *s->url();
    EXPECT_NE(s->url()->find("&ep="), std::string::npos);
    // Segment ids count from 1 while the index counts from 0: the segment at i = 0 has item id 1.
    EXPECT_EQ(s->itemid(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(s->size(), video.qualities.at("hd2")[i].size);
    EXPECT_GT(s->seconds(), 0);
  }
  // The media server accepts the address with its token.
  const auto fetched = testsupport::run_command("curl -s -o /dev/null -w '%{http_code}' --noproxy '*' '" +
                                                *(*segments)[0]->url() + "'");
  EXPECT_EQ(fetched, "200");
}

// Separates two kinds of trouble: an answer that arrives but cannot be read reaches the success
// callback with no info, while a request that gets no answer reaches the failure callback. A
// screen can still be given an item in the first kind; it just has no segments.
TEST_F(VideoInfoTest, BrokenPlayAnswersGiveNoVideoInfo) {
  const std::string path = "/common/v3/play";
  struct Case {
    const char* what;
    loopback::Fault fault;
  };
  // Replaces the HTTP body as it goes over the wire, for faults in the envelope or in the encoded
  // data.
  auto body = [](std::string b) {
    loopback::Fault f;
    f.body = std::move(b);
    return f;
  };
  // Replaces the play answer's plain text, which the backend still encrypts and encodes, so these
  // cases pass the outer stages and fail on the text itself.
  auto plain = [](std::string p) {
    loopback::Fault f;
    f.playAnswer = std::move(p);
    return f;
  };
  loopback::Fault wrongKey;
  wrongKey.answerKey = "0123456789abcdef";
  // The cases stop at successive stages of decoding: 7 characters are no whole Base64 groups of 4,
  // 20 bytes are no whole number of 16-byte blocks, then come the key, the decrypted text and its
  // JSON, and last a "data" member of the wrong type or none.
  const Case cases[] = {
      {"Base64 length not a multiple of 4", body(R"({"data":"QUJDRA="})")},
      {"cipher not whole blocks", body(R"({"data":")" + Base64::encode(std::string(20, 'x')) + R"("})")},
      {"wrong key", wrongKey},
      {"NULs only", plain(std::string(16, '\0'))},
      {"empty answer", plain("")},
      {"invalid JSON", plain("{\"status\":\"success\",")},
      {"data not a text", body(R"({"data":12})")},
      {"no data", body(R"({"e":{"code":0}})")},
  };
  const auto& video = backend_->catalogue()[0];
  for (const auto& c : cases) {
    backend_->setFault(path, c.fault);
    auto r = fetch(video.id);
    EXPECT_FALSE(r.failed) << c.what;
    EXPECT_FALSE(r.info) << c.what;
    VRPlayItem item(r.info);
    // Asks for each quality number from 0 to 5, so a fallback from one type to another cannot
    // bring up a list either.
    for (DVCorePlayerQuality q = 0; q <= 5; ++q) EXPECT_FALSE(item.videoURLsWithQuality(q)) << c.what;
  }
  // A play answer that is not "success" opens an item without segments too.
  backend_->setFault(path, plain(R"({"status":"failed","results":{"hd2":[]}})"));
  auto r = fetch(video.id);
  // This text decrypts and parses, so info is present; it is the item that turns the answer down,
  // by its status.
  ASSERT_TRUE(r.info);
  VRPlayItem item(r.info);
  EXPECT_FALSE(item.playInfo());
  EXPECT_FALSE(item.videoURLsWithQuality(DVCorePlayerQualityHd2));

  // The faults go first, so that the stopped backend is the only reason left for the next request
  // to fail. The stop comes last because nothing can be fetched after it.
  backend_->clearFaults();
  backend_->stop();
  auto refused = fetch(video.id);
  EXPECT_TRUE(refused.failed);
}

// The item the play answer's worker makes for the screen has each of its lists checked there, as
// the playlist writer checks them: the main thread, which hands a list to the player, finds the
// verdict made, however many segments the play has.
TEST_F(VideoInfoTest, TheScreensItemHandsOutListsCheckedByThePlayAnswersWorker) {
  constexpr size_t kSegments = 3000;
  const auto& video = backend_->catalogue()[0];
  auto base = wholeAnswer(video.id);
  ASSERT_TRUE(base);
  Json answer = *base;
  // One real segment serves as the pattern for all 3000, with only its id changed to 1, 2, 3 and
  // so on. The rest of the real answer is kept, so it decodes like any other.
  const Json first = answer["results"]["hd2"][0];
  Json hd2 = Json::array();
  for (size_t i = 0; i < kSegments; ++i) {
    Json segment = first;
    segment["id"] = i + 1;
    hd2.push_back(std::move(segment));
  }
  answer["results"]["hd2"] = std::move(hd2);
  loopback::Fault longAnswer;
  longAnswer.playAnswer = answer.dump();
  backend_->setFault("/common/v3/play", longAnswer);

  std::shared_ptr<VRPlayItem> item;
  // Set by the failure callback as well: a failed request then ends the wait at once and shows up
  // as a missing item below.
  bool answered = false;
  appplayback::requestVideoInfo(
      video.id,
      [&](const std::optional<Json>& info, const std::string& id) {
        // As the screen opened by the answer does.
        item = appplayback::takePreparedItem(info, id);
        answered = true;
      },
      [&](const appservices::HttpError&) { answered = true; });
  ASSERT_TRUE(waitFor([&] { return answered; }));
  ASSERT_TRUE(item) << "no item prepared for the answer";
  auto hd2List = item->videoSegmentsWithQuality(DVCorePlayerQualityHd2);
  ASSERT_TRUE(hd2List);
  EXPECT_EQ(hd2List->items().size(), kSegments);
  // Ends at the first quality that has no type name, so the number of qualities is not written
  // down here.
  for (DVCorePlayerQuality q = 0; VRPlayItem::streamType(q); ++q) {
    SCOPED_TRACE(VRPlayItem::streamType(q));
    const auto list = item->videoSegmentsWithQuality(q);
    // A quality without a list is passed over; hd2 was asserted above, so at least one list is
    // judged.
    if (!list) continue;
    bool checkedNow = false;
    // `checked` runs the function it is given only when the list holds no verdict yet. This one
    // does no checking and just records that it was called, so the flag shows whether the worker
    // had been there first.
    const DVCoreVideoSegments::Check verdict = list->checked([&](const DVCoreSchemeURLItemList&) {
      checkedNow = true;
      return DVCoreVideoSegments::Check{};
    });
    EXPECT_FALSE(checkedNow) << "the list was first checked on the main thread";
    EXPECT_FALSE(verdict.refused);
    double seconds = 0;
    for (const auto& u : list->items()) seconds += u->seconds();
    EXPECT_DOUBLE_EQ(verdict.seconds, seconds);
    // Equality alone would also hold for a verdict of 0 on segments that all last 0 seconds.
    EXPECT_GT(verdict.seconds, 0);
  }
}

// Both item classes follow one segment rule: the play screen's item made from videoInfo and the
// item made straight from a PlayInfo.
TEST(PlayItems, QualityFallsBackToTheNextLowerType) {
  // The type's name is put in the address, so the test can tell from the segment it gets back
  // which list was chosen: "mp4" gives ".../mp4?a=1".
  auto segment = [](const std::string& type) {
    return Json::array({{{"url", "http://127.0.0.1:9/" + type + "?a=1"}, {"fileid", "F" + type}, {"id", 1},
                         {"seconds", 2.5}, {"size", 10}}});
  };
  struct Case {
    std::vector<std::string> types;  // present in the answer; "hd2:empty" is an empty list
    DVCorePlayerQuality quality;
    const char* want;  // type chosen, "" for an empty list, nullptr for none
  };
  // Quality 2 tries hd2, mp4 and flvhd in turn and never reaches 3gphd; quality 4 takes hd3 when
  // present and otherwise comes down, here to mp4. The search goes downwards only, so quality 1
  // does not take hd2. An empty hd2 list is a find and ends the search, while an hd2 that is no
  // array is skipped and mp4 is used.
  const Case cases[] = {
      {{"hd2", "mp4", "flvhd"}, 2, "hd2"},   {{"mp4", "flvhd"}, 2, "mp4"},     {{"flvhd"}, 2, "flvhd"},
      {{"3gphd"}, 2, nullptr},               {{}, 2, nullptr},                 {{"hd2:empty", "mp4"}, 2, ""},
      {{"hd3"}, 4, "hd3"},                   {{"mp4"}, 4, "mp4"},              {{"flvhd"}, 0, "flvhd"},
      {{"hd2", "mp4", "flvhd"}, 5, nullptr}, {{"hd2"}, 1, nullptr},            {{"hd2:notalist", "mp4"}, 2, "mp4"},
  };
  for (const auto& c : cases) {
    Json results = Json::object();
    for (const auto& t : c.types) {
      if (t == "hd2:empty") results["hd2"] = Json::array();
      else if (t == "hd2:notalist") results["hd2"] = "x";
      else results[t] = segment(t);
    }
    const Json answer{{"status", "success"}, {"results", results}};
    VRPlayItem vrItem(answer);
    PlayerItem playerItem(PlayInfo::Instance(answer));
    const auto preparedItem = VRPlayItem::preparedFrom(answer);
    // The casts give the braces one element type. Through the base class the same checks run on
    // three items: one built from the JSON, one from a PlayInfo, and one prepared as the worker
    // does it.
    for (DVCorePlayerItem* item : {static_cast<DVCorePlayerItem*>(&vrItem), static_cast<DVCorePlayerItem*>(&playerItem),
                                   static_cast<DVCorePlayerItem*>(preparedItem.get())}) {
      auto got = item->videoURLsWithQuality(c.quality);
      std::string label = std::string(item == &vrItem               ? "VRPlayItem"
                                      : item == preparedItem.get() ? "prepared VRPlayItem"
                                                                   : "PlayerItem") +
                          " quality " +
                          std::to_string(c.quality);
      for (const auto& t : c.types) label += " " + t;
      if (!c.want) {
        EXPECT_FALSE(got) << label;
        continue;
      }
      ASSERT_TRUE(got) << label;
      // An empty list and no list are different results: here `got` must hold a value, and that
      // value must have no entries.
      if (!*c.want) {
        EXPECT_TRUE(got->empty()) << label;
        continue;
      }
      ASSERT_EQ(got->size(), 1u) << label;
      // The address already has a query, so the token must be joined to it with "&" and not start
      // a second "?".
      EXPECT_NE((*got)[0]->url()->find("/" + std::string(c.want) + "?a=1&ep="), std::string::npos)
          << *(*got)[0]->url();
      EXPECT_EQ((*got)[0]->seconds(), 2.5);
      EXPECT_EQ((*got)[0]->itemid(), 1);
      EXPECT_EQ((*got)[0]->size(), 10);
    }
  }
  // No info, JSON that is not an object and a null PlayInfo must each give an item that can be
  // asked for a list and has none.
  EXPECT_FALSE(VRPlayItem(std::nullopt).videoURLsWithQuality(0));
  EXPECT_FALSE(VRPlayItem(Json::array()).videoURLsWithQuality(0));
  EXPECT_FALSE(PlayerItem(nullptr).videoURLsWithQuality(0));
}

TEST(PlayItems, OnlyThePlayScreensItemCarriesAnAudioStream) {
  const Json answer{{"status", "success"}, {"results", {{"mp4", Json::array()}}}};
  VRPlayItem vrItem(answer);
  PlayerItem playerItem(PlayInfo::Instance(answer));
  ASSERT_TRUE(playerItem.playInfo());
  // Both items get the same calls through the base class, including the same audio address; after
  // the loop only the play screen's item may have kept it.
  for (DVCorePlayerItem* item : {static_cast<DVCorePlayerItem*>(&vrItem), static_cast<DVCorePlayerItem*>(&playerItem)}) {
    EXPECT_FALSE(item->audioUrl());
    EXPECT_EQ(item->startTime(), 0);
    EXPECT_EQ(item->head(), 0);
    EXPECT_EQ(item->tail(), 0);
    EXPECT_TRUE(item->preAdURLs().empty());
    // The player writes the start and the tail back.
    item->setStartTime(12);
    item->setTail(90);
    EXPECT_EQ(item->startTime(), 12);
    EXPECT_EQ(item->tail(), 90);
    item->setAudioUrl("http://127.0.0.1:9/audio.m4a");
  }
  EXPECT_EQ(vrItem.audioUrl(), std::optional<std::string>("http://127.0.0.1:9/audio.m4a"));
  EXPECT_FALSE(playerItem.audioUrl());
}

// The play answer's worker reads the segment lists once, from the decrypted text, straight into the
// item's records; the item made from the answer's parsed tree (as every item was made before) is
// the judge: the same records (addresses, ids, seconds, sizes), the same entries left out, the
// same lists missing, the same file id kept last, and the rest of `videoInfo` the same.
namespace {

struct AnswerCase {
  const char* what;
  std::string plain;  // the decrypted answer
};

// Joins raw text and escapes nothing, so the arguments must already be valid inside JSON strings.
// `more` is further members without the leading comma: seg("u", "F", "\"id\":1") gives
// {"url":"u","fileid":"F","id":1}.
std::string seg(const std::string& url, const std::string& fileid, const std::string& more = "") {
  return R"({"url":")" + url + R"(","fileid":")" + fileid + R"(")" + (more.empty() ? "" : "," + more) + "}";
}

// The answers are written as text because a dumped Json tree would lose what many of them test:
// keys given twice, the spelling of numbers and escapes, white space and the order of members. No
// expected result stands beside them; the item made from the parsed tree supplies it.
std::vector<AnswerCase> answerCases() {
  // The values hold "/", a space, "+" and "=", which need care inside a URL query. It is kept
  // apart from the results so that a case can put it before them, after them or nowhere.
  const std::string sid = R"("sid_data":{"sid":"s/1 +","token":"t=2","oip":"1.2.3.4"})";
  const std::string ok1 = seg("http://127.0.0.1:9/a?x=1", "F1", R"("id":1,"seconds":2.5,"size":10)");
  const std::string ok2 = seg("https://h.example/b?y=2", "F2", R"("id":2,"seconds":3,"size":20)");
  std::vector<AnswerCase> cases = {
      {"plain", R"({"status":"success",)" + sid + R"(,"results":{"hd2":[)" + ok1 + "," + ok2 + R"(],"mp4":[)" + ok2 + "]}}"},
      {"sid after results", R"({"status":"success","results":{"hd2":[)" + ok1 + "]}," + sid + "}"},
      {"no sid", R"({"status":"success","results":{"hd2":[)" + ok1 + "]}}"},
      {"entries that are no objects",
       R"({"status":"success","results":{"hd2":[1,"x",null,true,[],[)" + ok1 + R"(],{},)" + ok2 + R"(,[[{"url":1}]]]}})"},
      {"url or fileid not a text",
       R"({"status":"success","results":{"flvhd":[{"url":1,"fileid":"A"},{"url":null,"fileid":"B"},)"
       R"({"url":{"url":"http://h/x"},"fileid":"C"},{"url":["http://h/x"],"fileid":"D"},{"fileid":"E"},)"
       R"({"url":"http://h/ok","fileid":5},{"url":"http://h/ok"},{"url":"http://h/ok","fileid":{"a":"b"}},)" +
           ok1 + "]}}"},
      {"unsafe addresses, the file id still kept",
       R"({"status":"success","results":{"hd3":[)" + ok1 + R"(,{"url":"file:///etc/passwd?x","fileid":"G1"},)"
       R"({"url":"http://","fileid":"G2"},{"url":"http://h/a b","fileid":"G3"},{"url":"http://h/a\tb","fileid":"G4"},)"
       R"({"url":"javascript:x","fileid":"G5"},{"url":"HTTPS://H/Up","fileid":"G6"},{"url":"http://h/\u007f","fileid":"G7"}]}})"},
      {"keys given twice",
       R"({"status":"success","results":{"mp4":[{"url":"http://h/1","url":2,"fileid":"K1"},)"
       R"({"url":2,"url":"http://h/2","fileid":"K2","id":3,"id":"x"},{"url":"http://h/3","fileid":"K3","id":"x","id":4},)"
       R"({"url":"http://h/4","fileid":"K4","fileid":"K5","seconds":1,"seconds":null,"size":1,"size":[1]}]}})"},
      {"numbers of every kind",
       R"({"status":"success","results":{"3gphd":[)"
       R"({"url":"http://h/1","fileid":"N1","id":1.9,"seconds":1e300,"size":-1e300},)"
       R"({"url":"http://h/2","fileid":"N2","id":18446744073709551615,"seconds":-0.0,"size":9223372036854775808},)"
       R"({"url":"http://h/3","fileid":"N3","id":-9223372036854775808,"seconds":12,"size":-1},)"
       R"({"url":"http://h/4","fileid":"N4","id":1E2,"seconds":"5","size":"6"},)"
       R"({"url":"http://h/5","fileid":"N5","id":true,"seconds":false,"size":null}]}})"},
      {"members nested inside the entries",
       R"({"status":"success","results":{"hd2":[{"x":{"url":"http://h/no","fileid":"X"},"url":"http://h/yes",)"
       R"("deep":[[[[{"fileid":"Y"}]]]],"fileid":"Z","id":7}]}})"},
      {"lists that are no lists", R"({"status":"success","results":{"hd2":"x","mp4":{},"flvhd":null,"3gphd":[)" + ok1 + "]}}"},
      {"a list given twice", R"({"status":"success","results":{"hd2":[)" + ok1 + R"(],"hd2":[)" + ok2 + "]}}"},
      {"results given twice",
       R"({"status":"success","results":{"hd2":[)" + ok1 + R"(],"mp4":[)" + ok1 + R"(]},"results":{"mp4":[)" + ok2 + "]}}"},
      {"results not an object", R"({"status":"success","results":[{"hd2":[)" + ok1 + "]}]}"},
      {"escapes and UTF-8", R"({"status":"success","results":{"hd2":[{"url":"http:\/\/h\/\u00e9?a=\"1\"","fileid":"\u4e2d"},)"
                             R"({"url":"http://h/é?b=1","fileid":"文件\n"}]}})"},
      {"short escapes only", R"({"status":"success","results":{"hd2":[{"url":"http:\/\/h\/a?\"q\"","fileid":"é\t\\"}]}})"},
      {"the other members kept", R"({"status":"success","title":"T","type":["panorama","x"],"interact":null,)"
                                 R"("trailers":{"a":[1,2]},"results":{"m3u8_hd":[)" + ok1 + R"(],"other":[1],"hd2":[)" + ok2 + "]}}"},
      {"not a success", R"({"status":"failed","results":{"hd2":[)" + ok1 + "]}}"},
      {"results null", R"({"status":"success","results":null})"},
      {"empty lists", R"({"status":"success","results":{"hd2":[],"mp4":[ ],"flvhd":[{}]}})"},
      {"white space everywhere", "\n { \"status\" : \"success\" , \"results\" : { \"hd2\" : [ \n" + ok1 + " , " + ok2 +
                                     " ] \t} , " + sid + " } \n"},
  };
  // A long answer: tens of thousands of segments, every so often an entry to leave out.
  std::string many = R"({"status":"success","results":{"hd2":[)";
  // Addresses starting with ftp stand at 5, 1002, 1999 and so on, 41 in all, and nulls at 7, 1016,
  // 2025 and so on, 40 in all. The two series do not meet below 40000.
  for (int i = 0; i < 40000; ++i) {
    if (i) many += ",";
    if (i % 997 == 5) many += R"({"url":"ftp://h/)" + std::to_string(i) + R"(","fileid":"L)" + std::to_string(i) + "\"}";
    else if (i % 1009 == 7) many += "null";
    else
      many += seg("http://127.0.0.1:9/s" + std::to_string(i) + "?k=1", "L" + std::to_string(i),
                  R"("id":)" + std::to_string(i + 1) + R"(,"seconds":)" + std::to_string(i % 13) + ".25,\"size\":" +
                      std::to_string(i * 7));
  }
  // The sid data comes after all the entries, so a single pass over the text has read every
  // address before it knows the values that go with them.
  many += "]}," + sid + "}";
  cases.push_back({"many segments", many});
  return cases;
}

// `plain` as the play service sends it in "data".
std::string dataOf(const std::string& plain) {
  // The reverse of decoding: encrypted with the key the app decrypts with, then Base64. A failed
  // encryption gives an empty string, which the caller must rule out.
  auto sealed = DVEngineCryptManager::encryptedDataForData(plain, appservices::services_config()->answer_key);
  return sealed ? Base64::encode(*sealed) : std::string();
}

}  // namespace

// Sends each text down both routes and compares the results from the outside in: whether there is
// info, the info without its lists, whether there is a PlayInfo, the file id, then each quality's
// segments. The ASSERTs guard what the following lines dereference or index.
TEST(PlayItems, TheWorkersRecordsAreTheOnesTheParsedAnswerMakes) {
  const std::string key = appservices::services_config()->answer_key;
  for (const AnswerCase& c : answerCases()) {
    SCOPED_TRACE(c.what);
    const std::string data = dataOf(c.plain);
    // Without this stop a failed encryption would leave both routes with nothing, and they would
    // agree.
    ASSERT_FALSE(data.empty());
    // As before: the tree with its lists, the item made from it.
    const auto tree = appservices::videoInfoFromPlayData(data, key, true);
    VRPlayItem judge(tree);
    judge.prepare();
    // As now: the lists read from the text.
    const appservices::PlayAnswer answer =
        appservices::playAnswerFromPlayData(std::string(data), key, VRPlayItem::streamTypes());
    ASSERT_EQ(answer.videoInfo.has_value(), tree.has_value());
    const auto item = VRPlayItem::preparedFrom(answer);
    if (tree) {
      // The tree was decoded with its lists, so they are taken out of a copy before comparing.
      // Members of "results" that are not stream types, such as "other", must survive on both
      // sides, and a "results" that is no object is compared as it stands.
      Json rest = *tree;
      if (auto results = rest.find("results"); results != rest.end() && results->is_object())
        for (const std::string& type : VRPlayItem::streamTypes()) results->erase(type);
      EXPECT_EQ(*answer.videoInfo, rest);
    }
    ASSERT_EQ(!item->playInfo(), !judge.playInfo());
    // Both sides have no PlayInfo here, as for a status of "failed", so there is no file id or
    // list left to compare.
    if (!judge.playInfo()) continue;
    EXPECT_EQ(item->playInfo()->fileid(), judge.playInfo()->fileid());
    // Asking by quality and not by type puts the fallback under test too. The check of has_value
    // keeps a missing list apart from an empty one.
    for (DVCorePlayerQuality q = 0; q <= 5; ++q) {
      SCOPED_TRACE(q);
      const auto want = judge.videoURLsWithQuality(q);
      const auto got = item->videoURLsWithQuality(q);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < want->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i]->url(), (*want)[i]->url());
        EXPECT_EQ((*got)[i]->itemid(), (*want)[i]->itemid());
        EXPECT_EQ((*got)[i]->size(), (*want)[i]->size());
        // -0.0 and 0.0 compare equal, so the sign is checked separately; the case with
        // "seconds":-0.0 needs it.
        EXPECT_EQ(std::signbit((*got)[i]->seconds()), std::signbit((*want)[i]->seconds()));
        EXPECT_EQ((*got)[i]->seconds(), (*want)[i]->seconds());
      }
    }
  }
}
