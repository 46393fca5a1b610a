/*
 * Shows that a video is playing on another device: a television picture with two centred lines of
 * text under it. initWithFrame() creates the view and has build() add the subviews; their frames
 * are set later, in layoutSubviews(), which also asks picture() for the image. Pictures come from
 * the bundle, or are drawn pixel by pixel when the bundle has none. They are kept in one map for
 * the whole process, so several views share the same image.
 */
#include "airplay/dv_core_wireless_player_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ui/screen.h"

using platform::ui::Color;
using platform::ui::Image;
using platform::ui::Rect;

namespace {

const Color kTextColor{0.2, 0.2, 0.2, 1};

std::mutex g_pictureMutex;
std::map<std::string, std::shared_ptr<const Image>> g_pictures;  // under g_pictureMutex
// Goes up when a picture enters the cache, not when one is found there. Atomic, so that
// pictureLoads() can read it without the mutex.
std::atomic<uint64_t> g_pictureLoads{0};

// Packs an opaque 0xAARRGGBB pixel. The clamp keeps a channel from spilling into its neighbour;
// 0.2 becomes 51, or 0x33.
uint32_t argb(double r, double g, double b) {
  auto c = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return 0xff000000u | (c(r) << 16) | (c(g) << 8) | c(b);
}

// A television: a dark rounded cabinet with a light screen showing the AirPlay triangle, on a
// neck and a foot. Drawn at `width` x `height` pixels on a transparent ground.
std::shared_ptr<const Image> drawTelevision(int width, int height, double scale) {
  // Zero is fully transparent, so a pixel the loops below never set belongs to the background.
  std::vector<uint32_t> px(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  const uint32_t cabinet = argb(0.2, 0.2, 0.2);
  const uint32_t screen = argb(0.62, 0.74, 0.86);
  const uint32_t mark = argb(1, 1, 1);
  const double w = width, h = height;
  const double bodyBottom = h * 0.80;
  const double radius = w * 0.05;
  const double inset = w * 0.05;
  auto set = [&](int x, int y, uint32_t c) { px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = c; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Sampled at the pixel's centre, which keeps the left and right halves symmetrical.
      const double cx = x + 0.5, cy = y + 0.5;
      if (cy < bodyBottom) {
        // Rounded corners: outside the corner circles stays transparent.
        const double dx = std::max({radius - cx, cx - (w - radius), 0.0});
        // dx and dy are both above zero only in a corner. At width 83 the radius is 4.15, so pixel
        // (0, 0) has dx = dy = 3.65; 26.6 exceeds 17.2 and it stays clear.
        const double dy = std::max({radius - cy, cy - (bodyBottom - radius), 0.0});
        if (dx * dx + dy * dy > radius * radius) continue;
        const bool inScreen = cx > inset && cx < w - inset && cy > inset && cy < bodyBottom - inset;
        if (!inScreen) {
          set(x, y, cabinet);
          continue;
        }
        // The AirPlay mark: a triangle pointing up, in the middle of the screen.
        const double mx = w / 2, top = bodyBottom * 0.35, base = bodyBottom * 0.65;
        // The half width grows from 0 at the tip to 12% of the picture's width at the base, 31.2
        // pixels for a width of 260.
        const double half = (cy - top) / (base - top) * (w * 0.12);
        const bool inMark = cy >= top && cy <= base && std::abs(cx - mx) <= half;
        set(x, y, inMark ? mark : screen);
      } else if (cy < h * 0.90) {
        if (std::abs(cx - w / 2) <= w * 0.08) set(x, y, cabinet);  // neck
      } else if (std::abs(cx - w / 2) <= w * 0.25) {
        set(x, y, cabinet);  // foot
      }
    }
  }
  return Image::fromPixels(width, height, scale, std::move(px));
}

}  // namespace

// The lock is held while the picture is loaded or drawn, so two callers asking at once cannot do
// the work twice. Scales of 2 and above share the "@2x" entry; anything lower uses scale 1.
std::shared_ptr<const Image> DVCoreWirelessPlayerView::picture(bool pad, double screenScale) {
  const bool twice = screenScale >= 2;
  const std::string name = std::string(pad ? "airplay_tv_ipad" : "airplay_tv_iphone") + (twice ? "@2x" : "");
  std::lock_guard lock(g_pictureMutex);
  auto found = g_pictures.find(name);
  if (found != g_pictures.end()) return found->second;
  const double s = twice ? 2 : 1;
  auto image = Image::named(std::string("sdk.bundle/") + (pad ? "airplay_tv_ipad" : "airplay_tv_iphone"), s);
  if (!image) {
    // The picture's natural size in points is the large layout's.
    const int w = pad ? 260 : 83, h = pad ? 192 : 61;
    // At scale 2 the pad picture is drawn at 520 x 384 pixels for the same 260 x 192 points.
    image = drawTelevision(static_cast<int>(w * s), static_cast<int>(h * s), s);
  }
  g_pictureLoads.fetch_add(1);
  g_pictures.emplace(name, image);
  return image;
}

uint64_t DVCoreWirelessPlayerView::pictureLoads() { return g_pictureLoads.load(); }

DVCoreWirelessPlayerView::DVCoreWirelessPlayerView(Rect frame, std::string device)
    : DVCoreSchemePlayerView(frame), device_(std::move(device)) {}

std::shared_ptr<DVCoreWirelessPlayerView> DVCoreWirelessPlayerView::initWithFrame(Rect frame, const std::string& device) {
  auto view = std::shared_ptr<DVCoreWirelessPlayerView>(new DVCoreWirelessPlayerView(frame, device));
  view->build();
  return view;
}

void DVCoreWirelessPlayerView::build() {
  setUserInteractionEnabled(false);
  setBackgroundColor(Color::clear());
  setAutoresizingMask(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);

  label1_ = std::make_shared<platform::ui::Label>();
  label1_->setBackgroundColor(Color::clear());
  label1_->setAlignment(platform::ui::TextAlignment::Center);
  label1_->setTextColor(kTextColor);
  label1_->setText("AirPlay");
  addSubview(label1_);

  label2_ = std::make_shared<platform::ui::Label>();
  label2_->setBackgroundColor(Color::clear());
  label2_->setAlignment(platform::ui::TextAlignment::Center);
  label2_->setTextColor(label1_->textColor());
  // Without a device name the second label gets no text, but it is still added and laid out.
  if (!device_.empty()) label2_->setText("此视频正在  “" + device_ + "”  上播放");
  addSubview(label2_);

  logoView_ = std::make_shared<platform::ui::ImageView>();
  addSubview(logoView_);
  setNeedsLayout();
}

void DVCoreWirelessPlayerView::layoutSubviews() {
  const bool pad = platform::ui::Device::idiom() == platform::ui::UserInterfaceIdiom::Pad;
  const double W = bounds().size.width;
  const double H = bounds().size.height;
  Rect pic;
  if (pad) {
    // Up to a height of 600 the small layout applies: picture at 80, first label at 80 + 96 + 20 =
    // 196, second at 236. Above that they sit at 200, 412 and 452.
    pic = H <= 600 ? Rect((W - 130) / 2, 80, 130, 96) : Rect((W - 260) / 2, 200, 260, 192);
    const Rect one((W - 100) / 2, pic.origin.y + pic.size.height + 20, 100, 40);
    label1_->setFrame(one);
    label1_->setFontSize(18);
    label2_->setFrame(Rect((W - 300) / 2, one.origin.y + one.size.height, 300, 30));
    label2_->setFontSize(14);
  } else {
    // Placed from the middle of the view: with H = 320 the picture starts at 87 and the first
    // label at 87 + 61 + 15 = 163.
    pic = Rect((W - 83) / 2, (H - 146) / 2, 83, 61);
    const Rect one((W - 50) / 2, pic.origin.y + pic.size.height + 15, 50, 30);
    label1_->setFrame(one);
    label1_->setFontSize(12);
    // Starts 10 points inside the first label's frame to bring the two lines closer, at 183 in the
    // same example.
    label2_->setFrame(Rect((W - 300) / 2, one.origin.y + one.size.height - 10, 300, 30));
    label2_->setFont(label1_->fontName(), label1_->fontSize());
  }
  logoView_->setFrame(pic);
  // Asked for on each layout, so a change of screen scale is picked up; after the first time this
  // is a map lookup.
  logoView_->setImage(picture(pad, platform::ui::Screen::scale()));
}
