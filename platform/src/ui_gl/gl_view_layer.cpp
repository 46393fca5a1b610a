#include "platform/ui/gl_view_layer.h"

#include "platform/ui/image.h"

namespace platform::ui {

int GlViewLayer::present() {
  if (!gl_) return -1;
  const int rc = gl_->present();
  if (rc != 0) return rc;
  std::shared_ptr<const Image> frame;
  if (read_back_.load()) {
    const GlImage img = gl_->readPresented();
    if (!img.empty()) frame = Image::fromRgba(img.width, img.height, img.rgba.data(), contentsScale());
  }
  std::lock_guard<std::mutex> lock(frame_mutex_);
  ++frames_;
  if (frame || !read_back_.load()) frame_ = std::move(frame);
  return 0;
}

uint64_t GlViewLayer::presentedFrames() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return frames_;
}

std::shared_ptr<const Image> GlViewLayer::contentsImage() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return frame_;
}

}  // namespace platform::ui
