// A layer that shows a picture from an address, with a default picture while it loads. One download
// is in flight at a time; a new address cancels the previous one. The loader's answer is taken back
// to the main thread before the layer is touched, and only the answer for the address asked last may
// set the picture. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/utils/mx_image_manager.h"
#include "platform/ui/image.h"
#include "platform/ui/layer.h"

class MXImageLayerDelegate {
 public:
  virtual ~MXImageLayerDelegate() = default;
  // The downloaded picture, or nullptr when no download was started (a null or absent address).
  virtual void didImageDownloadFinish(const std::shared_ptr<const platform::ui::Image>& image) = 0;
};

class MXImageLayer : public platform::ui::Layer {
 public:
  // The JSON null an address field may hold: nothing changes, the delegate hears of no picture.
  struct Null {};

  // The frame, contents scale at the screen's scale, no default picture.
  static std::shared_ptr<MXImageLayer> make(platform::ui::Rect frame);
  // A frame at 0,0 of the picture's size; the picture as default (shown from the first `setImage`).
  static std::shared_ptr<MXImageLayer> makeWithDefaultImage(std::shared_ptr<const platform::ui::Image> image);

  void setDefaultImage(std::shared_ptr<const platform::ui::Image> image) { default_ = std::move(image); }
  const std::shared_ptr<const platform::ui::Image>& defaultImage() const { return default_; }
  const std::shared_ptr<const platform::ui::Image>& image() const { return image_; }
  // The picture, or the default one when `image` is null, as the layer's contents.
  void setImage(std::shared_ptr<const platform::ui::Image> image);

  // nullopt: no address (the default shows, a download in flight is cancelled).
  void setImageWithPath(const std::optional<std::string>& path);
  void setImageWithPath(Null);
  const std::optional<std::string>& path() const { return path_; }

  std::weak_ptr<MXImageManager::Operation> imageDelegate() const { return operation_; }
  void setImageDelegate(std::weak_ptr<MXImageManager::Operation> op) { operation_ = std::move(op); }
  // The layer's own delegate, weakly held, which hears of finished downloads.
  void setDelegate(std::weak_ptr<MXImageLayerDelegate> d) { delegate_ = std::move(d); }

 private:
  MXImageLayer() = default;
  void notify(const std::shared_ptr<const platform::ui::Image>& image);

  std::optional<std::string> path_;
  std::shared_ptr<const platform::ui::Image> default_;
  std::shared_ptr<const platform::ui::Image> image_;
  std::weak_ptr<MXImageManager::Operation> operation_;
  std::weak_ptr<MXImageLayerDelegate> delegate_;
  uint64_t generation_ = 0;  // which address the layer waits for
};
