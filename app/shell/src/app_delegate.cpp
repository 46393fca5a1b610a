/*
 * Starts the app and builds its outermost navigation. launchApplication sets up the artwork and
 * the signed-in user lookup, creates the delegate, ties the platform's callbacks to it and then
 * runs the launch step, which makes a navigation controller with the gate as its root. When the
 * gate is about to appear it checks the login: with one it pushes a newly built home, without one
 * it presents the authorize view and pushes the home from its success callback. The navigation
 * controller is its own delegate and passes the show callbacks on to the top screen, which is how
 * a screen allows the back-swipe for itself.
 */
#include "app/shell/app_delegate.h"

#include "app/bundle/app_bundle.h"
#include "app/lists/current_user.h"
#include "app/services/services_config.h"
#include "app/shell/home.h"
#include "app/shell/launch_services.h"
#include "app/shell/login.h"
#include "app/shell/side_left.h"
#include "app/shell/url_scheme.h"
#include "app/shell/user_manager.h"
#include "platform/log.h"
#include "platform/ui/screen.h"

using platform::ui::make;

// ---- MainNavigationController ---------------------------------------------------------------------

void MainNavigationController::objectDidMake() {
  NavigationController::objectDidMake();
  // Set here and not in a constructor, because self needs the shared pointer that owns the
  // finished object. The reference is weak, so being its own delegate does not keep the controller
  // alive.
  setDelegate(std::weak_ptr<platform::ui::NavigationControllerDelegate>(self<MainNavigationController>()));
}

void MainNavigationController::viewDidLoad() {
  const auto& bar = navigationBar();
  bar->setHairlineHidden(true);
  bar->layer()->setCornerRadius(1);
  bar->layer()->setShadow({platform::ui::Color::black(), 0.5, {0, 1}, 2});
}

void MainNavigationController::pushViewController(const std::shared_ptr<platform::ui::ViewController>& vc,
                                                  bool animated) {
  // The new screen starts with the back-swipe off. One that allows it switches it on from
  // navigationControllerDidShow, after the slide-in.
  interactivePopGestureRecognizer()->setEnabled(false);
  NavigationController::pushViewController(vc, animated);
}

bool MainNavigationController::gestureRecognizerShouldBegin(platform::ui::GestureRecognizer& r) {
  // The base class can veto any recognizer. Past that only the back-swipe is put to the top
  // screen, and an empty answer from it means no opinion, so the swipe may begin.
  if (!NavigationController::gestureRecognizerShouldBegin(r)) return false;
  if (&r != interactivePopGestureRecognizer().get()) return true;
  if (auto h = std::dynamic_pointer_cast<NavigationShowHandler>(topViewController())) {
    if (auto answer = h->backSwipeShouldBegin()) return *answer;
  }
  return true;
}

void MainNavigationController::navigationControllerWillShow(platform::ui::NavigationController& nav,
                                                            platform::ui::ViewController& vc, bool animated) {
  auto top = topViewController();
  // This cast is tried first, so a screen that is both a NavigationShowHandler and a navigation
  // delegate gets the call once, through the handler.
  if (auto h = std::dynamic_pointer_cast<NavigationShowHandler>(top)) {
    h->navigationControllerWillShow(nav, vc, animated);
  } else if (auto d = std::dynamic_pointer_cast<platform::ui::NavigationControllerDelegate>(top)) {
    // The list screens answer the navigation delegate's callbacks themselves.
    d->navigationControllerWillShow(nav, vc, animated);
  }
}

void MainNavigationController::navigationControllerDidShow(platform::ui::NavigationController& nav,
                                                           platform::ui::ViewController& vc, bool animated) {
  // A pop does not go through the push that switches the back-swipe off, so a screen that switched
  // it on would leave it on for the screen beneath (at home an edge swipe would pop the home screen
  // and the gate would push a new one). Off first; the shown screen switches it on if it allows it.
  interactivePopGestureRecognizer()->setEnabled(false);
  auto top = topViewController();
  if (auto h = std::dynamic_pointer_cast<NavigationShowHandler>(top)) {
    h->navigationControllerDidShow(nav, vc, animated);
  } else if (auto d = std::dynamic_pointer_cast<platform::ui::NavigationControllerDelegate>(top)) {
    d->navigationControllerDidShow(nav, vc, animated);
  }
}

// ---- ViewController (the gate) --------------------------------------------------------------------

void ViewController::viewDidLoad() {
  auto l = make<platform::ui::Label>(platform::ui::Rect(0, view()->bounds().height() / 2 - 20,
                                                         view()->bounds().width(), 40));
  l->setText("ZizezER");
  l->setAlignment(platform::ui::TextAlignment::Center);
  l->setFont("WenQuanYi Micro Hei", 17);
  view()->addSubview(l);
  label_ = l;
}

// Runs again whenever the gate comes back on top, for example after a logout has popped the home,
// so the login is checked afresh each time.
void ViewController::viewWillAppear(bool) {
  auto l = label_.lock();
  platform::log_plain("%s", l ? l->fontName().c_str() : "");
  auto& users = UserManager::shareManager();
  if (users.checkLogin()) {
    pushSideViewController();
    return;
  }
  if (users.userModel()) return;  // a visitor session of this process
  // The success callback may outlive the gate; with a weak reference it then does nothing.
  std::weak_ptr<ViewController> weak = weakSelf<ViewController>();
  users.presentAuthorizeViewWithAnimation(
      false,
      [weak] {
        if (auto s = weak.lock()) s->pushSideViewController();
      },
      [] {});
}

void ViewController::pushSideViewController() {
  auto content = make<SideContentViewController>();
  auto left = make<SideLeftViewController>();
  // The container takes both controllers and links itself to them while it is being made, so they
  // have to exist first. Without a navigation controller all three are dropped again at the return
  // below.
  auto side = make<SideViewController>(content, left);
  auto nav = navigationController();
  if (!nav) return;
  nav->pushViewController(side, false);
  nav->setNavigationBarHidden(true, false);
  nav->interactivePopGestureRecognizer()->setEnabled(false);
}

// ---- AppDelegate ----------------------------------------------------------------------------------

bool AppDelegate::applicationDidFinishLaunchingWithOptions(platform::ui::Application&,
                                                           const std::shared_ptr<platform::ui::Window>& w) {
  // No step's result stops the launch.
  appshell::RemoteLogger::defaultLogger().start();
  AuthorizeServiceManager::registerApp();
  appshell::AudioSession::sharedInstance().setCategory(appshell::AVAudioSessionCategoryPlayback);
  appshell::configureLaunchCache();
  appshell::startAnalytics(appservices::services_config()->analytics_app_key, 1, "");

  // What the main storyboard holds: the navigation controller with the gate as its root.
  window = w;
  navigationController = make<MainNavigationController>(make<ViewController>());
  // A null window does not fail the launch: the controllers are built and kept, only nothing shows
  // them.
  if (window) window->setRootViewController(navigationController);
  return true;
}

bool AppDelegate::appOpenURL(const std::string& url) { return URLScheme::getInstance().openURL(url); }

bool AppDelegate::applicationHandleOpenURL(const std::string& url) {
  // The app's own scheme is asked first; only a URL it refuses goes to the authorize service,
  // whose answer is then the result.
  if (appOpenURL(url)) return true;
  return AuthorizeServiceManager::handleOpenURL(url);
}

bool AppDelegate::applicationOpenURL(const std::string& url, const std::string&) {
  return applicationHandleOpenURL(url);
}

std::shared_ptr<AppDelegate> launchApplication(platform::ui::Application& application,
                                               const std::shared_ptr<platform::ui::Window>& window) {
  // Named pictures are the app bundle's artwork.
  appbundle::useForNamedImages();
  // The list data layer asks who is signed in at each request and cache access.
  applists::setCurrentUserIdProvider([]() -> std::optional<std::string> {
    // Read at each call, so a login or logout counts at once. No user and a user without an id
    // both give nullopt.
    const auto& user = UserManager::shareManager().userModel();
    return user ? user->user_id : std::nullopt;
  });
  auto delegate = std::make_shared<AppDelegate>();
  std::weak_ptr<AppDelegate> weak = delegate;
  // The application keeps this handler, so it holds the delegate weakly. Once the delegate is gone
  // URLs are refused, and the handler below allows all orientations.
  application.setOpenUrlHandler([weak](const std::string& url) {
    auto d = weak.lock();
    return d ? d->applicationOpenURL(url, "") : false;
  });
  application.setSupportedOrientationsHandler([weak](const platform::ui::Window& w) {
    auto d = weak.lock();
    return d ? d->applicationSupportedInterfaceOrientationsForWindow(w) : platform::ui::kOrientationMaskAll;
  });
  // Comes last, because the screens made here may already need the pictures and the user id
  // provided above.
  delegate->applicationDidFinishLaunchingWithOptions(application, window);
  // The handlers do not keep the delegate alive, so the caller has to hold this pointer for as
  // long as the app runs.
  return delegate;
}
