// Sign-in: the state walk from signed out through visitor, WeChat and QQ to logout and back; the
// backend's login answers; the callback routing of the open-URL hook, forged callbacks included.
#include "platform/ui/alert_controller.h"
#include "platform/ui/object.h"
#include "platform/ui/testing/appearance_log.h"
#include "shell_fixture.h"

namespace shelltest {
namespace {
namespace signin_test {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const std::vector<std::string> kHome{"ViewController", "SideViewController"};

TEST_F(ShellTest, SignInStatesFromSignedOutToLogoutAndBack) {
  launch();
  auto firstHome = std::weak_ptr<SideViewController>();

  // Signed out -> visitor: the home is pushed, nothing stored, no backend call.
  chooseVisitor();
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(presentedName(), "");
  EXPECT_TRUE(users().isVisitor());
  EXPECT_EQ(users().userModel()->user_id, "1");
  EXPECT_EQ(users().userModel()->name, "  游客");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(accountRequests().empty());
  firstHome = home();
  d_->snapshot("visitor-home");

  // Visitor -> back to the login (the history entry) -> visitor again: no second home.
  openMenu();
  ASSERT_TRUE(d_->tap(panel()->collectionsBtn()));
  d_->settle();
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  EXPECT_TRUE(users().isBackToLogin());
  EXPECT_TRUE(Analytics::shared().events().empty());
  chooseVisitor();
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(home(), firstHome.lock());
  EXPECT_FALSE(users().isBackToLogin());
  EXPECT_EQ(presentedName(), "");

  // Visitor -> back to the login -> WeChat cancelled: still a visitor, the login stays open.
  ASSERT_TRUE(d_->tap(panel()->recordsBtn()));
  d_->settle();
  ASSERT_EQ(presentedName(), "AuthorizeNavigationController");
  Outcome cancelled;
  cancelled.kind = Outcome::Kind::Cancel;
  signInWithWeChat(cancelled);
  EXPECT_TRUE(users().isVisitor());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(accountRequests().empty());
  EXPECT_EQ(eventNames(), (std::vector<std::string>{R"(LoginWechat{"type":"fail"})"}));
  // WeChat's login is shown over the login screen it was asked from.
  ASSERT_FALSE(apps_->requests().empty());
  EXPECT_EQ(apps_->requests().back().kind, "auth");
  EXPECT_EQ(apps_->requests().back().presenter, "LoginViewController");

  // -> QQ refused by the app: the same.
  Outcome refused;
  refused.kind = Outcome::Kind::Error;
  signInWithQQ(refused);
  EXPECT_TRUE(users().isVisitor());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");

  // -> WeChat ok: stored, the user replaced, no second home, the login gone.
  Analytics::shared().clear();
  signInWithWeChat();
  EXPECT_TRUE(stored());
  ASSERT_TRUE(users().userModel());
  EXPECT_TRUE(users().userModel()->user_id->starts_with("wx_"));
  EXPECT_FALSE(users().isVisitor());
  EXPECT_FALSE(users().isBackToLogin());
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(home(), firstHome.lock());
  EXPECT_EQ(presentedName(), "");
  EXPECT_EQ(accountRequests(), (std::vector<std::string>{"//weChat/user/login"}));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{R"(LoginWechat{"type":"succ"})"}));
  loopback::JournalEntry wxRequest;
  for (const auto& e : backend_->journal())
    if (e.path == "//weChat/user/login") wxRequest = e;
  EXPECT_EQ(wxRequest.method, "POST");
  EXPECT_EQ(wxRequest.params.count("code"), 1u);

  // Signed in -> logout: "取消", tapped or taken by Escape, closes the alert and changes nothing;
  // the menu stays open.
  openMenu();
  for (const std::string how : {"tap", "Escape"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(d_->tap(panel()->avatarButton()));
    ASSERT_TRUE(d_->alert());
    EXPECT_TRUE(d_->findByText("你确定要登出吗？"));
    if (how == "tap") {
      ASSERT_TRUE(d_->tapAlertAction("取消"));
    } else {
      EXPECT_TRUE(d_->app().performEscape());
    }
    d_->settle();
    ASSERT_FALSE(d_->presented()) << "the alert still shows";
    EXPECT_TRUE(home()->menuVisible());
    EXPECT_TRUE(stored());
    EXPECT_EQ(stackNames(), kHome);
  }

  // "退出": the key removed, the home popped and gone with its content and menu, the login back.
  ASSERT_TRUE(d_->tap(panel()->avatarButton()));
  d_->log().clear();
  ASSERT_TRUE(d_->tapAlertAction("退出"));
  d_->settle();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(users().userModel());
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  const auto log = d_->log().entries();
  for (const char* gone : {"SideViewController.dealloc", "SideContentViewController.dealloc",
                           "SideLeftViewController.dealloc"}) {
    EXPECT_TRUE(contains(log, gone)) << gone;
  }
  EXPECT_EQ(platform::ui::liveCount<SideViewController>(), 0);
  EXPECT_EQ(platform::ui::liveCount<SideContentViewController>(), 0);
  EXPECT_EQ(platform::ui::liveCount<SideLeftViewController>(), 0);
  EXPECT_EQ(platform::ui::liveCount<SideLeftView>(), 0);

  // Signed out -> QQ ok: a fresh home.
  Analytics::shared().clear();
  signInWithQQ();
  EXPECT_TRUE(stored());
  EXPECT_TRUE(users().userModel()->user_id->starts_with("qq_"));
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(platform::ui::liveCount<SideViewController>(), 1);
  EXPECT_EQ(presentedName(), "");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{R"(LoginQQ{"type":"succ"})"}));
  loopback::JournalEntry qqRequest;
  for (const auto& e : backend_->journal())
    if (e.path == "//qq/user/login") qqRequest = e;
  ASSERT_EQ(qqRequest.path, "//qq/user/login");
  EXPECT_EQ(qqRequest.params.count("openid"), 1u);
  EXPECT_EQ(qqRequest.params.count("access_token"), 1u);
  EXPECT_EQ(qqRequest.params.find("oauth_consumer_key")->second, QQServiceManager::appID());
}

TEST_F(ShellTest, LoginAnswerTable) {
  struct Case {
    const char* label;
    loopback::Fault fault;
    bool accepted;
    const char* userId;  // "" for none
    std::vector<std::string> huds;
  };
  auto body = [](const char* b) {
    loopback::Fault f;
    f.body = b;
    return f;
  };
  loopback::Fault status500;
  status500.status = 500;
  loopback::Fault slow;
  slow.delayMs = 400;
  const Case cases[] = {
      {"accepted", {}, true, "wx_", {}},
      {"without user", body(R"({"msg":"success","result":{}})"), true, "", {}},
      {"refused", body(R"({"msg":"授权失败","result":{}})"), false, "", {"授权失败"}},
      {"no msg", body(R"({"result":{"user":{"id":"x"}}})"), false, "", {""}},
      {"numeric id", body(R"({"msg":"success","result":{"user":{"id":42,"name":"n"}}})"), true, "42", {}},
      {"null fields", body(R"({"msg":"success","result":{"user":{"id":"u1","name":null,"avatar":null}},"e":null})"), true,
       "u1", {}},
      {"HTTP 500", status500, false, "", {}},
      {"slow", slow, true, "wx_", {}},
      {"not JSON", body("<html>"), false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    backend_->clearFaults();
    store()->remove(UserManager::userInfoKey());
    ASSERT_TRUE(store()->synchronize());
    launch();
    backend_->setFault("//weChat/user/login", c.fault);
    signInWithWeChat();
    EXPECT_EQ(d_->hudTexts(), c.huds);
    EXPECT_EQ(stored(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(stackNames(), kHome);
      EXPECT_EQ(presentedName(), "");
      const std::string want = c.userId;
      const std::string got = users().userModel() && users().userModel()->user_id ? *users().userModel()->user_id : "";
      if (want == "wx_") {
        EXPECT_TRUE(got.starts_with("wx_")) << got;
      } else {
        EXPECT_EQ(got, want);
      }
      // Nulls are dropped before storing; what is stored reads back as the same user.
      const auto text = store()->string_value(UserManager::userInfoKey());
      ASSERT_TRUE(text);
      EXPECT_EQ(text->find("null"), std::string::npos) << *text;
      EXPECT_TRUE(users().checkLogin());
      EXPECT_EQ(users().userModel() && users().userModel()->user_id ? *users().userModel()->user_id : "", got);
    } else {
      EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
      EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
      EXPECT_FALSE(users().userModel());
    }
    d_->snapshot(c.label);
  }
}

TEST_F(ShellTest, RepeatedAnswerPushesOneHome) {
  launch();
  // Two taps before the first answer: two requests, two accepted answers, one home.
  backend_->setFault("//weChat/user/login", [] {
    loopback::Fault f;
    f.delayMs = 300;
    return f;
  }());
  auto l = login();
  ASSERT_TRUE(d_->tap(l->loginView()->wxLoginBtn()));
  ASSERT_TRUE(d_->runUntil([&] { return LoginViewController::pendingLoginRequests() == 1; }, 30));
  ASSERT_TRUE(d_->tap(l->loginView()->wxLoginBtn()));
  ASSERT_TRUE(d_->runUntil([&] { return LoginViewController::pendingLoginRequests() == 2; }, 30));
  awaitLoginAnswer();
  EXPECT_EQ(accountRequests().size(), 2u);
  EXPECT_EQ(stackNames(), kHome);
  EXPECT_EQ(platform::ui::liveCount<SideViewController>(), 1);
  EXPECT_EQ(presentedName(), "");
}

TEST_F(ShellTest, StoringThatFailsIsNoSignIn) {
  launch();
  // The settings file's place is taken by a directory: nothing can be written there.
  const std::string path = store()->path();
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  signInWithWeChat();
  EXPECT_FALSE(stored());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
  EXPECT_FALSE(users().saveUserInfo(apputils::Json{{"msg", "success"}}));
  ::rmdir(path.c_str());
}

TEST_F(ShellTest, OpenURLRouting) {
  launch();
  const std::string wx = WechatServiceManager::appID(), qq = QQServiceManager::appID();
  struct Case {
    std::string url;
    bool taken;
  };
  const Case cases[] = {
      {wx + "://oauth?errCode=-2&code=&state=", true},
      {wx + "://send?errCode=0", true},
      {"tencent" + qq + "://login?result=cancel", true},
      {"tencent" + qq + "://share?result=0", true},
      {"zizezer://play/video/?vid=v1", false},
      {"http://127.0.0.1:9/", false},
      {"", false},
      {"tencent://login?result=ok", false},
      {qq + "://login", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d_->app().openURL(c.url), c.taken) << c.url;
  // Nothing of this moved the app.
  EXPECT_EQ(stackNames(), (std::vector<std::string>{"ViewController"}));
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
}

TEST_F(ShellTest, ForgedAndMalformedCallbacksChangeNothing) {
  launch();
  // The simulated app answers the login request with another state.
  Outcome forged;
  forged.forgedState = "not-the-request-state";
  signInWithWeChat(forged);
  EXPECT_TRUE(accountRequests().empty());
  EXPECT_FALSE(stored());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  EXPECT_TRUE(Analytics::shared().events().empty());

  // Hand-made callbacks while a request is pending: missing, repeated and oversized fields.
  apps_->setNextOutcome({});
  const std::string wx = WechatServiceManager::appID(), qq = QQServiceManager::appID();
  const std::string bad[] = {
      wx + "://oauth?code=abc",
      wx + "://oauth?errCode=0&code=a&code=b&state=s",
      wx + "://oauth?errCode=0&code=%zz&state=s",
      wx + "://oauth?errCode=0&code=" + std::string(5000, 'a') + "&state=s",
      "tencent" + qq + "://login?result=ok",
      "tencent" + qq + "://login?result=ok&access_token=t&openid=o&openid=p",
  };
  for (const auto& url : bad) d_->app().openURL(url);
  d_->settle();
  EXPECT_TRUE(accountRequests().empty());
  EXPECT_FALSE(stored());
  EXPECT_EQ(presentedName(), "AuthorizeNavigationController");
  EXPECT_EQ(LoginViewController::pendingLoginRequests(), 0);
}

}  // namespace signin_test
}  // namespace
}  // namespace shelltest
