/*
 * Hands images to the view's layer as its contents and keeps the name of a named image that could
 * not be found.
 */
#include "platform/ui/image_view.h"

namespace platform::ui {

ImageView::ImageView() { setUserInteractionEnabled(false); }
ImageView::ImageView(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void ImageView::setImage(std::shared_ptr<const Image> image) {
  PLATFORM_UI_ASSERT_MAIN();
  missing_.clear();
  layer()->setContents(std::move(image));
}

void ImageView::setImageNamed(const std::string& name, double screenScale) {
  PLATFORM_UI_ASSERT_MAIN();
  auto img = Image::named(name, screenScale);
  // Copied, not moved: the next line still tests img.
  layer()->setContents(img);
  missing_ = img ? std::string() : name;
}

}  // namespace platform::ui
