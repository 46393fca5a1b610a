// The layout-constraint builder: relations `item.attr = other.attr * multiplier + constant` over
// edges, centres, width and height, made, remade or updated per view in a block. The constraints of
// a view's subviews are solved per axis (two unknowns per view: its leading edge and its size) in the
// view's layout pass, before its `layoutSubviews`. A view whose position or size is left open, or
// whose constraints contradict each other, is reported by name and keeps what it had; constraints
// with a constant or multiplier that is not a number are refused; a negative solved size becomes 0.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui::layout {

enum class Attr { Left, Right, Top, Bottom, Width, Height, CenterX, CenterY };

struct Anchor {
  std::weak_ptr<View> view;
  Attr attr = Attr::Left;
};
inline Anchor anchor(const std::shared_ptr<View>& v, Attr a) { return {v, a}; }

struct Constraint {
  std::weak_ptr<View> item;
  Attr attr = Attr::Left;
  std::optional<Anchor> other;  // none: the attribute equals the constant
  double multiplier = 1;
  double constant = 0;
  bool toSuperview = false;  // `other` is the item's superview, whatever it is when solved
};

class Maker {
 public:
  class Term {
   public:
    // More attributes in one relation: `m.left().top().equalToSuperview()`.
    Term& left() { return also(Attr::Left); }
    Term& right() { return also(Attr::Right); }
    Term& top() { return also(Attr::Top); }
    Term& bottom() { return also(Attr::Bottom); }
    Term& width() { return also(Attr::Width); }
    Term& height() { return also(Attr::Height); }
    Term& centerX() { return also(Attr::CenterX); }
    Term& centerY() { return also(Attr::CenterY); }
    Term& equalTo(const std::shared_ptr<View>& view);  // the same attributes of `view`
    Term& equalTo(Anchor a);
    Term& equalTo(double constant);
    Term& equalToSuperview();
    Term& offset(double c);
    // Moves every edge inwards by `c` (left and top +c, right and bottom -c).
    Term& inset(double c);
    Term& multipliedBy(double m);

    Term& also(Attr a) {
      attrs.push_back(a);
      return *this;
    }

    // What the calls above gathered (read when the block ends).
    std::vector<Attr> attrs;
    std::optional<Anchor> other;
    bool superview = false;
    bool constant_only = false;
    double constant = 0;
    double multiplier = 1;
    double inset_ = 0;
  };

  Term& left() { return add({Attr::Left}); }
  Term& right() { return add({Attr::Right}); }
  Term& top() { return add({Attr::Top}); }
  Term& bottom() { return add({Attr::Bottom}); }
  Term& width() { return add({Attr::Width}); }
  Term& height() { return add({Attr::Height}); }
  Term& centerX() { return add({Attr::CenterX}); }
  Term& centerY() { return add({Attr::CenterY}); }
  Term& edges() { return add({Attr::Left, Attr::Top, Attr::Right, Attr::Bottom}); }
  Term& size() { return add({Attr::Width, Attr::Height}); }
  Term& center() { return add({Attr::CenterX, Attr::CenterY}); }

 private:
  friend std::vector<Constraint> build(const std::shared_ptr<View>&, Maker&);
  Term& add(std::vector<Attr> attrs);
  std::deque<Term> terms_;
};

void makeConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block);
void remakeConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block);
// Changes the constant (and multiplier) of the view's constraints with the same attribute and the
// same other anchor; a relation not made before is added.
void updateConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block);
std::vector<Constraint> constraintsOf(const View& view);

// The name used in reports (the kind name unless set).
void setName(const std::shared_ptr<View>& view, std::string name);
// Solves the constraints of `superview`'s subviews now.
void solve(View& superview);
// What the passes reported since the last `takeProblems` (main thread).
std::vector<std::string> takeProblems();

}  // namespace platform::ui::layout
