#include "app/playback/video_info.h"

#include "app/services/play_info.h"
#include "app/services/vr_http_api.h"

namespace appplayback {

void requestVideoInfo(const std::string& videoID, VideoInfoBlock success, VideoInfoFailure failure) {
  VRHttpAPI::get_m3u8_by_vid(
      apputils::Json(videoID),
      [videoID, success](const apputils::Json& answer, const appservices::HttpResponse&) {
        if (success) success(appservices::videoInfoFromPlayAnswer(answer), videoID);
      },
      [failure](const appservices::HttpError& error, const std::optional<appservices::HttpResponse>&) {
        if (failure) failure(error);
      });
}

}  // namespace appplayback
