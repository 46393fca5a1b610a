#include "platform/ui/web_view.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/curl_multi.h"
#include "platform/log.h"

namespace platform::ui {
namespace {

WebPageMaker& pageMaker() {
  static WebPageMaker maker;  // main thread only
  return maker;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool webAddress(const std::string& url) {
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) return false;
  return std::none_of(url.begin(), url.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == ' ';
  });
}

// Empty when the answer may be shown as a page, else why not.
std::string notAPage(const std::string& body, const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!type.empty() && type != "text/html" && type != "application/xhtml+xml")
    return "not a web page (content type " + type.substr(0, 64) + ")";
  if (body.empty()) return "an empty answer";
  if (body.find('\0') != std::string::npos) return "not a web page (binary data)";
  return {};
}

// One page fetched on the shared curl I/O thread; its answer goes to the view on main.
class PageTransfer : public CurlTransfer {
 public:
  PageTransfer(std::weak_ptr<WebView> view, unsigned generation, std::string url, WebLoadLimits limits,
               std::function<void(std::weak_ptr<WebView>, unsigned, std::string, std::string, std::string)> deliver)
      : view_(std::move(view)),
        generation_(generation),
        url_(std::move(url)),
        limits_(limits),
        deliver_(std::move(deliver)) {}

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<PageTransfer*>(user);
    const size_t bytes = size * n;
    if (bytes > self->limits_.maxBodyBytes - self->body_.size()) {
      self->too_large_ = true;  // ends the transfer: a longer page is never held
      return 0;
    }
    self->body_.append(data, bytes);
    return bytes;
  }

  void configure(CURL* e) override {
    configureWebGet(e, url_.c_str(),
                    {static_cast<long>(limits_.timeoutMs), static_cast<long>(limits_.stallSeconds),
                     static_cast<long>(limits_.maxRedirects), limits_.maxBodyBytes},
                    onBody, this);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // the cap counts decoded bytes
  }

  void completed(CURL* e, CURLcode result) override {
    if (cancelled) return;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    std::string error;
    if (too_large_ || result == CURLE_FILESIZE_EXCEEDED) {
      error = "page longer than " + std::to_string(limits_.maxBodyBytes) + " bytes";
    } else if (result != CURLE_OK) {
      error = curl_easy_strerror(result);
    } else if (status < 200 || status > 299) {
      error = "status " + std::to_string(status);
    }
    if (!error.empty()) std::string().swap(body_);
    deliver_(view_, generation_, std::move(body_), type ? type : "", error);
  }

  void cancelledByCaller() override {}

 private:
  std::weak_ptr<WebView> view_;
  unsigned generation_;
  std::string url_;
  WebLoadLimits limits_;
  std::function<void(std::weak_ptr<WebView>, unsigned, std::string, std::string, std::string)> deliver_;
  std::string body_;  // I/O thread only
  bool too_large_ = false;
};

}  // namespace

void WebView::setPageMaker(WebPageMaker maker) {
  PLATFORM_UI_ASSERT_MAIN();
  pageMaker() = std::move(maker);
}

WebView::~WebView() {
  if (transfer_) CurlMulti::shared().cancel(transfer_);
}

void WebView::objectDidMake() {
  View::objectDidMake();
  const Rect b = bounds();
  scroll_ = make<ScrollView>(Rect(0, 0, b.width(), b.height()));
  scroll_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  page_view_ = make<WebPageView>(Rect(0, 0, b.width(), 0));
  scroll_->addSubview(page_view_);
  addSubview(scroll_);
}

void WebView::begin(const std::string& url) {
  url_ = url;
  ++generation_;
  if (transfer_) CurlMulti::shared().cancel(std::exchange(transfer_, nullptr));
  state_ = WebLoadState::Loading;
  if (auto d = delegate_.lock()) d->webViewDidStartLoad(*this);
}

void WebView::loadRequest(const std::string& url) {
  PLATFORM_UI_ASSERT_MAIN();
  begin(url);
  const unsigned gen = generation_;
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  if (!webAddress(url)) {
    log_plain("WebView: not a web address: %s", url.substr(0, 200).c_str());
    main_post([weak, gen] { if (auto self = weak.lock()) self->show(gen, {}, {}, "unsupported URL"); },
              "web view load");
    return;
  }
  auto deliver = [](std::weak_ptr<WebView> view, unsigned generation, std::string body, std::string type,
                    std::string error) {
    main_post(
        [view = std::move(view), generation, body = std::move(body), type = std::move(type),
         error = std::move(error)]() mutable {
          if (auto self = view.lock()) self->show(generation, std::move(body), type, error);
        },
        "web view page");
  };
  transfer_ = std::make_shared<PageTransfer>(weak, gen, url, limits_, deliver);
  CurlMulti::shared().add(transfer_);
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseUrl) {
  PLATFORM_UI_ASSERT_MAIN();
  begin(baseUrl);
  const unsigned gen = generation_;
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  main_post([weak, gen, html] { if (auto self = weak.lock()) self->show(gen, html, "text/html", {}); },
            "web view page");
}

void WebView::stopLoading() {
  PLATFORM_UI_ASSERT_MAIN();
  ++generation_;
  if (transfer_) CurlMulti::shared().cancel(std::exchange(transfer_, nullptr));
  if (state_ == WebLoadState::Loading) state_ = WebLoadState::Idle;
}

void WebView::show(unsigned generation, std::string html, const std::string& contentType, const std::string& error) {
  PLATFORM_UI_ASSERT_MAIN();
  if (generation != generation_ || state_ != WebLoadState::Loading) return;  // stopped or replaced
  transfer_.reset();
  std::string why = error.empty() ? notAPage(html, contentType) : error;
  std::shared_ptr<WebPage> page;
  if (why.empty() && pageMaker()) {
    page = pageMaker()(html, url_, &why);
    if (!page && why.empty()) why = "the page cannot be read";
  }
  std::string().swap(html);
  const bool ok = why.empty();
  state_ = ok ? WebLoadState::Finished : WebLoadState::Failed;
  page_view_->page_ = ok ? std::move(page) : nullptr;  // a failed load leaves the view empty
  noteDisplayChange();
  laid_out_width_ = -1;
  placePage();
  scroll_->setContentOffset(scroll_->minOffset());  // a new page shows its top
  if (!ok) log_plain("WebView: %s failed: %s", url_.substr(0, 200).c_str(), why.c_str());
  if (auto d = delegate_.lock()) {
    if (ok) {
      d->webViewDidFinishLoad(*this);
    } else {
      d->webViewDidFailLoad(*this, why);
    }
  }
}

void WebView::layoutSubviews() {
  View::layoutSubviews();
  placePage();
}

void WebView::placePage() {
  const Rect b = bounds();
  scroll_->setFrame(Rect(0, 0, b.width(), b.height()));
  const auto& page = page_view_->page_;
  if (!page) {
    page_view_->setFrame(Rect(0, 0, b.width(), 0));
    scroll_->setContentSize(Size{b.width(), 0});
    laid_out_width_ = -1;
    return;
  }
  if (b.width() == laid_out_width_) return;
  laid_out_width_ = b.width();
  const double height = std::max(0.0, page->layout(b.width()));
  page_view_->setFrame(Rect(0, 0, b.width(), height));
  scroll_->setContentSize(Size{b.width(), height});
}

}  // namespace platform::ui
