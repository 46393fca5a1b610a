// Launch: the gate against what the settings store holds, the order of the first screens, the
// stream cache configured once, the launch services, and a second app on the same data directory.
#include <fstream>

#include "app/shell/launch_services.h"
#include "platform/ui/application.h"
#include "platform/ui/testing/appearance_log.h"
#include "sdk/dv_core_player.h"
#include "shell_fixture.h"
#include "streamcache/cache_manager.h"

namespace shelltest {
namespace {
namespace launch_test {

using platform::SettingValue;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
long indexOf(const std::vector<std::string>& v, const std::string& s) {
  auto it = std::find(v.begin(), v.end(), s);
  return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}

TEST_F(ShellTest, LaunchFollowsTheStoredLogin) {
  struct Case {
    const char* label;
    std::optional<SettingValue> value;  // none: nothing stored
    bool home;                          // else the login is presented
    const char* userId;                 // "" for no current user
    const char* name;                   // the left menu's name label ("" when none)
  };
  const std::string valid = R"({"msg":"success","result":{"user":{"id":"u7","name":"Seven","avatar":"","avatar_large":""}}})";
  const Case cases[] = {
      {"none", std::nullopt, false, "", ""},
      {"valid", SettingValue(valid), true, "u7", "Seven"},
      {"user unreadable", SettingValue(std::string(R"({"msg":"success","result":{"user":"broken"}})")), true, "", ""},
      {"answer with nulls", SettingValue(std::string(R"({"msg":"success","result":{"user":{"id":8,"name":null,"avatar":null}},"x":null})")),
       true, "8", ""},
      {"wrong type", SettingValue(int64_t{42}), false, "", ""},
      {"not JSON", SettingValue(std::string("{\"msg\":\"succ")), false, "", ""},
      {"not an object", SettingValue(std::string("[1,2]")), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      store()->set(UserManager::userInfoKey(), *c.value);
    } else {
      store()->remove(UserManager::userInfoKey());
    }
    ASSERT_TRUE(store()->synchronize());
    launch();
    const auto log = d_->log().entries();
    if (c.home) {
      EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController"}));
      EXPECT_EQ(presentedName(), "");
      EXPECT_TRUE(contains(log, "SideViewController.viewDidAppear(0)"));
      EXPECT_EQ(users().userModel() && users().userModel()->user_id ? *users().userModel()->user_id : "", c.userId);
      openMenu();
      EXPECT_EQ(panel()->avatarName()->text(), c.name);
      EXPECT_TRUE(d_->findByText("观看记录"));
    } else {
      EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
      EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
      // The login comes up without animation over the empty root screen.
      EXPECT_TRUE(contains(log, "LoginViewController.viewWillAppear(0)"));
      EXPECT_FALSE(users().userModel());
      EXPECT_TRUE(d_->findByText("随便逛逛"));
    }
    d_->snapshot(c.label);
  }
  // Launched seven times, configured by the first: the stream cache holds the launch's directory.
  EXPECT_TRUE(DVCorePlayer::peltoFileCacheConfigured());
  EXPECT_TRUE(streamcache::cache_manager_t::instance().sized());
  EXPECT_EQ(streamcache::cache_manager_t::instance().home(), appshell::kLaunchCacheDirectory);
}

TEST_F(ShellTest, HomeIsPushedBeforeTheLoginIsDismissed) {
  launch();
  d_->log().clear();
  chooseVisitor();
  const auto log = d_->log().entries();
  // The push under the login is silent; the dismissal (animated) then shows the home screen.
  const long dismissed = indexOf(log, "AuthorizeNavigationController.viewWillDisappear(1)");
  const long homeAppears = indexOf(log, "SideViewController.viewWillAppear(1)");
  ASSERT_GE(dismissed, 0) << testing::PrintToString(log);
  ASSERT_GE(homeAppears, 0) << testing::PrintToString(log);
  EXPECT_LT(indexOf(log, "SideViewController.viewDidLoad"), dismissed);
  EXPECT_FALSE(contains(log, "ViewController.viewWillAppear(1)"));
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController"}));
  EXPECT_EQ(presentedName(), "");
  // The finished login is gone.
  EXPECT_TRUE(contains(log, "LoginViewController.dealloc"));
  EXPECT_EQ(platform::ui::liveCount<AuthorizeNavigationController>(), 0);
  EXPECT_EQ(platform::ui::liveCount<LoginView>(), 0);
}

TEST_F(ShellTest, LaunchServicesAndScreenAnswers) {
  launch();
  EXPECT_EQ(appshell::AudioSession::sharedInstance().category(), appshell::AVAudioSessionCategoryPlayback);
  const auto a = appshell::analyticsStart();
  // The app's analytics registration, as the analytics service knows it.
  EXPECT_EQ(a.appKey, "a13c8e0d9b4f72e6d1f08b3c");
  EXPECT_EQ(a.appKey, appservices::services_config()->analytics_app_key);
  EXPECT_EQ(a.reportPolicy, 1);
  EXPECT_EQ(a.channelId, "");
  // Off by default: nothing configured, nothing sent.
  EXPECT_FALSE(appshell::RemoteLogger::defaultLogger().running());

  // The delegate allows every orientation; the screen on top (the login) only portrait.
  auto answers = d_->app().screenAnswers();
  EXPECT_EQ(answers.screen, "LoginViewController");
  EXPECT_EQ(d_->app().supportedOrientationsForWindow(*d_->window()), 30u);
  EXPECT_EQ(answers.supportedOrientations, 2u);
  EXPECT_EQ(answers.orientationsInForce, 2u);
  EXPECT_TRUE(answers.shouldAutorotate);
  EXPECT_EQ(answers.preferredStatusBarStyle, platform::ui::StatusBarStyle::LightContent);

  chooseVisitor();
  answers = d_->app().screenAnswers();
  EXPECT_EQ(answers.screen, "SideContentViewController");
  EXPECT_EQ(answers.supportedOrientations, 2u);
  EXPECT_TRUE(answers.shouldAutorotate);
  openMenu();
  EXPECT_EQ(d_->app().screenAnswers().preferredStatusBarStyle, platform::ui::StatusBarStyle::LightContent);
}

TEST_F(ShellTest, SecondAppOnTheSameDataDirectorySkipsTheLogin) {
  launch();
  signInWithWeChat();
  ASSERT_TRUE(stored());
  const std::string id = *users().userModel()->user_id;
  const size_t requests = accountRequests().size();

  launch();  // a new process on the same directory
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController", "SideViewController"}));
  EXPECT_EQ(presentedName(), "");
  ASSERT_TRUE(users().userModel());
  EXPECT_EQ(users().userModel()->user_id, id);
  EXPECT_FALSE(users().isVisitor());
  EXPECT_EQ(accountRequests().size(), requests);  // no sign-in request this time
}

TEST_F(ShellTest, BrokenSettingsFileStartsSignedOut) {
  // A settings file cut in the middle of the stored login.
  launch();
  signInWithWeChat();
  ASSERT_TRUE(stored());
  quit();
  const std::string path = store()->path();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 20u);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  launch();
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  chooseVisitor();
  EXPECT_TRUE(users().isVisitor());
}

}  // namespace launch_test
}  // namespace
}  // namespace shelltest
