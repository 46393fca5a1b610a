// What a benchmark that drives a media pipeline by hand gives it: a listener that notes whether
// preparing ended well, and a render owner that always lets it draw.
#pragma once

#include <atomic>

#include "engine/output/urender.h"
#include "engine/pipeline/quvix_constants.h"
#include "engine/pipeline/quvix_listener.h"

namespace bench {

class PrepareEvents : public QuvixListener {
 public:
  void notify(int msg, int, int) override {
    if (msg == MEDIA_INFO_PREPARED) prepared = true;
    if (msg == MEDIA_INFO_PREPARE_ERROR || msg == MEDIA_INFO_DATA_SOURCE_ERROR) failed = true;
  }
  void onFatal(int, int, const char*) override {}
  std::atomic<bool> prepared{false}, failed{false};
};

class DrawingOwner : public URenderOwner {
 public:
  bool isRenderEnabled() override { return true; }
  int onSnapshotData(SnapshotPixels, int, int) override { return 0; }
};

}  // namespace bench
