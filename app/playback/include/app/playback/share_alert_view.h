// The share sheet: a dimmed mask over the whole screen and a 200-point white panel that slides up
// from below it with the targets WeChat chat, WeChat Moments, QQ and "more" (the system share
// sheet), and "取消". The sheet takes every touch while it shows; a tap on the mask closes it like
// "取消". Main thread only.
#pragma once

#include <memory>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class ShareAlertView : public platform::ui::View {
 public:
  static constexpr double kPanelHeight = 200;
  static constexpr double kAnimationDuration = 0.3;  // seconds

  explicit ShareAlertView(platform::ui::Rect frame);
  ~ShareAlertView() override;
  void objectDidMake() override;
  // Escape cancels the sheet, as its cancel button does.
  bool performEscape() override;
  const char* kindName() const override { return "ShareAlertView"; }

  // The view hierarchy owns the parts.
  std::weak_ptr<platform::ui::View> contentView;
  std::weak_ptr<platform::ui::Button> cancelButton;
  std::weak_ptr<platform::ui::View> maskView;
  std::weak_ptr<platform::ui::Button> wxFriendButton;
  std::weak_ptr<platform::ui::Button> wxCircleButton;
  std::weak_ptr<platform::ui::Button> qqButton;
  std::weak_ptr<platform::ui::Button> weiboButton;
  std::weak_ptr<platform::ui::Button> moreButton;
  std::weak_ptr<platform::ui::Label> titleLable;
};
