/*
 * Builds the about page and the user agreement page that opens from it. Both take their title and
 * back button from buildPageBar and allow the back-swipe once they are shown. The about page
 * places its parts by hand around the centre and the bottom edge, while the agreement page is a
 * web view that loads the address agreementURL puts together.
 */
#include "app/shell/info_pages.h"

#include "app/services/services_config.h"
#include "app/utils/hud_actions.h"
#include "platform/settings_store.h"
#include "platform/ui/image.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::make;

namespace {

Color grey() { return Color::rgb(128, 128, 128); }

}  // namespace

std::string agreementURL() {
  auto host = platform::SettingsStore::standard()->string_value(kAgreementHostKey);
  std::string h;
  // A stored host wins, and an empty one counts as not set. It is used as it stands, so it has to
  // bring its own port if it needs one; the fallback joins the backend's host and port, as in
  // host:8080.
  if (host && !host->empty()) {
    h = *host;
  } else {
    const auto config = appservices::services_config();
    h = config->backend_host + ":" + std::to_string(config->backend_port);
  }
  // Nothing is put between host and path, so kAgreementPath has to begin with its own slash.
  return "http://" + h + kAgreementPath;
}

std::shared_ptr<Button> buildPageBar(platform::ui::ViewController& page, const std::string& title) {
  auto back = make<Button>(Rect(0, 0, 40, 40));
  back->setImage(platform::ui::Image::named("ic_chevron_left_white_48pt", platform::ui::Screen::scale()));
  // The negative left inset draws the arrow further left while the button keeps its 40 by 40
  // frame.
  back->setImageEdgeInsets({0, -30, 0, 0});
  // The page owns the button through its navigation item, so a strong reference in the handler
  // would keep the page alive.
  std::weak_ptr<platform::ui::ViewController> weak = page.weakSelf<platform::ui::ViewController>();
  Event::addUIControlEventTouchUpInsideBlock(*back, [weak](Button&) {
    auto p = weak.lock();
    if (auto nav = p ? p->navigationController() : nullptr) nav->popViewController(true);
  });
  auto label = make<Label>(Rect(0, 0, 100, 40));
  label->setText(title);
  label->setAlignment(platform::ui::TextAlignment::Center);
  label->setTextColor(Color::white());
  label->setFontSize(20);
  // The navigation item keeps the button alive. The pages hold the returned button weakly and use
  // it to tell that their bar is already built.
  page.navigationItem().leftCustomView = back;
  page.navigationItem().titleView = label;
  return back;
}

// ---- AboutView ------------------------------------------------------------------------------------

AboutView::AboutView(Rect frame) : View(frame) {}

void AboutView::objectDidMake() {
  View::objectDidMake();
  setBackgroundColor(Color::rgb(243, 243, 243));
  // Runs after the constructor has set the frame, because the positions are worked out from the
  // bounds.
  initSubViews();
}

void AboutView::initSubViews() {
  const Rect b = bounds();
  // The name sits in the centre, the logo and the version are placed from its frame. In a view of
  // 400 by 800 the name runs from y 388 to 412, the logo from 268 to 364 and the version from 424
  // to 444.
  const double cx = b.width() / 2, cy = b.height() / 2;
  auto project = projectLabel_.lock();
  if (!project) {
    project = make<Label>(Rect(cx - 60, cy - 12, 120, 24));
    project->setText("ZizezER");
    project->setTextColor(grey());
    project->setBold(true);
    project->setFontSize(18);
    project->setAlignment(platform::ui::TextAlignment::Center);
    addSubview(project);
    projectLabel_ = project;
  }
  const Rect pf = project->frame();
  // The logo has no reference of its own: each run of this builder adds one (it runs once per view).
  auto logo = make<platform::ui::ImageView>(Rect(cx - 48, pf.origin.y - 24 - 96, 96, 96));
  logo->setImageNamed("about_logo", platform::ui::Screen::scale());
  addSubview(logo);
  if (!versionLabel_.lock()) {
    auto v = make<Label>(Rect(cx - 100, pf.origin.y + pf.height() + 12, 200, 20));
    v->setText(kAppShortVersion);
    v->setTextColor(grey());
    v->setFontSize(14);
    v->setAlignment(platform::ui::TextAlignment::Center);
    addSubview(v);
    versionLabel_ = v;
  }
  // The copyright line sits 20 points above the page's bottom; the agreement button hangs from it.
  auto copyright = copyrightLabel_.lock();
  if (!copyright) {
    // In a view 800 high the line runs from y 760 to 780.
    copyright = make<Label>(Rect(0, b.height() - 20 - 20, b.width(), 20));
    copyright->setText("Copyright © 2016 ZizezER. All rights reserved.");
    copyright->setTextColor(grey());
    copyright->setFontSize(12);
    copyright->setAlignment(platform::ui::TextAlignment::Center);
    addSubview(copyright);
    copyrightLabel_ = copyright;
  }
  if (!licenceButton_.lock()) {
    const Rect cf = copyright->frame();
    auto l = make<Button>(Rect(cx - 100, cf.origin.y + cf.height() - 48 - 26, 200, 26));
    l->setTitle("用户使用协议");
    l->setTitleColor(Color::rgb(0, 177, 203));
    l->titleLabel()->setFontSize(12);
    addSubview(l);
    licenceButton_ = l;
  }
}

// ---- AboutViewController --------------------------------------------------------------------------

void AboutViewController::viewDidLoad() { view()->setBackgroundColor(Color::white()); }

void AboutViewController::viewWillAppear(bool) {
  auto nav = navigationController();
  if (nav) {
    // The home hides the bar, so the page has to bring it back at each appearance.
    nav->setNavigationBarHidden(false, true);
    // The bar belongs to the navigation controller and not to the page, so the agreement page
    // pushed from here shows the same blue without setting it.
    nav->navigationBar()->setBarBackgroundColor(Color::rgb(3, 169, 244));
  }
  if (!backButton_.lock()) backButton_ = buildPageBar(*this, "关于ZizezER");
  if (!aboutview_.lock()) {
    const Rect b = view()->bounds();
    auto about = make<AboutView>(Rect(0, 0, b.width(), b.height()));
    about->setAutoresizingMask(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
    std::weak_ptr<AboutViewController> weak = weakSelf<AboutViewController>();
    // The button is there already, since AboutView builds its subviews while it is being made. The
    // handler holds the page weakly, because the page's view tree owns the button.
    Event::addUIControlEventTouchUpInsideBlock(*about->licenceButton(), [weak](Button&) {
      auto s = weak.lock();
      if (auto n = s ? s->navigationController() : nullptr) n->pushViewController(make<LicenceViewController>(), true);
    });
    view()->addSubview(about);
    aboutview_ = about;
  }
}

void AboutViewController::navigationControllerDidShow(platform::ui::NavigationController& nav,
                                                      platform::ui::ViewController&, bool) {
  // MainNavigationController switches the swipe off just before it passes this call on, so it has
  // to be allowed here, at each showing, and not once at load.
  nav.interactivePopGestureRecognizer()->setEnabled(true);
}

// ---- LicenceViewController ------------------------------------------------------------------------

void LicenceViewController::viewDidLoad() {
  view()->setBackgroundColor(Color::white());
  if (!backButton_.lock()) backButton_ = buildPageBar(*this, "用户使用协议");
  if (!webView_.lock()) {
    const Rect b = view()->bounds();
    // Leaves 3 points free on each side: a page 400 wide gets a web view of 394.
    auto web = make<platform::ui::WebView>(Rect(3, 0, b.width() - 6, b.height()));
    web->setAutoresizingMask(platform::ui::kFlexibleWidth | platform::ui::kFlexibleHeight);
    // The view runs under the navigation bar; the page starts below it and scrolls under it, as
    // the lists' scroll views do.
    auto scroll = web->scrollView();
    scroll->setContentInset({platform::ui::NavigationController::kBarHeight, 0, 0, 0});
    // The least offset depends on the inset, so the inset has to be set first; otherwise the page
    // would start under the bar.
    scroll->setContentOffset(scroll->minOffset());
    view()->addSubview(web);
    webView_ = web;
    // The address is worked out once per page, so a changed host setting counts the next time the
    // page is opened.
    web->loadRequest(agreementURL());
  }
}

void LicenceViewController::viewWillAppear(bool) {
  if (auto nav = navigationController()) nav->setNavigationBarHidden(false, true);
}

void LicenceViewController::navigationControllerDidShow(platform::ui::NavigationController& nav,
                                                        platform::ui::ViewController&, bool) {
  // Same as on the about page: the swipe is off when this call arrives.
  nav.interactivePopGestureRecognizer()->setEnabled(true);
}
