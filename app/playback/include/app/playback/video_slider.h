// The playback screen's seek bar: a grey track, the buffered and played bars, and a round thumb
// that a finger drags along the track. Releasing (or losing) the thumb seeks to where it stands.
// Fractions from outside are clamped to [0, 1]; a track too short for the thumb seeks to 0.
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/view.h"

class SliderThumb;

class SliderThumbDelegate {
 public:
  virtual ~SliderThumbDelegate() = default;
  // A drag has ended with the thumb's centre there (slider coordinates).
  virtual void sliderThub(SliderThumb& thumb, platform::ui::Point center) = 0;
};

class VideoSliderDelegate {
 public:
  virtual ~VideoSliderDelegate() = default;
  // YES when a finger goes down on the bar and at each move, NO when it goes up.
  virtual void isTouching(bool touching) { (void)touching; }
};

class SliderThumb : public platform::ui::View {
 public:
  static constexpr double kTouchMargin = 10;  // points the touch area reaches past the bounds

  using View::View;
  // The bounds grown by the margin, edges included.
  bool pointInside(platform::ui::Point p) const override;
  void touchesBegan(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesMoved(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesEnded(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesCancelled(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  const char* kindName() const override { return "SliderThumb"; }

  platform::ui::Point startPoint;
  platform::ui::Point beginPoint;
  platform::ui::Point movedPoint;
  bool isMoving = false;
  std::weak_ptr<SliderThumbDelegate> delegate;

 private:
  void moveTo(const platform::ui::Touches& touches);
  void endDrag(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event);
};

class VideoSlider : public platform::ui::View, public SliderThumbDelegate {
 public:
  using SeekBlock = std::function<void(double fraction)>;

  VideoSlider();
  explicit VideoSlider(platform::ui::Rect frame);

  void bufferProgress(double fraction);
  void playedProgress(double fraction);
  // Replaces any earlier callback.
  void addSeekToVideoWithProgress(SeekBlock block) { block_ = std::move(block); }
  void sliderThub(SliderThumb& thumb, platform::ui::Point center) override;

  void layoutSubviews() override;
  void touchesBegan(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesMoved(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesEnded(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  void touchesCancelled(const platform::ui::Touches& touches, const platform::ui::TouchEvent& event) override;
  const char* kindName() const override { return "VideoSlider"; }

  std::weak_ptr<platform::ui::View> bgSlider;
  std::weak_ptr<platform::ui::View> bufferSlider;
  std::weak_ptr<platform::ui::View> playedSlider;
  std::weak_ptr<SliderThumb> sliderThumb;
  std::weak_ptr<VideoSliderDelegate> delegate;

 protected:
  void objectDidMake() override;

 private:
  void initSubViews();
  SeekBlock block_;
};
