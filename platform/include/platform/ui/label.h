// A line (or lines) of text. Not interactive by default: adding a tap recognizer does not change
// that, so a tappable label needs `setUserInteractionEnabled(true)`.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui {

enum class TextAlignment { Left, Center, Right };

// A run of an attributed text: bytes [start, start + length) of the UTF-8 text.
struct TextRun {
  size_t start = 0;
  size_t length = 0;
  bool underline = false;
  std::optional<Color> color;
  bool operator==(const TextRun&) const = default;
};

struct AttributedText {
  std::string text;
  std::vector<TextRun> runs;
  bool operator==(const AttributedText&) const = default;
};

// How wide and high a text is on one line: the snapshot renderer installs its own measure (the face
// it draws with); without one, an estimate (wide characters one em, the rest 0.55 em). A text wider
// than `maxWidth` may be measured only as far as a line that wide can show (the answer is then at
// least `maxWidth` wide): a caller that shows the text in that room learns all it needs.
using TextMeasure = Size (*)(const std::string& text, double fontSize, bool bold, double maxWidth);

class Label : public View {
 public:
  static void setTextMeasure(TextMeasure measure);
  static Size measureText(const std::string& text, double fontSize, bool bold,
                          double maxWidth = std::numeric_limits<double>::infinity());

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
  // The font's family; empty: the system font.
  const std::string& fontName() const { return font_name_; }
  void setFont(std::string name, double size);
  bool underline() const { return underline_; }
  void setUnderline(bool u);
  // Sets the text with runs; runs that reach past the text are cut to it.
  void setAttributedText(AttributedText t);
  const std::vector<TextRun>& runs() const { return runs_; }

  std::string visibleText() const override { return text_; }
  const char* kindName() const override { return "Label"; }

 private:
  void titleSizeDidChange();

  std::string text_;
  double font_size_ = 17;
  bool bold_ = false;
  Color color_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  int lines_ = 1;
  std::string font_name_;
  bool underline_ = false;
  std::vector<TextRun> runs_;
};

}  // namespace platform::ui
