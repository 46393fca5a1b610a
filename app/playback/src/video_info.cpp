#include "app/playback/video_info.h"

#include <memory>
#include <utility>

#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"

namespace appplayback {

namespace {

// Where play answers are decoded: a long one takes seconds to decode and parse, and its tree as
// long to free, none of which may hold the main thread. One at a time; kept to the end of the
// process, its tasks hold only their own values.
platform::OperationQueue& decodeQueue() {
  static platform::OperationQueue* queue = [] {
    auto* q = new platform::OperationQueue(1);
    q->setName("play-answer");
    return q;
  }();
  return *queue;
}

using SharedInfo = std::shared_ptr<std::optional<apputils::Json>>;

// The caller's side of one request. Made on the main thread and handed through the worker by
// moving only, so the callback and what it holds are let go on the main thread.
struct Pending {
  std::string videoID;
  VideoInfoBlock success;
};

// Worker: the "data" text to `videoInfo`, keeping only what the app reads of it.
SharedInfo decode(std::string data, const std::string& key) {
  auto info = std::make_shared<std::optional<apputils::Json>>(appservices::videoInfoFromPlayData(data, key, true));
  std::string().swap(data);
  return info;
}

}  // namespace

void requestVideoInfo(const std::string& videoID, VideoInfoBlock success, VideoInfoFailure failure) {
  VRHttpAPI::get_m3u8_by_vid(
      apputils::Json(videoID),
      [videoID, success](const apputils::Json& answer, const appservices::HttpResponse&) {
        // Only the encrypted text is taken on the main thread; the key is read here, where the
        // configuration is read.
        std::string data;
        bool hasData = false;
        if (answer.is_object()) {
          auto it = answer.find("data");
          if (it != answer.end() && it->is_string()) {
            data = it->get_ref<const std::string&>();
            hasData = true;
          }
        }
        std::string key = appservices::services_config()->answer_key;
        auto pending = std::make_shared<Pending>(Pending{videoID, success});
        decodeQueue().addOperation([data = std::move(data), hasData, key = std::move(key),
                                    pending = std::move(pending)]() mutable {
          SharedInfo info = hasData ? decode(std::move(data), key) : std::make_shared<std::optional<apputils::Json>>();
          platform::main_post(
              [info = std::move(info), pending = std::move(pending)]() mutable {
                if (pending->success) pending->success(*info, pending->videoID);
                pending.reset();
                // Whatever the callback did not copy is freed on the worker.
                decodeQueue().addOperation([doomed = std::move(info)]() mutable { doomed.reset(); });
              },
              "play answer");
        });
      },
      [failure](const appservices::HttpError& error, const std::optional<appservices::HttpResponse>&) {
        if (failure) failure(error);
      });
}

}  // namespace appplayback
