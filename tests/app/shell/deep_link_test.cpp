// The deep link through the app's open-URL routing: which links are taken, when the play request
// goes out (after the answer, on a later turn of the main loop), what reaches the play service and
// which playback screens are pushed.
#include <mutex>

#include "app/playback/video_play_view_controller.h"
#include "app/services/reachability.h"
#include "app/shell/url_scheme.h"
#include "platform/log.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {

// Console lines written while it lives (any thread may write one).
class ConsoleLines {
 public:
  ConsoleLines() {
    platform::set_log_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleLines() { platform::set_log_sink(nullptr); }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DeepLinkTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // The playback screens pushed here start nothing: the link's road ends at the screen.
    appservices::setNetworkStatusOverride(appservices::NetworkStatus::NotReachable);
  }
  void TearDown() override {
    ShellTest::TearDown();
    appservices::setNetworkStatusOverride(std::nullopt);
  }

  // The video ids the play service was asked for, in order.
  std::vector<std::string> playRequests() const {
    std::vector<std::string> out;
    for (const auto& e : backend_->journal()) {
      if (e.face != "play") continue;
      auto it = e.params.find("id");
      out.push_back(it == e.params.end() ? "<none>" : it->second);
    }
    return out;
  }
  std::vector<std::shared_ptr<VideoPlayViewController>> playbackScreens() {
    std::vector<std::shared_ptr<VideoPlayViewController>> out;
    for (const auto& vc : app_->navigationController->viewControllers())
      if (auto p = std::dynamic_pointer_cast<VideoPlayViewController>(vc)) out.push_back(p);
    return out;
  }
  // The link's queued step has run; when it asked for a video, its screen is made (the answer is
  // in) and pushed (a push during another push's slide waits for it, on the clock).
  void settleLink(size_t screensWanted) {
    d_->settle();
    ASSERT_TRUE(d_->runUntil(
        [&] { return platform::ui::liveCount<VideoPlayViewController>() >= static_cast<long>(screensWanted); }, 30));
    d_->settle();
  }
};

TEST_F(DeepLinkTest, LinksTakenAndWhatTheyOpen) {
  launch();
  signInWithWeChat();
  ASSERT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController"}));
  ConsoleLines console;
  const std::string vid = backend_->catalogue().at(0).id;
  const std::string p = URLScheme::kPrefix;
  struct Case {
    std::string url;
    bool taken;       // the open-URL answer
    bool opens;       // a play request for `vid` and a playback screen for it
    const char* line; // a console line it writes ("" none)
  };
  const Case cases[] = {
      {p + "?vid=" + vid + "&x=1", true, true, ""},
      {p + "?x=1&vid=" + vid, true, true, ""},
      {"zizezer://play/video/?vid=" + vid, true, true, ""},
      {"Zizezer://play/video/?vid=" + vid, false, false, ""},
      {"zizezer://PLAY/video/?vid=" + vid, false, false, ""},
      {"zizezer://play/video?vid=" + vid, false, false, ""},
      {" zizezer://play/video/?vid=" + vid, false, false, ""},
      {p + vid, true, false, "the link has no query"},
      {p + "?x=1", true, false, "the link has no \"vid\""},
      {p + "?vid=", true, false, "the link has no \"vid\""},
      {p + "?vid=" + vid + "&vid=" + vid, true, false, "more than once"},
      {p + "?vid=" + vid + "%0d%0aHost:x", true, false, "not a plain id"},
      {p + "?vid=" + vid + "/../x", true, false, "not a plain id"},
      {p + "?vid=a b", true, false, "not a plain id"},
      {p + "?vid=" + std::string(URLScheme::kMaxVideoIDLength + 1, 'a'), true, false, "not a plain id"},
      // Last, so that a request a declined link had sent would be in the journal by now.
      {p + "?vid=" + vid + "&x=1", true, true, ""},
  };
  backend_->clearJournal();
  size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    console.clear();
    const size_t screensBefore = playbackScreens().size();
    EXPECT_EQ(d_->app().openURL(c.url), c.taken);
    // The answer comes first: nothing has been asked for yet.
    EXPECT_EQ(playRequests().size(), opened);
    settleLink(screensBefore + (c.opens ? 1 : 0));
    opened += c.opens ? 1 : 0;
    EXPECT_EQ(playRequests(), std::vector<std::string>(opened, vid));
    const auto screens = playbackScreens();
    ASSERT_EQ(screens.size(), screensBefore + (c.opens ? 1 : 0));
    if (c.opens) {
      EXPECT_EQ(app_->navigationController->topViewController(), screens.back());
      EXPECT_EQ(screens.back()->videoID(), vid);
      EXPECT_TRUE(screens.back()->videoInfo().has_value());
    }
    if (*c.line) {
      EXPECT_TRUE(console.contains(c.line));
    }
    // The home's guard is neither read nor set by a link.
    EXPECT_FALSE(home()->isShowPlayer());
  }
  // Every opened screen lies on the one before it, over the home.
  EXPECT_EQ(playbackScreens().size(), 4u);
  EXPECT_EQ(stackNames().at(1), "SideViewController");
}

TEST_F(DeepLinkTest, TwoLinksGiveTwoRequestsAndTwoScreens) {
  launch();
  signInWithWeChat();
  const std::string a = backend_->catalogue().at(0).id, b = backend_->catalogue().at(1).id;
  backend_->clearJournal();
  EXPECT_TRUE(d_->app().openURL(std::string(URLScheme::kPrefix) + "?vid=" + a));
  EXPECT_TRUE(d_->app().openURL(std::string(URLScheme::kPrefix) + "?vid=" + b));
  EXPECT_TRUE(playRequests().empty());
  settleLink(2);
  auto got = playRequests();
  std::sort(got.begin(), got.end());
  auto want = std::vector<std::string>{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  const auto screens = playbackScreens();
  ASSERT_EQ(screens.size(), 2u);
  std::vector<std::string> ids{screens[0]->videoID(), screens[1]->videoID()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(app_->navigationController->topViewController(), screens[1]);
}

TEST_F(DeepLinkTest, NotTakenWithoutAStoredLogin) {
  const std::string link = std::string(URLScheme::kPrefix) + "?vid=" + "v1";
  // Signed out: the login is up over the root screen.
  launch();
  backend_->clearJournal();
  EXPECT_FALSE(d_->app().openURL(link));
  settleLink(0);
  EXPECT_TRUE(playRequests().empty());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  // A visitor has no stored login either.
  chooseVisitor();
  ASSERT_TRUE(users().isVisitor());
  EXPECT_FALSE(d_->app().openURL(link));
  settleLink(0);
  EXPECT_TRUE(playRequests().empty());
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController"}));
  // Signed in, then logged out: declined again.
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->avatarButton()));
  d_->settle();
  signInWithWeChat();
  ASSERT_TRUE(stored());
  users().logout();
  EXPECT_FALSE(d_->app().openURL(link));
  settleLink(0);
  EXPECT_TRUE(playRequests().empty());
}

TEST_F(DeepLinkTest, AFailedPlayRequestOnlyWritesALine) {
  launch();
  signInWithWeChat();
  ConsoleLines console;
  loopback::Fault f;
  f.status = 500;
  backend_->setFault("/common/v3/play", f);
  const auto before = stackNames();
  EXPECT_TRUE(d_->app().openURL(std::string(URLScheme::kPrefix) + "?vid=" + backend_->catalogue().at(0).id));
  d_->settle();
  ASSERT_TRUE(d_->runUntil([&] { return console.contains("获取视频信息出错"); }, 30));
  d_->settle();
  EXPECT_EQ(playRequests().size(), 1u);
  EXPECT_EQ(stackNames(), before);
  EXPECT_TRUE(d_->hudTexts().empty());
}

}  // namespace
}  // namespace shelltest
