// From a video id to `videoInfo`: the signed play request, then the play answer's "data" through
// Base64, AES-128-ECB with the answer key, trailing NULs cut and JSON. Every opener of the
// playback screen runs it; only what it does with the outcome differs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/http_engine.h"
#include "app/utils/object.h"

class VRPlayItem;

namespace appplayback {

// `videoInfo` is none when the answer does not decode (the screen opens all the same, with an item
// that has no segments); it holds the members the app reads of the answer. `failure` is called
// instead when the request itself failed. Both on the main loop. The decoding runs on a worker, and
// so does the making of the play item: a screen made during `success` from this very `videoInfo`,
// moved to it rather than copied (a long answer's tree takes long to copy), takes that item
// (`takePreparedItem`). Whatever `success` leaves of `videoInfo` is freed on the worker.
using VideoInfoBlock = std::function<void(std::optional<apputils::Json>&& videoInfo, const std::string& videoID)>;
using VideoInfoFailure = std::function<void(const appservices::HttpError& error)>;

void requestVideoInfo(const std::string& videoID, VideoInfoBlock success, VideoInfoFailure failure);

// Main thread: the play item made on the worker from `videoInfo` of `videoID`, when a `success` call
// is running for that very tree; null otherwise (the caller makes the item itself).
std::shared_ptr<VRPlayItem> takePreparedItem(const std::optional<apputils::Json>& videoInfo, const std::string& videoID);

// Lets go of `value` on the play answers' worker: a long answer's tree takes as long to free as to
// build, which the main thread must not do.
void releaseOnWorker(std::shared_ptr<const void> value);

}  // namespace appplayback
