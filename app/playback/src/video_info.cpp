#include "app/playback/video_info.h"

#include <memory>
#include <utility>
#include <vector>

#include "app/playback/vr_play_item.h"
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

// The tree's identity while it is moved from the worker to the screen: the address of its member
// table, which a move of the Json hands on and a copy does not.
const void* treeKey(const std::optional<apputils::Json>& info) {
  return info && info->is_object() ? static_cast<const void*>(info->get_ptr<const apputils::Json::object_t*>()) : nullptr;
}

// Main thread only: the item made for the tree whose `success` call runs now.
struct Handoff {
  const void* key = nullptr;
  std::string videoID;
  std::shared_ptr<VRPlayItem> item;
};
Handoff& handoff() {
  static Handoff h;
  return h;
}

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
        // Only the encrypted text is taken on the main thread, and taken rather than copied: a
        // copy of a 7.4 MB text faults in as many fresh pages there (0.1-0.2 s on a loaded
        // machine). The engine hands each answer, which it does not hold as const, to this one
        // callback and lets it go afterwards, so nothing reads the text after it has moved. The
        // key is read here, where the configuration is read.
        std::string data;
        bool hasData = false;
        if (answer.is_object()) {
          auto it = answer.find("data");
          if (it != answer.end() && it->is_string()) {
            data.swap(const_cast<std::string&>(it->get_ref<const std::string&>()));
            hasData = true;
          }
        }
        std::string key = appservices::services_config()->answer_key;
        auto pending = std::make_shared<Pending>(Pending{videoID, success});
        decodeQueue().addOperation([data = std::move(data), hasData, key = std::move(key),
                                    pending = std::move(pending)]() mutable {
          SharedInfo info = hasData ? decode(std::move(data), key) : std::make_shared<std::optional<apputils::Json>>();
          // The item the screen plays, with every segment's address made: a long answer's
          // segments take as long as its decoding.
          auto item = VRPlayItem::preparedFrom(*info);
          platform::main_post(
              [info = std::move(info), item = std::move(item), pending = std::move(pending)]() mutable {
                Handoff& h = handoff();
                h = {treeKey(*info), pending->videoID, std::move(item)};
                if (pending->success) pending->success(std::move(*info), pending->videoID);
                // An item no screen took goes with the rest to the worker.
                std::shared_ptr<VRPlayItem> untaken = std::move(h.item);
                h = {};
                pending.reset();
                // Whatever the callback did not take is freed on the worker.
                decodeQueue().addOperation([doomed = std::move(info), untaken = std::move(untaken)]() mutable {
                  untaken.reset();
                  doomed.reset();
                });
              },
              "play answer");
        });
      },
      [failure](const appservices::HttpError& error, const std::optional<appservices::HttpResponse>&) {
        if (failure) failure(error);
      });
}

std::shared_ptr<VRPlayItem> takePreparedItem(const std::optional<apputils::Json>& videoInfo, const std::string& videoID) {
  Handoff& h = handoff();
  const void* key = treeKey(videoInfo);
  if (!key || key != h.key || videoID != h.videoID) return nullptr;
  h.key = nullptr;  // one screen takes it
  return std::move(h.item);
}

void releaseOnWorker(std::shared_ptr<const void> value) {
  if (!value) return;
  decodeQueue().addOperation([doomed = std::move(value)]() mutable { doomed.reset(); });
}

}  // namespace appplayback
