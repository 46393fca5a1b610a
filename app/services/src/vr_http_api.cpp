/*
 * Turns calls to the backend and the play service into parameter lists and sends them through an
 * HttpEngine. The endpoint methods fill a Params list, where three small adders decide how an
 * absent, null or blank value travels, and pass it to backendRequest; play calls go through
 * playRequest, which also signs them. Both first check the shared services configuration, then
 * call request, or refuse when it is unusable. The outcome comes back through the Success or
 * Failure callback, and an engine is returned even when nothing was sent.
 */
#include "app/services/vr_http_api.h"

#include <cmath>

#include "app/services/rwzb_config.h"
#include "app/services/services_config.h"
#include "app/utils/addition.h"
#include "app/utils/common.h"
#include "platform/date.h"
#include "platform/log.h"
#include "platform/run_loop.h"

using apputils::Json;
using appservices::Param;
using appservices::Params;

namespace {

// The text a value is sent as. Absent: the parameter is left out; null: the bare key.
void add(Params& p, const char* key, const apputils::Object& value) {
  if (!value) return;
  if (value->is_null()) {
    p.push_back(Param{key, std::nullopt});
  } else if (value->is_string()) {
    p.push_back(Param{key, value->get<std::string>()});
  } else {
    // Numbers, booleans, arrays and objects go as compact JSON text, so a list of 1 and 2 is sent
    // as [1,2]. With the replace handler, invalid UTF-8 inside a nested string becomes U+FFFD; the
    // default handler would throw.
    p.push_back(Param{key, value->dump(-1, ' ', false, Json::error_handler_t::replace)});
  }
}

void addText(Params& p, const char* key, std::string value) { p.push_back(Param{key, std::move(value)}); }

// Blank (absent, null or empty) goes as the empty text.
void addBlankAsEmpty(Params& p, const char* key, const apputils::Object& value) {
  if (Common::isBlank(value)) addText(p, key, "");
  else add(p, key, value);
}

// Only the absent value goes as the empty text; null goes unchanged.
void addNilAsEmpty(Params& p, const char* key, const apputils::Object& value) {
  // Unlike addBlankAsEmpty, this lets a null through to add, which sends the bare key.
  if (!value) addText(p, key, "");
  else add(p, key, value);
}

}  // namespace

// Sends to a complete URL without looking at the configuration, so backendRequest and playRequest
// have to check it beforehand. The method is matched in upper case, which makes "get" and "GET"
// the same; both callbacks are wrapped so that an empty one is skipped.
VRHttpAPI::Engine VRHttpAPI::request(const std::string& url, const std::string& method,
                                     const Params& params, Success success, Failure failure) {
  auto engine = HttpEngine::create();
  std::string m = method;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto forward_success = [success = std::move(success)](const Json& answer,
                                                        const appservices::HttpResponse& r) {
    if (success) success(answer, r);
  };
  auto forward_failure = [failure](const appservices::HttpError& e,
                                   const std::optional<appservices::HttpResponse>& r) {
    if (failure) failure(e, r);
  };
  if (m == "GET") {
    engine->getWithUrl(url, params, forward_success, forward_failure);
  } else if (m == "POST") {
    engine->postWithUrl(url, params, forward_success, forward_failure);
  } else {
    // Nothing is sent, but the caller hears of it instead of waiting for ever.
    appservices::HttpError e;
    e.kind = appservices::HttpError::Kind::kUnsupportedMethod;
    e.domain = "zizezer.http";
    e.message = "unsupported method " + m;
    // The closure owns copies of the callback and the error, as both locals may be gone by the
    // time it runs.
    platform::main_post([forward_failure, e] { forward_failure(e, std::nullopt); });
  }
  return engine;
}

Json VRHttpAPI::signTD(const Json& dictionary, const Object&, const Object&) { return dictionary; }
Json VRHttpAPI::combineParams(const Json& dictionary) { return dictionary; }

// Joins the parts as they are, so the path must bring its own leading slash: port 8080 and
// "/playlog/playVideo" end in ":8080/playlog/playVideo".
std::string VRHttpAPI::backendURL(const std::string& path) {
  auto c = appservices::services_config();
  return "http://" + c->backend_host + ":" + std::to_string(c->backend_port) + path;
}

// The path written here is also part of the text hashed in playSignature, so the two must change
// together.
std::string VRHttpAPI::playURL() {
  return "http://" + appservices::services_config()->play_host + "/common/v3/play";
}

// A blank userID is still sent, as empty text, whereas an absent videoID drops out of the request
// altogether.
VRHttpAPI::Engine VRHttpAPI::favorite_collectVideo(const Object& userID, const Object& videoID,
                                                   Success s, Failure f) {
  Params p;
  addBlankAsEmpty(p, "userID", userID);
  add(p, "videoID", videoID);
  return backendRequest("/favorite/collectVideo", "POST", p, std::move(s), std::move(f));
}

// The numbers pn and pl go out as decimal text without a range check, so zero or a negative value
// reaches the backend unchanged.
VRHttpAPI::Engine VRHttpAPI::favorite_findFavorVideos(const Object& userID, int64_t pn, int64_t pl,
                                                      Success s, Failure f) {
  Params p;
  addBlankAsEmpty(p, "userID", userID);
  addText(p, "pn", std::to_string(pn));
  addText(p, "pl", std::to_string(pl));
  return backendRequest("/favorite/findFavorVideos", "POST", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::favorite_discardVideo(const Object& userID, const Object& videoID,
                                                   Success s, Failure f) {
  Params p;
  addBlankAsEmpty(p, "userID", userID);
  add(p, "videoID", videoID);
  return backendRequest("/favorite/discardVideo", "POST", p, std::move(s), std::move(f));
}

// Each member of userinfo becomes a parameter under its own key. Anything but an object adds none,
// and the POST still goes out, with an empty list.
VRHttpAPI::Engine VRHttpAPI::weChat_user_loginTemp(const Json& userinfo, Success s, Failure f) {
  Params p;
  if (userinfo.is_object())
    for (auto it = userinfo.begin(); it != userinfo.end(); ++it) add(p, it.key().c_str(), it.value());
  return backendRequest("//weChat/user/loginTemp", "POST", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::weChat_user_login(const Object& code, Success s, Failure f) {
  Params p;
  add(p, "code", code);
  return backendRequest("//weChat/user/login", "POST", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::qq_user_login(const Object& openid, const Object& access_token,
                                           const Object& oauth_consumer_key, Success s, Failure f) {
  Params p;
  add(p, "openid", openid);
  add(p, "access_token", access_token);
  add(p, "oauth_consumer_key", oauth_consumer_key);
  return backendRequest("//qq/user/login", "POST", p, std::move(s), std::move(f));
}

// An absent rtype is left out, while an absent accessUserID is sent as empty text.
VRHttpAPI::Engine VRHttpAPI::recommand_recommandonly_videos(const Object& rtype, int64_t pn,
                                                            int64_t pl, const Object& accessUserID,
                                                            Success s, Failure f) {
  Params p;
  add(p, "rtype", rtype);
  addText(p, "pn", std::to_string(pn));
  addText(p, "pl", std::to_string(pl));
  addNilAsEmpty(p, "accessUserID", accessUserID);
  return backendRequest("/recommand/recommandonly/videos", "GET", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::category_getCategories(int64_t /*count*/, Success s, Failure f) {
  return backendRequest("/category/getCategories", "GET", {}, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::category_getVideosOfCategory(const Object& categoryID, int64_t pn,
                                                          int64_t pl, const Object& accessUserID,
                                                          Success s, Failure f) {
  Params p;
  add(p, "categoryID", categoryID);
  addText(p, "pn", std::to_string(pn));
  addText(p, "pl", std::to_string(pl));
  addNilAsEmpty(p, "accessUserID", accessUserID);
  return backendRequest("/category/getVideosOfCategory", "GET", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::recommand_recommandonly_sortedByVv(const Object& accessUserID,
                                                                int64_t pn, int64_t pl, Success s,
                                                                Failure f) {
  Params p;
  addNilAsEmpty(p, "accessUserID", accessUserID);
  addText(p, "pn", std::to_string(pn));
  addText(p, "pl", std::to_string(pl));
  return backendRequest("/recommand/recommandonly/sortedByVv", "GET", p, std::move(s),
                 std::move(f));
}

// Here both ids are sent even when blank, unlike favorite_collectVideo, which leaves out an absent
// videoID.
VRHttpAPI::Engine VRHttpAPI::playlog_playVideo(const Object& userID, const Object& videoID,
                                               Success s, Failure f) {
  Params p;
  addBlankAsEmpty(p, "userID", userID);
  addBlankAsEmpty(p, "videoID", videoID);
  return backendRequest("/playlog/playVideo", "POST", p, std::move(s), std::move(f));
}

VRHttpAPI::Engine VRHttpAPI::playlog_findPlaylogs(const Object& userID, int64_t pn, int64_t pl,
                                                  Success s, Failure f) {
  Params p;
  addBlankAsEmpty(p, "userID", userID);
  addText(p, "pn", std::to_string(pn));
  addText(p, "pl", std::to_string(pl));
  return backendRequest("/playlog/findPlaylogs", "POST", p, std::move(s), std::move(f));
}

// When vids is an array it travels as one parameter holding its JSON text, such as ["a","b"], not
// as a repeated key.
VRHttpAPI::Engine VRHttpAPI::playlog_deletePlaylogs(const Object& userID, const Object& vids,
                                                    Success s, Failure f) {
  Params p;
  add(p, "vids", vids);
  addBlankAsEmpty(p, "userID", userID);
  return backendRequest("/playlog/deletePlaylogs", "POST", p, std::move(s), std::move(f));
}

// The digest covers the method, the path, the time and the secret, joined by colons, for example
// "GET:/common/v3/play:1700000000:" followed by the secret. The caller must send the same t as
// "_t_", or the digest no longer belongs to the request.
std::string VRHttpAPI::playSignature(const std::string& t) {
  // The text holds no percent sign, so removing percent-encoding leaves it as it is.
  return Addition::md5Digest("GET:/common/v3/play:" + t + ":" +
                             appservices::services_config()->signing_secret);
}

Params VRHttpAPI::playRequestParams(const Object& vid, double nowSeconds) {
  RWZBConfig& config = RWZBConfig::sharedInstance();
  // Drops the fraction, so 1700000000.9 gives "1700000000". This one string serves both "_t_" and
  // the signature; formatting the time twice could let them differ.
  const std::string t = std::to_string(static_cast<long>(std::trunc(nowSeconds)));
  Params p;
  addText(p, "pid", appservices::services_config()->play_partner_id);
  add(p, "id", vid);
  addText(p, "format", "1,6,5,7");
  addText(p, "ver", "1.0");
  addText(p, "guid", config.guid());
  addText(p, "ctype", "21");
  addText(p, "encode", "1");
  addText(p, "did", config.did());
  addText(p, "operator", "ios");
  addText(p, "network", "WIFI");
  addText(p, "_t_", t);
  addText(p, "_e_", "md5");
  addText(p, "_s_", playSignature(t));
  return p;
}

VRHttpAPI::Engine VRHttpAPI::get_m3u8_by_vid(const Object& vid, Success s, Failure f) {
  return playRequest(vid, std::move(s), std::move(f));
}

namespace {

// Reports a call that the configuration rules out: the same reason goes to the log and to the
// failure callback, which runs from the main loop. The returned engine is new and has no request
// started on it.
VRHttpAPI::Engine refuse(const std::string& what, const std::string& why, VRHttpAPI::Failure failure) {
  platform::log_plain("VRHttpAPI: %s not sent: %s", what.c_str(), why.c_str());
  appservices::HttpError e;
  e.kind = appservices::HttpError::Kind::kNoConfiguration;
  e.domain = "zizezer.http";
  e.message = why;
  platform::main_post([failure = std::move(failure), e] {
    if (failure) failure(e, std::nullopt);
  });
  return HttpEngine::create();
}

}  // namespace

VRHttpAPI::Engine VRHttpAPI::backendRequest(const std::string& path, const std::string& method,
                                            const Params& params, Success success,
                                            Failure failure) {
  // Holding the shared pointer keeps this configuration alive during the check, even if a reload
  // swaps in another.
  const auto config = appservices::services_config();
  // Passing false asks for a backend host but not for play settings. A recorded configuration
  // error refuses the call whatever its source, so a media port of 0 stops backend calls too.
  if (std::string why = appservices::services_config_unusable(*config, false); !why.empty())
    return refuse(path, why, std::move(failure));
  return request(backendURL(path), method, params, std::move(success), std::move(failure));
}

// Passing true to the check demands a play host and a signing secret, and it runs before the
// parameters are built because the signature uses that secret. The method has to stay GET, as
// playSignature hashes that word. The clock is read on each call, so every request is signed for
// its own time.
VRHttpAPI::Engine VRHttpAPI::playRequest(const Object& vid, Success success, Failure failure) {
  const auto config = appservices::services_config();
  if (std::string why = appservices::services_config_unusable(*config, true); !why.empty())
    return refuse("/common/v3/play", why, std::move(failure));
  return request(playURL(), "GET", playRequestParams(vid, platform::date_now().seconds_since_1970),
                 std::move(success), std::move(failure));
}
