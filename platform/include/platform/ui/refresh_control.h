// Pull-to-refresh views of a scroll view: a header above the content that begins when a pull past
// the top is released beyond its height (its alpha follows the pull), and a footer below the end
// that begins when a pull past the end is released beyond its height. While refreshing, the scroll
// view's inset keeps the view in sight; `endRefreshing` gives the room back.
#pragma once

#include <functional>

#include "platform/ui/label.h"

namespace platform::ui {

class ScrollView;

class RefreshControl : public View {
 public:
  enum class Kind { Header, Footer };
  static constexpr double kHeight = 54;  // points; also the pull that begins a refresh

  RefreshControl(Kind kind, std::function<void()> action);
  Kind kind() const { return kind_; }
  bool isRefreshing() const { return refreshing_; }
  void beginRefreshing();
  void endRefreshing();
  const char* kindName() const override { return kind_ == Kind::Header ? "RefreshHeader" : "RefreshFooter"; }

  // Called by the scroll view.
  void attach(const std::shared_ptr<ScrollView>& scroll);
  void scrollViewDidMove();
  // True when the release began a refresh.
  bool scrollViewDidRelease();

 private:
  double pull() const;
  void place();

  Kind kind_;
  std::function<void()> action_;
  std::weak_ptr<ScrollView> scroll_;
  bool refreshing_ = false;
};

}  // namespace platform::ui
