/*
 * Shares a video to WeChat or QQ, signs the user in through either app and runs the share panel.
 * ShareTool keeps the video's details; a tap on the panel passes them to ShareServiceManager,
 * which adds three outcome blocks and hands all of it to the WeChat or QQ manager. That manager
 * stores the blocks of its latest request, and the answer arrives later in onResp, which runs one
 * block and drops all three. The outcome then travels back through the delegate to ShareTool,
 * which shows a text and, on success, closes the panel. Clients, UI hooks and managers are
 * process-wide statics used without locks.
 */
#include "app/playback/share.h"

#include <openssl/rand.h>

#include "app/playback/share_alert_view.h"
#include "app/services/analytics.h"
#include "app/services/reachability.h"
#include "app/services/services_config.h"
#include "app/utils/hud_actions.h"
#include "platform/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/animator.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"
#include "platform/ui/window.h"

namespace appplayback {
namespace {

// Built on first use, so setShareUI works however early it is called. A hook that is empty makes
// hud and handleSendResult fall back to the platform's own views.
ShareUI& ui() {
  static ShareUI u;
  return u;
}

// Null when there is no application object or it has no key window; callers must expect that.
std::shared_ptr<platform::ui::Window> keyWindow() {
  auto app = platform::ui::Application::shared();
  return app ? app->keyWindow() : nullptr;
}

// Tries the hook, then a HUD on the key window, then the log, so a text is not lost when there is
// no window to show it in.
void hud(const std::string& text) {
  if (ui().showHudText) {
    ui().showHudText(text);
    return;
  }
  if (!Addition::showTextHudAddTo(keyWindow(), text, true)) platform::log_plain("HUD: %s", text.c_str());
}

// Returned by reference so that setClient can swap the client in place. It starts as the
// not-installed client, which lets the callers use it without a null check.
std::shared_ptr<WeChatClient>& wechatClient() {
  static std::shared_ptr<WeChatClient> c = notInstalledWeChatClient();
  return c;
}

std::shared_ptr<QQClient>& qqClient() {
  static std::shared_ptr<QQClient> c = notInstalledQQClient();
  return c;
}

// Makes the one-time value that ties a login answer to its request: 16 random bytes written as 32
// hex digits. The result is empty when the random source fails, and authorize must then send
// nothing.
std::string randomState() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 gives index 10, 'a', then index 7, '7'.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Calls the one block of an outcome and forgets all three: the latest request has its answer.
void finish(Block& chosen, Block& a, Block& b, Block& c) {
  // `chosen` refers to one of a, b and c, so it has to be moved out before they are cleared. The
  // clearing comes before the call because the block may start another share, whose freshly stored
  // blocks would otherwise be wiped. A second answer to the same request finds empty blocks and
  // calls nothing.
  Block call = std::move(chosen);
  a = nullptr;
  b = nullptr;
  c = nullptr;
  if (call) call();
}

}  // namespace

// Replaces the whole set of hooks; one left empty in `u` returns to its fallback even if it was
// set before.
void setShareUI(ShareUI u) { ui() = std::move(u); }

}  // namespace appplayback

using namespace appplayback;

// ---- WeChat -------------------------------------------------------------------------------------

WechatServiceManager& WechatServiceManager::sharedManager() {
  static WechatServiceManager m;
  return m;
}

// A null client puts the not-installed one back, so the stored pointer is not simply overwritten
// with null.
void WechatServiceManager::setClient(std::shared_ptr<WeChatClient> client) {
  wechatClient() = client ? std::move(client) : notInstalledWeChatClient();
}

bool WechatServiceManager::canWXAppSupport() {
  return wechatClient()->isWXAppInstalled() && wechatClient()->isWXAppSupportApi();
}

std::string WechatServiceManager::appID() { return appservices::services_config()->wechat_app_id; }
std::string WechatServiceManager::appSecret() { return appservices::services_config()->wechat_app_secret; }

void WechatServiceManager::registerApp() { wechatClient()->registerApp(appID()); }

// Takes only URLs that begin with the app ID; false leaves the URL to other handlers. rfind with
// position 0 can match at the start only, so the ID further inside a URL does not count. The empty
// ID is turned away first because an empty prefix matches any URL.
bool WechatServiceManager::handleOpenURL(const std::string& url) {
  const std::string id = appID();
  if (id.empty() || url.rfind(id, 0) != 0) return false;
  return wechatClient()->handleOpenURL(url, &sharedManager());
}

// Starts a login whose answer comes through onResp. False means that no request went out or the
// client did not accept it, and `failure` is not called then, so the caller must check the result.
// A new call replaces the blocks and the state, after which an answer to an earlier request no
// longer matches.
bool WechatServiceManager::authorize(AuthorizeSuccess success, AuthorizeFailure failure) {
  authorizeSuccessBlock_ = std::move(success);
  authorizeFailureBlock_ = std::move(failure);
  pendingState_ = randomState();
  if (pendingState_.empty()) return false;
  return wechatClient()->sendAuthReq("snsapi_userinfo", pendingState_, backViewController(), &sharedManager());
}

void WechatServiceManager::shareVideoWithURLString(const std::string& url, const std::string& title,
                                                   const std::string& description,
                                                   const apputils::ImageRef& thumbImage, int32_t scene,
                                                   Block success, Block failure, Block cancel) {
  // Stored before sending, since onResp looks for them here. There is one set for the whole
  // manager: a second share replaces the blocks of the first without calling them.
  shareSuccessBlock_ = std::move(success);
  shareFailureBlock_ = std::move(failure);
  shareCancelBlock_ = std::move(cancel);
  WXVideoMessage m;
  m.title = title;
  m.description = description;
  m.thumbData = apputils::pngRepresentation(thumbImage);
  m.videoUrl = url;
  m.bText = false;
  // Reduces the scene to two values: 0 stays 0, and anything else becomes 1. ShareServiceManager
  // passes 1 for the timeline and 0 for a session.
  m.scene = scene == 0 ? 0 : 1;
  wechatClient()->sendReq(m);
}

// Receives the client's answers. The stored blocks run first and the delegate is told afterwards,
// so a delegate sees the state that the blocks left behind.
void WechatServiceManager::onResp(const WXResp& resp) {
  switch (resp.kind) {
    case WXResp::Kind::SendMessage:
      // -2 is the user's cancel and has to be tested before the general non-zero case, which would
      // report it as a failure.
      if (resp.errCode == -2) finish(shareCancelBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
      else if (resp.errCode != 0) finish(shareFailureBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
      else finish(shareSuccessBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
      if (delegate_) delegate_->managerDidRecvMessageResponse(resp);
      break;
    case WXResp::Kind::Auth: {
      // Only the answer to our own pending request counts: a forged or replayed answer carries
      // another state.
      if (pendingState_.empty() || resp.state != pendingState_) {
        platform::log_plain("WechatServiceManager: a login answer with an unknown state was refused");
        // Leaves without touching the stored blocks or the state, so the real answer can still
        // complete the login. The delegate hears nothing of the refused one.
        return;
      }
      // Cleared before any block runs: a repeat of this answer then fails the empty-state test
      // above, and a block that calls authorize again keeps its new state.
      pendingState_.clear();
      // Both blocks are taken out before one is called, so neither can run twice and a login
      // started from inside a block is not overwritten.
      auto ok = std::exchange(authorizeSuccessBlock_, nullptr);
      auto bad = std::exchange(authorizeFailureBlock_, nullptr);
      if (resp.errCode != 0) {
        if (bad) bad(resp.errCode);
      } else if (ok) {
        ok(resp.code, resp.state);
      }
      if (delegate_) delegate_->managerDidRecvAuthResponse(resp);
      break;
    }
    case WXResp::Kind::AddCard:
      if (delegate_) delegate_->managerDidRecvAddCardResponse(resp);
      break;
    case WXResp::Kind::Other: break;
  }
}

void WechatServiceManager::onReq(const WXReq& req) {
  // Requests coming from WeChat have no handling of their own here; without a delegate they are
  // dropped.
  if (!delegate_) return;
  switch (req.kind) {
    case WXReq::Kind::GetMessage: delegate_->managerDidRecvGetMessageReq(req); break;
    case WXReq::Kind::ShowMessage: delegate_->managerDidRecvShowMessageReq(req); break;
    case WXReq::Kind::Launch: delegate_->managerDidRecvLaunchFromWXReq(req); break;
    case WXReq::Kind::Other: break;
  }
}

// ---- QQ -----------------------------------------------------------------------------------------

QQServiceManager& QQServiceManager::sharedManager() {
  static QQServiceManager m;
  return m;
}

void QQServiceManager::setClient(std::shared_ptr<QQClient> client) {
  qqClient() = client ? std::move(client) : notInstalledQQClient();
}

bool QQServiceManager::canQQAppSupport() { return qqClient()->isQQInstalled() && qqClient()->isQQSupportApi(); }
std::string QQServiceManager::appID() { return appservices::services_config()->qq_app_id; }
std::string QQServiceManager::appSecret() { return appservices::services_config()->qq_app_key; }

// Creates the login session once and does nothing on later calls. authorize and the share method
// call it themselves, so they also work when the app did not register at start.
void QQServiceManager::registerApp() {
  if (!qqClient()->hasOAuth()) qqClient()->createOAuth(appID(), &sharedManager());
}

// Login URLs are tried first, through their own handler; the others go to the general handler with
// this manager as the receiver of the answer.
bool QQServiceManager::handleOpenURL(const std::string& url) {
  if (qqClient()->canHandleOpenURL(url)) return qqClient()->handleLoginOpenURL(url);
  return qqClient()->handleOpenURL(url, &sharedManager());
}

void QQServiceManager::authorize(AuthorizeSuccess success, Block failure) {
  authorizeSuccessBlock_ = std::move(success);
  authorizeFailureBlock_ = std::move(failure);
  // The login session must exist before authorize is called on the client.
  registerApp();
  qqClient()->authorize({"get_user_info", "get_simple_userinfo"}, false);
}

void QQServiceManager::shareVideoWithURLString(const std::string& url, const std::string& title,
                                               const std::string& description, const apputils::ImageRef& thumbImage,
                                               int64_t scene, Block success, Block failure, Block cancel) {
  shareSuccessBlock_ = std::move(success);
  shareFailureBlock_ = std::move(failure);
  shareCancelBlock_ = std::move(cancel);
  if (!canQQAppSupport()) {
    platform::log_plain("未安装QQ或者API版本过低");
    return;
  }
  registerApp();
  QQNewsObject news;
  // JPEG at full quality is preferred; PNG steps in when the picture yields no JPEG data.
  news.previewImageData = apputils::jpegRepresentation(thumbImage, 1.0);
  if (news.previewImageData.empty()) news.previewImageData = apputils::pngRepresentation(thumbImage);
  news.url = url;
  news.title = title;
  news.description = description;
  // 1 sends to QZone and 0 to a QQ chat; another value sends nothing. ShareServiceManager passes
  // 0.
  if (scene == 1) handleSendResult(qqClient()->sendToQZone(news));
  else if (scene == 0) handleSendResult(qqClient()->sendToQQ(news));
}

// Turns the immediate result of a send into an alert. It only informs the user: the stored share
// blocks stay as they are, for onResp to use.
void QQServiceManager::handleSendResult(int32_t code) {
  const char* message = nullptr;
  switch (code) {
    case EQQAPISENDFAILD: message = "发送失败"; break;
    case EQQAPIQQNOTINSTALLED: message = "未安装手Q"; break;
    case EQQAPIQQNOTSUPPORTAPI: message = "API接口不支持"; break;
    case EQQAPIMESSAGETYPEINVALID:
    case EQQAPIMESSAGECONTENTNULL:
    case EQQAPIMESSAGECONTENTINVALID: message = "发送参数错误"; break;
    case EQQAPIAPPNOTREGISTED: message = "App未注册"; break;
    // Codes without a text of their own show nothing, which also guarantees that `message` is set
    // below.
    default: return;
  }
  // Same order as in hud: the hook, then the platform's alert if an application runs, then the
  // log.
  if (ui().showAlert) {
    ui().showAlert("Error", message, "取消");
  } else if (platform::ui::Application::shared()) {
    platform::ui::make<platform::ui::AlertView>("Error", message, "取消")->show();
  } else {
    platform::log_plain("Alert: Error: %s", message);
  }
}

// The block is taken out before the call, so it may start a new login safely from the manager's
// point of view: nothing here clears the fields afterwards.
void QQServiceManager::tencentDidLogin() {
  auto ok = std::exchange(authorizeSuccessBlock_, nullptr);
  authorizeFailureBlock_ = nullptr;
  if (ok) ok(qqClient()->accessToken(), qqClient()->appId(), qqClient()->openId());
}

// The flag is ignored: a login that does not succeed ends in the same failure block, which gets no
// reason. A lost network takes this path too.
void QQServiceManager::tencentDidNotLogin(bool) {
  authorizeSuccessBlock_ = nullptr;
  if (auto bad = std::exchange(authorizeFailureBlock_, nullptr)) bad();
}

void QQServiceManager::tencentDidNotNetWork() { tencentDidNotLogin(false); }

void QQServiceManager::tencentDidLogout() { platform::log_plain("tencent did logout"); }

// Only answers of type 2 settle a share. The result is compared as text: "0" is success, "-4" the
// user's cancel, and anything else, an empty text included, a failure.
void QQServiceManager::onResp(const QQBaseResp& resp) {
  if (resp.type != 2) return;
  if (resp.result == "0") finish(shareSuccessBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
  else if (resp.result == "-4") finish(shareCancelBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
  else finish(shareFailureBlock_, shareSuccessBlock_, shareFailureBlock_, shareCancelBlock_);
}

// ---- dispatch and analytics ---------------------------------------------------------------------

ShareServiceManager& ShareServiceManager::sharedManager() {
  static ShareServiceManager m;
  return m;
}

// Joins the entry's prefix and the service: HotPages with either WeChat target gives
// "HotPagesWechatShare", so session and timeline are counted together. These texts are the names
// sent to analytics; changing a letter starts a separate event. An unknown entry gives an empty
// name, and nothing is reported for it.
std::string ShareServiceManager::eventName(ShareServiceType type, ShareEntry entry) {
  const char* prefix = nullptr;
  switch (entry) {
    case ShareEntryEditorChoice: prefix = "EditorChoice"; break;
    case ShareEntryHotPages: prefix = "HotPages"; break;
    case ShareEntryPlayer: prefix = "Player"; break;
    default: return {};
  }
  return std::string(prefix) + (type == ShareServiceTypeQQ ? "QQSHare" : "WechatShare");
}

void ShareServiceManager::dataReportbyServiceType(ShareServiceType type, ShareEntry entry, bool result) {
  const std::string name = eventName(type, entry);
  if (name.empty()) return;
  Analytics::shared().event(name, {{"result", result ? "succ" : "fail"}});
}

void ShareServiceManager::shareVideoWithURLString(const std::string& url, const std::string& title,
                                                  const std::string& description,
                                                  const apputils::ImageRef& thumbImage, ShareServiceType type,
                                                  ShareEntry entry) {
  // The blocks run after this method has returned, so they copy `type` and `entry` and reach the
  // manager through sharedManager().
  auto success = [type, entry] {
    sharedManager().dataReportbyServiceType(type, entry, true);
    sharedManager().shareSuccess();
  };
  auto failure = [type, entry] {
    sharedManager().dataReportbyServiceType(type, entry, false);
    sharedManager().shareFailure();
  };
  // A cancel is passed to the delegate but not reported to analytics, which sees only "succ" and
  // "fail".
  auto cancel = [] { sharedManager().shareCancel(); };
  switch (type) {
    case ShareServiceTypeQQ:
      QQServiceManager::sharedManager().shareVideoWithURLString(url, title, description, thumbImage, 0, success,
                                                                failure, cancel);
      break;
    case ShareServiceTypeWechatTimeline:
    case ShareServiceTypeWechatSession:
      WechatServiceManager::sharedManager().shareVideoWithURLString(
          url, title, description, thumbImage, type == ShareServiceTypeWechatTimeline ? 1 : 0, success, failure, cancel);
      break;
    default: break;
  }
}

void ShareServiceManager::shareSuccess() {
  if (delegate_) delegate_->shareSuccess();
}
void ShareServiceManager::shareFailure() {
  if (delegate_) delegate_->shareFailure();
}
void ShareServiceManager::shareCancel() {
  if (delegate_) delegate_->shareCancel();
}

// ---- the entry point ----------------------------------------------------------------------------

ShareTool& ShareTool::shareManager() {
  // Lives until the process ends, which is why the button actions and setDelegate(this) can refer
  // to it without holding it.
  static ShareTool t;
  return t;
}

// One WeChat check decides both the friend and the circle button, as both go through the same app.
ShareTool::Targets ShareTool::enabledTargets() {
  Targets t;
  t.qq = QQServiceManager::canQQAppSupport();
  t.wxFriend = t.wxCircle = WechatServiceManager::canWXAppSupport();
  return t;
}

void ShareTool::shareVideoWithURLString(const std::string& url, const std::string& title,
                                        const std::string& description, const apputils::ImageRef& thumbImage,
                                        const std::shared_ptr<platform::ui::View>& inView, ShareEntry entry) {
  // Kept in the tool because the tap that uses them comes later. Calling again before that tap
  // replaces them, also for a panel already on screen.
  kVideoURLString_ = url;
  kVideoTitle_ = title;
  kVideoDescription_ = description;
  thumbImage_ = thumbImage;
  entry_ = entry;
  std::shared_ptr<platform::ui::View> host = inView;
  // Without a view the key window carries the panel. With neither, the details stay stored but no
  // panel appears.
  if (!host) host = keyWindow();
  if (!host) return;
  auto sheet = createShareAlertView();
  // The host view has to own the panel before this method ends, since shareAlertView_ is only a
  // weak reference and showShareAlertView looks the panel up through it.
  host->addSubview(sheet);
  shareAlertView_ = sheet;
  showShareAlertView();
}

std::shared_ptr<ShareAlertView> ShareTool::createShareAlertView() {
  using platform::ui::Button;
  auto sheet = platform::ui::make<ShareAlertView>(platform::ui::Screen::bounds());
  // Attaches an action to a button held weakly; a button that is already gone is skipped.
  auto onTap = [](const std::weak_ptr<Button>& b, std::function<void()> action) {
    if (auto button = b.lock()) Event::addUIControlEventTouchUpInsideBlock(*button, [action](Button&) { action(); });
  };
  // The tool is the process's one instance: the actions reach it through shareManager().
  onTap(sheet->wxFriendButton, [] { shareManager().shareVideoWithType(ShareServiceTypeWechatSession); });
  onTap(sheet->wxCircleButton, [] { shareManager().shareVideoWithType(ShareServiceTypeWechatTimeline); });
  onTap(sheet->qqButton, [] { shareManager().shareVideoWithType(ShareServiceTypeQQ); });
  onTap(sheet->weiboButton, [] { hud("暂不支持"); });
  onTap(sheet->moreButton, [] {
    shareManager().showSystemShareInterface();
    shareManager().hiddenShareAlertView();
  });
  onTap(sheet->cancelButton, [] { shareManager().hiddenShareAlertView(); });
  if (auto mask = sheet->maskView.lock()) {
    // Weak because the mask, which keeps this handler, belongs to the panel: a strong reference
    // would be a cycle and the panel would never be freed.
    std::weak_ptr<ShareAlertView> weakSheet = sheet;
    GestureRecognizer::addUITapGestureRecognizerBlock(*mask, [weakSheet](platform::ui::GestureRecognizer&) {
      auto s = weakSheet.lock();
      if (!s) return;
      // A tap beside the panel fires the cancel button's own event, so both ways out run the same
      // action.
      if (auto cancel = s->cancelButton.lock()) Event::eventTouchUpInside(*cancel);
    });
  }
  // What is installed is asked once, here.
  const Targets t = enabledTargets();
  // The buttons keep this state for the life of the panel; an app installed meanwhile shows up
  // when the next panel is made.
  if (auto b = sheet->qqButton.lock()) b->setEnabled(t.qq);
  if (auto b = sheet->wxCircleButton.lock()) b->setEnabled(t.wxCircle);
  if (auto b = sheet->wxFriendButton.lock()) b->setEnabled(t.wxFriend);
  return sheet;
}

namespace {
// Moves the panel's centre to 2H minus where it is: below the screen <-> resting on its bottom edge.
void flipPanel(ShareAlertView& sheet) {
  auto content = sheet.contentView.lock();
  if (!content) return;
  const double H = platform::ui::Screen::bounds().size.height;
  const auto c = content->center();
  // With a screen 800 high and a panel of 200, the centre starts at 900 and moves to 1600 - 900 =
  // 700, bottom edge on 800; the next call takes it back to 900. The move is its own inverse, so
  // it relies on shows and hides taking turns.
  content->setCenter({c.x, 2 * H - c.y});
}
}  // namespace

void ShareTool::showShareAlertView() {
  auto sheet = shareAlertView_.lock();
  if (!sheet) return;
  auto mask = sheet->maskView.lock();
  // The panel is built with its mask at 0.5; it is set to 0 outside the animation so that the fade
  // has somewhere to start.
  if (mask) mask->setAlpha(0);
  std::weak_ptr<ShareAlertView> weak = sheet;
  platform::ui::Animator::animate("showShareAlertView", ShareAlertView::kAnimationDuration, [weak] {
    auto s = weak.lock();
    if (!s) return;
    if (auto m = s->maskView.lock()) m->setAlpha(0.5);
    flipPanel(*s);
  });
}

void ShareTool::hiddenShareAlertView() {
  auto sheet = shareAlertView_.lock();
  if (!sheet) return;
  std::weak_ptr<ShareAlertView> weak = sheet;
  platform::ui::Animator::animate(
      "hiddenShareAlertView", ShareAlertView::kAnimationDuration,
      [weak] {
        auto s = weak.lock();
        if (!s) return;
        if (auto m = s->maskView.lock()) m->setAlpha(0);
        flipPanel(*s);
      },
      [weak](bool) {
        // Removal waits for the end of the animation, or the panel would vanish instead of sliding
        // out. The flag is ignored, so the panel is also removed when the animation was cut short.
        if (auto s = weak.lock()) s->removeFromSuperview();
      });
}

void ShareTool::showSystemShareInterface() {
  // The sheet takes the description, the picture and the link, in this order, each only when present.
  std::vector<platform::ui::ActivityItem> items;
  // An item carries either a text or a picture; the other half stays empty.
  if (!kVideoDescription_.empty()) items.push_back({kVideoDescription_, nullptr});
  if (thumbImage_) items.push_back({"", thumbImage_});
  if (!kVideoURLString_.empty()) items.push_back({kVideoURLString_, nullptr});
  auto sheet = platform::ui::make<platform::ui::ActivityViewController>(std::move(items));
  sheet->setExcludedActivityTypes({kActivityTypePrint, kActivityTypeCopyToPasteboard, kActivityTypeAssignToContact,
                                   kActivityTypeSaveToCameraRoll});
  auto window = keyWindow();
  auto root = window ? window->rootViewController() : nullptr;
  if (!root) {
    platform::log_plain("no root controller to present the system share sheet from");
    return;
  }
  root->presentViewController(sheet, true);
}

void ShareTool::shareVideoWithType(ShareServiceType type) {
  // Checked before anything is sent. The panel stays open, so the user can try again once the
  // network is back.
  if (!appservices::isReachable()) {
    hud("当前无网络连接，请检查您的网络");
    return;
  }
  platform::log_plain("%s", kVideoURLString_.c_str());
  platform::log_plain("%s", kVideoTitle_.c_str());
  platform::log_plain("%s", kVideoDescription_.c_str());
  // Must be set before the share starts, as the outcome returns only through the delegate.
  ShareServiceManager::sharedManager().setDelegate(this);
  ShareServiceManager::sharedManager().shareVideoWithURLString(kVideoURLString_, kVideoTitle_, kVideoDescription_,
                                                               thumbImage_, type, entry_);
}

// Closes the sheet owned by the hook's side as well as the tool's own panel; hiddenShareAlertView
// does nothing if that panel is already gone.
void ShareTool::shareSuccess() {
  hud("分享成功");
  if (ui().hideShareSheet) ui().hideShareSheet();
  hiddenShareAlertView();
}
// Failure and cancel leave the panel open for another try or another target.
void ShareTool::shareFailure() { hud("分享过程中失败"); }
void ShareTool::shareCancel() { hud("用户取消分享"); }
