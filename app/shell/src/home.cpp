/*
 * Builds the home: a side menu container whose content is a two-page pager under a blue tab bar. A
 * tab tap scrolls the pager, scrolling moves the white mark, and the end of a swipe presses the
 * tab of the page it stopped at, so both ways end in the same state. The container owns the host
 * through which the pages ask for a video or a list, and it pushes the screens they ask for.
 * Subviews are owned by the view tree and held here by weak references, which also tell whether
 * they have been built.
 */
#include "app/shell/home.h"

#include <cmath>

#include "app/lists/ui/records_view_controller.h"
#include "app/services/analytics.h"
#include "app/shell/app_screen_host.h"
#include "app/shell/info_pages.h"
#include "app/shell/side_left.h"
#include "app/shell/user_manager.h"
#include "app/utils/hud_actions.h"
#include "app/utils/view_groups.h"
#include "platform/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/image.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/screen.h"

using platform::ui::Button;
using platform::ui::Color;
using platform::ui::Label;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::ScrollView;
using platform::ui::View;
using platform::ui::make;

namespace {

constexpr double kTabViewHeight = 120;  // points
constexpr double kSideAreaWidth = 12;   // points: touches there reach neither the lists nor the bar

Color blue() { return Color::rgb(3, 169, 244); }

}  // namespace

// ---- TabView --------------------------------------------------------------------------------------

TabView::TabView() = default;

void TabView::objectDidMake() {
  View::objectDidMake();
  build();
}

// Makes only the parts whose weak reference is empty, so a second run adds nothing twice. The tabs
// get no frame here and the more button only a provisional x of 0; layoutSubviews places them.
void TabView::build() {
  const double scale = platform::ui::Screen::scale();
  if (!menuButton_.lock()) {
    auto b = make<Button>(Rect(10, 20, 40, 40));
    b->setImage(platform::ui::Image::named("ic_format_list_bulleted_white", scale));
    addSubview(b);
    menuButton_ = b;
  }
  if (!titleLabel_.lock()) {
    auto l = make<Label>(Rect(60, 20, 100, 40));
    l->setText("ZizezER");
    l->setFontSize(20);
    l->setTextColor(Color::white());
    l->setAlignment(platform::ui::TextAlignment::Left);
    addSubview(l);
    titleLabel_ = l;
  }
  if (!moreButton_.lock()) {
    auto b = make<Button>(Rect(0, 20, 40, 40));
    b->setImage(platform::ui::Image::named("ic_more_horiz_white", scale));
    addSubview(b);
    moreButton_ = b;
  }
  auto tab = [&](std::weak_ptr<Button>& slot, const char* title, long tag) {
    if (slot.lock()) return;
    auto b = make<Button>();
    b->setTitle(title);
    b->titleLabel()->setFontSize(14);
    b->setTitleColor(Color{1, 1, 1, 0.6}, platform::ui::kControlStateNormal);
    // The selected tab is the disabled one, so the full white belongs to the disabled state and
    // the faded white to the tab that can be chosen.
    b->setTitleColor(Color::white(), platform::ui::kControlStateDisabled);
    b->setTag(tag);
    addSubview(b);
    slot = b;
  };
  tab(exploreButton_, "热门推荐", 0);
  tab(recommendButton_, "编辑精选", 1);
  if (!choiceMark_.lock()) {
    auto mark = make<View>();
    // The clear mark is half the bar wide and is what moves; the white bar inside it is the part
    // one sees.
    mark->setBackgroundColor(Color::clear());
    auto bar = make<View>();
    bar->setBackgroundColor(Color::white());
    mark->addSubview(bar);
    addSubview(mark);
    choiceMark_ = mark;
    choiceBar_ = bar;
  }
  layoutSubviews();
}

void TabView::layoutSubviews() {
  const Rect b = bounds();
  const double half = b.width() / 2;
  if (auto m = moreButton_.lock()) m->setFrame(Rect(b.width() - 10 - 40, 20, 40, 40));
  // Both tabs end 5 points above the bottom: in a bar 120 high they run from 75 to 115, and the
  // mark below starts at 118.
  if (auto e = exploreButton_.lock()) e->setFrame(Rect(0, b.height() - 5 - 40, half, 40));
  if (auto r = recommendButton_.lock()) r->setFrame(Rect(half, b.height() - 5 - 40, b.width() - half, 40));
  auto mark = choiceMark_.lock();
  if (mark) {
    // The mark keeps its horizontal place (the pager moves it); only its size follows the bar.
    const double x = mark->frame().width() > 0 ? mark->frame().origin.x : 0;
    mark->setFrame(Rect(x, b.height() - 2, half, 2));
    // The white bar takes the middle 70 percent of its half: with a half of 200 it starts at 30
    // and is 140 wide, which leaves 30 on the right too.
    if (auto bar = choiceBar_.lock()) bar->setFrame(Rect(half * 0.15, 0, half * 0.7, 2));
  }
}

// Turns the pager's offset into the mark's place. The two pages are together twice as wide as the
// tab bar, so the offset counts half. With a width of 400 and a mark of 200, offset 0 puts the
// centre at 100, offset 100 at 150 and offset 400 at 300. This holds only while pager and bar are
// equally wide.
void TabView::moveChoiceButtonMark(double offsetX) {
  auto mark = choiceMark_.lock();
  if (!mark) return;
  mark->setCenter({offsetX * 0.5 + mark->frame().width() * 0.5, mark->center().y});
}

void TabView::choiceTabWithIndex(long index) {
  auto b = index != 0 ? recommendButton_.lock() : exploreButton_.lock();
  // Presses the button from code, so its tap handler runs and a swipe sets the tabs just as a tap
  // does. An index other than 0 counts as the second tab.
  if (b) Event::eventTouchUpInside(*b);
}

// ---- TouchTransView -------------------------------------------------------------------------------

std::shared_ptr<View> TouchTransView::hitTest(Point p) {
  // The left edge below the status bar and the top of the bar belongs to the container's pan.
  if (p.x < 15 && p.y > 40 && pointInside(p) && !hidden() && userInteractionEnabled()) return self<View>();
  // Other touches take the usual search through the subviews. A touch at (10, 100) is claimed
  // above by this view itself, while (10, 30) and (20, 100) come here.
  return View::hitTest(p);
}

// ---- SideContentViewController --------------------------------------------------------------------

void SideContentViewController::viewDidLoad() {
  if (!recommendViewController_) recommendViewController_ = make<RecommendViewController>();
  if (!categoryViewController_) categoryViewController_ = make<CategoryViewController>();
  // The pages reach the app through the home's host (the home's play guard, the category list,
  // the login); a content without a home gets the detached one.
  auto side = sideViewController_.lock();
  // The container makes its host and sets the back reference in its objectDidMake. This view must
  // load after that, or the pages are left with the detached host.
  std::shared_ptr<AppScreenHost> host = side ? side->screenHost() : AppScreenHost::detached();
  recommendViewController_->setBelongController(host);
  categoryViewController_->setBelongController(host);
  view()->setBackgroundColor(Color{0.9, 0.9, 0.9, 1});
}

void SideContentViewController::viewWillAppear(bool animated) {
  // The hot list is not a child: it hears the home's appearance from here, the category tab not.
  recommendViewController_->sendAppearance(Phase::WillAppear, animated);
  const Rect b = view()->bounds();
  const Rect screen = platform::ui::Screen::bounds();
  std::weak_ptr<SideContentViewController> weak = weakSelf<SideContentViewController>();
  // The order of the three builds matters: a later subview lies above an earlier one, so the tab
  // bar covers the top of the pager and the clear strip covers the left edge of both.
  if (!tabScrollview_.lock()) {
    auto pager = make<ScrollView>(b);
    pager->setPagingEnabled(true);
    pager->setBounces(false);
    pager->setScrollsToTop(false);
    // Room for two pages side by side. With bounces off, the offset then stays between 0 and one
    // width when the view is as wide as the screen.
    pager->setContentSize({screen.width() * 2, screen.height()});
    pager->setDelegate(std::weak_ptr<platform::ui::ScrollViewDelegate>(self<SideContentViewController>()));
    view()->addSubview(pager);
    tabScrollview_ = pager;
  }
  if (!tabView_.lock()) {
    auto tv = make<TabView>();
    tv->setFrame(Rect(0, 0, b.width(), kTabViewHeight));
    tv->setBackgroundColor(blue());
    tv->layer()->setCornerRadius(1);
    tv->layer()->setShadow({Color::black(), 0.5, {0, 1}, 2});
    // The bar was built before it had a frame, so its parts are placed again now that the width is
    // known.
    tv->layoutSubviews();
    // The view tree owns the button and the button its handler. A strong reference to this
    // controller would close a cycle and keep the home alive.
    Event::addUIControlEventTouchUpInsideBlock(*tv->menuButton(), [weak](Button&) {
      auto s = weak.lock();
      if (auto side = s ? s->sideViewController() : nullptr) side->presentLeftMenu();
    });
    Event::addUIControlEventTouchUpInsideBlock(*tv->exploreButton(), [weak](Button&) {
      auto s = weak.lock();
      if (!s) return;
      // The animated scroll reports each step to scrollViewDidScroll, which carries the mark
      // along; only the enabled states have to be switched here.
      if (auto pager = s->tabScrollview()) pager->setContentOffset({0, 0}, true);
      if (auto t = s->tabView()) {
        t->exploreButton()->setEnabled(false);
        t->recommendButton()->setEnabled(true);
      }
    });
    Event::addUIControlEventTouchUpInsideBlock(*tv->recommendButton(), [weak](Button&) {
      auto s = weak.lock();
      if (!s) return;
      if (auto pager = s->tabScrollview()) pager->setContentOffset({pager->frame().width(), 0}, true);
      if (auto t = s->tabView()) {
        t->exploreButton()->setEnabled(true);
        t->recommendButton()->setEnabled(false);
      }
    });
    // The pager starts at offset 0, so the first tab starts as the selected one.
    tv->exploreButton()->setEnabled(false);
    view()->addSubview(tv);
    tabView_ = tv;
  }
  if (!sideArea_.lock()) {
    auto area = make<View>(Rect(0, 0, kSideAreaWidth, b.height()));
    area->setBackgroundColor(Color::clear());
    view()->addSubview(area);
    sideArea_ = area;
  }
}

void SideContentViewController::viewDidAppear(bool animated) {
  recommendViewController_->sendAppearance(Phase::DidAppear, animated);
  auto pager = tabScrollview_.lock();
  if (!pager) return;
  const Rect f = pager->frame();
  auto rv = recommendViewController_->view();
  // The pages join the pager at the first appearance; later ones find a superview and leave frame
  // and scroll position alone.
  if (!rv->superview()) {
    rv->setFrame(Rect(0, 0, f.width(), f.height()));
    pager->addSubview(rv);
  }
  auto cv = categoryViewController_->view();
  if (!cv->superview()) {
    cv->setFrame(Rect(f.width(), 0, f.width(), f.height()));
    pager->addSubview(cv);
  }
}

void SideContentViewController::viewWillDisappear(bool animated) {
  // The view layer delivers a did-disappear only after its will-disappear, so the hot list hears both.
  recommendViewController_->sendAppearance(Phase::WillDisappear, animated);
}

void SideContentViewController::viewDidDisappear(bool animated) {
  recommendViewController_->sendAppearance(Phase::DidDisappear, animated);
}

void SideContentViewController::playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) {
  if (auto side = sideViewController_.lock()) side->playVideoWithVideoInfo(std::move(videoInfo), videoID);
}

void SideContentViewController::scrollViewDidScroll(ScrollView& s) {
  // Only the pager counts. If it is gone the pointer is null and matches no scroll view.
  if (&s != tabScrollview_.lock().get()) return;
  if (auto t = tabView_.lock()) t->moveChoiceButtonMark(s.contentOffset().x);
}

void SideContentViewController::scrollViewDidEndDecelerating(ScrollView& s) {
  if (&s != tabScrollview_.lock().get()) return;
  const double w = s.frame().width();
  // Keeps the division below from a zero width.
  if (w <= 0) return;
  // Rounds to the nearest page. With a width of 400, offset 180 gives floor(-0.05) + 1 = 0, offset
  // 200 gives floor(0) + 1 = 1, and offset 400 gives floor(0.5) + 1 = 1.
  const long page = static_cast<long>(std::floor((s.contentOffset().x - w * 0.5) / w) + 1);
  if (auto t = tabView_.lock()) t->choiceTabWithIndex(page);
  // The table and the grid are built when their pages load, which the first appearance did.
  const auto& hot = recommendViewController_->recommendTableView();
  const auto& cat = categoryViewController_->categoryCollectionView();
  if (!hot || !cat) return;
  // Hands the scroll-to-top role to the list on the visible page and takes it from the other, so
  // the two do not hold it together.
  if (page == 0) {
    hot->setScrollsToTop(true);
    cat->setScrollsToTop(false);
  } else if (page == 1) {
    hot->setScrollsToTop(false);
    cat->setScrollsToTop(true);
  } else {
    return;
  }
  s.setScrollsToTop(false);
}

// ---- SideViewController ---------------------------------------------------------------------------

SideViewController::SideViewController(std::shared_ptr<SideContentViewController> content,
                                       std::shared_ptr<SideLeftViewController> left)
    : SideMenuContainer(content, left), sideLeftViewController_(left), sideContentViewController_(content) {
  // These are settings of the base container, in place before objectDidMake and before the view
  // loads.
  menuPreferredStatusBarStyle = platform::ui::StatusBarStyle::LightContent;
  contentViewFadeOutAlpha = 0.6;
  scaleContentView = false;
  bouncesHorizontally = false;
  scaleMenuView = false;
  fadeMenuView = false;
  parallaxEnabled = false;
  animationDuration = 0.25;
  contentViewInLandscapeOffsetCenterX = 120;
  contentViewInPortraitOffsetCenterX = 120;
  // Scales with the screen: a factor of 1 gives 300 points, a factor of 1.2 gives 360.
  leftMenuWidth = 300 * Adaption::scaleCompareIphone6();
}

void SideViewController::objectDidMake() {
  SideMenuContainer::objectDidMake();
  // The links need a shared pointer to this object, which does not exist yet in the constructor.
  auto me = self<SideViewController>();
  // The container owns the host and the host holds the container weakly, so the two form no cycle.
  screenHost_ = std::make_shared<AppScreenHost>(me);
  if (auto l = sideLeftViewController_.lock()) l->setSideViewController(me);
  if (auto c = sideContentViewController_.lock()) c->setSideViewController(me);
  setDelegate(std::weak_ptr<platform::ui::SideMenuDelegate>(me));
}

// The root is a TouchTransView so that touches at the left edge stop at it and serve the
// container's pan instead of the lists.
std::shared_ptr<View> SideViewController::makeRootView(Rect frame) { return make<TouchTransView>(frame); }

void SideViewController::viewDidLoad() {
  isShowPlayer_ = false;
  SideMenuContainer::viewDidLoad();
}

void SideViewController::viewWillAppear(bool) {
  // Screens pushed from here, such as the about page, show the bar, so it is hidden again at each
  // return.
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true, true);
}

void SideViewController::viewDidAppear(bool) { showSideLeftViewInfo(); }

void SideViewController::playVideoWithVideoInfo(apputils::Json videoInfo, const std::string& videoID) {
  // While a player is open or sliding in, further requests are dropped. Requests pass again after
  // setIsShowPlayer(false), which comes in through the host.
  if (isShowPlayer_) return;
  auto screen = screenHost_->makePlaybackScreen(std::move(videoInfo), videoID, true);
  // Leaves the flag down, so a screen that could not be made does not block the next tap.
  if (!screen) return;
  // Set before the push: a tap during the slide-in must find it set.
  isShowPlayer_ = true;
  push(screen);
}

void SideViewController::push(const std::shared_ptr<platform::ui::ViewController>& vc) {
  if (!vc) return;
  if (auto nav = navigationController()) nav->pushViewController(vc, true);
}

void SideViewController::pushVideosViewControllerWithCategoryID(const std::string& categoryID) {
  auto list = make<VideosViewController>();
  list->setCategoryID(categoryID);
  // The id and the host are set before the push, so the list has both by the time its view loads.
  list->setHost(screenHost_);
  push(list);
}

void SideViewController::pushRecordsViewControllerWithUserID(const std::optional<std::string>& userID) {
  // The id is passed on as it is, even when empty; choosing what to show then is up to the list.
  auto list = make<RecordsViewController>();
  list->setUserID(userID);
  list->setHost(screenHost_);
  push(list);
}

void SideViewController::pushFavoriteViewControllerWithUserID(const std::optional<std::string>& userID) {
  auto list = make<FavoriteViewController>();
  list->setUserID(userID);
  list->setHost(screenHost_);
  push(list);
}

// Gets no host, unlike the lists: the page asks nothing of the home.
void SideViewController::pushAboutViewController() { push(make<AboutViewController>()); }

void SideViewController::showSideLeftViewInfo() {
  auto left = sideLeftViewController_.lock();
  if (!left) return;
  auto panel = left->ensureSideLeftView();
  std::weak_ptr<SideViewController> weak = weakSelf<SideViewController>();
  Event::addUIControlEventTouchUpInsideBlock(*panel->avatarButton(), [weak](Button&) {
    auto s = weak.lock();
    if (!s) return;
    auto& users = UserManager::shareManager();
    // A visitor has nothing to log out of, so the tap leads to the login page instead of the
    // question.
    if (users.isVisitor()) {
      users.backToLoginPage();
      return;
    }
    auto alert = make<platform::ui::AlertController>("登出", "你确定要登出吗？", platform::ui::AlertControllerStyle::Alert);
    alert->addAction({"取消", platform::ui::AlertActionStyle::Cancel, nullptr});
    alert->addAction({"退出", platform::ui::AlertActionStyle::Default, [weak](const platform::ui::AlertAction&) {
                        // Logout has to come before the pop. The pop brings the gate back, and the
                        // gate checks the login as it appears; if the old login were still there
                        // it would push a new home at once.
                        UserManager::shareManager().logout();
                        auto s2 = weak.lock();
                        if (auto nav = s2 ? s2->navigationController() : nullptr) nav->popViewController(true);
                      }});
    s->presentViewController(alert, true);
  });
  // collectionsBtn opens the records list, and recordsBtn below opens the favourites.
  Event::addUIControlEventTouchUpInsideBlock(*panel->collectionsBtn(), [weak](Button&) {
    auto s = weak.lock();
    if (!s) return;
    auto& users = UserManager::shareManager();
    if (users.isVisitor()) {
      users.backToLoginPage();
      return;
    }
    // The menu closes without animation before the push, so the user comes back to the content and
    // not to an open menu.
    s->hideMenu(false);
    Analytics::shared().event("HistoryPageClick");
    // The user model can be null even past the visitor check, so it is tested before its id is
    // read.
    s->pushRecordsViewControllerWithUserID(users.userModel() ? users.userModel()->user_id : std::nullopt);
  });
  Event::addUIControlEventTouchUpInsideBlock(*panel->recordsBtn(), [weak](Button&) {
    auto s = weak.lock();
    if (!s) return;
    auto& users = UserManager::shareManager();
    if (users.isVisitor()) {
      users.backToLoginPage();
      return;
    }
    Analytics::shared().event("LikePageClick");
    s->hideMenu(false);
    s->pushFavoriteViewControllerWithUserID(users.userModel() ? users.userModel()->user_id : std::nullopt);
  });
  Event::addUIControlEventTouchUpInsideBlock(*panel->aboutBtn(), [weak](Button&) {
    auto s = weak.lock();
    if (!s) return;
    s->hideMenu(false);
    s->pushAboutViewController();
  });
}

// Fills the panel each time the menu is about to open, so a changed user shows without rebuilding
// it. Without a user both calls get nullopt.
void SideViewController::sideMenuWillShowMenu(platform::ui::SideMenuContainer&, platform::ui::ViewController&) {
  auto left = sideLeftViewController_.lock();
  if (!left) return;
  auto panel = left->ensureSideLeftView();
  const auto& user = UserManager::shareManager().userModel();
  panel->showUserAvatar(user ? user->avatar_large : std::nullopt);
  panel->showUserName(user ? user->name : std::nullopt);
}
