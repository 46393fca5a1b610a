/*
 * Provides two messaging-app clients in two forms: one that acts as if the app were absent, and
 * one that simulates it. A simulated request is recorded in the shared SimulatedMessagingApps,
 * uses up its next outcome and posts a callback URL to the main loop, where the application opens
 * it. Once that URL is handed back to the client's open-URL method, readCallback parses it and the
 * delegate is called. Requests therefore return before their result is known, and both simulated
 * clients refuse work once the shared object is gone.
 */
#include "app/playback/messaging_clients.h"

#include <cerrno>
#include <cstdlib>

#include "app/utils/string_groups.h"
#include "platform/run_loop.h"
#include "platform/ui/application.h"

namespace appplayback {
namespace {

std::optional<std::string> percentDecode(const std::string& s) { return apputils::percentDecode(s); }

// For values placed in a callback query: a raw '&' would end the pair early, and a raw '%' would
// be taken for an escape when parseCallbackQuery decodes it.
std::string percentEncode(const std::string& s) { return apputils::percentEscape(s, "-_.~"); }

// Reads the whole string or nothing: "-2" gives -2, while "12x" and "-" leave `end` on a character
// and give none. errno is cleared first because strtol sets it on overflow but never resets it.
std::optional<int> wholeNumber(const std::string& s) {
  if (s.empty() || s.size() > 11) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end || errno == ERANGE || v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

// "<scheme>://<host>?<query>" of a callback URL meant for `scheme`; nothing otherwise.
struct Callback {
  std::string host;
  std::map<std::string, std::string> query;
};

std::optional<Callback> readCallback(const std::string& url, const std::string& scheme) {
  if (url.size() > kMaxCallbackURL || scheme.empty()) return std::nullopt;
  const std::string prefix = scheme + "://";
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const size_t q = url.find('?', prefix.size());
  if (q == std::string::npos) return std::nullopt;
  auto query = parseCallbackQuery(url.substr(q + 1));
  if (!query) return std::nullopt;
  // Checked after decoding, so an escaped control character such as %0A is caught too. The
  // unsigned type matters: as signed chars, UTF-8 bytes of 0x80 and up would be negative and fall
  // under 0x20.
  for (const auto& [k, v] : *query)
    for (unsigned char c : v)
      if (c < 0x20 || c == 0x7f) return std::nullopt;
  return Callback{url.substr(prefix.size(), q - prefix.size()), std::move(*query)};
}

// nullptr means the field is absent; a field that is present but empty gives a pointer to an empty
// string. The pointer reaches into `c` and lives no longer than it.
const std::string* field(const Callback& c, const char* name) {
  auto it = c.query.find(name);
  return it == c.query.end() ? nullptr : &it->second;
}

class NotInstalledWeChat : public WeChatClient {
 public:
  bool registerApp(const std::string&) override { return false; }
  bool isWXAppInstalled() override { return false; }
  bool isWXAppSupportApi() override { return false; }
  bool handleOpenURL(const std::string&, WXApiDelegate*) override { return false; }
  bool sendAuthReq(const std::string&, const std::string&, const std::shared_ptr<platform::ui::ViewController>&,
                   WXApiDelegate*) override {
    return false;
  }
  bool sendReq(const WXVideoMessage&) override { return false; }
};

class NotInstalledQQ : public QQClient {
 public:
  bool isQQInstalled() override { return false; }
  bool isQQSupportApi() override { return false; }
  // Remembered even with no app present, so hasOAuth answers true afterwards although authorize
  // still refuses.
  void createOAuth(const std::string&, TencentSessionDelegate*) override { created_ = true; }
  bool hasOAuth() const override { return created_; }
  bool canHandleOpenURL(const std::string&) override { return false; }
  bool handleLoginOpenURL(const std::string&) override { return false; }
  bool authorize(const std::vector<std::string>&, bool) override { return false; }
  std::string accessToken() const override { return {}; }
  std::string appId() const override { return {}; }
  std::string openId() const override { return {}; }
  bool handleOpenURL(const std::string&, QQApiInterfaceDelegate*) override { return false; }
  int sendToQQ(const QQNewsObject&) override { return EQQAPIQQNOTINSTALLED; }
  int sendToQZone(const QQNewsObject&) override { return EQQAPIQQNOTINSTALLED; }

 private:
  bool created_ = false;
};

// An Error outcome whose errCode is 0 becomes -1, so that a failure can't read as success.
int errCodeOf(const SimulatedMessagingApps::Outcome& o) {
  switch (o.kind) {
    case SimulatedMessagingApps::Outcome::Kind::Ok: return 0;
    case SimulatedMessagingApps::Outcome::Kind::Cancel: return -2;
    case SimulatedMessagingApps::Outcome::Kind::Error: return o.errCode ? o.errCode : -1;
  }
  return -1;
}

class SimulatedWeChat : public WeChatClient {
 public:
  explicit SimulatedWeChat(std::weak_ptr<SimulatedMessagingApps> apps) : apps_(std::move(apps)) {}

  bool registerApp(const std::string& appID) override {
    registered_ = appID;
    return true;
  }
  bool isWXAppInstalled() override { return installed(); }
  bool isWXAppSupportApi() override { return installed(); }

  // Every check comes before onResp, so false means the delegate was not called. Installation
  // isn't checked here: an answer already queued is still delivered after the app is marked as not
  // installed.
  bool handleOpenURL(const std::string& url, WXApiDelegate* delegate) override {
    auto apps = apps_.lock();
    if (!apps || !delegate) return false;
    auto c = readCallback(url, apps->wechatAppID);
    if (!c) return false;
    const std::string* err = field(*c, "errCode");
    auto code = err ? wholeNumber(*err) : std::nullopt;
    if (!code) return false;
    WXResp resp;
    resp.errCode = *code;
    // Both fields must be present for "oauth", even when the code reports a failure, but either
    // may be empty.
    if (c->host == "oauth") {
      const std::string *authCode = field(*c, "code"), *state = field(*c, "state");
      if (!authCode || !state) return false;
      resp.kind = WXResp::Kind::Auth;
      resp.code = *authCode;
      resp.state = *state;
    } else if (c->host == "send") {
      resp.kind = WXResp::Kind::SendMessage;
    } else {
      return false;
    }
    delegate->onResp(resp);
    return true;
  }

  // True means the request was sent, not that it was granted. The delegate given here is not used;
  // the answer goes to the one passed to handleOpenURL.
  bool sendAuthReq(const std::string& scope, const std::string& state,
                   const std::shared_ptr<platform::ui::ViewController>& presenter, WXApiDelegate*) override {
    auto apps = apps_.lock();
    if (!apps || !installed()) return false;
    apps->record({"wechat", "auth", state, scope, {}, {}, {}, {}, 0, presenter ? presenter->name() : ""});
    const auto o = apps->takeOutcome();
    const int err = errCodeOf(o);
    // The request's own state is echoed unless the outcome carries another, which lets a caller's
    // handling of a mismatched state be exercised.
    const std::string answered = o.forgedState.empty() ? state : o.forgedState;
    // A cancel gives "oauth?errCode=-2&code=&state=...": the empty code stays in the URL because
    // handleOpenURL refuses one without that field.
    apps->answer(apps->wechatAppID + "://oauth?errCode=" + std::to_string(err) +
                     "&code=" + (err == 0 ? "simcode" + std::to_string(apps->requests().size()) : "") +
                     "&state=" + percentEncode(answered),
                 o.answerTwice);
    return true;
  }

  bool sendReq(const WXVideoMessage& m) override {
    auto apps = apps_.lock();
    if (!apps || !installed()) return false;
    apps->record({"wechat", "send", {}, {}, m.title, m.description, m.videoUrl, m.thumbData, m.scene, {}});
    const auto o = apps->takeOutcome();
    apps->answer(apps->wechatAppID + "://send?errCode=" + std::to_string(errCodeOf(o)), o.answerTwice);
    return true;
  }

 private:
  bool installed() const {
    auto apps = apps_.lock();
    return apps && apps->wechatInstalled;
  }
  // Weak because the shared object owns this client; a strong pointer back would keep both alive
  // for good.
  std::weak_ptr<SimulatedMessagingApps> apps_;
  std::string registered_;
};

// Answers arrive under two hosts: "login" goes to handleLoginOpenURL and the session delegate,
// "share" to handleOpenURL and the delegate passed there. createOAuth must come before authorize
// or a login answer, as both are refused without it.
class SimulatedQQ : public QQClient {
 public:
  explicit SimulatedQQ(std::weak_ptr<SimulatedMessagingApps> apps) : apps_(std::move(apps)) {}

  bool isQQInstalled() override { return installed(); }
  bool isQQSupportApi() override { return installed(); }
  // The delegate is kept as a raw pointer and must outlive its use here, or be replaced by another
  // call. A token and openid from an earlier login are left as they are.
  void createOAuth(const std::string& appID, TencentSessionDelegate* delegate) override {
    oauthAppId_ = appID;
    session_ = delegate;
    created_ = true;
  }
  bool hasOAuth() const override { return created_; }

  // Looks at the prefix only, so handleLoginOpenURL may still refuse a URL accepted here.
  bool canHandleOpenURL(const std::string& url) override {
    auto apps = apps_.lock();
    return apps && url.rfind("tencent" + apps->qqAppID + "://login?", 0) == 0;
  }

  bool handleLoginOpenURL(const std::string& url) override {
    auto apps = apps_.lock();
    if (!apps || !session_) return false;
    auto c = readCallback(url, "tencent" + apps->qqAppID);
    if (!c || c->host != "login") return false;
    const std::string* result = field(*c, "result");
    if (!result) return false;
    if (*result == "ok") {
      const std::string *token = field(*c, "access_token"), *openid = field(*c, "openid");
      if (!token || !openid || token->empty() || openid->empty()) return false;
      // Stored before the delegate is told, so that tencentDidLogin can already read them through
      // accessToken and openId. The other results leave the earlier values in place.
      accessToken_ = *token;
      openId_ = *openid;
      session_->tencentDidLogin();
    } else if (*result == "cancel") {
      session_->tencentDidNotLogin(true);
    } else if (*result == "error") {
      session_->tencentDidNotLogin(false);
    } else if (*result == "nonetwork") {
      // authorize never produces this result; it can only come from a URL opened some other way.
      session_->tencentDidNotNetWork();
    } else {
      return false;
    }
    return true;
  }

  bool authorize(const std::vector<std::string>& permissions, bool) override {
    auto apps = apps_.lock();
    if (!apps || !installed() || !created_) return false;
    std::string scope;
    // Joins with commas and no leading one: "a" and "b" give "a,b".
    for (const auto& p : permissions) scope += (scope.empty() ? "" : ",") + p;
    apps->record({"qq", "auth", {}, scope, {}, {}, {}, {}, 0, {}});
    const auto o = apps->takeOutcome();
    std::string url = "tencent" + apps->qqAppID + "://login?result=";
    if (o.kind == SimulatedMessagingApps::Outcome::Kind::Ok)
      url += "ok&access_token=simtoken" + std::to_string(apps->requests().size()) + "&openid=simopenid";
    else
      url += o.kind == SimulatedMessagingApps::Outcome::Kind::Cancel ? "cancel" : "error";
    apps->answer(url, o.answerTwice);
    return true;
  }

  std::string accessToken() const override { return accessToken_; }
  std::string appId() const override { return oauthAppId_; }
  std::string openId() const override { return openId_; }

  // Unlike the other client's errCode, the result is passed on as text, without being checked as a
  // number.
  bool handleOpenURL(const std::string& url, QQApiInterfaceDelegate* delegate) override {
    auto apps = apps_.lock();
    if (!apps || !delegate) return false;
    auto c = readCallback(url, "tencent" + apps->qqAppID);
    if (!c || c->host != "share") return false;
    const std::string* result = field(*c, "result");
    if (!result) return false;
    delegate->onResp(QQBaseResp{2, *result});
    return true;
  }

  int sendToQQ(const QQNewsObject& news) override { return send(news, 0); }
  int sendToQZone(const QQNewsObject& news) override { return send(news, 1); }

 private:
  // The two send methods differ only in the scene recorded. A success code means only that the
  // request was handed over; whether the share was completed or cancelled comes later in the
  // "share" callback.
  int send(const QQNewsObject& news, int scene) {
    auto apps = apps_.lock();
    if (!apps || !installed()) return EQQAPIQQNOTINSTALLED;
    apps->record({"qq", "send", {}, {}, news.title, news.description, news.url, news.previewImageData, scene, {}});
    const auto o = apps->takeOutcome();
    // An immediate failure posts no callback, though the request has been recorded and the outcome
    // used up.
    if (o.qqSendCode != 0) return o.qqSendCode;
    std::string result = "0";
    if (o.kind == SimulatedMessagingApps::Outcome::Kind::Cancel) result = "-4";
    if (o.kind == SimulatedMessagingApps::Outcome::Kind::Error) result = o.qqResult.empty() ? "-1" : o.qqResult;
    apps->answer("tencent" + apps->qqAppID + "://share?result=" + percentEncode(result), o.answerTwice);
    return EQQAPISENDSUCESS;
  }
  bool installed() const {
    auto apps = apps_.lock();
    return apps && apps->qqInstalled;
  }

  std::weak_ptr<SimulatedMessagingApps> apps_;
  TencentSessionDelegate* session_ = nullptr;
  bool created_ = false;
  std::string oauthAppId_, accessToken_, openId_;
};

}  // namespace

// Refuses the whole query on a bad escape, an empty name or a repeated one. Names are compared
// decoded, so "a=1&%61=2" counts as a repeat. Empty pieces are skipped, "a" alone gives an empty
// value, and "a=b=c" gives "b=c" since only the first '=' splits.
std::optional<std::map<std::string, std::string>> parseCallbackQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      auto name = percentDecode(piece.substr(0, eq));
      auto value = percentDecode(eq == std::string::npos ? std::string() : piece.substr(eq + 1));
      if (!name || !value || name->empty() || out.count(*name)) return std::nullopt;
      out[*name] = *value;
    }
    // After the last piece `amp` equals the query's size, so this steps one past it and ends the
    // loop.
    pos = amp + 1;
  }
  return out;
}

std::shared_ptr<WeChatClient> notInstalledWeChatClient() { return std::make_shared<NotInstalledWeChat>(); }
std::shared_ptr<QQClient> notInstalledQQClient() { return std::make_shared<NotInstalledQQ>(); }

std::shared_ptr<SimulatedMessagingApps> SimulatedMessagingApps::create(const std::string& wechatAppID,
                                                                       const std::string& qqAppID) {
  auto apps = std::shared_ptr<SimulatedMessagingApps>(new SimulatedMessagingApps);
  apps->wechatAppID = wechatAppID;
  apps->qqAppID = qqAppID;
  // The clients are made after the object is held by a shared_ptr, because each needs a weak
  // pointer to it.
  apps->wechat_ = std::make_shared<SimulatedWeChat>(apps);
  apps->qq_ = std::make_shared<SimulatedQQ>(apps);
  return apps;
}

// The clients read these flags at each call, so a change takes effect on those already handed out.
void SimulatedMessagingApps::setInstalled(bool wechat, bool qq) {
  wechatInstalled = wechat;
  qqInstalled = qq;
}

std::shared_ptr<WeChatClient> SimulatedMessagingApps::wechat() { return wechat_; }
std::shared_ptr<QQClient> SimulatedMessagingApps::qq() { return qq_; }

// An outcome serves one request; the next gets a default Outcome unless another is set.
SimulatedMessagingApps::Outcome SimulatedMessagingApps::takeOutcome() { return std::exchange(next_, Outcome{}); }

void SimulatedMessagingApps::answer(const std::string& url, bool twice) {
  // The app answers later, as another process would: through the open-URL hook on the main loop.
  for (int i = 0; i < (twice ? 2 : 1); ++i) {
    // The URL is captured by copy, since the block runs after the caller's string may be gone.
    platform::main_post([url] {
      if (auto app = platform::ui::Application::shared()) app->openURL(url);
    });
  }
}

}  // namespace appplayback
