#include "platform/ui/web_view.h"

#include "platform/log.h"

namespace platform::ui {

void WebView::loadRequest(const std::string& url) {
  PLATFORM_UI_ASSERT_MAIN();
  url_ = url;
  const unsigned gen = ++generation_;
  const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  state_ = WebLoadState::Loading;
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  main_post(
      [weak, gen, web] {
        auto self = weak.lock();
        if (!self || self->generation_ != gen || self->state_ != WebLoadState::Loading) return;
        self->state_ = web ? WebLoadState::Finished : WebLoadState::Failed;
        if (auto d = self->delegate_.lock()) {
          if (web) {
            d->webViewDidFinishLoad(*self);
          } else {
            d->webViewDidFailLoad(*self, "unsupported URL");
          }
        }
      },
      "web view load");
  if (!web) log_plain("WebView: not a web address: %s", url.c_str());
}

void WebView::stopLoading() {
  PLATFORM_UI_ASSERT_MAIN();
  ++generation_;
  if (state_ == WebLoadState::Loading) state_ = WebLoadState::Idle;
}

}  // namespace platform::ui
