/*
 * Presents a GL surface and, while read-back is on, keeps the last frame it could read as an
 * image, handed out under the same mutex as the frame count.
 */
#include "platform/ui/gl_view_layer.h"

#include "platform/ui/image.h"

namespace platform::ui {

int GlViewLayer::present() {
  if (!gl_) return -1;
  const int rc = gl_->present();
  if (rc != 0) return rc;
  std::shared_ptr<const Image> frame;
  if (read_back_.load()) {
    std::vector<uint32_t> pixels = pool_->take(static_cast<size_t>(gl_->width()) * static_cast<size_t>(gl_->height()));
    if (gl_->readPresentedArgb(pixels)) frame = pool_->make(gl_->width(), gl_->height(), contentsScale(), std::move(pixels));
  }
  std::lock_guard<std::mutex> lock(frame_mutex_);
  ++frames_;
  // A failed read-back keeps the previous image; with read-back off the null frame replaces it.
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
