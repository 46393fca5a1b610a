#include "platform/ui/button.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {
namespace {

// The button's own title label: drawn, but the driver reads the title off the button itself, so
// that a found title is the thing to tap.
class ButtonTitleLabel : public Label {
 public:
  std::string visibleText() const override { return {}; }
};

Rect inset(Rect r, EdgeInsets e) {
  return {r.origin.x + e.left, r.origin.y + e.top, std::max(0.0, r.width() - e.left - e.right),
          std::max(0.0, r.height() - e.top - e.bottom)};
}

}  // namespace

Button::Button() = default;
Button::Button(Rect frame) : Control(frame) {}

// The inner views need this button's shared pointer as their superview, so they are made here.
void Button::objectDidMake() {
  Control::objectDidMake();
  background_view_ = make<ImageView>();
  image_view_ = make<ImageView>();
  title_label_ = make<ButtonTitleLabel>();
  title_label_->setAlignment(TextAlignment::Center);
  title_label_->setFontSize(15);
  colors_[kControlStateNormal] = Color::white();
  addSubview(background_view_);
  addSubview(image_view_);
  addSubview(title_label_);
}

template <class T>
std::optional<T> Button::lookup(const std::map<unsigned, T>& m, unsigned state) {
  if (auto it = m.find(state); it != m.end()) return it->second;
  // Highlighted while selected falls back to selected, then everything to normal.
  if ((state & kControlStateSelected) && state != kControlStateSelected) {
    if (auto it = m.find(kControlStateSelected); it != m.end()) return it->second;
  }
  if (auto it = m.find(kControlStateNormal); it != m.end()) return it->second;
  return std::nullopt;
}

void Button::setTitle(std::string title, unsigned state) {
  PLATFORM_UI_ASSERT_MAIN();
  titles_[state] = std::move(title);
  refresh();
}
std::string Button::title(unsigned state) const {
  if (auto a = lookup(attributed_, state)) return a->text;
  return lookup(titles_, state).value_or(std::string());
}
std::string Button::currentTitle() const { return title(state()); }

void Button::setTitleColor(Color c, unsigned state) {
  PLATFORM_UI_ASSERT_MAIN();
  colors_[state] = c;
  refresh();
}
Color Button::titleColor(unsigned state) const { return lookup(colors_, state).value_or(Color::white()); }

void Button::setImage(std::shared_ptr<const Image> image, unsigned state) {
  PLATFORM_UI_ASSERT_MAIN();
  images_[state] = std::move(image);
  refresh();
}
std::shared_ptr<const Image> Button::image(unsigned state) const { return lookup(images_, state).value_or(nullptr); }

void Button::setBackgroundImage(std::shared_ptr<const Image> image, unsigned state) {
  PLATFORM_UI_ASSERT_MAIN();
  backgrounds_[state] = std::move(image);
  refresh();
}
std::shared_ptr<const Image> Button::backgroundImage(unsigned state) const {
  return lookup(backgrounds_, state).value_or(nullptr);
}

void Button::setAttributedTitle(AttributedText text, unsigned state) {
  PLATFORM_UI_ASSERT_MAIN();
  attributed_[state] = std::move(text);
  refresh();
}
std::optional<AttributedText> Button::attributedTitle(unsigned state) const { return lookup(attributed_, state); }

void Button::setContentEdgeInsets(EdgeInsets e) {
  PLATFORM_UI_ASSERT_MAIN();
  content_insets_ = e;
  setNeedsLayout();
}
void Button::setTitleEdgeInsets(EdgeInsets e) {
  PLATFORM_UI_ASSERT_MAIN();
  title_insets_ = e;
  setNeedsLayout();
}
void Button::setImageEdgeInsets(EdgeInsets e) {
  PLATFORM_UI_ASSERT_MAIN();
  image_insets_ = e;
  setNeedsLayout();
}

void Button::stateDidChange() { refresh(); }

void Button::refresh() {
  if (!title_label_) return;
  const unsigned s = state();
  if (auto a = attributedTitle(s)) {
    title_label_->setAttributedText(*a);
  } else {
    title_label_->setText(title(s));
  }
  title_label_->setTextColor(titleColor(s));
  image_view_->setImage(image(s));
  background_view_->setImage(backgroundImage(s));
  setNeedsLayout();
  layoutIfNeeded();
}

// Image and title are placed side by side as one group, aligned in the content rectangle (the
// bounds less the content insets) as the horizontal alignment says. Their own insets then move
// each of them without changing its size: by (left - right) / 2 when centred, by left when
// left-aligned, by -right when right-aligned, and by (top - bottom) / 2 vertically. The image keeps
// its natural size (cut to the content rectangle); the title is as wide as its text, at most the
// room the image and the title's insets leave.
void Button::layoutSubviews() {
  if (!title_label_) return;
  const Rect content = inset(bounds(), content_insets_);
  background_view_->setFrame(bounds());
  Size image_size;
  if (auto img = image_view_->image()) {
    image_size = {std::min(img->width() / img->scale(), content.width()),
                  std::min(img->height() / img->scale(), content.height())};
  }
  double title_w = 0;
  if (!title_label_->text().empty()) {
    const double room = std::max(0.0, content.width() - image_size.width - title_insets_.left - title_insets_.right);
    const Size text = Label::measureText(title_label_->text(), title_label_->fontSize(), title_label_->bold(), room);
    // One point to spare, so the measured text never reaches the label's edge and gets cut.
    title_w = std::min(std::ceil(text.width) + 1, room);
  }
  const ContentHorizontalAlignment align = contentHorizontalAlignment();
  const double group = image_size.width + title_w;
  double x0 = content.origin.x + (content.width() - group) / 2;
  if (align == ContentHorizontalAlignment::Left) x0 = content.origin.x;
  if (align == ContentHorizontalAlignment::Right) x0 = content.maxX() - group;
  auto dx = [align](EdgeInsets e) {
    if (align == ContentHorizontalAlignment::Left) return e.left;
    if (align == ContentHorizontalAlignment::Right) return -e.right;
    return (e.left - e.right) / 2;
  };
  auto dy = [](EdgeInsets e) { return (e.top - e.bottom) / 2; };
  if (image_view_->image()) {
    image_view_->setFrame({x0 + dx(image_insets_), content.origin.y + (content.height() - image_size.height) / 2 + dy(image_insets_),
                           image_size.width, image_size.height});
  } else {
    image_view_->setFrame({});
  }
  title_label_->setFrame({x0 + image_size.width + dx(title_insets_), content.origin.y + dy(title_insets_), title_w, content.height()});
  title_label_->setAlignment(TextAlignment::Center);
}

}  // namespace platform::ui
