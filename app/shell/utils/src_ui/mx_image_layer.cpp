#include "app/utils/mx_image_layer.h"

#include <thread>

#include "platform/run_loop.h"
#include "platform/ui/object.h"
#include "platform/ui/screen.h"

using platform::ui::Image;

std::shared_ptr<MXImageLayer> MXImageLayer::make(platform::ui::Rect frame) {
  std::shared_ptr<MXImageLayer> layer(new MXImageLayer());
  layer->setFrame(frame);
  layer->setContentsScale(platform::ui::Screen::scale());
  return layer;
}

std::shared_ptr<MXImageLayer> MXImageLayer::makeWithDefaultImage(std::shared_ptr<const Image> image) {
  const platform::ui::Size size = image ? image->size() : platform::ui::Size{0, 0};
  auto layer = make(platform::ui::Rect{0, 0, size.width, size.height});
  layer->setDefaultImage(std::move(image));
  return layer;
}

void MXImageLayer::setImage(std::shared_ptr<const Image> image) {
  PLATFORM_UI_ASSERT_MAIN();
  image_ = std::move(image);
  setContents(image_ ? image_ : default_);
}

void MXImageLayer::notify(const std::shared_ptr<const Image>& image) {
  if (auto d = delegate_.lock()) d->didImageDownloadFinish(image);
}

void MXImageLayer::setImageWithPath(Null) {
  PLATFORM_UI_ASSERT_MAIN();
  notify(nullptr);
}

void MXImageLayer::setImageWithPath(const std::optional<std::string>& path) {
  PLATFORM_UI_ASSERT_MAIN();
  if (path && path_ && *path == *path_) return notify(nullptr);
  path_ = path;
  setImage(default_);
  const uint64_t generation = ++generation_;  // an answer for an earlier address is dropped
  if (auto op = operation_.lock()) MXImageManager::sharedManager().cancel(op);
  operation_.reset();
  if (!path) return notify(nullptr);

  // The loader answers on its I/O thread (or at once here for a cached picture); the layer is only
  // touched on main, and only while it still waits for this address.
  std::weak_ptr<MXImageLayer> weak = std::static_pointer_cast<MXImageLayer>(shared_from_this());
  auto apply = [weak, generation](std::shared_ptr<const Image> image) {
    auto self = weak.lock();
    if (!self || !image || self->generation_ != generation) return;
    self->setImage(image);
    self->notify(image);
  };
  platform::ui::LoadOptions options;
  options.retryFailed = true;
  auto op = MXImageManager::sharedManager().downloadImageWithURL(
      *path, options, nullptr, [apply](std::shared_ptr<const Image> image, const std::string&) {
        if (!image) return;  // a failed download leaves the default picture and tells no one
        if (platform::is_main_thread()) return apply(std::move(image));
        platform::main_post([apply, image] { apply(image); }, "image layer answer");
      });
  operation_ = op;
}
