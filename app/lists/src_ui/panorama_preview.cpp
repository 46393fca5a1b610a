// The one 360-degree preview of the app, kept by the video row class.
#include <algorithm>
#include <cstring>

#include "app/lists/ui/panorama_view.h"
#include "app/lists/ui/video_rows.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/animator.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/layout.h"

using namespace platform::ui;

// ---- the panorama view ---------------------------------------------------------------------------

PanoramaBaseView::PanoramaBaseView() { setBackgroundColor(Color::black()); }

void PanoramaBaseView::objectDidMake() {
  View::objectDidMake();
  surface_ = make<ImageView>();
  surface_->setContentMode(ContentMode::ScaleToFill);
  addSubview(surface_);
  // The panorama view's own switch between motion and drag control; the preview removes it.
  motionButton_ = make<Button>();
  motionButton_->setTitle("陀螺仪");
  addSubview(motionButton_);
}

void PanoramaBaseView::loadImage(std::shared_ptr<const Image> image, int type) {
  PLATFORM_UI_ASSERT_MAIN();
  image_ = std::move(image);
  type_ = type;
  ++loads_;
  surface_->setImage(image_);
}

void PanoramaBaseView::layoutSubviews() {
  surface_->setFrame(bounds());
  // Once the preview has taken the button out, its superview is no longer this view and layout
  // leaves it alone.
  if (motionButton_->superview().get() == this) motionButton_->setFrame({bounds().width() - 50, 8, 42, 24});
}

PanoramaView::~PanoramaView() = default;

// ---- the shared preview --------------------------------------------------------------------------

namespace {
// This strong reference keeps the preview alive between calls, and resetting it marks that no
// preview is shown.
std::shared_ptr<PanoramaView>& shared() {
  static std::shared_ptr<PanoramaView> s;
  return s;
}

void removePreview(const std::shared_ptr<PanoramaView>& p) {
  if (!p) return;
  p->removeFromSuperview();
  // The end of a fade can arrive after another row has installed its own preview. The old view is
  // still detached, but the slot is cleared only if it holds that same view.
  if (shared() == p) shared().reset();
}
}  // namespace

std::shared_ptr<PanoramaView> RecommendCell::sharedPanoramaView() { return shared(); }

void RecommendCell::hiddenPanoramaView(bool animated) {
  PLATFORM_UI_ASSERT_MAIN();
  auto p = shared();
  if (!p) return;
  if (!animated) {
    removePreview(p);
    return;
  }
  // The slot stays filled during the fade; removePreview empties it when the animation ends.
  Animator::animate("hiddenPanoramaView", 0.3, [p] { p->setAlpha(0); },
                    [p](bool) { removePreview(p); });
}

void RecommendCell::scrollHiddenPanoramaView(Point offset) {
  PLATFORM_UI_ASSERT_MAIN();
  auto p = shared();
  if (!p) return;
  // A row that no longer exists has no position to test, so its preview goes at once.
  auto row = p->belongView.lock();
  if (!row) {
    removePreview(p);
    return;
  }
  const Rect f = row->frame();
  // This is the row's top edge measured from the top of the visible area: a row starting at 600
  // with the list scrolled by 450 gives 150. Both limits count as inside the window.
  const double y = f.center().y - f.height() / 2 - offset.y;
  if (y < kWindowTop || y > kWindowBottom) removePreview(p);
}

void RecommendCell::showPanoramaView() {
  PLATFORM_UI_ASSERT_MAIN();
  auto current = shared();
  // A repeated call for the row that already has the preview must not restart its load and fade.
  if (current && current->belongView.lock().get() == this) return;
  // The old preview has to go before the slot is refilled, because this call removes whatever the
  // slot holds. It is not animated, so two previews are never fading across each other.
  hiddenPanoramaView(false);
  auto p = make<PanoramaView>();
  shared() = p;
  // Touches pass through to the cover button underneath.
  p->setUserInteractionEnabled(false);
  // The loop walks a copy because removing a child changes the view's own list.
  for (const auto& child : std::vector<std::shared_ptr<View>>(p->subviews())) {
    if (std::dynamic_pointer_cast<Button>(child)) child->removeFromSuperview();
  }
  videoThumbBtn->addSubview(p);
  layout::makeConstraints(p, [](layout::Maker& m) { m.edges().equalToSuperview(); });
  p->setFrame(videoThumbBtn->bounds());
  p->belongView = self<View>();
  // Without an address there is nothing to load, and the preview fades in with its black
  // background alone. The fade is posted, so alpha 0 is set before the animation begins.
  if (!panoramaURL_ || panoramaURL_->empty()) {
    p->setAlpha(0);
    platform::main_post([p] { Animator::animate("showPanoramaView", 0.3, [p] { p->setAlpha(1); }); });
    return;
  }
  // A pending download must not keep a removed preview alive.
  std::weak_ptr<PanoramaView> weak = p;
  auto done = [weak](std::shared_ptr<const Image> image) {
    auto p = weak.lock();
    // The preview has moved on (or gone): this picture belongs to no row that shows it.
    if (!p || shared() != p) return;
    // If the image is null, swapHalves returns null as well, and the preview fades in without a
    // picture.
    p->loadImage(swapHalves(image), 1);
    p->setAlpha(0);
    platform::main_post([p] { Animator::animate("showPanoramaView", 0.3, [p] { p->setAlpha(1); }); });
  };
  ImageLoader::shared().load(*panoramaURL_, listsui::kHighPriority,
                             [done](std::shared_ptr<const Image> image, const std::string&) {
                               // A download answers on the loader's thread, a memory-cache hit at
                               // once inside this call: both are handled on a later turn of main.
                               platform::main_post([done, image] { done(image); });
                             });
}

// ---- cutting and combining -----------------------------------------------------------------------

std::shared_ptr<const Image> RecommendCell::cutImage(const std::shared_ptr<const Image>& image, Rect rect) {
  if (!image) return nullptr;
  // The edges are cut to whole pixels and clamped to the picture. The far edges are clamped from
  // x0 and y0 upwards, so a size cannot be negative. In a picture 100 wide, a rect from 80 to 130
  // yields 20 columns, while one from 120 to 150 yields none and the result is null.
  const int x0 = std::clamp(static_cast<int>(rect.minX()), 0, image->width());
  const int y0 = std::clamp(static_cast<int>(rect.minY()), 0, image->height());
  const int x1 = std::clamp(static_cast<int>(rect.maxX()), x0, image->width());
  const int y1 = std::clamp(static_cast<int>(rect.maxY()), y0, image->height());
  const int w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return nullptr;
  std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    // Rows lie one after another, so a source row starts at its number times the full picture
    // width, plus x0. Each pixel takes 4 bytes.
    const uint32_t* src = image->pixels().data() + static_cast<size_t>(y0 + y) * static_cast<size_t>(image->width()) + x0;
    std::memcpy(px.data() + static_cast<size_t>(y) * static_cast<size_t>(w), src, static_cast<size_t>(w) * 4);
  }
  return Image::fromPixels(w, h, 1, std::move(px));
}

namespace {
// Draws `src` stretched (nearest pixel) into columns [dx, dx + dw) of `dst` (W x H).
void stretchInto(std::vector<uint32_t>& dst, int W, int H, const Image& src, int dx, int dw) {
  if (dw <= 0 || H <= 0 || src.width() <= 0 || src.height() <= 0) return;
  for (int y = 0; y < H; ++y) {
    // Rounding down keeps sy below the source height: stretching 50 rows to 100 maps row 99 to 49.
    // The product is taken in 64 bits so that large pictures do not overflow.
    const int sy = static_cast<int>(static_cast<int64_t>(y) * src.height() / H);
    const uint32_t* row = src.pixels().data() + static_cast<size_t>(sy) * static_cast<size_t>(src.width());
    uint32_t* out = dst.data() + static_cast<size_t>(y) * static_cast<size_t>(W) + dx;
    // combine gives each picture a column range of its own width, so its rows are copied whole.
    if (dw == src.width()) {
      std::memcpy(out, row, static_cast<size_t>(dw) * 4);
      continue;
    }
    for (int x = 0; x < dw; ++x) out[x] = row[static_cast<int64_t>(x) * src.width() / dw];
  }
}
}  // namespace

std::shared_ptr<const Image> RecommendCell::combine(const std::shared_ptr<const Image>& first,
                                                    const std::shared_ptr<const Image>& second) {
  if (!first && !second) return nullptr;
  // With one picture missing, the other is returned as it is, without a copy.
  if (!first) return second;
  if (!second) return first;
  const int W = first->width() + second->width();
  const int H = std::max(first->height(), second->height());
  if (W <= 0 || H <= 0) return nullptr;
  std::vector<uint32_t> px(static_cast<size_t>(W) * static_cast<size_t>(H), 0);
  // Each picture keeps its width (the halves of an odd width differ by one column, which
  // stretching into W / 2 would smear); only a shorter picture is stretched to the height.
  const int left = first->width();
  stretchInto(px, W, H, *first, 0, left);
  stretchInto(px, W, H, *second, left, W - left);
  return Image::fromPixels(W, H, 1, std::move(px));
}

// Puts the right half before the left, so the old middle column becomes the first. For a width of
// 5, half is 2: columns 0 to 1 and 2 to 4 are cut, and the result reads 2, 3, 4, 0, 1. The odd
// column stays with the right half.
std::shared_ptr<const Image> RecommendCell::swapHalves(const std::shared_ptr<const Image>& image) {
  if (!image || image->width() <= 0 || image->height() <= 0) return nullptr;
  const int w = image->width(), h = image->height();
  // A single column has no halves to exchange and comes back as a copy.
  if (w < 2) return Image::fromPixels(w, h, 1, image->pixels());
  const int half = w / 2;
  auto leftHalf = cutImage(image, Rect(0, 0, half, h));
  auto rightHalf = cutImage(image, Rect(half, 0, w - half, h));
  return combine(rightHalf, leftHalf);
}
