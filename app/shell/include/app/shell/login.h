// The modal login (a WeChat button, a QQ button and the visitor entry) and the sign-in router over
// the app's WeChat and QQ wrappers. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"

// The fixed 64-bit underlying type matches the raw `uint64_t` that `authorizeWithServiceType`
// takes and `serviceType_` stores, so a value converts either way without narrowing.
enum AuthorizeServiceType : uint64_t {
  AuthorizeServiceTypeWeChat = 0,
  AuthorizeServiceTypeQQ = 1,
};

// Holds one service type and one pair of blocks, so the shared manager can remember the callbacks
// of a single sign-in at a time.
class AuthorizeServiceManager {
 public:
  using Credentials = std::map<std::string, std::string>;
  using Success = std::function<void(const Credentials& credentials, AuthorizeServiceType type)>;
  using Failure = std::function<void()>;

  static AuthorizeServiceManager& sharedManager();
  static void registerApp();
  // WeChat and QQ callback URLs go to their wrappers by prefix; anything else is declined.
  static bool handleOpenURL(const std::string& url);

  // `type` is a plain integer, so the compiler does not stop a caller from passing a value other
  // than 0 (WeChat) or 1 (QQ).
  void authorizeWithServiceType(uint64_t type, Success success, Failure failure);

  std::shared_ptr<platform::ui::ViewController> wxBackViewController() const { return wxBackViewController_.lock(); }
  void setWxBackViewController(const std::shared_ptr<platform::ui::ViewController>& vc) { wxBackViewController_ = vc; }

 private:
  // Weak, so the manager does not keep the screen alive; the getter gives null once the screen is
  // gone or when none was set.
  std::weak_ptr<platform::ui::ViewController> wxBackViewController_;
  // Starts as WeChat, so reading WeChat here does not by itself mean that a sign-in was begun.
  uint64_t serviceType_ = AuthorizeServiceTypeWeChat;
  // Empty until assigned, like `failureBlock_`; calling an empty `std::function` throws
  // `std::bad_function_call`.
  Success successBlock_;
  Failure failureBlock_;
};

class LoginViewDelegate {
 public:
  virtual ~LoginViewDelegate() = default;
  virtual void closeUpinsideEvent() = 0;
  virtual void qqLoginUpinsideEvent() = 0;
  virtual void wxLoginUpinsideEvent() = 0;
  virtual void visitLoginUpinsideEvent() = 0;
};

class LoginView : public platform::ui::View {
 public:
  explicit LoginView(platform::ui::Rect frame);
  // The generator of the background's random colour; seeded so that pictures are repeatable.
  static void seedColours(uint32_t seed);

  // Held weakly: the view never extends its delegate's life, and an event must lock the pointer
  // and allow for null.
  void setDelegate(std::weak_ptr<LoginViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<platform::ui::ImageView> bg() const { return bg_.lock(); }
  std::shared_ptr<platform::ui::Button> qqLoginBtn() const { return qqLoginBtn_.lock(); }
  std::shared_ptr<platform::ui::Button> wxLoginBtn() const { return wxLoginBtn_.lock(); }
  std::shared_ptr<platform::ui::Label> visitLabel() const { return visitLabel_.lock(); }

  void objectDidMake() override;

 private:
  std::weak_ptr<LoginViewDelegate> delegate_;
  // The view's parts are weak references, so something else must own them; each getter returns
  // null before its part is set and after it is destroyed.
  std::weak_ptr<platform::ui::ImageView> bg_;
  std::weak_ptr<platform::ui::Button> qqLoginBtn_;
  std::weak_ptr<platform::ui::Button> wxLoginBtn_;
  std::weak_ptr<platform::ui::Label> visitLabel_;
};

class LoginViewController : public platform::ui::ViewController, public LoginViewDelegate {
 public:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override {
    return platform::ui::StatusBarStyle::LightContent;
  }

  void closeUpinsideEvent() override;
  void qqLoginUpinsideEvent() override;
  void wxLoginUpinsideEvent() override;
  void visitLoginUpinsideEvent() override;

  // The WeChat path carries on from a single code string, while `qqLoginWithResult` takes the
  // whole credentials map.
  void weixinLoginWithCode(const std::string& code);
  void qqLoginWithResult(const AuthorizeServiceManager::Credentials& result);

  std::shared_ptr<LoginView> loginView() const { return loginView_.lock(); }
  // Backend login requests sent and not yet answered (either way), in this process.
  static int pendingLoginRequests();

 private:
  std::weak_ptr<LoginView> loginView_;
};

// `UserManager` refers to this controller only weakly, so its presenter must keep it alive.
class AuthorizeNavigationController : public platform::ui::NavigationController {
 public:
  AuthorizeNavigationController();
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  // `AppDelegate` allows every orientation for the window, so the portrait limit on the login is
  // stated here.
  unsigned supportedInterfaceOrientations() const override { return platform::ui::kOrientationMaskPortrait; }
  bool shouldAutorotate() const override { return true; }
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override {
    return platform::ui::StatusBarStyle::LightContent;
  }
};
