/*
 * Shows the view and records an endless rotation of one full turn per second, or drops it and
 * hides the view again. Both calls must come from the main thread.
 */
#include "app/playback/vr_activity_indicator_view.h"

#include <cfloat>
#include <cmath>

VRActivityIndicatorView::VRActivityIndicatorView(platform::ui::Rect frame) : ImageView(frame) {
  layer()->setHidden(true);
}

void VRActivityIndicatorView::startAnimation() {
  PLATFORM_UI_ASSERT_MAIN();
  // A repeated start leaves the recorded rotation as it is.
  if (animating_) return;
  animating_ = true;
  setHidden(false);
  LayerRotation turn;
  turn.keyPath = "transform.rotation.z";
  turn.from = 0;
  turn.by = 2 * M_PI;
  turn.duration = 1.0;
  turn.repeatCount = FLT_MAX;  // the largest finite value: it turns without end
  turn.fillForwards = true;
  turn.removedOnCompletion = false;
  animations_["myrotate"] = turn;
}

void VRActivityIndicatorView::stopAnimation() {
  PLATFORM_UI_ASSERT_MAIN();
  animations_.clear();
  animating_ = false;
  setHidden(true);
}
