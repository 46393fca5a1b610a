// A software player that always decodes in hardware and keeps the sphere, the gyroscope and the
// gestures on its own view's drawing surface instead of the engine's; it sets up the stream cache
// itself (500 MB on disk, 50 MB in memory, under the application's data directory). The scheme
// dispatch never creates it.
//
// Its view keeps the playing position across the background: entering the background records it,
// coming back to the foreground seeks the engine back to it. Main thread, like every view.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/motion_manager.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_special_effect.h"

class DVCoreVideoToolboxPlayerView : public DVCoreSoftwarePlayerView {
 public:
  DVCoreVideoToolboxPlayerView();
  explicit DVCoreVideoToolboxPlayerView(platform::ui::Rect frame);
  ~DVCoreVideoToolboxPlayerView() override;

  // The engine whose position the view keeps; cleared by deinit (before the engine goes).
  void setPositionEngine(PeltoPlayer* engine) { positionEngine_ = engine; }
  int32_t currentPosition() const { return currentPosition_.load(); }

  void setSpheer(bool on) override;
  void setGyroscope(bool on) override { gyroscope_ = on; }
  void setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer);
  DVCoreSpecialEffect* specialEffect() const { return specialEffect_.get(); }

  // Removes the observers and lets go of the engine, then the base's deinit.
  void deinit();

  const char* kindName() const override { return "DVCoreVideoToolboxPlayerView"; }

 private:
  void p_doInit();
  void p_registerNotifications();
  void p_deregisterNotifications();
  void p_appEnterBackground();
  void p_appEnterForeground();

  std::atomic<PeltoPlayer*> positionEngine_{nullptr};
  std::atomic<int32_t> currentPosition_{0};  // ms
  std::shared_ptr<DVCoreSpecialEffectDelegate> layerMotion_;
  std::unique_ptr<DVCoreSpecialEffect> specialEffect_;
};

class DVCoreVideoToolboxPlayer : public DVCoreSoftwarePlayer {
 public:
  static std::shared_ptr<DVCoreVideoToolboxPlayer> create(const std::shared_ptr<DVCoreSchemePlayerItem>& item,
                                                          uint64_t scheme);
  ~DVCoreVideoToolboxPlayer() override;

  bool setSpheer(bool on) override;
  bool setGyroscope(bool on) override;
  bool setGestureRecognizer(std::shared_ptr<platform::ui::GestureRecognizer> recognizer) override;
  void deinit() override;

  // The stream cache's home; nullopt when the platform names none.
  static std::optional<std::string> p_getCachePath();

 protected:
  DVCoreVideoToolboxPlayer() = default;
  void prepareEngine() override;
  bool setupDataSource(std::string text) override;
  void createPlayerView() override;

 private:
  std::shared_ptr<DVCoreVideoToolboxPlayerView> toolboxView() const;
};
