#include "platform/ui/label.h"

#include <algorithm>

#include "platform/ui/animator.h"

namespace platform::ui {

Label::Label() { setUserInteractionEnabled(false); }
Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::setText(std::string t) {
  PLATFORM_UI_ASSERT_MAIN();
  text_ = std::move(t);
  runs_.clear();
}
void Label::setFont(std::string name, double size) {
  PLATFORM_UI_ASSERT_MAIN();
  font_name_ = std::move(name);
  setFontSize(size);
}
void Label::setUnderline(bool u) {
  PLATFORM_UI_ASSERT_MAIN();
  underline_ = u;
}
void Label::setAttributedText(AttributedText t) {
  PLATFORM_UI_ASSERT_MAIN();
  text_ = std::move(t.text);
  runs_.clear();
  for (auto r : t.runs) {
    if (r.start >= text_.size()) continue;
    r.length = std::min(r.length, text_.size() - r.start);
    if (r.length > 0) runs_.push_back(r);
  }
}
void Label::setFontSize(double s) {
  PLATFORM_UI_ASSERT_MAIN();
  font_size_ = s > 0 ? s : font_size_;
}
void Label::setBold(bool b) {
  PLATFORM_UI_ASSERT_MAIN();
  bold_ = b;
}
void Label::setTextColor(Color c) {
  PLATFORM_UI_ASSERT_MAIN();
  color_ = c;
  Animator::noteChange("textColor");
}
void Label::setAlignment(TextAlignment a) {
  PLATFORM_UI_ASSERT_MAIN();
  alignment_ = a;
}
void Label::setNumberOfLines(int n) {
  PLATFORM_UI_ASSERT_MAIN();
  lines_ = n < 0 ? 0 : n;
}

}  // namespace platform::ui
