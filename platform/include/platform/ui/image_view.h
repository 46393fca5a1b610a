// Shows an image by its content mode. Not interactive by default.
#pragma once

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace platform::ui {

class ImageView : public View {
 public:
  ImageView();
  explicit ImageView(Rect frame);
  std::shared_ptr<const Image> image() const { return layer()->contentsImage(); }
  void setImage(std::shared_ptr<const Image> image);
  // The name shown in an outlined box when an asset is missing.
  const std::string& missingAssetName() const { return missing_; }
  void setImageNamed(const std::string& name, double screenScale);
  // Aspect fit keeps the whole picture inside; aspect fill covers the view and crops (with
  // clipping on).
  ContentMode contentMode() const { return layer()->contentMode(); }
  void setContentMode(ContentMode m) { layer()->setContentMode(m); }
  const char* kindName() const override { return "ImageView"; }

 private:
  std::string missing_;
};

}  // namespace platform::ui
