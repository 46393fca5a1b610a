// Starts and stops device-motion updates for a sphere view and reports device-orientation changes.
// Main thread: updates are delivered on the main queue and the delegate's work runs there.
#pragma once

#include <memory>

#include "platform/motion_manager.h"
#include "platform/notification_center.h"

class DVCoreSpecialEffectDelegate {
 public:
  virtual ~DVCoreSpecialEffectDelegate() = default;
  virtual void gyroOpen(const std::shared_ptr<platform::MotionManager>& manager) = 0;
  virtual void gyroClose() = 0;
  virtual void gyroUpdate() = 0;
  virtual void deviceOrientationChanged() = 0;
};

class DVCoreSpecialEffect {
 public:
  // `source` feeds the motion manager (a scripted or recorded source on this system).
  explicit DVCoreSpecialEffect(std::shared_ptr<platform::MotionSource> source);
  ~DVCoreSpecialEffect();
  DVCoreSpecialEffect(const DVCoreSpecialEffect&) = delete;
  DVCoreSpecialEffect& operator=(const DVCoreSpecialEffect&) = delete;

  void setGyroscopeActive(bool on);
  // Removes the orientation observer, stops updates and forgets the delegate.
  void deinit();

  std::shared_ptr<DVCoreSpecialEffectDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVCoreSpecialEffectDelegate> d) { delegate_ = std::move(d); }
  const std::shared_ptr<platform::MotionManager>& motionManager() const { return manager_; }
  bool started() const { return started_; }

 private:
  void p_gyroscopeStart();
  void p_gyroscopeStop();

  std::shared_ptr<platform::MotionManager> manager_;
  // Shared with the update handlers, which may still be queued on main when this object goes.
  std::shared_ptr<std::weak_ptr<DVCoreSpecialEffectDelegate>> handlerDelegate_;
  bool started_ = false;
  bool observing_ = false;
  std::weak_ptr<DVCoreSpecialEffectDelegate> delegate_;
};
