// The render thread's channel to the view that owns the drawing surface. The thread sends a record
// with a code; the view sets its surface up (code 3), presents (code 4), or lets the thread draw
// one frame at once (code 5) by calling back into the render thread before it returns. Before any
// pipeline is connected, the thread may ask for the surface ahead (code 6): a view that can set it
// up at once (it has a frame, is active, in a window) makes its context current on the calling
// thread and returns, without waiting, drawing or presenting; the thread then prepares its drawing.
#pragma once

// Codes of QuvixVideoInfo::code.
inline constexpr int QUVIX_VIDEO_INFO_SETUP = 3;    // once per connection, before the first drawing
inline constexpr int QUVIX_VIDEO_INFO_PRESENT = 4;  // a picture was drawn: show it
inline constexpr int QUVIX_VIDEO_INFO_DRAW = 5;     // every turn: the view decides whether to draw now
inline constexpr int QUVIX_VIDEO_INFO_PREPARE = 6;  // no pipeline yet: the surface now, if it can be had

struct QuvixVideoInfo {
  void* reserved0 = nullptr;
  void* reserved1 = nullptr;
  float width = 0;   // the connected pipeline's video width
  float height = 0;  // and height
  int reserved2 = 0;
  int reserved3 = 0;
  int code = 0;
};

class QuvixVideoInfoListener {
 public:
  virtual ~QuvixVideoInfoListener() = default;
  // Called on the render thread only; the engine passes null for both state pointers.
  virtual void videoInfoNotify(const QuvixVideoInfo* info, int* state, int** state2) = 0;
};
