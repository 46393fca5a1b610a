// How a media pipeline reports: codes through `notify`, and `onFatal` for a playlist item whose
// cached data should be dropped.
#pragma once

class QuvixListener {
 public:
  virtual ~QuvixListener() = default;
  virtual void notify(int msg, int param1, int param2) = 0;
  // type QUVIX_ONFATAL_TRASHCACHE: value is a playlist item index, opaque its URL.
  virtual void onFatal(int type, int value, const char* opaque) = 0;
};

// The render thread's channel to the view; defined with the render thread.
class QuvixVideoInfoListener;
