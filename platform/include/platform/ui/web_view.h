// A web view stand-in: it records the address it was asked to load and walks a load state, telling
// its delegate; nothing is fetched. Loads finish on the next turn of the main queue.
#pragma once

#include <string>

#include "platform/ui/view.h"

namespace platform::ui {

class WebView;

enum class WebLoadState { Idle, Loading, Finished, Failed };

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual void webViewDidStartLoad(WebView&) {}
  virtual void webViewDidFinishLoad(WebView&) {}
  virtual void webViewDidFailLoad(WebView&, const std::string& /*error*/) {}
};

class WebView : public View {
 public:
  using View::View;
  void loadRequest(const std::string& url);
  const std::string& url() const { return url_; }
  WebLoadState loadState() const { return state_; }
  void stopLoading();
  void setDelegate(std::weak_ptr<WebViewDelegate> d) { delegate_ = std::move(d); }
  const char* kindName() const override { return "WebView"; }

 private:
  std::string url_;
  WebLoadState state_ = WebLoadState::Idle;
  std::weak_ptr<WebViewDelegate> delegate_;
  unsigned generation_ = 0;
};

}  // namespace platform::ui
