/*
 * Builds the share panel: a dark mask over the whole frame and a white sheet with a title, a row
 * of four targets and a cancel button. The sheet is laid out below the screen's lower edge and has
 * to be moved up by whoever shows it. The view tree owns the parts, while the members only refer
 * to them, and the actions are attached from outside.
 */
#include "app/playback/share_alert_view.h"

#include "platform/log.h"
#include "platform/ui/image.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Image;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::View;
using platform::ui::make;

ShareAlertView::ShareAlertView(Rect frame) : View(frame) {}

ShareAlertView::~ShareAlertView() { platform::log_plain("%s.....dealloc....", "ShareAlertView"); }

// Sends the cancel button's touch event, so an escape closes the panel exactly as a tap does.
// False tells the caller that there was no button left to handle it.
bool ShareAlertView::performEscape() {
  auto cancel = cancelButton.lock();
  if (!cancel) return false;
  cancel->sendActions(platform::ui::kControlEventTouchUpInside);
  return true;
}

void ShareAlertView::objectDidMake() {
  View::objectDidMake();
  const Rect screen = platform::ui::Screen::bounds();
  const double W = screen.size.width;
  const double H = screen.size.height;
  const double scale = platform::ui::Screen::scale();

  auto mask = make<View>(Rect{0, 0, frame().size.width, frame().size.height});
  mask->setBackgroundColor(Color::black());
  mask->setAlpha(0.5);
  mask->setUserInteractionEnabled(true);
  addSubview(mask);
  maskView = mask;

  // Starts just below the visible screen; the entry animation brings it up.
  auto content = make<View>(Rect{0, H, W, kPanelHeight});
  content->setBackgroundColor(Color::white());
  addSubview(content);
  contentView = content;

  auto title = make<Label>(Rect{20, 15, W - 40, 20});
  title->setText("分享给好友");
  title->setTextColor(Color::black());
  title->setFontSize(18);
  title->setAlignment(platform::ui::TextAlignment::Center);
  content->addSubview(title);
  titleLable = title;

  // Placed from the bottom up: 40 high with 10 left beneath it. The line below takes its position
  // from this frame, so the button must come first.
  auto cancel = make<Button>(Rect{20, kPanelHeight - 10 - 40, W - 40, 40});
  cancel->setTitle("取消");
  cancel->setTitleColor(Color{1, 0, 0, 1});
  cancel->titleLabel()->setFontSize(16);
  content->addSubview(cancel);
  cancelButton = cancel;

  // One device pixel in points: a scale of 3 gives 1/3. A scale of zero or less counts as 1, which
  // avoids dividing by zero.
  const double hairline = 1 / (scale > 0 ? scale : 1);
  auto line = make<View>(Rect{20, cancel->frame().origin.y - 10 - hairline, W - 40, hairline});
  line->setBackgroundColor(Color::black());
  content->addSubview(line);

  // Four squares share the width left by five gaps of 15. On a width of 375 the side is 300 / 4 =
  // 75 and the columns start at 15, 105, 195 and 285, the last one ending 15 before the edge.
  const double side = (W - 75) / 4;
  const double centreY = kPanelHeight / 2 - 20;
  // Makes one button of the row; a null `disabled` means that it has no separate picture for that
  // state.
  auto target = [&](int column, const char* normal, const char* disabled) {
    auto b = make<Button>(Rect{15 + column * (side + 15), centreY - side / 2, side, side});
    b->setImage(Image::named(normal, scale), platform::ui::kControlStateNormal);
    if (disabled) b->setImage(Image::named(disabled, scale), platform::ui::kControlStateDisabled);
    content->addSubview(b);
    return b;
  };
  wxFriendButton = target(0, "ic_share_wx_friend.png", "ic_share_wx_friend_disable.png");
  wxCircleButton = target(1, "ic_share_wx_circle.png", "ic_share_wx_circle_disable.png");
  qqButton = target(2, "ic_share_qq.png", "ic_share_qq_disable.png");
  // Weibo has no place in the row. A zero frame alone would still draw its picture, which a button
  // does not clip, over the corner of the screen: it is hidden too.
  auto weibo = make<Button>(Rect{0, 0, 0, 0});
  weibo->setHidden(true);
  weibo->setImage(Image::named("ic_share_weibo.png", scale), platform::ui::kControlStateNormal);
  weibo->setImage(Image::named("ic_share_weibo_disable.png", scale), platform::ui::kControlStateDisabled);
  content->addSubview(weibo);
  weiboButton = weibo;
  auto more = target(3, "ic_more.png", nullptr);
  more->setTitleColor(Color::black());
  moreButton = more;
}
