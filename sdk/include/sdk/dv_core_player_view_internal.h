// The internal player's container view: a black, clipping view that holds the current scheme
// player's view and fits it to the container with a gravity and a scale. Main thread, like every
// view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view.h"
#include "sdk/dv_core_scheme_player.h"

class DVCorePlayerViewInternal : public platform::ui::View {
 public:
  DVCorePlayerViewInternal();
  explicit DVCorePlayerViewInternal(platform::ui::Rect frame);

  const std::shared_ptr<DVCoreSchemePlayerView>& schemePlayerView() const { return mSchemePlayerView_; }
  // Replaces the shown view (nullptr: none) and lays the new one out, animated.
  void setSchemePlayerView(std::shared_ptr<DVCoreSchemePlayerView> view);
  // The scheme view's drawing area; empty without a scheme view.
  platform::ui::Rect playerViewRect() const;
  uint64_t gravity() const { return mVideoGravity_; }
  void setGravity(uint64_t gravity);
  float scale() const { return mScale_; }
  void setScale(float scale);
  void setFrame(platform::ui::Rect frame) override;
  void enableRender();
  void disableRender();
  // The container draws no device badge of its own.
  void showAirplayLogo(bool show, const std::optional<std::string>& device);

  const char* kindName() const override { return "DVCorePlayerViewInternal"; }

 private:
  void setUp();
  void layoutWithRect(platform::ui::Rect rect, bool animated);

  std::shared_ptr<DVCoreSchemePlayerView> mSchemePlayerView_;
  uint64_t mVideoGravity_ = 2;
  platform::ui::Size mSizeScaleOne_;
  float mScale_ = 1.0f;
};
