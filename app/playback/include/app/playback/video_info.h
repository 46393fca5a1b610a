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
// that has no segments); it holds the members the app reads of the answer, except the segment
// lists of the stream types ("flvhd", "mp4", "hd2", "3gphd", "hd3"): those are read once, on a
// worker as the decoding is, into the play item, and live there only. A screen made during
// `success` for the video id takes that item (`takePreparedItem`); `videoInfo` is best moved to it
// (a long answer's tree takes long to copy). `failure` is called instead when the request itself
// failed. Both on the main loop. Whatever `success` leaves of `videoInfo` is freed on the worker.
using VideoInfoBlock = std::function<void(std::optional<apputils::Json>&& videoInfo, const std::string& videoID)>;
using VideoInfoFailure = std::function<void(const appservices::HttpError& error)>;

void requestVideoInfo(const std::string& videoID, VideoInfoBlock success, VideoInfoFailure failure);

// Main thread: the play item made on the worker for the answer of `videoID`, when a `success` call
// is running for that answer and `videoInfo` carries no stream type's list of its own (it is that
// answer's, moved or copied); the first caller takes it. Null otherwise (the caller makes the item
// itself, from `videoInfo`).
std::shared_ptr<VRPlayItem> takePreparedItem(const std::optional<apputils::Json>& videoInfo, const std::string& videoID);

// Lets go of `value` on the play answers' worker: a long answer's tree takes as long to free as to
// build, which the main thread must not do.
void releaseOnWorker(std::shared_ptr<const void> value);

}  // namespace appplayback
