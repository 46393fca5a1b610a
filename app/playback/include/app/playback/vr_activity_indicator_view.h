// The rotating loading picture. It turns without end while started; the turn is kept as a record
// of the layer's animation under the key "myrotate" (the renderer draws the picture unturned).
// Main thread only.
#pragma once

#include <map>
#include <string>

#include "platform/ui/image_view.h"

struct LayerRotation {
  std::string keyPath;
  double from = 0;
  double by = 0;              // radians
  double duration = 0;        // seconds per turn
  double repeatCount = 0;
  bool fillForwards = false;
  bool removedOnCompletion = true;
};

class VRActivityIndicatorView : public platform::ui::ImageView {
 public:
  explicit VRActivityIndicatorView(platform::ui::Rect frame);

  void startAnimation();
  void stopAnimation();
  bool isAnimationing() const { return animating_; }
  const std::map<std::string, LayerRotation>& layerAnimations() const { return animations_; }
  const char* kindName() const override { return "VRActivityIndicatorView"; }

 private:
  bool animating_ = false;
  std::map<std::string, LayerRotation> animations_;
};
