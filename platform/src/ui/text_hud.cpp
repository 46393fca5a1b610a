/*
 * Puts a short message in a dark rounded box over a host view. The HUD fills the host's bounds and
 * holds the box, which holds the label. After show() returns, the host's subview list keeps the
 * HUD alive. An optional timer refers to it weakly and takes it away; hide_timer_ is 0 when no
 * timer is pending.
 */
#include "platform/ui/text_hud.h"

#include <algorithm>

#include "platform/ui/animator.h"

namespace platform::ui {
namespace {

// The box's label: drawn, while the driver reads the text off the HUD.
class HudLabel : public Label {
 public:
  using Label::Label;
  std::string visibleText() const override { return {}; }
};

}  // namespace

// hitTest() passes over a view without interaction and its whole subtree, so touches reach the
// host underneath.
TextHud::TextHud(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

TextHud::~TextHud() {
  if (hide_timer_) main_cancel_timer(hide_timer_);
}

std::shared_ptr<TextHud> TextHud::show(const std::shared_ptr<View>& host, const std::string& text, bool animated,
                                       double hideAfter) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!host) return nullptr;
  const Rect b = host->bounds();
  auto hud = make<TextHud>(b);
  hud->text_ = text;
  hud->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  // 8 points per byte plus 40, at least 100 and at most the host's width less 40. On a 320-wide
  // host, 10 bytes give 120, and 50 bytes give 280 instead of 440.
  const double w = std::min(b.width() - 40, std::max(100.0, 16.0 * double(text.size()) / 2 + 40));
  auto box = make<View>(Rect(b.origin.x + (b.width() - w) / 2, b.origin.y + (b.height() - 50) / 2, w, 50));
  box->setBackgroundColor({0, 0, 0, 0.8});
  box->layer()->setCornerRadius(5);
  box->setUserInteractionEnabled(false);
  auto label = make<HudLabel>(Rect(10, 0, w - 20, 50));
  label->setText(text);
  label->setFontSize(16);
  label->setTextColor(Color::white());
  label->setAlignment(TextAlignment::Center);
  label->setNumberOfLines(0);
  box->addSubview(label);
  hud->addSubview(box);
  host->addSubview(hud);
  if (animated) {
    hud->setAlpha(0);
    Animator::animate("hudShow", 0.3, [&] { hud->setAlpha(1); });
  }
  // Zero or less sets no timer, and the HUD stays until hide() is called.
  if (hideAfter > 0) {
    std::weak_ptr<TextHud> weak = hud;
    TimerOptions o;
    o.label = "hide a HUD";
    hud->hide_timer_ = main_post_after(
        hideAfter,
        [weak, animated] {
          if (auto h = weak.lock()) {
            // The timer has already fired, so hide() must find no id to cancel.
            h->hide_timer_ = 0;
            h->hide(animated);
          }
        },
        o);
  }
  return hud;
}

std::vector<std::shared_ptr<TextHud>> TextHud::hudsOn(const View& host) {
  std::vector<std::shared_ptr<TextHud>> out;
  for (const auto& v : host.subviews()) {
    if (auto h = std::dynamic_pointer_cast<TextHud>(v)) out.push_back(h);
  }
  return out;
}

void TextHud::hide(bool) {
  PLATFORM_UI_ASSERT_MAIN();
  if (hide_timer_) main_cancel_timer(std::exchange(hide_timer_, 0));
  removeFromSuperview();
}

}  // namespace platform::ui
