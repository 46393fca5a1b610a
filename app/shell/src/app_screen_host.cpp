#include "app/shell/app_screen_host.h"

#include "app/shell/home.h"
#include "platform/log.h"
#include "app/shell/user_manager.h"

const std::shared_ptr<AppScreenHost>& AppScreenHost::detached() {
  static const auto host = std::make_shared<AppScreenHost>();
  return host;
}

bool AppScreenHost::isVisitor() const { return UserManager::shareManager().isVisitor(); }

std::optional<std::string> AppScreenHost::userId() const {
  const auto& user = UserManager::shareManager().userModel();
  return user ? user->user_id : std::nullopt;
}

void AppScreenHost::backToLoginPage() { UserManager::shareManager().backToLoginPage(); }

void AppScreenHost::playVideoWithVideoInfo(const apputils::Json& videoInfo, const std::string& videoID) {
  if (auto side = side_.lock()) side->playVideoWithVideoInfo(videoInfo, videoID);
}

void AppScreenHost::pushVideosViewControllerWithCategoryID(const std::string& categoryID) {
  if (auto side = side_.lock()) side->pushVideosViewControllerWithCategoryID(categoryID);
}

std::shared_ptr<platform::ui::ViewController> AppScreenHost::makeVideoPlayViewController(
    const apputils::Json& videoInfo, const std::string& videoID) {
  return makePlaybackScreen(videoInfo, videoID, false);
}

void AppScreenHost::setIsShowPlayer(bool showing) {
  if (auto side = side_.lock()) side->setIsShowPlayer(showing);
}

std::shared_ptr<platform::ui::ViewController> AppScreenHost::makePlaybackScreen(const apputils::Json&,
                                                                                const std::string&, bool) {
  platform::log_plain("AppScreenHost: no playback screen in this build");
  return nullptr;
}
