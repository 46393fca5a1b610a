/*
 * Keeps a label's text, attributed runs and style, and reports changes through
 * noteDisplayChange(). Measuring is shared by all labels: it uses the installed function if there
 * is one, otherwise a rough estimate from UTF-8 lead bytes. Font size and weight changes also make
 * a parent Button lay out again.
 */
#include "platform/ui/label.h"

#include <algorithm>

#include "platform/ui/animator.h"
#include "platform/ui/button.h"

namespace platform::ui {

namespace {

TextMeasure& installedMeasure() {
  static TextMeasure m = nullptr;
  return m;
}

Size estimateText(const std::string& text, double size, double maxWidth) {
  double w = 0;
  // Stops once the width passes maxWidth, so the result can exceed it by part of a character. At
  // size 10, "a" plus a three-byte character gives 5.5 + 10 = 15.5 wide and 12 high.
  for (size_t i = 0; i < text.size() && w <= maxWidth;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    w += n >= 3 ? size : 0.55 * size;
    i += n;
  }
  return {w, size * 1.2};
}

}  // namespace

void Label::setTextMeasure(TextMeasure measure) {
  PLATFORM_UI_ASSERT_MAIN();
  installedMeasure() = measure;
}

Size Label::measureText(const std::string& text, double fontSize, bool bold, double maxWidth) {
  if (text.empty()) return {};
  if (auto m = installedMeasure()) return m(text, fontSize, bold, maxWidth);
  return estimateText(text, fontSize, maxWidth);
}

Label::Label() { setUserInteractionEnabled(false); }
Label::Label(Rect frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::setText(std::string t) {
  PLATFORM_UI_ASSERT_MAIN();
  // Time labels are told the same text many times a second: only a new one is a change to draw.
  if (t == text_ && runs_.empty()) return;
  text_ = std::move(t);
  // Plain text drops old runs, whose offsets belonged to the previous text.
  runs_.clear();
  noteDisplayChange();
}
void Label::setFont(std::string name, double size) {
  PLATFORM_UI_ASSERT_MAIN();
  font_name_ = std::move(name);
  setFontSize(size);
  noteDisplayChange();
}
void Label::setUnderline(bool u) {
  PLATFORM_UI_ASSERT_MAIN();
  underline_ = u;
  noteDisplayChange();
}
void Label::setAttributedText(AttributedText t) {
  PLATFORM_UI_ASSERT_MAIN();
  text_ = std::move(t.text);
  runs_.clear();
  for (auto r : t.runs) {
    // Checked before the subtraction below, which is unsigned and would wrap. With 5 bytes of
    // text, a run at 3 of length 9 is cut to 2, and one at 5 is dropped.
    if (r.start >= text_.size()) continue;
    r.length = std::min(r.length, text_.size() - r.start);
    if (r.length > 0) runs_.push_back(r);
  }
  noteDisplayChange();
}
void Label::setFontSize(double s) {
  PLATFORM_UI_ASSERT_MAIN();
  // Zero or negative keeps the current size, so setFont() can then change the name alone.
  font_size_ = s > 0 ? s : font_size_;
  titleSizeDidChange();
  noteDisplayChange();
}
void Label::setBold(bool b) {
  PLATFORM_UI_ASSERT_MAIN();
  bold_ = b;
  titleSizeDidChange();
  noteDisplayChange();
}

// A button sizes its title label to the text: a new font size or weight lays the button out again.
void Label::titleSizeDidChange() {
  // Only the direct superview counts; a Button further up is not told.
  if (auto b = std::dynamic_pointer_cast<Button>(superview())) b->setNeedsLayout();
}
void Label::setTextColor(Color c) {
  PLATFORM_UI_ASSERT_MAIN();
  color_ = c;
  Animator::noteChange("textColor");
  noteDisplayChange();
}
void Label::setAlignment(TextAlignment a) {
  PLATFORM_UI_ASSERT_MAIN();
  alignment_ = a;
  noteDisplayChange();
}
void Label::setNumberOfLines(int n) {
  PLATFORM_UI_ASSERT_MAIN();
  // Negative counts are stored as 0.
  lines_ = n < 0 ? 0 : n;
  noteDisplayChange();
}

}  // namespace platform::ui
