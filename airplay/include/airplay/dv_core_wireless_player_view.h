// What the player shows in place of the video while a receiver plays it: a television picture,
// "AirPlay" and the line saying on which receiver the video plays. Main thread, like every view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "sdk/dv_core_scheme_player.h"

class DVCoreWirelessPlayerView : public DVCoreSchemePlayerView {
 public:
  static std::shared_ptr<DVCoreWirelessPlayerView> initWithFrame(platform::ui::Rect frame, const std::string& device);

  const std::string& device() const { return device_; }
  const std::shared_ptr<platform::ui::Label>& label1() const { return label1_; }
  const std::shared_ptr<platform::ui::Label>& label2() const { return label2_; }
  const std::shared_ptr<platform::ui::ImageView>& logoView() const { return logoView_; }

  void layoutSubviews() override;
  const char* kindName() const override { return "DVCoreWirelessPlayerView"; }

  // The television picture of an iPad ("airplay_tv_ipad") or of a phone ("airplay_tv_iphone"),
  // "@2x" on screens of scale 2 or more: taken from "sdk.bundle" in the asset directory when it is
  // there, drawn otherwise; made once per process and shared by every view.
  static std::shared_ptr<const platform::ui::Image> picture(bool pad, double screenScale);
  // How many pictures were made so far.
  static uint64_t pictureLoads();

 private:
  DVCoreWirelessPlayerView(platform::ui::Rect frame, std::string device);
  void build();

  std::string device_;
  std::shared_ptr<platform::ui::Label> label1_;
  std::shared_ptr<platform::ui::Label> label2_;
  std::shared_ptr<platform::ui::ImageView> logoView_;
};
