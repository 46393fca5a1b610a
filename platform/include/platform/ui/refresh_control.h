// Pull-to-refresh views of a scroll view: a header above the content that begins when a pull past
// the top is released beyond its height (its alpha follows the pull), and a footer below the end
// that begins when a pull past the end is released beyond its height. While refreshing, the scroll
// view's inset keeps the view in sight; `endRefreshing` gives the room back.
#pragma once

#include <functional>

#include "platform/ui/label.h"

namespace platform::ui {

class ScrollView;

// The spinning wheel that says something is loading: twelve spokes around the centre, drawn by the
// snapshot renderer (the step turns with `advance`, so a picture shows one moment of the turn).
class ActivityIndicator : public View {
 public:
  using View::View;
  static constexpr double kSide = 20;  // points
  int step() const { return step_; }
  void advance() {
    step_ = (step_ + 1) % 12;
    noteDisplayChange();
  }
  const char* kindName() const override { return "ActivityIndicator"; }

 private:
  int step_ = 0;
};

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
  // The loading sign in the middle of the control (the header's fades in with the pull).
  const std::shared_ptr<ActivityIndicator>& indicator() const { return indicator_; }
  void layoutSubviews() override;

  // Called by the scroll view.
  void attach(const std::shared_ptr<ScrollView>& scroll);
  void scrollViewDidMove();
  // True when the release began a refresh.
  bool scrollViewDidRelease();

 protected:
  void objectDidMake() override;

 private:
  double pull() const;
  void place();

  Kind kind_;
  std::function<void()> action_;
  std::weak_ptr<ScrollView> scroll_;
  bool refreshing_ = false;
  std::shared_ptr<ActivityIndicator> indicator_;
};

}  // namespace platform::ui
