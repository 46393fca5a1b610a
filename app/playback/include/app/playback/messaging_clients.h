// What the app's wrappers call on the WeChat and QQ client interfaces, as two abstract clients,
// with the production client (neither app exists on this platform: "not installed") and the
// simulated messaging apps that tests and the demo install.
//
// The simulated apps record each request and answer it the way the real apps do: later, on the
// main loop, through the application's open-URL hook (platform::ui::Application::openURL) with a
// callback URL. The clients parse those URLs when the wrappers hand them back:
//   <wechat app id>://oauth?errCode=N&code=C&state=S    WeChat login answer
//   <wechat app id>://send?errCode=N                    WeChat share answer
//   tencent<qq app id>://login?result=ok|cancel|error&access_token=T&openid=O
//   tencent<qq app id>://share?result=R                 QQ share answer (a response of type 2)
// Values are percent-encoded; a URL with another scheme or host, a missing field, a text over
// kMaxCallbackURL bytes or a bad escape is declined.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"

namespace appplayback {

inline constexpr size_t kMaxCallbackURL = 4096;

// Query of a callback URL, percent-decoded; nothing for a bad escape or a repeated name.
std::optional<std::map<std::string, std::string>> parseCallbackQuery(const std::string& query);

// ---- WeChat --------------------------------------------------------------------------------------

struct WXResp {
  enum class Kind { SendMessage, Auth, AddCard, Other };
  Kind kind = Kind::Other;
  int errCode = 0;  // 0 success, -2 cancelled by the user
  std::string code, state;  // Auth only
};

struct WXReq {
  enum class Kind { GetMessage, ShowMessage, Launch, Other };
  Kind kind = Kind::Other;
};

class WXApiDelegate {
 public:
  virtual ~WXApiDelegate() = default;
  virtual void onResp(const WXResp& resp) = 0;
  virtual void onReq(const WXReq& req) = 0;
};

struct WXVideoMessage {
  std::string title, description;
  std::string thumbData;  // picture bytes
  std::string videoUrl;
  bool bText = false;
  int scene = 0;  // 0 chat, 1 Moments
};

class WeChatClient {
 public:
  virtual ~WeChatClient() = default;
  virtual bool registerApp(const std::string& appID) = 0;
  virtual bool isWXAppInstalled() = 0;
  virtual bool isWXAppSupportApi() = 0;
  virtual bool handleOpenURL(const std::string& url, WXApiDelegate* delegate) = 0;
  // The login screen of WeChat is shown over `presenter` (none: over whatever is on top).
  virtual bool sendAuthReq(const std::string& scope, const std::string& state,
                           const std::shared_ptr<platform::ui::ViewController>& presenter,
                           WXApiDelegate* delegate) = 0;
  virtual bool sendReq(const WXVideoMessage& message) = 0;
};

// ---- QQ ------------------------------------------------------------------------------------------

class TencentSessionDelegate {
 public:
  virtual ~TencentSessionDelegate() = default;
  virtual void tencentDidLogin() = 0;
  virtual void tencentDidNotLogin(bool cancelled) = 0;
  virtual void tencentDidNotNetWork() = 0;
  virtual void tencentDidLogout() = 0;
};

struct QQBaseResp {
  int type = 0;  // 2: the answer to a share
  std::string result;
};

class QQApiInterfaceDelegate {
 public:
  virtual ~QQApiInterfaceDelegate() = default;
  virtual void onResp(const QQBaseResp& resp) = 0;
};

struct QQNewsObject {
  std::string url, title, description;
  std::string previewImageData;
};

// QQ send codes.
inline constexpr int EQQAPISENDSUCESS = 0;
inline constexpr int EQQAPIQQNOTINSTALLED = 1;
inline constexpr int EQQAPIQQNOTSUPPORTAPI = 2;
inline constexpr int EQQAPIMESSAGETYPEINVALID = 3;
inline constexpr int EQQAPIMESSAGECONTENTNULL = 4;
inline constexpr int EQQAPIMESSAGECONTENTINVALID = 5;
inline constexpr int EQQAPIAPPNOTREGISTED = 6;
inline constexpr int EQQAPISENDFAILD = -1;

class QQClient {
 public:
  virtual ~QQClient() = default;
  virtual bool isQQInstalled() = 0;
  virtual bool isQQSupportApi() = 0;
  // The login object.
  virtual void createOAuth(const std::string& appID, TencentSessionDelegate* delegate) = 0;
  virtual bool hasOAuth() const = 0;
  virtual bool canHandleOpenURL(const std::string& url) = 0;
  virtual bool handleLoginOpenURL(const std::string& url) = 0;
  virtual bool authorize(const std::vector<std::string>& permissions, bool inSafari) = 0;
  virtual std::string accessToken() const = 0;
  virtual std::string appId() const = 0;
  virtual std::string openId() const = 0;
  // The message interface.
  virtual bool handleOpenURL(const std::string& url, QQApiInterfaceDelegate* delegate) = 0;
  virtual int sendToQQ(const QQNewsObject& news) = 0;
  virtual int sendToQZone(const QQNewsObject& news) = 0;
};

// The production clients of this platform: neither app is installed, nothing is handed over.
std::shared_ptr<WeChatClient> notInstalledWeChatClient();
std::shared_ptr<QQClient> notInstalledQQClient();

// ---- the simulated apps --------------------------------------------------------------------------

class SimulatedMessagingApps : public std::enable_shared_from_this<SimulatedMessagingApps> {
 public:
  struct Outcome {
    enum class Kind { Ok, Cancel, Error };
    Kind kind = Kind::Ok;
    int errCode = 0;          // WeChat answer code for Error (e.g. -1)
    std::string qqResult;     // QQ share result text for Error (e.g. "-1")
    int qqSendCode = 0;       // QQ: what sending answers at once (non-zero: no answer follows)
    bool answerTwice = false; // the app answers the same request twice
    std::string forgedState;  // WeChat login: answer with this state instead of the request's
  };

  struct Request {
    std::string app;   // "wechat" or "qq"
    std::string kind;  // "auth" or "send"
    std::string state, scope, title, description, url, thumb;
    int scene = 0;
    std::string presenter;  // WeChat login: the class of the screen it is shown from ("" for none)
  };

  static std::shared_ptr<SimulatedMessagingApps> create(const std::string& wechatAppID, const std::string& qqAppID);

  void setInstalled(bool wechat, bool qq);
  void setNextOutcome(Outcome o) { next_ = std::move(o); }
  const std::vector<Request>& requests() const { return requests_; }

  std::shared_ptr<WeChatClient> wechat();
  std::shared_ptr<QQClient> qq();

  // Called by the clients.
  void answer(const std::string& url, bool twice);
  Outcome takeOutcome();
  void record(Request r) { requests_.push_back(std::move(r)); }
  bool wechatInstalled = true, qqInstalled = true;
  std::string wechatAppID, qqAppID;

 private:
  Outcome next_;
  std::vector<Request> requests_;
  std::shared_ptr<WeChatClient> wechat_;
  std::shared_ptr<QQClient> qq_;
};

}  // namespace appplayback
