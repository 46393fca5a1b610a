// A line (or lines) of text. Not interactive by default: adding a tap recognizer does not change
// that, so a tappable label needs `setUserInteractionEnabled(true)`.
#pragma once

#include <string>

#include "platform/ui/view.h"

namespace platform::ui {

enum class TextAlignment { Left, Center, Right };

class Label : public View {
 public:
  Label();
  explicit Label(Rect frame);
  const std::string& text() const { return text_; }
  void setText(std::string t);
  double fontSize() const { return font_size_; }
  void setFontSize(double s);
  bool bold() const { return bold_; }
  void setBold(bool b);
  Color textColor() const { return color_; }
  void setTextColor(Color c);
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment a);
  int numberOfLines() const { return lines_; }  // 0: as many as needed
  void setNumberOfLines(int n);

  std::string visibleText() const override { return text_; }
  const char* kindName() const override { return "Label"; }

 private:
  std::string text_;
  double font_size_ = 17;
  bool bold_ = false;
  Color color_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  int lines_ = 1;
};

}  // namespace platform::ui
