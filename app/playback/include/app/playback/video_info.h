// From a video id to `videoInfo`: the signed play request, then the play answer's "data" through
// Base64, AES-128-ECB with the answer key, trailing NULs cut and JSON. Every opener of the
// playback screen runs it; only what it does with the outcome differs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/services/http_engine.h"
#include "app/utils/object.h"

namespace appplayback {

// `videoInfo` is none when the answer does not decode (the screen opens all the same, with an item
// that has no segments); it holds the members the app reads of the answer. `failure` is called
// instead when the request itself failed. Both on the main loop; the decoding runs on a worker.
using VideoInfoBlock = std::function<void(const std::optional<apputils::Json>& videoInfo, const std::string& videoID)>;
using VideoInfoFailure = std::function<void(const appservices::HttpError& error)>;

void requestVideoInfo(const std::string& videoID, VideoInfoBlock success, VideoInfoFailure failure);

}  // namespace appplayback
