// What the list screens and the playback screen reach the app through: who is signed in (from
// `UserManager`), the login presented over the current screen (it returns to that screen when it
// finishes), and the navigation (the home's guarded play, the category list, new playback screens).
// One host belongs to each home screen; the deep link's screens get the app's detached host, which
// has no home behind it. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/lists/ui/list_screen_host.h"
#include "app/playback/playback_screen_host.h"

class SideViewController;

class AppScreenHost : public ListScreenHost,
                      public PlaybackScreenHost,
                      public std::enable_shared_from_this<AppScreenHost> {
 public:
  explicit AppScreenHost(std::weak_ptr<SideViewController> side = {}) : side_(std::move(side)) {}

  // The host of screens opened without a home screen behind them (the deep link).
  static const std::shared_ptr<AppScreenHost>& detached();

  // Both interfaces.
  bool isVisitor() const override;
  std::optional<std::string> userId() const override;
  void backToLoginPage() override;

  // ListScreenHost
  // Goes through the home's guard; without a home nothing is opened.
  void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) override;
  void pushVideosViewControllerWithCategoryID(const std::string& categoryID) override;
  // A playback screen that is not the home's: it leaves the home's `isShowPlayer` alone.
  std::shared_ptr<platform::ui::ViewController> makeVideoPlayViewController(apputils::Json videoInfo,
                                                                            const std::string& videoID) override;

  // PlaybackScreenHost: reaches the home only from a screen the home opened (its side controller).
  void setIsShowPlayer(bool showing) override;

  // A new playback screen for the video, reaching the app through this host; `homeOpened` makes
  // this host its side controller too, so that the home's flag is cleared when it disappears.
  std::shared_ptr<platform::ui::ViewController> makePlaybackScreen(apputils::Json videoInfo,
                                                                   const std::string& videoID, bool homeOpened);

  std::shared_ptr<SideViewController> sideViewController() const { return side_.lock(); }

 private:
  std::weak_ptr<SideViewController> side_;
};
