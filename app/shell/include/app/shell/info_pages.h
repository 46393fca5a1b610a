// The information pages reached from the side menu: the about page (logo, product label, version,
// the agreement button, a copyright line) and the user agreement in a web view. Both allow the
// back-swipe while shown. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/web_view.h"
#include "app/shell/navigation_show_handler.h"

// The app's version ("CFBundleShortVersionString" of the app's info).
inline constexpr const char* kAppShortVersion = "1.0.0";

// The settings key of the host serving the agreement page ("host:port"); by default the app
// backend's address from the services configuration.
inline constexpr const char* kAgreementHostKey = "AgreementWebHost";
inline constexpr const char* kAgreementPath = "/pub/pelto/service/agreement.shtml";
std::string agreementURL();

class AboutView : public platform::ui::View {
 public:
  explicit AboutView(platform::ui::Rect frame);
  void objectDidMake() override;
  void initSubViews();

  std::shared_ptr<platform::ui::Label> projectLabel() const { return projectLabel_.lock(); }
  std::shared_ptr<platform::ui::Label> versionLabel() const { return versionLabel_.lock(); }
  std::shared_ptr<platform::ui::Label> copyrightLabel() const { return copyrightLabel_.lock(); }
  std::shared_ptr<platform::ui::Button> licenceButton() const { return licenceButton_.lock(); }

 private:
  std::weak_ptr<platform::ui::Label> projectLabel_, versionLabel_, copyrightLabel_;
  std::weak_ptr<platform::ui::Button> licenceButton_;
};

class AboutViewController : public platform::ui::ViewController, public NavigationShowHandler {
 public:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void navigationControllerDidShow(platform::ui::NavigationController& nav, platform::ui::ViewController&, bool) override;
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override {
    return platform::ui::StatusBarStyle::LightContent;
  }
  bool shouldAutorotate() const override { return true; }

  std::shared_ptr<AboutView> aboutview() const { return aboutview_.lock(); }
  std::shared_ptr<platform::ui::Button> backButton() const { return backButton_.lock(); }

 private:
  std::weak_ptr<AboutView> aboutview_;
  std::weak_ptr<platform::ui::Button> backButton_;
};

class LicenceViewController : public platform::ui::ViewController, public NavigationShowHandler {
 public:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void navigationControllerDidShow(platform::ui::NavigationController& nav, platform::ui::ViewController&, bool) override;
  platform::ui::StatusBarStyle preferredStatusBarStyle() const override {
    return platform::ui::StatusBarStyle::LightContent;
  }
  bool shouldAutorotate() const override { return true; }

  std::shared_ptr<platform::ui::Button> backButton() const { return backButton_.lock(); }
  std::shared_ptr<platform::ui::WebView> webView() const { return webView_.lock(); }

 private:
  std::weak_ptr<platform::ui::Button> backButton_;
  std::weak_ptr<platform::ui::WebView> webView_;
};

// The page bar of the information pages: a back button that pops `page`, and the title.
std::shared_ptr<platform::ui::Button> buildPageBar(platform::ui::ViewController& page, const std::string& title);
