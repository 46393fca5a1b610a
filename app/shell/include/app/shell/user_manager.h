// Who the user is: the current user, the visitor flag, the stored login (the backend's login answer
// in the settings store under "<bundle id>_USER_INFO"), the modal login with its callbacks, the
// back-to-login mode for visitors, and logout. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/utils/object.h"

class AuthorizeNavigationController;

class UserModel {
 public:
  // None when `record` is not an object (the model cannot read it). Fields of another kind stay
  // empty; a number under "id" becomes its decimal text.
  static std::optional<UserModel> fromRecord(const apputils::Json& record);

  std::optional<std::string> avatar;
  std::optional<std::string> avatar_large;
  std::optional<std::string> user_id;
  std::optional<std::string> name;
};

// The bundle identifier the stored-login key is made from.
inline constexpr const char* kBundleIdentifier = "com.zizezer.app";

class UserManager {
 public:
  using Block = std::function<void()>;

  static UserManager& shareManager();
  // A new process's manager (tests start a second app instance in one process).
  static void resetShareManager();

  static std::string userInfoKey();

  bool checkLogin();
  void presentAuthorizeViewWithAnimation(bool animated, Block suceess, Block cancel);
  void loadWithResult(const apputils::Json& result);
  void loadWithVisitorMode();
  void cancelLogin();
  void backToLoginPage();
  void logout();
  // Writes the answer (JSON nulls dropped) or removes the key for none, synchronised at once.
  // True only when the store's file holds exactly that.
  bool saveUserInfo(const std::optional<apputils::Json>& info);

  const std::optional<UserModel>& userModel() const { return userModel_; }
  void setUserModel(std::optional<UserModel> m) { userModel_ = std::move(m); }
  bool isVisitor() const { return isVisitor_; }
  void setIsVisitor(bool v) { isVisitor_ = v; }
  bool isBackToLogin() const { return isBackToLogin_; }
  void setIsBackToLogin(bool v) { isBackToLogin_ = v; }
  std::shared_ptr<AuthorizeNavigationController> authorizeNavigationController() const {
    return authorizeNavigationController_.lock();
  }
  // Whether a login is presented and not yet finished.
  bool loginOpen() const { return loginOpen_; }

 private:
  void finishLogin();
  void dismissLogin();

  bool isVisitor_ = false;
  bool isBackToLogin_ = false;
  bool loginOpen_ = false;
  std::optional<UserModel> userModel_;
  std::weak_ptr<AuthorizeNavigationController> authorizeNavigationController_;
  Block successBlock_;
  Block cancelBlock_;
};

// The JSON value with every null member and element removed (a property list cannot hold null).
apputils::Json droppingNulls(const apputils::Json& value);
