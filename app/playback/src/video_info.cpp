#include "app/playback/video_info.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/playback/vr_play_item.h"
#include "app/services/play_info.h"
#include "app/services/services_config.h"
#include "app/services/vr_http_api.h"
#include "platform/gl_layer.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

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

// The GL driver loaded while a play answer is decoded. The driver is a large library to map and
// relocate (most of 0.1 s), and the screen's player would load it only once the answer has been
// read, which takes as long for a long answer. The loader holds a lock of its own while it
// relocates, and every thread started meanwhile waits for it: the load starts after the decoding
// worker has its thread, and mostly ends before the screen's player starts its own. The display
// stays for the process, so a later answer's turn finds it at once.
class DisplayAhead {
 public:
  ~DisplayAhead() {
    if (thread_.joinable()) thread_.join();
  }
  // Main thread only.
  void start() {
    if (loading_.load()) return;
    if (thread_.joinable()) thread_.join();  // the last one, done
    loading_.store(true);
    try {
      thread_ = platform::start_named_thread("gl-display", [this] {
        platform::GlLayer::prepareDisplay();
        loading_.store(false);
      });
    } catch (const std::system_error&) {
      // The player loads it when it needs it, as without this.
      loading_.store(false);
      platform::log_plain("play answer: no thread to load the GL driver ahead");
    }
  }

 private:
  std::atomic<bool> loading_{false};
  std::thread thread_;
};

// The main thread's own: a process that ends while the driver loads waits for the load before
// anything else of its ending runs. The main thread's thread_local objects go first when it calls
// exit; a static's destructor would run only after the handlers the driver registers while it
// loads, which take its queues down under the load (a hang, or a double free, at exit).
DisplayAhead& displayAhead() {
  thread_local DisplayAhead ahead;
  return ahead;
}

using SharedInfo = std::shared_ptr<std::optional<apputils::Json>>;

// Main thread only: the item made for the answer whose `success` call runs now.
struct Handoff {
  bool open = false;  // a `success` call runs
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

// True when `videoInfo` carries a segment list of a stream type of its own.
bool carriesStreamLists(const apputils::Json& videoInfo) {
  auto results = videoInfo.find("results");
  if (results == videoInfo.end() || !results->is_object()) return false;
  for (const std::string& type : VRPlayItem::streamTypes())
    if (results->contains(type)) return true;
  return false;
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
          SharedInfo info = std::make_shared<std::optional<apputils::Json>>();
          std::shared_ptr<VRPlayItem> item;
          {
            // The answer's segment lists are read once, into the item the screen plays, every
            // segment's address made (a long answer's take as long as its decoding); `videoInfo`
            // keeps the rest. The decrypted text goes with `answer`, here.
            appservices::PlayAnswer answer;
            if (hasData) {
              answer = appservices::playAnswerFromPlayData(std::move(data), key, VRPlayItem::streamTypes());
            }
            item = VRPlayItem::preparedFrom(answer);
            *info = std::move(answer.videoInfo);
          }
          platform::main_post(
              [info = std::move(info), item = std::move(item), pending = std::move(pending)]() mutable {
                Handoff& h = handoff();
                h = {true, pending->videoID, std::move(item)};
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
        // After the worker has its thread (see DisplayAhead).
        if (hasData) displayAhead().start();
      },
      [failure](const appservices::HttpError& error, const std::optional<appservices::HttpResponse>&) {
        if (failure) failure(error);
      });
}

std::shared_ptr<VRPlayItem> takePreparedItem(const std::optional<apputils::Json>& videoInfo, const std::string& videoID) {
  Handoff& h = handoff();
  // The answer's `videoInfo` (moved or copied) holds no lists of its own: the item stands for them.
  // One handed lists of its own plays those.
  if (!h.open || videoID != h.videoID || !videoInfo || !videoInfo->is_object() || carriesStreamLists(*videoInfo))
    return nullptr;
  return std::move(h.item);  // one screen takes it
}

void releaseOnWorker(std::shared_ptr<const void> value) {
  if (!value) return;
  decodeQueue().addOperation([doomed = std::move(value)]() mutable { doomed.reset(); });
}

}  // namespace appplayback
