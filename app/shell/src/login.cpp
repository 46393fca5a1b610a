/*
 * Runs the sign-in screen and turns its taps into a signed-in user or a visitor. LoginView only
 * draws and reports taps to its delegate, LoginViewController, which starts a WeChat or QQ
 * authorization through AuthorizeServiceManager. The credentials that come back go out in a login
 * request, and the answer to that request is handed to UserManager, which stores it and closes the
 * login. A visitor tap skips both steps and goes straight to UserManager. Both services share one
 * pair of kept callbacks, and both login requests share one count of pending requests.
 */
#include "app/shell/login.h"

#include "app/playback/share.h"
#include "app/services/analytics.h"
#include "app/services/vr_http_api.h"
#include "app/shell/user_manager.h"
#include "app/utils/hud_actions.h"
#include "app/utils/view_groups.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::ImageView;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::make;

// ---- AuthorizeServiceManager ----------------------------------------------------------------------

AuthorizeServiceManager& AuthorizeServiceManager::sharedManager() {
  // Built on the first call and kept until the process ends, which is what lets the callbacks
  // below capture a bare this.
  static AuthorizeServiceManager manager;
  return manager;
}

void AuthorizeServiceManager::registerApp() {
  WechatServiceManager::sharedManager().registerApp();
  QQServiceManager::sharedManager().registerApp();
}

bool AuthorizeServiceManager::handleOpenURL(const std::string& url) {
  // An empty app id (no configuration) would make every URL match its prefix.
  const std::string wx = WechatServiceManager::appID();
  // The two services mark their links differently: WeChat's begin with the app id itself, QQ's
  // with "tencent" and then the id. With ids "wx1" and "42", a link starting "wx1:" goes to
  // WeChat, one starting "tencent42:" to QQ, and anything else returns false.
  if (!wx.empty() && url.starts_with(wx)) return WechatServiceManager::sharedManager().handleOpenURL(url);
  const std::string qq = QQServiceManager::appID();
  if (!qq.empty() && url.starts_with("tencent" + qq)) return QQServiceManager::sharedManager().handleOpenURL(url);
  return false;
}

// There is one slot for the type and the callbacks, so a second call replaces those of a request
// still under way. A type that is neither WeChat nor QQ is stored but starts nothing, and neither
// callback runs.
void AuthorizeServiceManager::authorizeWithServiceType(uint64_t type, Success success, Failure failure) {
  serviceType_ = type;
  successBlock_ = std::move(success);
  failureBlock_ = std::move(failure);
  if (type == AuthorizeServiceTypeWeChat) {
    // The wrappers answer on the main thread and the manager lives for the whole process; the kept
    // callbacks are read when the answer fires, so a newer request's callbacks are the ones used.
    WechatServiceManager::sharedManager().setBackViewController(wxBackViewController());
    WechatServiceManager::sharedManager().authorize(
        [this](const std::string& code, const std::string& state) {
          Analytics::shared().event("LoginWechat", {{"type", "succ"}});
          if (successBlock_) {
            successBlock_({{"code", code}, {"state", state}}, static_cast<AuthorizeServiceType>(serviceType_));
          }
        },
        [this](int64_t) {
          Analytics::shared().event("LoginWechat", {{"type", "fail"}});
          if (failureBlock_) failureBlock_();
        });
  } else if (type == AuthorizeServiceTypeQQ) {
    QQServiceManager::sharedManager().authorize(
        [this](const std::string& accessToken, const std::string& appId, const std::string& openId) {
          Analytics::shared().event("LoginQQ", {{"type", "succ"}});
          if (successBlock_) {
            successBlock_({{"access_token", accessToken}, {"oauth_consumer_key", appId}, {"openid", openId}},
                          static_cast<AuthorizeServiceType>(serviceType_));
          }
        },
        [this] {
          Analytics::shared().event("LoginQQ", {{"type", "fail"}});
          if (failureBlock_) failureBlock_();
        });
  }
}

// ---- LoginView ------------------------------------------------------------------------------------

namespace {

// The seed is fixed, so each run of the app draws the same series of colours until seedColours
// restarts it from another seed.
std::mt19937& colourGenerator() {
  static std::mt19937 generator(20161215u);
  return generator;
}

void styleLoginButton(Button& b, double s) {
  b.setBackgroundColor(Color::rgb(132, 212, 250));
  b.layer()->setCornerRadius(12 * s);
  // The shadow is drawn outside the button's bounds; masking to the bounds would cut it off.
  b.layer()->setMasksToBounds(false);
  b.layer()->setShadow({Color::black(), 0.5, {0, 1}, 2});
  b.titleLabel()->setFontSize(15);
}

}  // namespace

void LoginView::seedColours(uint32_t seed) { colourGenerator().seed(seed); }

LoginView::LoginView(Rect frame) : View(frame) {}

// The subviews are made here and not in the constructor, because the tap handlers need a weak
// pointer to the finished view.
void LoginView::objectDidMake() {
  View::objectDidMake();
  const double s = Adaption::scaleCompareIphone6();
  const double scale = platform::ui::Screen::scale();
  const Rect b = bounds();
  setBackgroundColor(Color::rgb(160, 160, 160));

  auto bg = make<ImageView>(b);
  bg->setImageNamed("bg_register", scale);
  bg->setContentMode(platform::ui::ContentMode::AspectFill);
  // Both ends are included, so a channel is 0 to 254 and pure white cannot come up.
  std::uniform_int_distribution<int> channel(0, 254);
  auto& gen = colourGenerator();
  // Declarators are evaluated from left to right, so a given seed gives the same colour each time.
  // Drawn inside the argument list of Color::rgb, the order of the three calls would be up to the
  // compiler.
  const int r = channel(gen), g = channel(gen), bl = channel(gen);
  bg->setBackgroundColor(Color::rgb(r, g, bl));
  addSubview(bg);
  bg_ = bg;

  // The handlers belong to buttons that this view holds; a strong pointer in them would form a
  // cycle and keep the view alive.
  std::weak_ptr<LoginView> weak = weakSelf<LoginView>();
  // With s = 1 and a view of 375 by 667, this button starts at x 37 and y 667 - 96 - 40 = 531. The
  // QQ button mirrors it at x 375 - 37 - 130 = 208, which leaves a gap of 41 between them.
  auto wx = make<Button>(Rect(37 * s, b.height() - 96 * s - 40 * s, 130 * s, 40 * s));
  wx->setImage(platform::ui::Image::named("ic_weixin_register", scale));
  wx->setTitle("  微信登录");
  styleLoginButton(*wx, s);
  Event::addUIControlEventTouchUpInsideBlock(*wx, [weak](Button&) {
    if (auto v = weak.lock())
      if (auto d = v->delegate_.lock()) d->wxLoginUpinsideEvent();
  });
  addSubview(wx);
  wxLoginBtn_ = wx;

  auto qq = make<Button>(Rect(b.width() - 37 * s - 130 * s, b.height() - 96 * s - 40 * s, 130 * s, 40 * s));
  qq->setImage(platform::ui::Image::named("ic_qq_register", scale));
  qq->setTitle("  QQ登录");
  styleLoginButton(*qq, s);
  Event::addUIControlEventTouchUpInsideBlock(*qq, [weak](Button&) {
    if (auto v = weak.lock())
      if (auto d = v->delegate_.lock()) d->qqLoginUpinsideEvent();
  });
  addSubview(qq);
  qqLoginBtn_ = qq;

  // In the same 375 by 667 view the label starts at y 667 - 56 - 30 = 581, ten points below the
  // buttons, which end at 571.
  auto visit = make<Label>(Rect(158 * s, b.height() - 56 * s - 30 * s, 80 * s, 30 * s));
  visit->setText("随便逛逛");
  visit->setUnderline(true);
  visit->setTextColor(Color::rgb(155, 155, 155));
  visit->setFontSize(14);
  // A label is not a control, so it must accept touches before the tap recognizer added below can
  // work.
  visit->setUserInteractionEnabled(true);
  GestureRecognizer::addUITapGestureRecognizerBlock(*visit, [weak](platform::ui::GestureRecognizer&) {
    if (auto v = weak.lock())
      if (auto d = v->delegate_.lock()) d->visitLoginUpinsideEvent();
  });
  addSubview(visit);
  visitLabel_ = visit;
}

// ---- LoginViewController --------------------------------------------------------------------------

void LoginViewController::viewDidLoad() {
  view()->setBackgroundColor(Color::white());
  if (auto app = platform::ui::Application::shared()) {
    app->setStatusBarHidden(false);
    app->setStatusBarStyle(platform::ui::StatusBarStyle::LightContent);
  }
}

void LoginViewController::viewWillAppear(bool) {
  // This can run many times for one controller. The view is built only while none is alive, so
  // coming back to the screen does not stack a second one; the parent view owns it and loginView_
  // only observes.
  if (loginView_.lock()) return;
  auto v = make<LoginView>(view()->frame());
  v->setDelegate(weakSelf<LoginViewController>());
  view()->addSubview(v);
  loginView_ = v;
}

void LoginViewController::wxLoginUpinsideEvent() {
  // The visitor flag stays as it is until a sign-in is accepted: a refused or cancelled WeChat
  // sign-in leaves a visitor a visitor.
  auto& router = AuthorizeServiceManager::sharedManager();
  // Must come before authorizeWithServiceType, which reads this controller and passes it to the
  // WeChat wrapper before it asks for authorization.
  router.setWxBackViewController(self<LoginViewController>());
  std::weak_ptr<LoginViewController> weak = weakSelf<LoginViewController>();
  router.authorizeWithServiceType(
      AuthorizeServiceTypeWeChat,
      [weak](const AuthorizeServiceManager::Credentials& c, AuthorizeServiceType) {
        auto it = c.find("code");
        // An answer without "code" still goes on, as an empty string, so the login request is made
        // in that case too.
        if (auto s = weak.lock()) s->weixinLoginWithCode(it == c.end() ? std::string() : it->second);
      },
      [] {});
}

void LoginViewController::qqLoginUpinsideEvent() {
  std::weak_ptr<LoginViewController> weak = weakSelf<LoginViewController>();
  AuthorizeServiceManager::sharedManager().authorizeWithServiceType(
      AuthorizeServiceTypeQQ,
      [weak](const AuthorizeServiceManager::Credentials& c, AuthorizeServiceType) {
        if (auto s = weak.lock()) s->qqLoginWithResult(c);
      },
      [] {});
}

void LoginViewController::visitLoginUpinsideEvent() {
  // Set before loadWithVisitorMode, which may run the login's success block before it returns;
  // that block then already sees a visitor.
  UserManager::shareManager().setIsVisitor(true);
  UserManager::shareManager().loadWithVisitorMode();
}

// cancelLogin marks the login as closed, so an answer to a request still under way is ignored by
// loadWithResult when it arrives.
void LoginViewController::closeUpinsideEvent() { UserManager::shareManager().cancelLogin(); }

namespace {

int g_pending_login_requests = 0;  // main thread only

// The answer is accepted in a later turn of the main queue than the one it arrived in.
void acceptLater(const apputils::Json& answer) {
  // The count drops when the answer arrives, not when it is accepted: it can read 0 while
  // loadWithResult is still queued.
  --g_pending_login_requests;
  // The answer is captured by value because the caller's reference need not outlive this turn of
  // the queue.
  platform::main_post([answer] { UserManager::shareManager().loadWithResult(answer); }, "loadWithResult");
}

// Only the count changes here. The login stays open, so the user can tap a button again.
void failed(const appservices::HttpError&, const std::optional<appservices::HttpResponse>&) {
  --g_pending_login_requests;
}

}  // namespace

int LoginViewController::pendingLoginRequests() { return g_pending_login_requests; }

void LoginViewController::weixinLoginWithCode(const std::string& code) {
  // Raised before the request goes out, so a handler that ran at once would not take the count
  // below zero. Each request must end in exactly one of the two handlers for the count to return
  // to 0.
  ++g_pending_login_requests;
  VRHttpAPI::weChat_user_login(
      apputils::Json(code), [](const apputils::Json& answer, const appservices::HttpResponse&) { acceptLater(answer); },
      failed);
}

void LoginViewController::qqLoginWithResult(const AuthorizeServiceManager::Credentials& result) {
  auto get = [&](const char* k) {
    auto it = result.find(k);
    // A missing key becomes an absent Object, which is distinct from one that holds an empty text.
    return it == result.end() ? apputils::Object() : apputils::Object(apputils::Json(it->second));
  };
  ++g_pending_login_requests;
  // The three arguments have the same type, so the compiler would not notice if two were swapped;
  // the order is openid, access token, consumer key.
  VRHttpAPI::qq_user_login(
      get("openid"), get("access_token"), get("oauth_consumer_key"),
      [](const apputils::Json& answer, const appservices::HttpResponse&) { acceptLater(answer); },
      failed);
}

// ---- AuthorizeNavigationController ----------------------------------------------------------------

AuthorizeNavigationController::AuthorizeNavigationController()
    : NavigationController(make<LoginViewController>()) {}

void AuthorizeNavigationController::viewDidLoad() { setNavigationBarHidden(true, false); }

void AuthorizeNavigationController::viewWillAppear(bool) {
  // Set again on each appearance, since another screen may have changed the status bar in the
  // meantime; there may be no application object, and then nothing is set.
  if (auto app = platform::ui::Application::shared()) {
    app->setStatusBarHidden(false);
    app->setStatusBarStyle(platform::ui::StatusBarStyle::LightContent);
  }
}
