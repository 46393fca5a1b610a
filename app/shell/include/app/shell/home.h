// The home screen: the side-menu container (`SideViewController`) with the home content in the
// centre (a blue bar with two tabs over a two-page pager) and the left menu at the side, and the
// root view that lets an edge drag reach the container's pan. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/utils/object.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/side_menu_container.h"
#include "platform/ui/view_controller.h"

class AppScreenHost;
class SideContentViewController;
class SideLeftViewController;

class TabView : public platform::ui::View {
 public:
  TabView();
  void objectDidMake() override;
  // Builds the parts that are missing.
  void build();
  void moveChoiceButtonMark(double offsetX);
  void choiceTabWithIndex(long index);

  std::shared_ptr<platform::ui::Button> menuButton() const { return menuButton_.lock(); }
  std::shared_ptr<platform::ui::Button> exploreButton() const { return exploreButton_.lock(); }
  std::shared_ptr<platform::ui::Button> recommendButton() const { return recommendButton_.lock(); }
  std::shared_ptr<platform::ui::Label> titleLabel() const { return titleLabel_.lock(); }
  std::shared_ptr<platform::ui::Button> moreButton() const { return moreButton_.lock(); }
  std::shared_ptr<platform::ui::View> choiceMark() const { return choiceMark_.lock(); }
  void layoutSubviews() override;

 private:
  std::weak_ptr<platform::ui::Button> menuButton_, exploreButton_, recommendButton_, moreButton_;
  std::weak_ptr<platform::ui::Label> titleLabel_;
  std::weak_ptr<platform::ui::View> choiceMark_;
  std::weak_ptr<platform::ui::View> choiceBar_;
};

class TouchTransView : public platform::ui::View {
 public:
  using View::View;
  std::shared_ptr<platform::ui::View> hitTest(platform::ui::Point p) override;
};

class SideContentViewController : public platform::ui::ViewController, public platform::ui::ScrollViewDelegate {
 public:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID);

  void scrollViewDidScroll(platform::ui::ScrollView& s) override;
  void scrollViewDidEndDecelerating(platform::ui::ScrollView& s) override;

  std::shared_ptr<class SideViewController> sideViewController() const { return sideViewController_.lock(); }
  void setSideViewController(const std::shared_ptr<class SideViewController>& s) { sideViewController_ = s; }
  std::shared_ptr<TabView> tabView() const { return tabView_.lock(); }
  std::shared_ptr<platform::ui::ScrollView> tabScrollview() const { return tabScrollview_.lock(); }
  // The two pages. They are not child controllers: the home forwards the hot list's appearance by
  // hand and the category grid hears none.
  const std::shared_ptr<RecommendViewController>& recommendViewController() const { return recommendViewController_; }
  const std::shared_ptr<CategoryViewController>& categoryViewController() const { return categoryViewController_; }
  std::shared_ptr<platform::ui::View> sideArea() const { return sideArea_.lock(); }

 private:
  std::weak_ptr<class SideViewController> sideViewController_;
  std::weak_ptr<TabView> tabView_;
  std::weak_ptr<platform::ui::ScrollView> tabScrollview_;
  std::shared_ptr<RecommendViewController> recommendViewController_;
  std::shared_ptr<CategoryViewController> categoryViewController_;
  std::weak_ptr<platform::ui::View> sideArea_;
};

class SideViewController : public platform::ui::SideMenuContainer, public platform::ui::SideMenuDelegate {
 public:
  SideViewController(std::shared_ptr<SideContentViewController> content, std::shared_ptr<SideLeftViewController> left);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  unsigned supportedInterfaceOrientations() const override { return platform::ui::kOrientationMaskPortrait; }
  bool shouldAutorotate() const override { return true; }

  // Pushes a playback screen for the video unless one opened here is still up (or being pushed):
  // `isShowPlayer` is set until that screen disappears.
  void playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID);
  void pushVideosViewControllerWithCategoryID(const std::string& categoryID);
  void pushRecordsViewControllerWithUserID(const std::optional<std::string>& userID);
  void pushFavoriteViewControllerWithUserID(const std::optional<std::string>& userID);
  void pushAboutViewController();

  bool isShowPlayer() const { return isShowPlayer_; }
  void setIsShowPlayer(bool v) { isShowPlayer_ = v; }
  void showSideLeftViewInfo();
  // What the screens opened from the home reach the app through (lists and playback screens).
  const std::shared_ptr<AppScreenHost>& screenHost() const { return screenHost_; }

  std::shared_ptr<SideLeftViewController> sideLeftViewController() const { return sideLeftViewController_.lock(); }
  std::shared_ptr<SideContentViewController> sideContentViewController() const {
    return sideContentViewController_.lock();
  }

  void sideMenuWillShowMenu(platform::ui::SideMenuContainer&, platform::ui::ViewController&) override;

 protected:
  std::shared_ptr<platform::ui::View> makeRootView(platform::ui::Rect frame) override;
  void objectDidMake() override;

 private:
  void push(const std::shared_ptr<platform::ui::ViewController>& vc);

  bool isShowPlayer_ = false;
  std::shared_ptr<AppScreenHost> screenHost_;
  std::weak_ptr<SideLeftViewController> sideLeftViewController_;
  std::weak_ptr<SideContentViewController> sideContentViewController_;
};
