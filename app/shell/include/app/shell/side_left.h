// The side menu's left panel: a blue header band with the circular avatar button and the user's
// name, and three entries (history, favourites, about). The home screen attaches the actions and
// hands in the current user. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

class SideViewController;

class SideLeftView : public platform::ui::View {
 public:
  explicit SideLeftView(platform::ui::Rect frame);
  void objectDidMake() override;
  void initWithViews();

  // Shows the placeholder, then the picture at `address` (http or https only) once it arrives.
  // Only the latest address may set the picture: an answer for an older one is dropped.
  void showUserAvatar(const std::optional<std::string>& address);
  void showUserName(const std::optional<std::string>& name);

  // The loader the panel uses (the application's shared one unless a test sets its own).
  static void setImageLoader(platform::ui::ImageLoader* loader);

  std::shared_ptr<platform::ui::View> topView() const { return topView_.lock(); }
  std::shared_ptr<platform::ui::Button> avatarButton() const { return avatarButton_.lock(); }
  std::shared_ptr<platform::ui::Label> avatarName() const { return avatarName_.lock(); }
  std::shared_ptr<platform::ui::Button> collectionsBtn() const { return collectionsBtn_.lock(); }
  std::shared_ptr<platform::ui::Button> recordsBtn() const { return recordsBtn_.lock(); }
  std::shared_ptr<platform::ui::Button> aboutBtn() const { return aboutBtn_.lock(); }
  // The address whose picture may still arrive ("" when none).
  const std::string& pendingAvatar() const { return avatarAddress_; }
  // Pictures set from downloads so far, and download answers received (set, dropped or empty).
  int avatarsSet() const { return avatarsSet_; }
  int avatarAnswers() const { return avatarAnswers_; }

 private:
  std::weak_ptr<platform::ui::View> topView_;
  std::weak_ptr<platform::ui::Button> avatarButton_;
  std::weak_ptr<platform::ui::Label> avatarName_;
  std::weak_ptr<platform::ui::Button> collectionsBtn_, recordsBtn_, aboutBtn_;
  std::string avatarAddress_;
  uint64_t avatarGeneration_ = 0;
  int avatarsSet_ = 0;
  int avatarAnswers_ = 0;
};

class SideLeftViewController : public platform::ui::ViewController {
 public:
  void viewWillAppear(bool animated) override;
  // Builds the panel when it is not there yet. The container wires the panel's buttons before the
  // menu has ever appeared, so the panel is also built on that first need.
  std::shared_ptr<SideLeftView> ensureSideLeftView();

  std::shared_ptr<SideLeftView> sideLeftView() const { return sideLeftView_; }
  std::shared_ptr<SideViewController> sideViewController() const { return sideViewController_.lock(); }
  void setSideViewController(const std::shared_ptr<SideViewController>& s) { sideViewController_ = s; }

 private:
  std::shared_ptr<SideLeftView> sideLeftView_;
  std::weak_ptr<SideViewController> sideViewController_;
};
