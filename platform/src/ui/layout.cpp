/*
 * Solves linear layout constraints for the subviews of one superview and writes the resulting
 * frames. A Maker block collects terms, build turns them into Constraint values, and these are
 * kept per view in a main-thread table. A pass gathers the constrained subviews and solves the
 * horizontal and vertical axes as two separate linear systems, with a position and a size unknown
 * for each view. Conflicts, open unknowns and negative sizes are logged and also collected until
 * takeProblems empties the list.
 */
#include "platform/ui/layout.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/log.h"

namespace platform::ui::layout {
namespace {

struct Entry {
  std::weak_ptr<View> view;
  std::vector<Constraint> constraints;
  std::string name;
};

// Main thread only. Keyed by address; an entry whose view died is dropped when its address is seen
// again or on the next pass.
std::map<const View*, Entry>& table() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static auto* t = new std::map<const View*, Entry>;
  return *t;
}
std::vector<std::string>& problems() {
  static auto* p = new std::vector<std::string>;
  return *p;
}

void report(std::string line) {
  log_error("layout: %s", line.c_str());
  problems().push_back(std::move(line));
}

Entry& entryFor(const std::shared_ptr<View>& v) {
  auto& e = table()[v.get()];
  // An entry left by a dead view at the same address is replaced whole, so its constraints and
  // name don't pass to the new view.
  if (e.view.lock() != v) e = Entry{v, {}, {}};
  return e;
}

std::string nameOf(const View& v) {
  auto it = table().find(&v);
  if (it != table().end() && !it->second.name.empty()) return it->second.name;
  std::string n = v.kindName();
  if (!v.visibleText().empty()) n += " \"" + v.visibleText() + "\"";
  return n;
}

bool horizontal(Attr a) { return a == Attr::Left || a == Attr::Right || a == Attr::Width || a == Attr::CenterX; }

// attr = pos * kPos + size * kSize
std::pair<double, double> coefficients(Attr a) {
  // With position 20 and size 100, Right is 20 + 100 = 120 and CenterX is 20 + 0.5 * 100 = 70.
  switch (a) {
    case Attr::Left:
    case Attr::Top: return {1, 0};
    case Attr::Right:
    case Attr::Bottom: return {1, 1};
    case Attr::CenterX:
    case Attr::CenterY: return {1, 0.5};
    case Attr::Width:
    case Attr::Height: return {0, 1};
  }
  return {0, 0};
}

void pass(View& superview);

void ensureHook() { ui::detail::g_constraint_pass = &pass; }

// The value of `attr` of a view outside the solved group, in `superview`'s coordinates.
double knownValue(View& superview, const View& other, Attr attr, bool isSuperview) {
  // Converting to the superview's coordinates lets the result enter the equations as a plain
  // number. For the superview itself its bounds are used, including their origin.
  Rect r = isSuperview ? superview.bounds() : other.convertRect(other.bounds(), &superview);
  const bool h = horizontal(attr);
  const double pos = h ? r.origin.x : r.origin.y;
  const double size = h ? r.size.width : r.size.height;
  const auto [kp, ks] = coefficients(attr);
  return pos * kp + size * ks;
}

// Solves one axis for the whole group at once, so views may refer to each other in any order.
// Unknown 2i is the position of view i and 2i + 1 its size; the last column of a row is the
// right-hand side. Example: Left = 10 and Right = superview Right - 10 in a width of 300 give the
// rows [1 0 | 10] and [1 1 | 290], which reduce to position 10 and size 280.
void solveAxis(View& superview, const std::vector<std::shared_ptr<View>>& group,
               const std::vector<std::pair<size_t, Constraint>>& cons, bool h) {
  const size_t n = group.size() * 2;
  std::vector<std::vector<double>> rows;
  std::vector<size_t> origin;  // constraint index of each row
  auto indexOf = [&](const View* v) -> long {
    for (size_t i = 0; i < group.size(); ++i) {
      if (group[i].get() == v) return long(i);
    }
    return -1;
  };
  for (size_t ci = 0; ci < cons.size(); ++ci) {
    const auto& [item_index, c] = cons[ci];
    // The axes share no unknowns, so the other axis has its own call.
    if (horizontal(c.attr) != h) continue;
    std::vector<double> row(n + 1, 0);
    const auto [kp, ks] = coefficients(c.attr);
    row[item_index * 2] += kp;
    row[item_index * 2 + 1] += ks;
    double rhs = c.constant;
    if (c.other) {
      auto other = c.toSuperview ? std::shared_ptr<View>() : c.other->view.lock();
      const long oi = c.toSuperview ? -1 : indexOf(other.get());
      if (oi >= 0) {
        const auto [op, os] = coefficients(c.other->attr);
        // A view in the group is itself unknown, so its share moves to the left side with a minus
        // sign. The -= also makes a view that refers to itself add up correctly.
        row[size_t(oi) * 2] -= c.multiplier * op;
        row[size_t(oi) * 2 + 1] -= c.multiplier * os;
      } else if (c.toSuperview || other) {
        // A view outside the group isn't being solved, so its current geometry is folded into the
        // constant.
        rhs += c.multiplier * knownValue(superview, other ? *other : superview, c.other->attr, c.toSuperview);
      } else {
        continue;  // the other view is gone
      }
    }
    row[n] = rhs;
    rows.push_back(std::move(row));
    origin.push_back(ci);
  }
  // Gauss-Jordan with partial pivoting.
  std::vector<long> pivot_of_col(n, -1);
  size_t r = 0;
  for (size_t col = 0; col < n && r < rows.size(); ++col) {
    size_t best = r;
    for (size_t i = r + 1; i < rows.size(); ++i) {
      if (std::fabs(rows[i][col]) > std::fabs(rows[best][col])) best = i;
    }
    // No usable pivot: this unknown stays free, and r does not advance, so the same row is tried
    // for the next column.
    if (std::fabs(rows[best][col]) < 1e-9) continue;
    std::swap(rows[best], rows[r]);
    const double p = rows[r][col];
    for (auto& v : rows[r]) v /= p;
    // Rows above are cleared as well as those below, so each pivot row ends up with its own pivot
    // and free columns only, and no back substitution is needed.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i == r || std::fabs(rows[i][col]) < 1e-12) continue;
      const double f = rows[i][col];
      for (size_t k = 0; k <= n; ++k) rows[i][k] -= f * rows[r][k];
    }
    pivot_of_col[col] = long(r);
    ++r;
  }
  // Open unknowns keep the current frame; they are reported.
  std::vector<double> x(n, 0);
  for (size_t i = 0; i < group.size(); ++i) {
    const Rect f = group[i]->frame();
    x[i * 2] = h ? f.origin.x : f.origin.y;
    x[i * 2 + 1] = h ? f.size.width : f.size.height;
  }
  std::vector<bool> open(group.size(), false);
  for (size_t col = 0; col < n; ++col) {
    // Two columns belong to each view, so col / 2 is the view's index; one free column is enough
    // to mark it.
    if (pivot_of_col[col] < 0) open[col / 2] = true;
  }
  for (size_t col = 0; col < n; ++col) {
    const long pr = pivot_of_col[col];
    if (pr < 0) continue;
    double v = rows[size_t(pr)][n];
    for (size_t k = 0; k < n; ++k) {
      // A pivot unknown may depend on free ones, whose current values are already in x. A view
      // tied to an open neighbour is thus placed against that neighbour's present frame.
      if (k != col && pivot_of_col[k] < 0) v -= rows[size_t(pr)][k] * x[k];
    }
    x[col] = v;
  }
  // Contradictions: a constraint the solution does not meet.
  std::vector<bool> contradicted(group.size(), false);
  // Elimination reduces surplus rows without comparing their right-hand sides, so each constraint
  // is checked again against x. With Left = 10 and Left = 20, the first supplies the pivot, x is
  // 10, and the second is off by 10. The view that owns the unmet constraint is the one marked.
  for (size_t ci = 0; ci < cons.size(); ++ci) {
    const auto& [item_index, c] = cons[ci];
    if (horizontal(c.attr) != h) continue;
    const auto [kp, ks] = coefficients(c.attr);
    double lhs = kp * x[item_index * 2] + ks * x[item_index * 2 + 1];
    double rhs = c.constant;
    if (c.other) {
      auto other = c.toSuperview ? std::shared_ptr<View>() : c.other->view.lock();
      const long oi = c.toSuperview ? -1 : indexOf(other.get());
      if (oi >= 0) {
        const auto [op, os] = coefficients(c.other->attr);
        rhs += c.multiplier * (op * x[size_t(oi) * 2] + os * x[size_t(oi) * 2 + 1]);
      } else if (c.toSuperview || other) {
        rhs += c.multiplier * knownValue(superview, other ? *other : superview, c.other->attr, c.toSuperview);
      } else {
        continue;
      }
    }
    if (std::fabs(lhs - rhs) > 1e-6) contradicted[item_index] = true;
  }
  const char* axis = h ? "horizontally" : "vertically";
  for (size_t i = 0; i < group.size(); ++i) {
    if (contradicted[i]) {
      report(nameOf(*group[i]) + " is over-determined " + axis + ": its constraints contradict each other");
      continue;  // keeps its frame on this axis
    }
    if (open[i]) {
      report(nameOf(*group[i]) + " is under-determined " + axis + ": its " +
             (pivot_of_col[i * 2] < 0 ? "position" : "size") + " is not fixed");
      continue;
    }
    double pos = x[i * 2], size = x[i * 2 + 1];
    if (!std::isfinite(pos) || !std::isfinite(size)) continue;
    if (size < 0) {
      report(nameOf(*group[i]) + " gets a negative " + (h ? "width" : "height") + "; 0 is used");
      size = 0;
    }
    // The frame is read again and just this axis is replaced, so the vertical solve keeps what the
    // horizontal one wrote.
    Rect f = group[i]->frame();
    if (h) {
      f.origin.x = pos;
      f.size.width = size;
    } else {
      f.origin.y = pos;
      f.size.height = size;
    }
    group[i]->setFrame(f);
  }
}

// Collects the direct subviews that have constraints and solves them together. A sibling without
// constraints stays out of the group and counts as a fixed reference.
void pass(View& superview) {
  std::vector<std::shared_ptr<View>> group;
  std::vector<std::pair<size_t, Constraint>> cons;
  auto& t = table();
  for (const auto& sub : superview.subviews()) {
    auto it = t.find(sub.get());
    // The lock comparison rejects an entry whose address has been reused by another view.
    if (it == t.end() || it->second.view.lock() != sub || it->second.constraints.empty()) continue;
    const size_t index = group.size();
    group.push_back(sub);
    for (const auto& c : it->second.constraints) cons.push_back({index, c});
  }
  if (group.empty()) return;
  solveAxis(superview, group, cons, true);
  solveAxis(superview, group, cons, false);
}

Constraint single(const std::shared_ptr<View>& view, Attr a, const Anchor* other, bool superview, bool constant_only, double constant, double multiplier, double inset) {
  Constraint c;
  c.item = view;
  c.attr = a;
  c.multiplier = multiplier;
  c.constant = constant;
  // An inset moves each edge inward: with 8, Left and Top gain 8 while Right and Bottom lose 8.
  // Sizes and centres ignore it.
  if (a == Attr::Left || a == Attr::Top) c.constant += inset;
  if (a == Attr::Right || a == Attr::Bottom) c.constant -= inset;
  if (!constant_only) {
    if (superview) {
      c.toSuperview = true;
      // A superview constraint pairs the attribute with the same one of the superview. No view is
      // stored; toSuperview tells the solver to use whichever superview it is solving.
      c.other = Anchor{{}, a};
    } else if (other && !other->view.expired()) {
      c.other = *other;
    }
  }
  return c;
}

}  // namespace

Maker::Term& Maker::add(std::vector<Attr> attrs) {
  terms_.emplace_back();
  terms_.back().attrs = std::move(attrs);
  return terms_.back();
}

Maker::Term& Maker::Term::equalTo(const std::shared_ptr<View>& view) {
  // The first attribute serves a single-attribute term; for a compound term build picks the
  // attribute separately for each constraint.
  other = Anchor{view, attrs.empty() ? Attr::Left : attrs.front()};
  return *this;
}
Maker::Term& Maker::Term::equalTo(Anchor a) {
  other = a;
  return *this;
}
Maker::Term& Maker::Term::equalTo(double c) {
  constant_only = true;
  constant = c;
  return *this;
}
Maker::Term& Maker::Term::equalToSuperview() {
  superview = true;
  return *this;
}
Maker::Term& Maker::Term::offset(double c) {
  constant = c;
  return *this;
}
Maker::Term& Maker::Term::inset(double c) {
  inset_ = c;
  return *this;
}
Maker::Term& Maker::Term::multipliedBy(double m) {
  multiplier = m;
  return *this;
}

// Expands each term into one constraint per attribute, all sharing its constant, multiplier and
// inset. A term with a value that isn't finite is dropped whole and reported, since a single NaN
// would spread through the elimination.
std::vector<Constraint> build(const std::shared_ptr<View>& view, Maker& m) {
  std::vector<Constraint> out;
  for (const auto& t : m.terms_) {
    if (!std::isfinite(t.constant) || !std::isfinite(t.multiplier) || !std::isfinite(t.inset_)) {
      report(nameOf(*view) + ": a constraint with a constant or multiplier that is not a number is refused");
      continue;
    }
    for (size_t i = 0; i < t.attrs.size(); ++i) {
      Anchor other;
      const bool has_other = t.other.has_value();
      if (has_other) {
        other.view = t.other->view;
        // A compound term against a view pairs each attribute with the same one of that view.
        other.attr = t.attrs.size() > 1 ? t.attrs[i] : t.other->attr;
      }
      // A term that names neither a view nor the superview is taken as attribute = constant.
      out.push_back(single(view, t.attrs[i], has_other ? &other : nullptr, t.superview,
                           t.constant_only || (!t.superview && !has_other), t.constant, t.multiplier, t.inset_));
    }
  }
  return out;
}

void makeConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!view || !block) return;
  ensureHook();
  Maker m;
  block(m);
  auto built = build(view, m);
  auto& e = entryFor(view);
  // Appends to what the view already has, so repeated calls accumulate. remakeConstraints is the
  // way to start over.
  e.constraints.insert(e.constraints.end(), built.begin(), built.end());
  // Layout is asked of the superview because constraints are solved there, among its subviews.
  if (auto s = view->superview()) s->setNeedsLayout();
}

void remakeConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!view) return;
  // Clears the constraints but keeps the name given by setName.
  entryFor(view).constraints.clear();
  makeConstraints(view, block);
}

// Changes constants and multipliers in place where a constraint with the same attribute and target
// exists, and adds the rest. Updating a width of 50 to 80 rewrites that one constraint, where
// makeConstraints would add a second, contradicting one.
void updateConstraints(const std::shared_ptr<View>& view, const std::function<void(Maker&)>& block) {
  PLATFORM_UI_ASSERT_MAIN();
  if (!view || !block) return;
  ensureHook();
  Maker m;
  block(m);
  auto& e = entryFor(view);
  for (auto& c : build(view, m)) {
    auto same = [&](const Constraint& old) {
      if (old.attr != c.attr || old.toSuperview != c.toSuperview || old.other.has_value() != c.other.has_value())
        return false;
      if (!c.other) return true;
      // Superview constraints match on the attribute alone, as they store no view to compare.
      return old.toSuperview || (old.other->view.lock() == c.other->view.lock() && old.other->attr == c.other->attr);
    };
    auto it = std::find_if(e.constraints.begin(), e.constraints.end(), same);
    if (it != e.constraints.end()) {
      it->constant = c.constant;
      it->multiplier = c.multiplier;
    } else {
      e.constraints.push_back(c);
    }
  }
  if (auto s = view->superview()) s->setNeedsLayout();
}

std::vector<Constraint> constraintsOf(const View& view) {
  auto it = table().find(&view);
  // An entry whose view has died may sit at the address of this one, so it counts as having no
  // constraints.
  if (it == table().end() || it->second.view.expired()) return {};
  return it->second.constraints;
}

void setName(const std::shared_ptr<View>& view, std::string name) {
  if (view) entryFor(view).name = std::move(name);
}

void solve(View& superview) {
  PLATFORM_UI_ASSERT_MAIN();
  // Entries of views that died go first, so that a new view at a reused address starts clean.
  for (auto it = table().begin(); it != table().end();) it = it->second.view.expired() ? table().erase(it) : std::next(it);
  pass(superview);
}

std::vector<std::string> takeProblems() { return std::exchange(problems(), {}); }

}  // namespace platform::ui::layout
