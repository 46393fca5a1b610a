// The 360-degree preview: a panorama view that shows a picture as a panorama, and the one preview
// the app keeps on the video row nearest the middle of a list.
//
// Headless, the panorama view records what it was given (picture, type) and shows the picture
// flat; it does not turn with the device's motion (nothing moves a headless screen).
#pragma once

#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"

class PanoramaBaseView : public platform::ui::View {
 public:
  PanoramaBaseView();
  // Type 1 is the plain picture load. A null picture empties the view.
  void loadImage(std::shared_ptr<const platform::ui::Image> image, int type);
  std::shared_ptr<const platform::ui::Image> image() const { return image_; }
  int imageType() const { return type_; }
  int loadCount() const { return loads_; }
  void layoutSubviews() override;
  const char* kindName() const override { return "PanoramaView"; }

 protected:
  void objectDidMake() override;

 private:
  std::shared_ptr<const platform::ui::Image> image_;
  int type_ = 0;
  int loads_ = 0;
  std::shared_ptr<platform::ui::ImageView> surface_;
  std::shared_ptr<platform::ui::Button> motionButton_;  // the view's own control
};

class PanoramaView : public PanoramaBaseView {
 public:
  PanoramaView() = default;
  ~PanoramaView() override;
  std::weak_ptr<platform::ui::View> belongView;
};
