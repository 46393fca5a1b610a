// The GL drawing surface as a view layer: the render thread draws into the `GlLayer` and calls
// `present()`, which also reads the presented frame back (once per present, unless read-back is
// off) and keeps it, with a counter, under this layer's own mutex. `contentsImage()` hands that
// frame to the snapshot renderer on main, so a snapshot shows the video under the controls.
// The render thread holds a shared_ptr to this layer while it draws, so main may remove the view
// mid-frame.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/gl_layer.h"
#include "platform/ui/image.h"
#include "platform/ui/layer.h"

namespace platform::ui {

class GlViewLayer : public Layer {
 public:
  explicit GlViewLayer(std::shared_ptr<GlLayer> gl) : gl_(std::move(gl)) {}

  const std::shared_ptr<GlLayer>& gl() const { return gl_; }

  // Render thread, context current: presents, then reads the frame back when read-back is on.
  int present();
  void setReadBack(bool on) override { read_back_.store(on); }
  bool readBack() const { return read_back_.load(); }
  uint64_t presentedFrames() const override;

  std::shared_ptr<const Image> contentsImage() const override;
  const ImagePool& framePool() const { return *pool_; }
  const char* placeholderText() const override { return "GL"; }
  bool live() const override { return true; }

 private:
  std::shared_ptr<GlLayer> gl_;
  std::atomic<bool> read_back_{true};
  std::shared_ptr<ImagePool> pool_ = ImagePool::create();  // the frames' storage, reused
  mutable std::mutex frame_mutex_;
  std::shared_ptr<const Image> frame_;
  uint64_t frames_ = 0;
};

}  // namespace platform::ui
