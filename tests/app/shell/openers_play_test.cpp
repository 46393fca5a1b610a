// Every way the app opens the playback screen plays what it opens: the hot list through the home,
// a category's list, the history, the favourites and the deep link. The screen's `videoInfo`
// carries no segment list of a stream type: the lists live only in the play item the answer's
// worker made, which each screen takes from its opener's answer.
#include <functional>
#include <string>
#include <vector>

#include "app/lists/ui/category_view_controller.h"
#include "app/lists/ui/records_view_controller.h"
#include "app/lists/ui/video_list_view_controllers.h"
#include "app/playback/video_play_view_controller.h"
#include "app/playback/vr_play_item.h"
#include "app/services/reachability.h"
#include "app/shell/url_scheme.h"
#include "sdk/dv_core_eagl_layer.h"
#include "sdk/dv_core_software_player_view.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {

using platform::ui::ViewController;

class OpenersPlayTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::ReachableViaWiFi);
    launch();
  }
  void TearDown() override {
    ShellTest::TearDown();
    appservices::setNetworkStatusOverride(std::nullopt);
  }

  bool until(const std::function<bool()>& pred, double seconds = 60) { return d_->runUntil(pred, seconds); }

  std::shared_ptr<RecommendCell> hotRow(long row) {
    const auto& table = content()->recommendViewController()->recommendTableView();
    table->scrollToRow({0, row}, false);
    d_->settle();
    return std::dynamic_pointer_cast<RecommendCell>(table->cellForRow({0, row}));
  }
  // Back to the home, every screen above it gone.
  void backHome() {
    auto nav = app_->navigationController;
    while (top() != home()) {
      nav->popViewController(false);
      d_->settle();
    }
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }, 60));
    auto h = home();
    if (h->menuVisible()) {
      h->hideMenu(false);
      d_->settle();
    }
  }
  // A records list (history or favourites) shown from the menu, loaded with at least one row.
  std::shared_ptr<RecordsViewController> showRecords(bool favourites) {
    openMenu();
    auto p = panel();
    if (!d_->tap(favourites ? p->recordsBtn() : p->collectionsBtn())) return nullptr;
    d_->settle();
    auto list = std::dynamic_pointer_cast<RecordsViewController>(top());
    if (!list) return nullptr;
    if (!until([&] { return list->videosDataSource()->state() == ListLoadStateLoaded && list->videosDataSource()->videoCount() > 0; }, 30))
      return nullptr;
    d_->settle();
    return list;
  }

  // The software player's view of the screen's play, or none yet.
  static std::shared_ptr<DVCoreSoftwarePlayerView> softwareView(const VideoPlayViewController& screen) {
    auto internal = screen.player() ? screen.player()->internalPlayer() : nullptr;
    if (!internal || !internal->view()) return nullptr;
    return std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView());
  }
};

TEST_F(OpenersPlayTest, EveryOpenerPlaysTheItemOfItsAnswer) {
  signInWithWeChat();
  awaitHomeLists();
  std::string hotVideo;
  struct Opener {
    const char* name;
    std::function<void()> open;  // the tap (or link) that asks for a play
  };
  const Opener openers[] = {
      {"hot list",
       [&] {
         auto row = hotRow(0);
         ASSERT_TRUE(row && row->videoID());
         hotVideo = *row->videoID();
         // Liked, for the favourites below.
         ASSERT_TRUE(d_->tap(row->favoriteBtn));
         ASSERT_TRUE(until([&] { return content()->recommendViewController()->likeAnswers() == 1; }, 30));
         ASSERT_TRUE(d_->tap(row->videoThumbBtn));
       }},
      {"history",
       [&] {
         auto list = showRecords(false);
         ASSERT_TRUE(list);
         list->choiceVideoWithIndex(0);
       }},
      {"favourites",
       [&] {
         auto list = showRecords(true);
         ASSERT_TRUE(list);
         list->choiceVideoWithIndex(0);
       }},
      {"category",
       [&] {
         ASSERT_TRUE(d_->tap(content()->tabView()->recommendButton()));
         d_->settle();
         auto grid = content()->categoryViewController()->categoryCollectionView();
         ASSERT_TRUE(d_->tap(grid->cellForItem({0, 0})));
         d_->settle();
         auto list = std::dynamic_pointer_cast<VideosViewController>(top());
         ASSERT_TRUE(list);
         ASSERT_TRUE(until([&] {
           return list->listDataSource()->state() == ListLoadStateLoaded && list->listDataSource()->videoCount() > 0;
         }, 30));
         d_->settle();
         list->choiceVideoWithIndex(0);
       }},
      {"deep link", [&] { ASSERT_TRUE(d_->app().openURL(std::string(URLScheme::kPrefix) + "?vid=" + hotVideo)); }},
  };
  for (const Opener& o : openers) {
    SCOPED_TRACE(o.name);
    o.open();
    if (HasFatalFailure()) return;
    std::shared_ptr<VideoPlayViewController> screen;
    ASSERT_TRUE(until([&] { return (screen = std::dynamic_pointer_cast<VideoPlayViewController>(top())) != nullptr; }, 60));
    // The answer's lists are not in `videoInfo`: the screen plays its prepared item.
    ASSERT_TRUE(screen->videoInfo() && screen->videoInfo()->is_object());
    const auto& info = *screen->videoInfo();
    ASSERT_TRUE(info.contains("results") && info["results"].is_object());
    for (const std::string& type : VRPlayItem::streamTypes()) EXPECT_FALSE(info["results"].contains(type)) << type;
    EXPECT_EQ(info.value("videoid", std::string()), screen->videoID());
    ASSERT_TRUE(until([&] {
      auto view = softwareView(*screen);
      return screen->player() && screen->player()->videoStart() && view && view->eaglLayer()->presentedFrames() > 0;
    }, 120)) << "the screen did not play";
    ASSERT_TRUE(screen->playItem());
    const auto segments = screen->playItem()->videoURLsWithQuality(VideoPlayViewController::kPlayQuality);
    ASSERT_TRUE(segments);
    EXPECT_FALSE(segments->empty());
    screen.reset();
    ASSERT_NO_FATAL_FAILURE(backHome());
  }
}

}  // namespace
}  // namespace shelltest
