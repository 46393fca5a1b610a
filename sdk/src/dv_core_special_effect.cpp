/*
 * Starts and stops device motion updates on a motion manager, and tells a weakly held delegate
 * about them and about device orientation changes. The started flag keeps a second start from
 * registering another motion handler. deinit ends both sources before it drops the delegate, and
 * the destructor runs it, so the orientation handler, which captures this, is removed before the
 * object goes.
 */
#include "sdk/dv_core_special_effect.h"

#include "platform/ui/screen.h"

DVCoreSpecialEffect::DVCoreSpecialEffect(std::shared_ptr<platform::MotionSource> source)
    : manager_(std::make_shared<platform::MotionManager>(std::move(source))),
      handlerDelegate_(std::make_shared<std::weak_ptr<DVCoreSpecialEffectDelegate>>()) {
  platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::ui::kDeviceOrientationDidChange, [this](const platform::Notification&) {
        if (auto d = delegate_.lock()) d->deviceOrientationChanged();
      });
  observing_ = true;
}

DVCoreSpecialEffect::~DVCoreSpecialEffect() { deinit(); }

void DVCoreSpecialEffect::deinit() {
  if (observing_) {
    platform::NotificationCenter::defaultCenter().removeObservers(this);
    observing_ = false;
  }
  p_gyroscopeStop();
  started_ = false;
  delegate_.reset();
  handlerDelegate_->reset();
}

void DVCoreSpecialEffect::setGyroscopeActive(bool on) {
  if (on) {
    if (started_) return;
    // With no device motion available this leaves started_ false, so a later call with true tries
    // again.
    p_gyroscopeStart();
    // The delegate gets the manager even when the start did nothing.
    if (auto d = delegate_.lock()) d->gyroOpen(manager_);
  } else {
    p_gyroscopeStop();
    if (auto d = delegate_.lock()) d->gyroClose();
  }
}

void DVCoreSpecialEffect::p_gyroscopeStart() {
  if (started_ || !manager_->isDeviceMotionAvailable()) return;
  if (manager_->isDeviceMotionActive()) {
    manager_->stopDeviceMotionUpdates();
    return;
  }
  manager_->setGyroUpdateInterval(0);
  *handlerDelegate_ = delegate_;
  // The motion handler captures this shared cell and not the object itself, so it touches no
  // member, and the reset in deinit reaches it through the cell.
  std::shared_ptr<std::weak_ptr<DVCoreSpecialEffectDelegate>> target = handlerDelegate_;
  manager_->startDeviceMotionUpdates(platform::AttitudeReferenceFrame::XMagneticNorthZVertical,
                                     [target](const platform::DeviceMotion&) {
                                       if (auto d = target->lock()) d->gyroUpdate();
                                     });
  started_ = true;
}

void DVCoreSpecialEffect::p_gyroscopeStop() {
  manager_->stopDeviceMotionUpdates();
  started_ = false;
}
