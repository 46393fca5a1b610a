// The backend client: one class-level operation per server path and the signed play request. Each
// builds its parameters, starts the request on a new HttpEngine and returns that engine; the answer
// arrives on the main run loop in the success callback (a JSON object) or the failure callback.
//
// Parameters that may be absent or null are apputils::Object: std::nullopt is the absent value,
// JSON null the null object. A text goes as it is, a number as its decimal text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/services/http_engine.h"
#include "app/utils/object.h"

class VRHttpAPI {
 public:
  using Object = apputils::Object;
  using Success = appservices::SuccessBlock;
  using Failure = appservices::FailureBlock;
  using Engine = std::shared_ptr<HttpEngine>;

  // Upper-cases the method; GET and POST are sent, any other method reaches the failure callback
  // (kUnsupportedMethod) without anything being sent.
  static Engine request(const std::string& url, const std::string& method,
                        const appservices::Params& params, Success success, Failure failure);
  static apputils::Json signTD(const apputils::Json& dictionary, const Object& method,
                               const Object& offURLString);
  static apputils::Json combineParams(const apputils::Json& dictionary);

  // Collections
  static Engine favorite_collectVideo(const Object& userID, const Object& videoID, Success success,
                                      Failure failure);
  static Engine favorite_findFavorVideos(const Object& userID, int64_t pn, int64_t pl,
                                         Success success, Failure failure);
  static Engine favorite_discardVideo(const Object& userID, const Object& videoID, Success success,
                                      Failure failure);
  // User
  static Engine weChat_user_loginTemp(const apputils::Json& userinfo, Success success,
                                      Failure failure);
  static Engine weChat_user_login(const Object& code, Success success, Failure failure);
  static Engine qq_user_login(const Object& openid, const Object& access_token,
                              const Object& oauth_consumer_key, Success success, Failure failure);
  // Resource
  static Engine recommand_recommandonly_videos(const Object& rtype, int64_t pn, int64_t pl,
                                               const Object& accessUserID, Success success,
                                               Failure failure);
  static Engine category_getCategories(int64_t count, Success success, Failure failure);
  static Engine category_getVideosOfCategory(const Object& categoryID, int64_t pn, int64_t pl,
                                             const Object& accessUserID, Success success,
                                             Failure failure);
  static Engine get_m3u8_by_vid(const Object& vid, Success success, Failure failure);
  static Engine recommand_recommandonly_sortedByVv(const Object& accessUserID, int64_t pn,
                                                   int64_t pl, Success success, Failure failure);
  // Records
  static Engine playlog_playVideo(const Object& userID, const Object& videoID, Success success,
                                  Failure failure);
  static Engine playlog_findPlaylogs(const Object& userID, int64_t pn, int64_t pl, Success success,
                                     Failure failure);
  static Engine playlog_deletePlaylogs(const Object& userID, const Object& vids, Success success,
                                       Failure failure);

  // The thirteen parameters of the signed play request at time `nowSeconds` (seconds since 1970;
  // the fraction is cut off).
  static appservices::Params playRequestParams(const Object& vid, double nowSeconds);
  // "_s_": md5 of "GET:/common/v3/play:<t>:<signing secret>".
  static std::string playSignature(const std::string& t);
  // "http://" + backend host + ":" + port + path, and the play service's address.
  static std::string backendURL(const std::string& path);
  static std::string playURL();

 private:
  // A request to the app backend or the play service. While the services configuration cannot be
  // used (no readable file, or no address or secret for that server), nothing is sent: the reason,
  // naming the files looked at, goes into a log line and the failure callback gets
  // kNoConfiguration.
  static Engine backendRequest(const std::string& path, const std::string& method,
                               const appservices::Params& params, Success success,
                               Failure failure);
  static Engine playRequest(const Object& vid, Success success, Failure failure);
};
