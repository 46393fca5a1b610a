// A button: per-state title, title colour, image and background image (a state without its own
// value shows the normal one), edge insets, left or centred content, an attributed title with
// underlined runs. Its title and image are drawn by an inner label and image view, laid out on each
// pass; the driver reads the current title.
#pragma once

#include <map>
#include <optional>

#include "platform/ui/control.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

namespace platform::ui {

class Button : public Control {
 public:
  Button();
  explicit Button(Rect frame);

  void setTitle(std::string title, unsigned state = kControlStateNormal);
  std::string title(unsigned state) const;
  std::string currentTitle() const;
  void setTitleColor(Color c, unsigned state = kControlStateNormal);
  Color titleColor(unsigned state) const;
  void setImage(std::shared_ptr<const Image> image, unsigned state = kControlStateNormal);
  std::shared_ptr<const Image> image(unsigned state) const;
  void setBackgroundImage(std::shared_ptr<const Image> image, unsigned state = kControlStateNormal);
  std::shared_ptr<const Image> backgroundImage(unsigned state) const;
  void setAttributedTitle(AttributedText text, unsigned state = kControlStateNormal);
  std::optional<AttributedText> attributedTitle(unsigned state) const;

  EdgeInsets contentEdgeInsets() const { return content_insets_; }
  void setContentEdgeInsets(EdgeInsets e);
  EdgeInsets titleEdgeInsets() const { return title_insets_; }
  void setTitleEdgeInsets(EdgeInsets e);
  EdgeInsets imageEdgeInsets() const { return image_insets_; }
  void setImageEdgeInsets(EdgeInsets e);

  const std::shared_ptr<Label>& titleLabel() const { return title_label_; }
  const std::shared_ptr<ImageView>& imageView() const { return image_view_; }

  void layoutSubviews() override;
  std::string visibleText() const override { return currentTitle(); }
  const char* kindName() const override { return "Button"; }

 protected:
  void stateDidChange() override;
  void objectDidMake() override;

 private:
  template <class T>
  static std::optional<T> lookup(const std::map<unsigned, T>& m, unsigned state);
  void refresh();

  std::map<unsigned, std::string> titles_;
  std::map<unsigned, Color> colors_;
  std::map<unsigned, std::shared_ptr<const Image>> images_;
  std::map<unsigned, std::shared_ptr<const Image>> backgrounds_;
  std::map<unsigned, AttributedText> attributed_;
  EdgeInsets content_insets_, title_insets_, image_insets_;
  std::shared_ptr<ImageView> background_view_;
  std::shared_ptr<ImageView> image_view_;
  std::shared_ptr<Label> title_label_;
};

}  // namespace platform::ui
