/*
 * Drives the client of the play and user services against a loopback backend and checks both ends
 * of the exchange. A test starts a request with the callbacks of an Outcome, waits until its call
 * count rises, and only then reads the answer, error or response. On the server side it reads the
 * journal of received requests, or sets a fault on a path beforehand to bend the answer. Play
 * answers go on through videoInfoFromPlayAnswer into PlayInfo, whose segment addresses are fetched
 * back. Signatures and "ep" tokens are held against what the openssl command-line tool computes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/services/aes.h"
#include "app/services/play_info.h"
#include "app/services/rwzb_config.h"
#include "app/services/vr_http_api.h"
#include "app/utils/addition.h"
#include "../main_thread_meter.h"
#include "backend_fixture.h"
#include "platform/date.h"
#include "platform/log.h"

using apputils::Json;
using appservices::HttpError;
using servicestest::BackendTest;
using servicestest::Outcome;

namespace {

// Searches from the end, so the latest request to a path wins when there were several. The pointer
// leads into the vector passed in: keep the journal in a named variable for as long as the entry
// is used. Null when the path was not called.
const loopback::JournalEntry* last_on(const std::vector<loopback::JournalEntry>& j,
                                      const std::string& path) {
  for (auto it = j.rbegin(); it != j.rend(); ++it)
    if (it->path == path) return &*it;
  return nullptr;
}

// The marker keeps a missing parameter apart from one sent with an empty value, which several
// calls below are expected to send.
std::string param_of(const loopback::JournalEntry& e, const std::string& key) {
  auto it = e.params.find(key);
  return it == e.params.end() ? "<absent>" : it->second;
}

// Asks the play service for a video and decodes the answer.
std::optional<Json> video_info_for(const std::string& vid, Outcome* out) {
  // The callbacks write into *out, so the caller owns it and has to keep it alive until the
  // request has ended.
  VRHttpAPI::get_m3u8_by_vid(Json(vid), out->success(), out->failure());
  // An empty result has three causes: no callback in time, the failure callback, or an answer that
  // does not decode. Callers tell them apart by out->calls and out->answer.
  if (!BackendTest::waitFor([&] { return out->calls > 0; })) return std::nullopt;
  if (!out->answer) return std::nullopt;
  return appservices::videoInfoFromPlayAnswer(*out->answer);
}

}  // namespace

// Follows one video from its id to its bytes: request, decoding, model, segment addresses, and
// then the media server, which must serve the addresses as built and refuse altered ones.
TEST_F(BackendTest, VideoIdBecomesVideoInfoWhoseSegmentsTheMediaServerAccepts) {
  const loopback::Video& video = backend_->catalogue().front();
  Outcome out;
  auto info = video_info_for(video.id, &out);
  // The wait ends at the first callback; this also catches a second one that came with it.
  ASSERT_EQ(out.calls, 1);
  EXPECT_TRUE(out.onMain);
  ASSERT_TRUE(info) << (out.error ? out.error->message : "no videoInfo");
  EXPECT_EQ((*info)["title"], video.title);
  auto play = PlayInfo::Instance(*info);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->panorama(), "panorama");
  EXPECT_EQ(play->videoid(), video.id);

  // One PlayInfo is asked for each quality in turn, and its list must match the server's catalogue
  // entry by entry, in the same order.
  for (const char* quality : {"hd2", "mp4", "flvhd"}) {
    auto segs = play->segments(quality);
    ASSERT_TRUE(segs) << quality;
    ASSERT_EQ(segs->size(), video.qualities.at(quality).size()) << quality;
    for (size_t i = 0; i < segs->size(); ++i) {
      const auto& s = (*segs)[i];
      const auto& want = video.qualities.at(quality)[i];
      EXPECT_NE(s.url.find("/fileid/" + want.fileid + "/"), std::string::npos);
      // Item ids count from 1 while the index counts from 0: the first segment has itemid 1.
      EXPECT_EQ(s.itemid, static_cast<int64_t>(i + 1));
      EXPECT_EQ(s.size, want.size);
      EXPECT_NEAR(s.seconds, 2.0, 0.2) << "a true duration";
      // The token carries "+/=", which the address must escape.
      EXPECT_NE(s.url.find("%2B%2F%3D"), std::string::npos) << s.url;
      auto whole = servicestest::fetch(s.url);
      EXPECT_EQ(whole.status, 200) << quality;
      EXPECT_EQ(static_cast<int64_t>(whole.body.size()), want.size);
      // Both ends of a byte range are included, so 100-199 is 100 bytes, the same as substr(100,
      // 100) of the whole body.
      auto part = servicestest::fetch(s.url, "100-199");
      EXPECT_EQ(part.status, 206);
      EXPECT_EQ(part.body, whole.body.substr(100, 100));
      // A range without a start means the last bytes of the file, here ten.
      auto tail = servicestest::fetch(s.url, "-10");
      EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 10));
      // A range that starts past the end of the file cannot be met, which HTTP answers with 416.
      EXPECT_EQ(servicestest::fetch(s.url, "999999999-").status, 416);
    }
  }
  // A changed token, an address without "ep", or another segment's token are all refused.
  auto segs = *play->segments("hd2");
  // Adding 4 steps over "&ep=" to the first character of the token. An 'A' there becomes 'B' and
  // anything else becomes 'A', so the character changes whatever it was.
  std::string tampered = segs[0].url;
  const size_t ep = tampered.find("&ep=") + 4;
  tampered[ep] = tampered[ep] == 'A' ? 'B' : 'A';
  EXPECT_EQ(servicestest::fetch(tampered).status, 403);
  EXPECT_EQ(servicestest::fetch(segs[0].url.substr(0, segs[0].url.find("&ep="))).status, 403);
  // Takes the first segment's address up to its token and the second one's from the token on. Both
  // halves are genuine, so the refusal shows that a token is tied to its own file id. The video
  // needs at least two hd2 segments for this.
  std::string swapped = segs[0].url.substr(0, segs[0].url.find("&ep=")) +
                        segs[1].url.substr(segs[1].url.find("&ep="));
  EXPECT_EQ(servicestest::fetch(swapped).status, 403);
}

// The play item asks for each of five stream types; each asking copied the whole "results" tree
// before reading its own list, so a long list was copied five times before the first picture.
// Reading one short list beside a bulky one makes no copy of the bulky one (the resident memory
// grew 393 MB at its peak) and gives the same addresses.
TEST_F(BackendTest, OneStreamTypesSegmentsAreReadWithoutCopyingTheOthers) {
  const loopback::Video& video = backend_->catalogue().front();
  Outcome out;
  auto info = video_info_for(video.id, &out);
  ASSERT_TRUE(info);
  // Read from the small answer first, as the reference for what the bulky one must give.
  const auto want = PlayInfo::Instance(*info)->segments("hd2");
  ASSERT_TRUE(want && !want->empty());
  apputils::Json bulky = *info;
  // get_ref reaches the stored array itself, so it grows in place to half a million entries. The
  // entry that is repeated comes from *info, not from bulky, so the array is not overwritten while
  // it is being read.
  bulky["results"]["mp4"].get_ref<apputils::Json::array_t&>().assign(500'000, (*info)["results"]["mp4"][0]);
  // Moved in, so that the test does not itself hold a second copy of the big tree.
  auto play = PlayInfo::Instance(std::move(bulky));
  ASSERT_TRUE(play);
  // Starts only after the bulky tree is built and handed over, so the figure covers the call to
  // segments alone. For the same reason it is read before the comparisons below.
  apptest::PeakGrowth growth;
  const auto got = play->segments("hd2");
  const double grown = growth.mb();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].url, (*want)[i].url);
    EXPECT_EQ((*got)[i].fileid, (*want)[i].fileid);
  }
  EXPECT_LT(grown, 10) << "MB grown at the peak reading two segments";
}

// Checks the play request as the server received it, not as the client built it.
TEST_F(BackendTest, PlayRequestCarriesItsThirteenParametersAndAValidSignature) {
  Outcome out;
  auto info = video_info_for(backend_->catalogue().front().id, &out);
  ASSERT_TRUE(info);
  auto journal = backend_->journal();
  const auto* e = last_on(journal, "/common/v3/play");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200) << e->note;
  // The eleven pairs listed below, plus the time "_t_" and the signature "_s_", make thirteen. A
  // new parameter fails here even if the others are right.
  EXPECT_EQ(e->params.size(), 13u);
  RWZBConfig& c = RWZBConfig::sharedInstance();
  // guid and did are read from the shared configuration because they belong to the device; the
  // other values are fixed or come from the catalogue.
  const std::pair<const char*, std::string> want[] = {
      {"pid", "3e91a7d04f6e2d58"}, {"id", backend_->catalogue().front().id},
      {"format", "1,6,5,7"}, {"ver", "1.0"}, {"guid", c.guid()}, {"ctype", "21"},
      {"encode", "1"}, {"did", c.did()}, {"operator", "ios"}, {"network", "WIFI"},
      {"_e_", "md5"}};
  for (const auto& [k, v] : want) EXPECT_EQ(param_of(*e, k), v) << k;
  // Signs again with the time the server received, so the check does not depend on the clock or on
  // how long the request took.
  EXPECT_EQ(param_of(*e, "_s_"), VRHttpAPI::playSignature(param_of(*e, "_t_")));
}

// Needs no backend: the parameters are built for a given time and the signature is worked out a
// second time by the tool.
TEST(PlaySignature, TimeIsCutToWholeSecondsAndSignedAsTheOpensslToolSays) {
  // There is no fixture here to set up a home directory, so this comes before any configuration is
  // read.
  servicestest::use_scratch_home("signature");
  auto params = VRHttpAPI::playRequestParams(Json("vid1"), 1700000000.9);
  std::map<std::string, std::string> m;
  // A parameter's value is optional; the marker makes a missing one visible in a failed
  // comparison.
  for (const auto& p : params) m[p.key] = p.value.value_or("<null>");
  // The fraction .9 would give 1700000001 if the time were rounded, so this shows that it is cut.
  EXPECT_EQ(m["_t_"], "1700000000");
  EXPECT_EQ(m["network"], "WIFI");
  const std::string secret = appservices::services_config()->signing_secret;
  EXPECT_EQ(secret.size(), 32u);
  const std::string file = testsupport::make_scratch_dir("signature") + "/text";
  // The signed text is method, path, whole seconds and secret, joined by colons. It uses the cut
  // time, the same text that goes out as "_t_".
  servicestest::write_file(file, "GET:/common/v3/play:1700000000:" + secret);
  int status = 0;
  // With -r the tool prints the digest before the file name, so the first 32 characters are the 16
  // bytes of MD5 in hex.
  const std::string tool = testsupport::run_command("openssl dgst -md5 -r " + file, &status).substr(0, 32);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(m["_s_"], tool);
}

// Redoes both uses of AES with the tool: decrypting the answer with answer_key and making a
// segment's token with ep_key.
TEST_F(BackendTest, EncryptedAnswerAndEpTokenMatchTheOpensslTool) {
  Outcome out;
  auto info = video_info_for(backend_->catalogue().front().id, &out);
  ASSERT_TRUE(info);
  auto cfg = appservices::services_config();
  // The answer: Base64, then AES-128-ECB without padding, by the tool.
  const std::string data = (*out.answer)["data"];
  // -A makes the tool take the Base64 as one long line, which is how it stands in the answer.
  const std::string cipher = servicestest::openssl("base64 -d -A", data);
  // -nopad leaves the filler at the end of the text. The loop below removes the NULs, because the
  // JSON parser would not take them as part of a document.
  std::string plain = servicestest::openssl(
      "enc -d -aes-128-ecb -nopad -K " + servicestest::hex(cfg->answer_key), cipher);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  EXPECT_EQ(Json::parse(plain), *info);

  // The "ep" token of each segment: sid_fileid_token, space-filled, AES-128-ECB, Base64, escaped.
  auto play = PlayInfo::Instance(*info);
  ASSERT_TRUE(play);
  const std::string sid = *play->getEpSid(), token = *play->getEpToken();
  // Index 1 is the second mp4 segment, so a token that used the first file id regardless would not
  // match.
  const std::string fileid = backend_->catalogue().front().qualities.at("mp4")[1].fileid;
  std::string text = sid + "_" + fileid + "_" + token;
  // Adds between 1 and 16 spaces, never none: a text of 30 characters gets 2, one of 32 gets a
  // further 16. The client fills in the same way, so a plain round-up to 16 would give another
  // token for whole blocks.
  text.append(16 - text.size() % 16, ' ');
  const std::string b64 = servicestest::openssl(
      "base64 -A",
      servicestest::openssl("enc -aes-128-ecb -nopad -K " + servicestest::hex(cfg->ep_key), text));
  std::string escaped;
  // Of the Base64 alphabet only these three characters have a meaning of their own in a query, so
  // the rest is copied as it is.
  for (char ch : b64) {
    if (ch == '+') escaped += "%2B";
    else if (ch == '/') escaped += "%2F";
    else if (ch == '=') escaped += "%3D";
    else escaped.push_back(ch);
  }
  // This call also leaves its mark on the object: fileid() and getEp2() afterwards return the file
  // id given here and the token made from it. It has to come before the two checks below.
  auto url = play->getRealM3U8Url("http://127.0.0.1:1/x?a=1", fileid);
  ASSERT_TRUE(url);
  EXPECT_EQ(play->fileid(), fileid);
  EXPECT_EQ(play->getEp2(), escaped);
  const std::string want_prefix = "http://127.0.0.1:1/x?a=1&ep=" + escaped + "&sid=" + sid +
                                  "&ctype=21&token=";
  // The comparison stops at "&token=". What follows the token's value is checked by the search
  // below, so the order of the parameters matters to both.
  EXPECT_EQ(url->substr(0, want_prefix.size()), want_prefix);
  EXPECT_NE(url->find("&ev=1&oip=2130706433&did=" + RWZBConfig::sharedInstance().did()),
            std::string::npos);
}

// Starts all the calls of the table at once, then checks each row against its own Outcome and
// against the journal.
TEST_F(BackendTest, EveryBackendPathIsCalledWithItsParametersAndAnswersOnTheMainQueue) {
  using O = apputils::Object;
  const std::string vid = backend_->catalogue().front().id;
  // A row pairs a call with the request it must produce. run starts the request, reports into the
  // Outcome it is given and returns the engine; method, path and params are what the server must
  // have seen.
  struct Call {
    std::function<VRHttpAPI::Engine(Outcome&)> run;
    const char* method;
    // Compared with the start of the raw target, so the doubled slash of "//weChat" and "//qq"
    // must go out exactly as written.
    const char* path;
    std::vector<std::pair<std::string, std::string>> params;  // value "<bare>": key without "="
  };
  // The rows also fix how a missing value travels. O() goes as an empty value, and so does a JSON
  // null in a POST. A JSON null in a GET goes as the bare key, as accessUserID does for
  // getVideosOfCategory. The play row names just two parameters, since another test covers all of
  // them.
  const std::vector<Call> calls = {
      {[&](Outcome& o) { return VRHttpAPI::favorite_collectVideo(O(Json("u1")), O(Json(vid)), o.success(), o.failure()); },
       "POST", "/favorite/collectVideo", {{"userID", "u1"}, {"videoID", vid}}},
      {[&](Outcome& o) { return VRHttpAPI::favorite_findFavorVideos(O(), 1, 20, o.success(), o.failure()); },
       "POST", "/favorite/findFavorVideos", {{"userID", ""}, {"pn", "1"}, {"pl", "20"}}},
      {[&](Outcome& o) { return VRHttpAPI::favorite_discardVideo(O(Json(nullptr)), O(Json(vid)), o.success(), o.failure()); },
       "POST", "/favorite/discardVideo", {{"userID", ""}, {"videoID", vid}}},
      {[&](Outcome& o) { return VRHttpAPI::weChat_user_loginTemp(Json{{"nick", "n"}}, o.success(), o.failure()); },
       "POST", "//weChat/user/loginTemp", {{"nick", "n"}}},
      {[&](Outcome& o) { return VRHttpAPI::weChat_user_login(O(Json("c0de")), o.success(), o.failure()); },
       "POST", "//weChat/user/login", {{"code", "c0de"}}},
      {[&](Outcome& o) { return VRHttpAPI::qq_user_login(O(Json("oid")), O(Json("tok")), O(Json("417596")), o.success(), o.failure()); },
       "POST", "//qq/user/login", {{"openid", "oid"}, {"access_token", "tok"}, {"oauth_consumer_key", "417596"}}},
      {[&](Outcome& o) { return VRHttpAPI::recommand_recommandonly_videos(O(Json(1)), 2, 10, O(), o.success(), o.failure()); },
       "GET", "/recommand/recommandonly/videos", {{"rtype", "1"}, {"pn", "2"}, {"pl", "10"}, {"accessUserID", ""}}},
      {[&](Outcome& o) { return VRHttpAPI::category_getCategories(-1, o.success(), o.failure()); },
       "GET", "/category/getCategories", {}},
      {[&](Outcome& o) { return VRHttpAPI::category_getVideosOfCategory(O(Json("1")), 1, 20, O(Json(nullptr)), o.success(), o.failure()); },
       "GET", "/category/getVideosOfCategory", {{"categoryID", "1"}, {"pn", "1"}, {"pl", "20"}, {"accessUserID", "<bare>"}}},
      {[&](Outcome& o) { return VRHttpAPI::recommand_recommandonly_sortedByVv(O(), 1, 20, o.success(), o.failure()); },
       "GET", "/recommand/recommandonly/sortedByVv", {{"accessUserID", ""}, {"pn", "1"}, {"pl", "20"}}},
      {[&](Outcome& o) { return VRHttpAPI::playlog_playVideo(O(Json("")), O(Json(nullptr)), o.success(), o.failure()); },
       "POST", "/playlog/playVideo", {{"userID", ""}, {"videoID", ""}}},
      {[&](Outcome& o) { return VRHttpAPI::playlog_findPlaylogs(O(Json("u1")), 1, 5, o.success(), o.failure()); },
       "POST", "/playlog/findPlaylogs", {{"userID", "u1"}, {"pn", "1"}, {"pl", "5"}}},
      {[&](Outcome& o) { return VRHttpAPI::playlog_deletePlaylogs(O(Json("u1")), O(Json(vid)), o.success(), o.failure()); },
       "POST", "/playlog/deletePlaylogs", {{"userID", "u1"}, {"vids", vid}}},
      {[&](Outcome& o) { return VRHttpAPI::get_m3u8_by_vid(O(Json(vid)), o.success(), o.failure()); },
       "GET", "/common/v3/play", {{"id", vid}, {"network", "WIFI"}}},
  };
  // Sized in full before the first request starts, because the callbacks write into these
  // elements. Growing the vector later could move them while requests are under way.
  std::vector<Outcome> outcomes(calls.size());
  std::vector<VRHttpAPI::Engine> engines;
  for (size_t i = 0; i < calls.size(); ++i) engines.push_back(calls[i].run(outcomes[i]));
  // Dropping the engines does not end the requests.
  engines.clear();
  // Waits for the whole table, since the answers may come in any order.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& o : outcomes)
      if (o.calls == 0) return false;
    return true;
  }));
  // Copied after the last callback, so every row's request is already recorded.
  const auto journal = backend_->journal();
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_TRUE(outcomes[i].onMain);
    ASSERT_TRUE(outcomes[i].answer) << (outcomes[i].error ? outcomes[i].error->message : "");
    EXPECT_EQ(outcomes[i].response->statusCode, 200);
    const auto* e = last_on(journal, c.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->method, c.method);
    EXPECT_EQ(e->target.substr(0, std::string(c.path).size()), c.path) << "the path as sent";
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(e->headers.count("Content-Type") ? e->headers.at("Content-Type") : "",
                "application/x-www-form-urlencoded");
    }
    // The play row lists only some of its parameters, so the count is left out for it. For the
    // others it catches anything sent beyond the list; a bare key counts as one, which makes four
    // for getVideosOfCategory.
    if (std::string(c.path) != "/common/v3/play") {
      EXPECT_EQ(e->params.size(), c.params.size());
    }
    for (const auto& [k, v] : c.params) {
      // Looked up in the raw target, where it can be seen whether an "=" was sent after the key.
      if (v == "<bare>") {
        EXPECT_NE(e->target.find(k), std::string::npos);
        EXPECT_EQ(e->target.find(k + "="), std::string::npos) << "null goes as the bare key";
      } else {
        EXPECT_EQ(param_of(*e, k), v) << k;
      }
    }
  }
  // These numbers are positions in the table: 4 is the weChat login, 7 is getCategories and 1 is
  // findFavorVideos with an empty user. A row put in above them shifts them.
  EXPECT_EQ((*outcomes[4].answer)["msg"], "success");
  EXPECT_TRUE((*outcomes[4].answer)["result"]["user"].contains("avatar_large"));
  EXPECT_EQ((*outcomes[7].answer)["result"]["categories"].size(), 2u);
  EXPECT_NE((*outcomes[1].answer)["msg"], "success") << "a refusal still reaches success";
}

// A sequence of calls for one user, where each step relies on what the earlier ones left on the
// server.
TEST_F(BackendTest, FavouritesAndPlayLogAreKeptPerUser) {
  const std::string a = backend_->catalogue()[0].id, b = backend_->catalogue()[1].id;
  using O = apputils::Object;
  // Waits for the callback before it returns, so the calls take effect in the order written. The
  // wait also lets the callback finish with the local Outcome before that goes out of scope.
  auto run = [&](auto&& start) {
    Outcome o;
    start(o);
    EXPECT_TRUE(waitFor([&] { return o.calls > 0; }));
    return o;
  };
  // alice collects a and b and then discards a, so exactly b must be left.
  run([&](Outcome& o) { VRHttpAPI::favorite_collectVideo(O(Json("alice")), O(Json(a)), o.success(), o.failure()); });
  run([&](Outcome& o) { VRHttpAPI::favorite_collectVideo(O(Json("alice")), O(Json(b)), o.success(), o.failure()); });
  run([&](Outcome& o) { VRHttpAPI::favorite_discardVideo(O(Json("alice")), O(Json(a)), o.success(), o.failure()); });
  run([&](Outcome& o) { VRHttpAPI::playlog_playVideo(O(Json("alice")), O(Json(a)), o.success(), o.failure()); });
  auto favs = run([&](Outcome& o) { VRHttpAPI::favorite_findFavorVideos(O(Json("alice")), 1, 10, o.success(), o.failure()); });
  ASSERT_TRUE(favs.answer);
  ASSERT_EQ((*favs.answer)["result"]["data"].size(), 1u);
  EXPECT_EQ((*favs.answer)["result"]["data"][0]["video"]["id"], b);
  // bob has collected nothing: he gets an empty list, and none of alice's entries.
  auto bobs = run([&](Outcome& o) { VRHttpAPI::favorite_findFavorVideos(O(Json("bob")), 1, 10, o.success(), o.failure()); });
  EXPECT_EQ((*bobs.answer)["result"]["data"].size(), 0u);
  auto logs = run([&](Outcome& o) { VRHttpAPI::playlog_findPlaylogs(O(Json("alice")), 1, 10, o.success(), o.failure()); });
  ASSERT_EQ((*logs.answer)["result"]["data"].size(), 1u);
  EXPECT_TRUE((*logs.answer)["result"]["data"][0].contains("timestamp"));
  // Removes the one entry alice has, so the same query that gave one entry above must now give
  // none.
  run([&](Outcome& o) { VRHttpAPI::playlog_deletePlaylogs(O(Json("alice")), O(Json(a)), o.success(), o.failure()); });
  logs = run([&](Outcome& o) { VRHttpAPI::playlog_findPlaylogs(O(Json("alice")), 1, 10, o.success(), o.failure()); });
  EXPECT_EQ((*logs.answer)["result"]["data"].size(), 0u);
  // Asks for page 1 with two videos to a page. "total" counts beyond the page, hence 3 found but 2
  // returned, with b, the catalogue's second video, first.
  auto hot = run([&](Outcome& o) { VRHttpAPI::recommand_recommandonly_sortedByVv(O(Json("alice")), 1, 2, o.success(), o.failure()); });
  EXPECT_EQ((*hot.answer)["result"]["total"], 3);
  EXPECT_EQ((*hot.answer)["result"]["videos"].size(), 2u);
  EXPECT_EQ((*hot.answer)["result"]["videos"][0]["id"], b) << "ordered by views";
}

// Goes through the general request function, because the named calls give no choice of method.
TEST_F(BackendTest, MethodIsUpperCasedAndOthersReachTheFailureCallback) {
  struct Case { const char* method; bool sent; };
  const Case cases[] = {{"get", true}, {"Post", true}, {"PUT", false}, {"delete", false}, {"", false}};
  for (const auto& c : cases) {
    // Emptied for each case, so that the journal's size counts this case's requests alone.
    backend_->clearJournal();
    Outcome o;
    auto engine = VRHttpAPI::request(VRHttpAPI::backendURL("/category/getCategories"), c.method, {},
                                     o.success(), o.failure());
    EXPECT_TRUE(engine) << "the engine is returned in every case";
    // A refused method is waited for like any answer: it is reported through the failure callback
    // and must arrive on the main queue too.
    ASSERT_TRUE(waitFor([&] { return o.calls > 0; })) << c.method;
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.onMain);
    if (c.sent) {
      EXPECT_EQ(backend_->journal().size(), 1u) << c.method;
    } else {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->kind, HttpError::Kind::kUnsupportedMethod);
      // Nothing was sent, so there is an error without a response.
      EXPECT_FALSE(o.response);
      EXPECT_TRUE(backend_->journal().empty()) << "nothing is sent for " << c.method;
    }
  }
}

// Bends the answer in one way per row and checks which kind of error comes out, or that none does.
TEST_F(BackendTest, TransportAndAnswerFailuresReachTheFailureCallback) {
  const std::string path = "/category/getCategories";
  struct Case {
    const char* what;
    loopback::Fault fault;
    std::optional<HttpError::Kind> kind;  // nothing: success
    // 0 means that no response is expected, so the status is not compared.
    long status;
  };
  // Starts from a fault that changes nothing and lets the row set a single field, so the outcome
  // can be put down to that field.
  auto f = [](auto set) {
    loopback::Fault x;
    set(x);
    return x;
  };
  // A body that parses but is not an object is kNotObject, while an empty, cut or non-JSON body is
  // kNotJson, still with status 200. Text/html is accepted when the body is JSON. A "msg" other
  // than "success" is no failure at this level: it reaches the success callback, and the caller
  // has to read it.
  const Case cases[] = {
      {"status 500", f([](auto& x) { x.status = 500; }), HttpError::Kind::kStatus, 500},
      {"status 404", f([](auto& x) { x.status = 404; }), HttpError::Kind::kStatus, 404},
      {"wrong content type", f([](auto& x) { x.contentType = "image/png"; }), HttpError::Kind::kContentType, 200},
      {"JSON list", f([](auto& x) { x.body = "[1,2]"; }), HttpError::Kind::kNotObject, 200},
      {"JSON text", f([](auto& x) { x.body = "\"text\""; }), HttpError::Kind::kNotObject, 200},
      {"not JSON", f([](auto& x) { x.body = "<html>"; }), HttpError::Kind::kNotJson, 200},
      {"empty body", f([](auto& x) { x.body = ""; }), HttpError::Kind::kNotJson, 200},
      {"cut short", f([](auto& x) { x.truncate = true; }), HttpError::Kind::kNotJson, 200},
      {"stall past the time-out", f([](auto& x) { x.stall = true; }), HttpError::Kind::kTimeout, 0},
      {"JSON served as text/html", f([](auto& x) { x.contentType = "text/html; charset=utf-8"; }), std::nullopt, 200},
      {"msg other than success", f([](auto& x) { x.body = R"({"msg":"请稍后","result":{}})"; }), std::nullopt, 200},
      {"short delay", f([](auto& x) { x.delayMs = 100; }), std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->setFault(path, c.fault);
    // Only the stalled request waits for the time-out, shortened; the others keep the configured
    // one, so that a slow machine does not turn them into time-outs.
    HttpEngine::setRequestTimeoutForTesting(c.fault.stall ? 1500 : 0);
    Outcome o;
    VRHttpAPI::category_getCategories(0, o.success(), o.failure());
    ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
    backend_->clearFaults();
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.onMain);
    // For the success rows an answer is enough; there is no error to look at.
    if (!c.kind) {
      EXPECT_TRUE(o.answer);
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, *c.kind) << o.error->message;
    if (c.status) {
      ASSERT_TRUE(o.response);
      EXPECT_EQ(o.response->statusCode, c.status);
    }
  }
  // Nothing listens any more: a transport failure without a response.
  backend_->stop();
  Outcome o;
  VRHttpAPI::category_getCategories(0, o.success(), o.failure());
  ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::kTransport);
  EXPECT_FALSE(o.response);
}

// The play service sends a replaced answer from the one copy it keeps: each request gets all of it,
// and the fault's other bends (status, content type, a cut or replaced body) still apply.
TEST_F(BackendTest, AReplacedPlayAnswerGoesWholeToEveryRequestWithTheFaultsOtherBends) {
  // The title alone is one MiB, so an answer that arrives only in part cannot pass the comparison
  // below. "hd2" is an explicit empty array to keep the shape of a play answer.
  const Json plain{{"status", "success"}, {"results", {{"hd2", Json::array()}}}, {"title", std::string(1 << 20, 't')}};
  // Makes the fault that carries the plain answer first and bends it afterwards, so a row can
  // override what answerFault has set.
  const auto with = [&](auto bend) {
    loopback::Fault f = servicestest::answerFault(plain.dump());
    bend(f);
    return f;
  };
  struct Case {
    const char* what;
    loopback::Fault fault;
    std::optional<HttpError::Kind> kind;  // nothing: an answer
    long status;
    bool replaced;  // the answer is the fault's body, not the play answer
  };
  const Case cases[] = {
      {"as it is", with([](auto&) {}), std::nullopt, 200, false},
      {"status 500", with([](auto& x) { x.status = 500; }), HttpError::Kind::kStatus, 500, false},
      {"wrong content type", with([](auto& x) { x.contentType = "image/png"; }), HttpError::Kind::kContentType, 200, false},
      {"cut short", with([](auto& x) { x.truncate = true; }), HttpError::Kind::kNotJson, 200, false},
      {"body replaced", with([](auto& x) { x.body = R"({"e":{"code":-1}})"; }), std::nullopt, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->setFault("/common/v3/play", c.fault);
    // Two requests under the same fault: if the first used up or altered the kept copy, the second
    // would show it.
    for (int request = 0; request < 2; ++request) {
      SCOPED_TRACE(request);
      Outcome o;
      VRHttpAPI::get_m3u8_by_vid(Json(backend_->catalogue().front().id), o.success(), o.failure());
      ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
      EXPECT_EQ(o.calls, 1);
      // In every row, failures included, the server did reply, so a response must be there.
      ASSERT_TRUE(o.response);
      EXPECT_EQ(o.response->statusCode, c.status);
      if (c.kind) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, *c.kind) << o.error->message;
        continue;
      }
      ASSERT_TRUE(o.answer) << (o.error ? o.error->message : "");
      if (c.replaced) {
        // A body set by the bend takes the place of the play answer and is compared as it stands,
        // without decoding.
        EXPECT_EQ(*o.answer, Json::parse(*c.fault.body));
        continue;
      }
      const auto info = appservices::videoInfoFromPlayAnswer(*o.answer);
      ASSERT_TRUE(info);
      // Written as a bool because EXPECT_EQ would print both values on a mismatch, and each is
      // over a megabyte.
      EXPECT_TRUE(*info == plain);
    }
    backend_->clearFaults();
  }
}

TEST_F(BackendTest, CancelledRequestEndsInTheFailureCallbackOnce) {
  // Stalled, so that the request is still open when it is cancelled and no real answer can get in
  // first.
  backend_->setFault("/category/getCategories", servicestest::stallFault());
  Outcome o;
  auto engine = VRHttpAPI::category_getCategories(0, o.success(), o.failure());
  engine->cancelRequest();
  ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
  backend_->clearFaults();
  // Give a second callback the chance to arrive (there must be none).
  platform::run_main_until([] { return false; }, 200);
  EXPECT_EQ(o.calls, 1);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::kCancelled);
}

// Sends damaged play answers through the whole chain of request, decoding, model and segments, and
// checks at which stage each one is stopped.
TEST_F(BackendTest, BadPlayAnswersGiveAClearFailureOrAnAnswerWithoutTheBadSegment) {
  const loopback::Video& video = backend_->catalogue().front();
  // Only the form of this address matters; nothing in the test fetches it.
  const std::string seg_url = "http://127.0.0.1:1/fileid/f/s.mp4?vid=v";
  // Builds an answer that is right in all but the given results. Keys in extra replace those at
  // the top level, which is how a row swaps sid_data for a list.
  auto answer = [&](Json results, Json extra = Json::object()) {
    Json j{{"status", "success"}, {"sid_data", {{"sid", "s"}, {"token", "t"}, {"oip", "1"}}},
           {"results", results}};
    j.update(extra);
    return j.dump();
  };
  // url and fileid are taken as Json rather than text, so that a row can put a number in their
  // place.
  auto seg = [&](Json url, Json fileid) {
    return Json{{"url", url}, {"fileid", fileid}, {"id", 1}, {"seconds", 2}, {"size", 10}};
  };
  // Adds 1 to 16 spaces, so even a text of whole blocks gets a block of filler.
  auto space_filled = [](std::string s) {
    s.append(16 - s.size() % 16, ' ');
    return s;
  };
  // A well-formed "data" and the same text with line breaks in it (as a MIME encoder writes them).
  // 64 breaks add 48 bytes to what the text decodes to, so it still decodes to whole cipher blocks:
  // the answer is refused because the breaks are not skipped, not because of its length.
  Json long_answer = Json::parse(answer({{"hd2", {seg(seg_url, "f")}}}));
  // Lengthens the answer until its Base64 has at least 256 characters. That is 64 groups of four,
  // one for each line break put in below.
  long_answer["title"] = std::string(200, 't');
  std::string nul_filled = long_answer.dump();
  nul_filled.append(16 - nul_filled.size() % 16, '\0');
  const std::string good_data = Base64::encode(
      *AES::AESEncryptWithPassphrase(nul_filled, appservices::services_config()->answer_key, 128));
  ASSERT_GE(good_data.size(), 256u);
  std::string broken_data;
  // Copies the text in groups of four and puts a break after each of the first 64 groups. The
  // groups themselves stay whole, so apart from the breaks the text is the same.
  for (size_t i = 0; i < good_data.size(); i += 4) {
    broken_data += good_data.substr(i, 4);
    if (i / 4 < 64) broken_data += "\n";
  }
  ASSERT_EQ(Base64::decode(broken_data)->size() % 16, 0u);
  // The stages in the order they are passed: the answer decodes, PlayInfo accepts it, the quality
  // has a list. Each value but the last names the first stage that gives nothing.
  enum Want { kNoVideoInfo, kNoPlayInfo, kNoSegments, kSegments };
  struct Case {
    const char* what;
    loopback::Fault fault;
    Want want;
    size_t segments;  // for kSegments: how many hd2 segments remain
  };
  // No segments and zero segments differ: kNoSegments means there is no usable list, while
  // kSegments with 0 means the list was read and its entries were all dropped. A null "results"
  // stops at PlayInfo, but one of another wrong type is found only when segments are read. One bad
  // entry does not take its good neighbours with it, and the scheme is compared without regard to
  // case.
  const std::vector<Case> cases = {
      {"data of a length not a multiple of 4", servicestest::bodyFault(R"({"data":"QUJDRA="})"), kNoVideoInfo, 0},
      {"data that is a number", servicestest::bodyFault(R"({"data":12345678})"), kNoVideoInfo, 0},
      {"no data", servicestest::bodyFault(R"({"e":{"code":-1}})"), kNoVideoInfo, 0},
      {"well-formed data", servicestest::bodyFault(Json{{"data", good_data}}.dump()), kSegments, 1},
      {"the same data with line breaks", servicestest::bodyFault(Json{{"data", broken_data}}.dump()),
       kNoVideoInfo, 0},
      {"data under a wrong key", servicestest::keyFault("0000000000000000"), kNoVideoInfo, 0},
      {"data that decrypts to NULs only",
       servicestest::answerFault(std::string(32, '\0')), kNoVideoInfo, 0},
      {"space filler instead of NULs",
       servicestest::answerFault(space_filled(answer({{"hd2", {seg(seg_url, "f")}}}))), kSegments, 1},
      {"status not ok", servicestest::answerFault(R"({"status":"failed","results":{}})"), kNoPlayInfo, 0},
      {"status a number", servicestest::answerFault(R"({"status":1,"results":{}})"), kNoPlayInfo, 0},
      {"results null", servicestest::answerFault(answer(nullptr)), kNoPlayInfo, 0},
      {"results a list", servicestest::answerFault(answer(Json::array({1, 2}))), kNoSegments, 0},
      {"results a text", servicestest::answerFault(answer("hd2")), kNoSegments, 0},
      {"a quality that is not a list", servicestest::answerFault(answer({{"hd2", "x"}})), kNoSegments, 0},
      {"segment url a number",
       servicestest::answerFault(answer({{"hd2", {seg(5, "f"), seg(seg_url, "f")}}})), kSegments, 1},
      {"segment fileid a number",
       servicestest::answerFault(answer({{"hd2", {seg(seg_url, 7), seg(seg_url, "f")}}})), kSegments, 1},
      {"segment url with a line break",
       servicestest::answerFault(answer({{"hd2", {seg("http://127.0.0.1:1/a\nb?x=1", "f")}}})), kSegments, 0},
      {"segment url with a space",
       servicestest::answerFault(answer({{"hd2", {seg("http://127.0.0.1:1/a b?x=1", "f")}}})), kSegments, 0},
      {"segment url of another scheme",
       servicestest::answerFault(answer({{"hd2", {seg("file:///etc/passwd?x=1", "f"),
                                                     seg("ftp://127.0.0.1/x?y=1", "f"),
                                                     seg("HTTPS://127.0.0.1/ok?y=1", "f")}}})),
       kSegments, 1},
      {"segment entry not an object", servicestest::answerFault(answer({{"hd2", {1, "x", nullptr}}})), kSegments, 0},
      {"sid_data a list", servicestest::answerFault(answer({{"hd2", {seg(seg_url, "f")}}}, {{"sid_data", {1}}})),
       kSegments, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->setFault("/common/v3/play", c.fault);
    Outcome o;
    std::optional<Json> info;
    // Malformed input must come back as an empty result. An exception would end the test at the
    // first such row.
    EXPECT_NO_THROW(info = video_info_for(video.id, &o));
    ASSERT_EQ(o.calls, 1);
    if (c.want == kNoVideoInfo) {
      EXPECT_FALSE(info);
      continue;
    }
    ASSERT_TRUE(info);
    auto play = PlayInfo::Instance(*info);
    if (c.want == kNoPlayInfo) {
      EXPECT_FALSE(play);
      continue;
    }
    ASSERT_TRUE(play);
    auto segs = play->segments("hd2");
    if (c.want == kNoSegments) {
      EXPECT_FALSE(segs);
      continue;
    }
    ASSERT_TRUE(segs);
    EXPECT_EQ(segs->size(), c.segments);
    for (const auto& s : *segs) EXPECT_TRUE(appservices::isSafeSegmentURL(s.url)) << s.url;
  }
}

// Collects the log lines of a failing play request and searches them for the values that the
// server really received.
TEST_F(BackendTest, SignedRequestValuesNeverReachALogLine) {
  std::vector<std::string> lines;
  std::mutex m;
  // The sink takes the lock because a line may be logged on another thread than the one running
  // the test. It writes into locals, so it must not stay installed once the test ends.
  platform::set_log_sink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(l);
  });
  platform::set_log_to_stdout(false);
  // The error status sends the request down the failure path, so what is logged about a failed
  // request is covered as well.
  backend_->setFault("/common/v3/play", servicestest::statusFault(500));
  Outcome o;
  VRHttpAPI::get_m3u8_by_vid(Json(backend_->catalogue().front().id), o.success(), o.failure());
  ASSERT_TRUE(waitFor([&] { return o.calls > 0; }));
  // Taken out as soon as the callback has come, before the lines are read.
  platform::set_log_sink({});
  platform::set_log_to_stdout(true);
  const auto journal = backend_->journal();
  const auto* e = last_on(journal, "/common/v3/play");
  ASSERT_TRUE(e);
  std::lock_guard<std::mutex> lock(m);
  // Together with the mentioned flag this keeps the test from passing on silence: there must be
  // lines, and one of them must name the play path.
  ASSERT_FALSE(lines.empty());
  bool mentioned = false;
  for (const auto& l : lines) {
    mentioned = mentioned || l.find("/common/v3/play") != std::string::npos;
    // The values come from the journal, so it is this request's own signature, ids and time that
    // are searched for.
    for (const char* key : {"_s_", "guid", "did", "_t_"})
      EXPECT_EQ(l.find(param_of(*e, key)), std::string::npos) << key << " in: " << l;
    EXPECT_EQ(l.find(appservices::services_config()->signing_secret), std::string::npos);
  }
  EXPECT_TRUE(mentioned);
  // Masks the values of "_s_" and "token" but keeps their keys, the order and the other
  // parameters, so a logged address can still be recognised.
  EXPECT_EQ(appservices::redactRequestURL("http://h/p?a=1&_s_=abc&token=t&x=2"),
            "http://h/p?a=1&_s_=***&token=***&x=2");
}

// --- the play answer model ---------------------------------------------------------------------

TEST(PlayAnswer, ModelEdgeCases) {
  servicestest::use_scratch_home("playinfo");
  // PlayInfo needs an object with status "success" and a "results" that is present and not null;
  // lacking either, Instance gives nothing.
  EXPECT_FALSE(PlayInfo::isPlayInfo(Json{{"status", "failed"}}));
  EXPECT_FALSE(PlayInfo::Instance(Json{{"status", "failed"}, {"results", Json::object()}}));
  EXPECT_FALSE(PlayInfo::Instance(Json{{"status", "success"}}));
  EXPECT_FALSE(PlayInfo::Instance(Json{{"status", "success"}, {"results", nullptr}}));
  EXPECT_FALSE(PlayInfo::Instance(Json::array()));
  EXPECT_FALSE(PlayInfo::Instance(std::nullopt));
  // The smallest answer that is accepted, with the extra keys laid over it, so that each check
  // below differs from it in one respect.
  auto with = [](Json extra) {
    Json j{{"status", "success"}, {"results", Json::object()}};
    j.update(extra);
    return PlayInfo::Instance(j);
  };
  // What counts is that the key is there, not its value: even false and null give true.
  EXPECT_TRUE(with({{"interact", false}})->interact());
  EXPECT_TRUE(with({{"interact", nullptr}})->interact());
  EXPECT_FALSE(with(Json::object())->interact());
  // "type" has to be a list that holds "panorama"; the same word as plain text does not count.
  EXPECT_EQ(with({{"type", {"panorama"}}})->panorama(), "panorama");
  EXPECT_EQ(with({{"type", {"normal"}}})->panorama(), std::nullopt);
  EXPECT_EQ(with({{"type", "panorama"}})->panorama(), std::nullopt);
  EXPECT_EQ(with(Json::object())->panorama(), std::nullopt);

  // Expected tokens come from the openssl tool: the plain text space-filled to whole blocks,
  // AES-128-ECB under `key_hex`, Base64, then "+", "/" and "=" escaped.
  auto token_by_tool = [](const std::string& key_hex, std::string plain) {
    plain.append(16 - plain.size() % 16, ' ');
    bool ok = false;
    const std::string b64 = servicestest::openssl(
        "base64 -A", servicestest::openssl("enc -aes-128-ecb -nopad -K " + key_hex, plain), &ok);
    EXPECT_TRUE(ok);
    std::string escaped;
    for (char ch : b64) {
      if (ch == '+') escaped += "%2B";
      else if (ch == '/') escaped += "%2F";
      else if (ch == '=') escaped += "%3D";
      else escaped.push_back(ch);
    }
    return escaped;
  };
  // The device ids as an address carries them: every byte but letters, digits and "-_.~" escaped.
  auto escaped_id = [](const std::string& id) {
    std::string out;
    // Unsigned, because std::isalnum is undefined for negative values, which a plain char can have
    // for bytes above 127.
    for (unsigned char ch : id) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else {
        // Room for the percent sign, two hex digits and the closing NUL; a space becomes %20.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  };
  const std::string ep_key = appservices::services_config()->ep_key;
  const std::string did = escaped_id(RWZBConfig::sharedInstance().did());
  const std::string guid = escaped_id(RWZBConfig::sharedInstance().guid());

  // Missing sid_data and file id: "(null)" in the token's text and in the address, which is still
  // built.
  auto bare = with(Json::object());
  auto url = bare->getRealM3U8Url("http://127.0.0.1/s?a=1", std::nullopt);
  ASSERT_TRUE(url);
  // The token's key is the first 16 bytes of the ep key text, as AES-128 takes 16. The brackets of
  // "(null)" go into the address unescaped.
  EXPECT_EQ(*url, "http://127.0.0.1/s?a=1&ep=" +
                      token_by_tool(servicestest::hex(ep_key.substr(0, 16)), "(null)_(null)_(null)") +
                      "&sid=(null)&ctype=21&token=(null)&ev=1&oip=(null)&did=" + did);
  // sid, token and oip are escaped in the address and enter the token as they are.
  auto odd = with({{"videoid", "XNjQ0MTk2"},
                   {"sid_data", {{"sid", "a b&c"}, {"token", "t=1"}, {"oip", "1/2"}}}});
  url = odd->getRealM3U8Url("http://127.0.0.1/s?a=1", std::string("f"));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1/s?a=1&ep=" +
                      token_by_tool(servicestest::hex(ep_key.substr(0, 16)), "a b&c_f_t=1") +
                      "&sid=a%20b%26c&ctype=21&token=t%3D1&ev=1&oip=1%2F2&did=" + did);
  // The same object with the same file id gives no address when the base is not a web address.
  EXPECT_FALSE(odd->getRealM3U8Url("javascript:alert(1)", std::string("f")));
  // The older token: sid_videoid_token under the "ep" key text read as Base64 (its bytes, filled
  // with zeros to 16, are the AES key); its address carries the device GUID where the current one
  // carries the did, and leaves the file id alone.
  bool ok = false;
  std::string older_key_hex = servicestest::hex(servicestest::openssl("base64 -d -A", ep_key, &ok));
  ASSERT_TRUE(ok);
  // 32 hex digits are the 16 bytes of an AES-128 key. The resize below fills a shorter key with
  // '0' digits, that is with zero bytes, and this check makes sure that it never cuts one.
  ASSERT_LE(older_key_hex.size(), 32u);
  older_key_hex.resize(32, '0');
  const std::string older_ep = token_by_tool(older_key_hex, "a b&c_XNjQ0MTk2_t=1");
  EXPECT_EQ(odd->getEp(), older_ep);
  EXPECT_EQ(odd->getRealM3U8Url("http://127.0.0.1/s?a=1"),
            "http://127.0.0.1/s?a=1&ep=" + older_ep +
                "&sid=a%20b%26c&ctype=21&token=t%3D1&ev=1&oip=1%2F2&did=" + guid);
  // The file id is still the one given to the two-argument calls above.
  EXPECT_EQ(odd->fileid(), "f");

  // The m3u8 family by the hdType setting.
  auto lists = with({{"results",
                      {{"m3u8_mp4", {{{"url", "u2"}, {"id", 2}, {"seconds", 3}, {"size", 4}},
                                     {{"url", "u1"}, {"id", 1}, {"seconds", 5}, {"size", 6}}}},
                       {"m3u8_flv", {{{"url", "f1"}, {"id", 1}}}}}}});
  // The setting lives in the shared configuration, not in the model, and chooses which list the
  // calls below read: "m3u8_hd" leads to the m3u8_mp4 list.
  RWZBConfig::sharedInstance().setHdType(std::string("m3u8_hd"));
  EXPECT_EQ(lists->getM3U8Count(), 2u);
  // Positions count from 0 and ids from 1, and the list is stored in reverse on purpose. Position
  // 0 means id 1, which is the second entry, with "u1" and size 6; position 1 means id 2, with 3
  // seconds.
  EXPECT_EQ(lists->getM3U8UrlByPosition(0), Json("u1")) << "found by id when out of place";
  EXPECT_EQ(lists->getM3U8SecondsByPosition(1), Json(3));
  EXPECT_EQ(lists->getM3U8SizeByPosition(0), Json(6));
  EXPECT_EQ(lists->getM3U8UrlByPosition(2), std::nullopt) << "one past the end";
  RWZBConfig::sharedInstance().setHdType(std::string("m3u8_flv"));
  // The same object follows the changed setting at once, without being built again.
  EXPECT_EQ(lists->getM3U8UrlByPosition(0), Json("f1"));
  EXPECT_EQ(with(Json::object())->getM3U8(), std::nullopt);

  // Decoding: a text followed by NULs parses; NULs only keep one and give nothing.
  const std::string key = "plok7huj2mn9vbtr";
  // Encrypts under a key of the test's own, which is also passed to the decoder. Both plain texts
  // used are whole blocks: 7 + 25 and 32 bytes.
  auto data_of = [&](std::string plain) {
    return Json{{"data", Base64::encode(*AES::AESEncryptWithPassphrase(plain, key, 128))}};
  };
  EXPECT_TRUE(appservices::videoInfoFromPlayAnswer(data_of(std::string("{\"a\":1}") + std::string(25, '\0')), key));
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(data_of(std::string(32, '\0')), key));
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(Json{{"data", "abc"}}, key));
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(Json::array(), key));
  // Shows the filler rule by length: 15 bytes get 1 space and make one block, 16 get another 16
  // and make two, and an empty text becomes one block of 16 spaces.
  EXPECT_EQ(DVEngineCryptManager::encryptedDataForData(std::string(15, 'a'), key)->size(), 16u);
  EXPECT_EQ(DVEngineCryptManager::encryptedDataForData(std::string(16, 'a'), key)->size(), 32u);
  EXPECT_EQ(DVEngineCryptManager::encryptedDataForData("", key),
            AES::AESEncryptWithPassphrase(std::string(16, ' '), key, 128));
  auto round = DVEngineCryptManager::decryptedStringForString(
      *DVEngineCryptManager::encryptedStringForString("abc", key), key);
  // Decrypting does not remove the filler: 3 letters come back with 13 spaces, and the caller has
  // to deal with them.
  EXPECT_EQ(round, "abc" + std::string(13, ' '));
  // An "=" before the last letter of a group is not valid Base64 and gives an empty result.
  EXPECT_FALSE(DVEngineCryptManager::decryptedStringForString("QQ=A", key));
}

// Tests the loopback play service itself: it has to be strict, or the client tests that rely on it
// would prove little.
TEST_F(BackendTest, PlayServiceRefusesAnyParameterOrSignatureItDoesNotExpect) {
  const std::string vid = backend_->catalogue().front().id;
  // Read once, so the addresses in this test share one time and differ only in what was bent.
  const double now = platform::date_now().seconds_since_1970;
  // The bend works on the finished, signed list and nothing is signed again afterwards, so the
  // server sees exactly that change.
  auto url_with = [&](const std::function<void(appservices::Params&)>& bend) {
    auto p = VRHttpAPI::playRequestParams(Json(vid), now);
    bend(p);
    return VRHttpAPI::playURL() + "?" + appservices::encodeParams(p);
  };
  // Returns a bend that replaces the value of one key. It captures by copy because it is stored in
  // the table and runs after this call has returned.
  auto set = [](const char* key, std::string value) {
    return [key, value](appservices::Params& p) {
      for (auto& x : p)
        if (x.key == key) x.value = value;
    };
  };
  // The unchanged request has to pass first; otherwise the refusals below could have a cause other
  // than the bend.
  EXPECT_EQ(servicestest::fetch(url_with([](auto&) {})).status, 200) << "the request as the client makes it";
  struct Case { const char* what; std::function<void(appservices::Params&)> bend; };
  std::vector<Case> cases = {
      {"wrong signature", set("_s_", std::string(32, '0'))},
      {"stale time", set("_t_", std::to_string(static_cast<long>(now) - 3600))},
      {"time not a number", set("_t_", "12ab")},
      {"wrong partner id", set("pid", "0a7c94e1d3b82f6c")},
      {"mobile network", set("network", "4G")},
      {"another ctype", set("ctype", "20")},
      {"guid not 32 hex digits", set("guid", "ABC")},
      {"empty did", set("did", "")},
  };
  // Adds a row for each of the thirteen parameters with that one left out. The key serves as the
  // row's name in a failure message.
  for (const char* key : {"pid", "id", "format", "ver", "guid", "ctype", "encode", "did", "operator",
                          "network", "_t_", "_e_", "_s_"}) {
    cases.push_back({key, [key](appservices::Params& p) {
                       std::erase_if(p, [&](const appservices::Param& x) { return x.key == key; });
                     }});
  }
  for (const auto& c : cases) {
    auto got = servicestest::fetch(url_with(c.bend));
    EXPECT_EQ(got.status, 403) << c.what << ": " << got.body;
  }
  // An unknown video is no refusal by status: it comes as 200 with a body that holds no video
  // info, so a client has to find this out by decoding.
  auto unknown = servicestest::fetch(url_with(set("id", "no-such-video")));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_FALSE(appservices::videoInfoFromPlayAnswer(Json::parse(unknown.body)));
}
