// The picture description a video decoder hands out with each decoded frame.
//
// Every decoded video frame is one NV12 buffer: the luma plane (dataWidth x dataHeight bytes)
// immediately followed by the interleaved chroma plane (dataWidth x dataHeight / 2 bytes).
#pragma once

// Colour range of the NV12 samples, so that drawing uses the matching YUV->RGB matrix.
enum class FrameColorRange : int {
  Video = 0,  // limited range: luma 16..235, chroma 16..240
  Full = 1,   // full range: 0..255
};

struct VideoFrameInfo {
  int imageWidth = 0;   // picture width in pixels
  int imageHeight = 0;  // picture height in pixels
  int dataWidth = 0;    // bytes per row of the luma plane in the frame buffer (>= imageWidth)
  int dataHeight = 0;   // rows of the luma plane in the frame buffer
  int pixformate = 0;   // the source stream's FFmpeg pixel format (AVPixelFormat value)
  int rotation = 0;     // always 0
  FrameColorRange colorRange = FrameColorRange::Video;
};
