// Sharing a video to WeChat, WeChat Moments or QQ: the entry point ShareTool, the dispatcher
// ShareServiceManager with its analytics report, and the app's wrappers of the two messaging
// clients (which sign-in uses too). Main thread only. The wrappers' app ids and secrets come from
// the services configuration file.
//
// Each wrapper keeps the callbacks of its latest request of a kind and clears them at the first
// outcome, so a repeated answer from the messaging app shows no second message and counts no
// second event. A WeChat login carries a random state, and an answer with another state is refused.
//
// What reaches the screen: text HUDs on the key window, the QQ send alert as an old-style alert,
// the share sheet (ShareAlertView) and the system share sheet. ShareUI lets a caller see the HUD
// texts, alerts and sheet hidings instead of the views.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/playback/messaging_clients.h"
#include "app/utils/image_ops.h"
#include "platform/ui/view.h"

class ShareAlertView;

enum ShareEntry : uint64_t {
  ShareEntryEditorChoice = 1,
  ShareEntryHotPages = 2,
  ShareEntryPlayer = 3,
};

enum ShareServiceType : uint64_t {
  ShareServiceTypeWechatSession = 0,
  ShareServiceTypeWechatTimeline = 1,
  ShareServiceTypeQQ = 2,
};

namespace appplayback {

struct ShareUI {
  std::function<void(const std::string& text)> showHudText;  // text HUD on the key window
  std::function<void(const std::string& title, const std::string& message, const std::string& button)> showAlert;
  std::function<void()> hideShareSheet;
};
// Unset parts show the real views.
void setShareUI(ShareUI ui);

using Block = std::function<void()>;

}  // namespace appplayback

class WechatServiceManagerDelegate {
 public:
  virtual ~WechatServiceManagerDelegate() = default;
  virtual void managerDidRecvMessageResponse(const appplayback::WXResp&) {}
  virtual void managerDidRecvAuthResponse(const appplayback::WXResp&) {}
  virtual void managerDidRecvAddCardResponse(const appplayback::WXResp&) {}
  virtual void managerDidRecvGetMessageReq(const appplayback::WXReq&) {}
  virtual void managerDidRecvShowMessageReq(const appplayback::WXReq&) {}
  virtual void managerDidRecvLaunchFromWXReq(const appplayback::WXReq&) {}
};

class WechatServiceManager : public appplayback::WXApiDelegate {
 public:
  using AuthorizeSuccess = std::function<void(const std::string& code, const std::string& state)>;
  using AuthorizeFailure = std::function<void(int64_t errCode)>;

  static WechatServiceManager& sharedManager();
  // The client in use (the production one: WeChat is not installed on this platform).
  static void setClient(std::shared_ptr<appplayback::WeChatClient> client);

  static bool canWXAppSupport();
  static std::string appID();
  static std::string appSecret();

  void registerApp();
  bool handleOpenURL(const std::string& url);
  bool authorize(AuthorizeSuccess success, AuthorizeFailure failure);
  void shareVideoWithURLString(const std::string& url, const std::string& title, const std::string& description,
                               const apputils::ImageRef& thumbImage, int32_t scene, appplayback::Block success,
                               appplayback::Block failure, appplayback::Block cancel);

  void onResp(const appplayback::WXResp& resp) override;
  void onReq(const appplayback::WXReq& req) override;

  // Where the next login request is shown from; held weakly.
  void setBackViewController(const std::shared_ptr<platform::ui::ViewController>& vc) { backViewController_ = vc; }
  std::shared_ptr<platform::ui::ViewController> backViewController() const { return backViewController_.lock(); }

  void setDelegate(WechatServiceManagerDelegate* d) { delegate_ = d; }
  // The state the pending login request carries (empty when none is pending).
  const std::string& pendingState() const { return pendingState_; }

 private:
  WechatServiceManagerDelegate* delegate_ = nullptr;
  std::weak_ptr<platform::ui::ViewController> backViewController_;
  AuthorizeSuccess authorizeSuccessBlock_;
  AuthorizeFailure authorizeFailureBlock_;
  appplayback::Block shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_;
  std::string pendingState_;
};

class QQServiceManager : public appplayback::TencentSessionDelegate, public appplayback::QQApiInterfaceDelegate {
 public:
  using AuthorizeSuccess =
      std::function<void(const std::string& accessToken, const std::string& appId, const std::string& openId)>;

  static QQServiceManager& sharedManager();
  static void setClient(std::shared_ptr<appplayback::QQClient> client);

  static bool canQQAppSupport();
  static std::string appID();
  static std::string appSecret();

  void registerApp();
  bool handleOpenURL(const std::string& url);
  void authorize(AuthorizeSuccess success, appplayback::Block failure);
  void shareVideoWithURLString(const std::string& url, const std::string& title, const std::string& description,
                               const apputils::ImageRef& thumbImage, int64_t scene, appplayback::Block success,
                               appplayback::Block failure, appplayback::Block cancel);
  void handleSendResult(int32_t sendCode);

  void tencentDidLogin() override;
  void tencentDidNotLogin(bool cancelled) override;
  void tencentDidNotNetWork() override;
  void tencentDidLogout() override;
  void onResp(const appplayback::QQBaseResp& resp) override;

 private:
  AuthorizeSuccess authorizeSuccessBlock_;
  appplayback::Block authorizeFailureBlock_;
  appplayback::Block shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_;
};

class ShareServiceManagerDelegate {
 public:
  virtual ~ShareServiceManagerDelegate() = default;
  virtual void shareSuccess() = 0;
  virtual void shareFailure() = 0;
  virtual void shareCancel() = 0;
};

class ShareServiceManager {
 public:
  static ShareServiceManager& sharedManager();

  void setDelegate(ShareServiceManagerDelegate* d) { delegate_ = d; }
  void shareVideoWithURLString(const std::string& url, const std::string& title, const std::string& description,
                               const apputils::ImageRef& thumbImage, ShareServiceType type, ShareEntry entry);
  // The event name of one outcome; empty for an entry outside 1..3.
  static std::string eventName(ShareServiceType type, ShareEntry entry);
  void dataReportbyServiceType(ShareServiceType type, ShareEntry entry, bool result);

  void shareSuccess();
  void shareFailure();
  void shareCancel();

 private:
  ShareServiceManagerDelegate* delegate_ = nullptr;
};

class ShareTool : public ShareServiceManagerDelegate {
 public:
  // Which targets the sheet enables, asked once when the sheet is built.
  struct Targets {
    bool wxFriend = false, wxCircle = false, qq = false;
    bool weibo = true, more = true, cancel = true;
  };

  static ShareTool& shareManager();
  static Targets enabledTargets();

  // Activity types the system share sheet leaves out.
  static constexpr const char* kActivityTypePrint = "Print";
  static constexpr const char* kActivityTypeCopyToPasteboard = "CopyToPasteboard";
  static constexpr const char* kActivityTypeAssignToContact = "AssignToContact";
  static constexpr const char* kActivityTypeSaveToCameraRoll = "SaveToCameraRoll";

  // Stores the share, builds a new sheet over `inView` (the key window when null; no sheet when
  // there is neither) and slides it in.
  void shareVideoWithURLString(const std::string& url, const std::string& title, const std::string& description,
                               const apputils::ImageRef& thumbImage, const std::shared_ptr<platform::ui::View>& inView,
                               ShareEntry entry);
  void shareVideoWithURLString(const std::string& url, const std::string& title, const std::string& description,
                               const apputils::ImageRef& thumbImage, ShareEntry entry) {
    shareVideoWithURLString(url, title, description, thumbImage, nullptr, entry);
  }
  // Sends the stored share to one target, after a network check.
  void shareVideoWithType(ShareServiceType type);

  std::shared_ptr<ShareAlertView> createShareAlertView();
  void showShareAlertView();
  void hiddenShareAlertView();
  // The "more" target: the system share sheet over the key window's root controller.
  void showSystemShareInterface();
  // The sheet of the latest request while it is in the view hierarchy.
  std::shared_ptr<ShareAlertView> shareAlertView() const { return shareAlertView_.lock(); }

  void shareSuccess() override;
  void shareFailure() override;
  void shareCancel() override;

 private:
  std::weak_ptr<ShareAlertView> shareAlertView_;
  std::string kVideoURLString_, kVideoTitle_, kVideoDescription_;
  apputils::ImageRef thumbImage_;
  ShareEntry entry_ = ShareEntryPlayer;
};
