/*
 * Gives the list and playback screens one way back into the app. Questions about the user go to
 * UserManager, while requests to play or to open a list go to the home, which is held weakly, so
 * they do nothing once it is gone.
 */
#include "app/shell/app_screen_host.h"

#include "app/shell/home.h"
#include "app/playback/video_play_view_controller.h"
#include "app/shell/user_manager.h"

const std::shared_ptr<AppScreenHost>& AppScreenHost::detached() {
  // One shared host without a home: the user questions still work, the requests to the home do
  // nothing.
  static const auto host = std::make_shared<AppScreenHost>();
  return host;
}

bool AppScreenHost::isVisitor() const { return UserManager::shareManager().isVisitor(); }

std::optional<std::string> AppScreenHost::userId() const {
  const auto& user = UserManager::shareManager().userModel();
  return user ? user->user_id : std::nullopt;
}

void AppScreenHost::backToLoginPage() { UserManager::shareManager().backToLoginPage(); }

void AppScreenHost::playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) {
  if (auto side = side_.lock()) side->playVideoWithVideoInfo(std::move(videoInfo), videoID);
}

void AppScreenHost::pushVideosViewControllerWithCategoryID(const std::string& categoryID) {
  if (auto side = side_.lock()) side->pushVideosViewControllerWithCategoryID(categoryID);
}

std::shared_ptr<platform::ui::ViewController> AppScreenHost::makeVideoPlayViewController(
    apputils::Json videoInfo, const std::string& videoID) {
  // Only builds the screen; the caller shows it, and the home's guard against a second player is
  // not asked.
  return makePlaybackScreen(std::move(videoInfo), videoID, false);
}

void AppScreenHost::setIsShowPlayer(bool showing) {
  if (auto side = side_.lock()) side->setIsShowPlayer(showing);
}

std::shared_ptr<platform::ui::ViewController> AppScreenHost::makePlaybackScreen(apputils::Json videoInfo,
                                                                                const std::string& videoID,
                                                                                bool homeOpened) {
  // A play answer that did not decode arrives as null: the screen opens with no item.
  std::optional<apputils::Json> info;
  if (!videoInfo.is_null()) info = std::move(videoInfo);
  // Needs a host owned by a shared pointer, as the home's and the detached one are.
  std::weak_ptr<AppScreenHost> self = weak_from_this();
  auto screen = VideoPlayViewController::create(std::move(info), videoID, self);
  if (screen && homeOpened) screen->setSideController(self);
  return screen;
}
