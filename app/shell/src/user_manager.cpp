#include "app/shell/user_manager.h"

#include "app/lists/json_model.h"
#include "app/shell/login.h"
#include "app/utils/hud_actions.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace {

std::unique_ptr<UserManager>& sharedSlot() {
  static std::unique_ptr<UserManager> manager;
  return manager;
}

std::shared_ptr<platform::ui::Window> keyWindow() {
  auto app = platform::ui::Application::shared();
  return app ? app->keyWindow() : nullptr;
}

void showHud(const std::string& text) {
  if (auto w = keyWindow()) Addition::showTextHudAddTo(w, text, true);
}

// The stored answer's user record, when there is one.
std::optional<UserModel> userFromAnswer(const apputils::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const apputils::Json* result = JSONModel::object(answer, "result");
  if (!result) return std::nullopt;
  const apputils::Json* user = result->find("user") != result->end() ? &(*result)["user"] : nullptr;
  if (!user) return std::nullopt;
  return UserModel::fromRecord(*user);
}

}  // namespace

std::optional<UserModel> UserModel::fromRecord(const apputils::Json& record) {
  if (!record.is_object()) return std::nullopt;
  UserModel m;
  m.avatar = JSONModel::text(record, "avatar");
  m.avatar_large = JSONModel::text(record, "avatar_large");
  m.user_id = JSONModel::text(record, "id");
  m.name = JSONModel::text(record, "name");
  return m;
}

apputils::Json droppingNulls(const apputils::Json& value) {
  if (value.is_object()) {
    apputils::Json out = apputils::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.value().is_null()) out[it.key()] = droppingNulls(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    apputils::Json out = apputils::Json::array();
    for (const auto& v : value) {
      if (!v.is_null()) out.push_back(droppingNulls(v));
    }
    return out;
  }
  return value;
}

UserManager& UserManager::shareManager() {
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_unique<UserManager>();
  return *slot;
}

void UserManager::resetShareManager() { sharedSlot().reset(); }

std::string UserManager::userInfoKey() { return std::string(kBundleIdentifier) + "_USER_INFO"; }

bool UserManager::checkLogin() {
  auto store = platform::SettingsStore::standard();
  const std::string key = userInfoKey();
  if (!store->has_stored(key)) return false;
  // The answer is kept as JSON text; a value of another kind, or text that is not a JSON object,
  // is no login at all (the app starts signed out rather than with a half-read user).
  const auto text = store->string_value(key);
  if (!text) {
    platform::log_plain("UserManager: the stored login is not a text; starting signed out");
    return false;
  }
  const apputils::Json answer = apputils::Json::parse(*text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    platform::log_plain("UserManager: the stored login does not read as an answer; starting signed out");
    return false;
  }
  // A stored answer counts even when its user record cannot be read.
  userModel_ = userFromAnswer(answer);
  return true;
}

void UserManager::presentAuthorizeViewWithAnimation(bool animated, Block suceess, Block cancel) {
  successBlock_ = std::move(suceess);
  cancelBlock_ = std::move(cancel);
  auto login = platform::ui::make<AuthorizeNavigationController>();
  authorizeNavigationController_ = login;
  loginOpen_ = true;
  auto w = keyWindow();
  if (w && w->rootViewController()) w->rootViewController()->presentViewController(login, animated);
}

void UserManager::loadWithResult(const apputils::Json& result) {
  // One answer per presented login: a repeated or late answer (a second tap's request) finds the
  // login finished and changes nothing, so no second home screen is pushed.
  if (!loginOpen_) {
    platform::log_plain("UserManager: a login answer arrived with no login open; ignored");
    return;
  }
  const apputils::Json* msg = result.is_object() && result.contains("msg") ? &result["msg"] : nullptr;
  if (!msg || !msg->is_string() || msg->get<std::string>() != "success") {
    const std::string text = msg && msg->is_string() ? msg->get<std::string>() : std::string();
    platform::log_plain("%s", text.c_str());
    showHud(text);
    return;
  }
  if (!saveUserInfo(result)) {
    // Nothing is stored, so the sign-in did not happen: the login stays open.
    platform::log_plain("UserManager: the login answer could not be stored; the login stays open");
    showHud("登录失败");
    return;
  }
  userModel_ = userFromAnswer(droppingNulls(result));
  isVisitor_ = false;
  finishLogin();
}

void UserManager::loadWithVisitorMode() {
  if (!loginOpen_) return;
  userModel_ = UserModel::fromRecord(
      apputils::Json{{"avatar", ""}, {"id", 1}, {"name", "  游客"}, {"outerIdType", 0}});
  finishLogin();
}

void UserManager::finishLogin() {
  loginOpen_ = false;
  if (isBackToLogin_) {
    isBackToLogin_ = false;
  } else if (auto block = std::exchange(successBlock_, nullptr)) {
    // Kept for one presented login only: a later login presents with its own callbacks.
    block();
  }
  dismissLogin();
}

void UserManager::dismissLogin() {
  if (auto login = authorizeNavigationController_.lock()) login->dismissViewController(true);
}

void UserManager::cancelLogin() {
  loginOpen_ = false;
  if (cancelBlock_) cancelBlock_();
  showHud("用户取消了登录");
  dismissLogin();
}

void UserManager::backToLoginPage() {
  isBackToLogin_ = true;
  auto login = authorizeNavigationController_.lock();
  if (!login) {
    login = platform::ui::make<AuthorizeNavigationController>();
    authorizeNavigationController_ = login;
  }
  loginOpen_ = true;
  auto w = keyWindow();
  if (w && w->rootViewController()) w->rootViewController()->presentViewController(login, true);
}

void UserManager::logout() {
  userModel_.reset();
  saveUserInfo(std::nullopt);
}

bool UserManager::saveUserInfo(const std::optional<apputils::Json>& info) {
  auto store = platform::SettingsStore::standard();
  const std::string key = userInfoKey();
  if (!info) {
    store->remove(key);
    return store->synchronize() && !store->has_stored(key);
  }
  const apputils::Json cleaned = droppingNulls(*info);
  if (!cleaned.is_object()) return false;
  const std::string text = cleaned.dump();
  store->set(key, text);
  if (!store->synchronize()) {
    // The file does not hold it: take it out of memory too, so the next check does not find a login
    // that the next launch would not.
    store->remove(key);
    return false;
  }
  return store->string_value(key) == text;
}
