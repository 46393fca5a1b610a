/*
 * Opens a video screen from a link. openURL decides at once whether the link is taken, and the
 * rest runs in a later turn of the main queue: the id is extracted and checked, the video's
 * information is requested, and the screen is pushed on the app's navigation controller. A link
 * that fails along the way is logged or dropped, and the current screen stays.
 */
#include "app/shell/url_scheme.h"

#include "app/playback/video_info.h"
#include "app/shell/app_screen_host.h"
#include "app/shell/user_manager.h"
#include "app/utils/url_utils.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"

namespace {

constexpr const char* kQueryMark = "video/?";

// A link comes from any app or web page: only a plain id goes into the play request (its query
// and signature), so no escape, separator or control character can reach the request line.
bool plainID(const std::string& id) {
  // The limit counts bytes, and an id of exactly kMaxVideoIDLength still passes.
  if (id.empty() || id.size() > URLScheme::kMaxVideoIDLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '=';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

URLScheme& URLScheme::getInstance() {
  static URLScheme instance;
  return instance;
}

bool URLScheme::openURL(const std::string& url) {
  if (!url.starts_with(kPrefix)) return false;
  // A visitor has no stored login, so a visitor's link is not taken either.
  if (!UserManager::shareManager().checkLogin()) return false;
  // The link is copied because play runs after this call has returned. The true below therefore
  // means that the link was taken, not that a video will open.
  platform::main_post([url] { URLScheme::getInstance().play(url); });
  return true;
}

std::optional<std::string> URLScheme::videoIDOfLink(const std::string& url, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  const size_t at = url.find(kQueryMark);
  if (at == std::string::npos) return fail("the link has no query");
  // Skips the seven characters of the mark and parses what follows: a link ending in
  // "video/?vid=abc" leaves "vid=abc" and gives the id "abc".
  const auto query = Utils::parseQueryComponentsFromQueryString(url.substr(at + std::char_traits<char>::length(kQueryMark)));
  const auto it = query.find("vid");
  // A repeated key is read as an array. It is tested before the next line, whose string check
  // would otherwise report it as missing.
  if (it != query.end() && it->is_array()) return fail("the link carries \"vid\" more than once");
  if (it == query.end() || !it->is_string() || it->get<std::string>().empty()) return fail("the link has no \"vid\"");
  const std::string id = it->get<std::string>();
  if (!plainID(id)) return fail("the link's \"vid\" is not a plain id");
  return id;
}

void URLScheme::play(const std::string& url) {
  std::string why;
  // The reason is written only on failure, and why may be null for callers that do not need it.
  const auto videoID = videoIDOfLink(url, &why);
  if (!videoID) {
    platform::log_plain("URLScheme: %s; nothing is opened", why.c_str());
    return;
  }
  appplayback::requestVideoInfo(
      *videoID,
      [](std::optional<apputils::Json>&& videoInfo, const std::string& vid) {
        // Missing information does not stop the screen: it is made with a null Json and the id
        // alone.
        auto screen = AppScreenHost::detached()->makeVideoPlayViewController(videoInfo ? std::move(*videoInfo) : apputils::Json(), vid);
        auto app = platform::ui::Application::shared();
        auto window = app ? app->keyWindow() : nullptr;
        // Each step may yield null, and the cast of a null pointer is null again, so a missing
        // application, window or root controller ends at the check below.
        auto nav = std::dynamic_pointer_cast<platform::ui::NavigationController>(window ? window->rootViewController()
                                                                                        : nullptr);
        // Without the app's navigation controller the screen is dropped.
        if (nav && screen) nav->pushViewController(screen, true);
      },
      [](const appservices::HttpError& error) {
        platform::log_plain("获取视频信息出错 %s", error.message.c_str());
      });
}
