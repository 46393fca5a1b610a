#include "platform/ui/web_view.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/clock.h"
#include "platform/curl_multi.h"
#include "platform/log.h"
#include "platform/operation_queue.h"
#include "platform/thread.h"

namespace platform::ui {
namespace {

WebPageMaker& installedMaker() {
  static WebPageMaker maker;  // main thread only
  return maker;
}

// The one thread that parses, lays out and releases pages, one job after another, so neither the
// main thread nor a page's fonts are ever shared with another parse. A queue of one keeps one
// worker thread for its life, and it lives to the end of the process.
OperationQueue& pageQueue() {
  static auto* queue = [] {
    auto* q = new OperationQueue(1);
    q->setName("web pages");
    return q;
  }();
  return *queue;
}

void postPageJob(std::function<void()> job) {
  try {
    pageQueue().addOperation([job = std::move(job)]() mutable {
      set_current_thread_name("web pages");
      job();
      job = nullptr;  // what it held goes on this thread
    });
  } catch (const std::system_error&) {
    // The worker cannot be started: the page is made on the caller's thread instead.
    log_plain("WebView: no page thread; the page is made on the caller's thread");
    job();
  }
}

// A page whose last reference, wherever it drops, releases it on the page thread (its fonts and
// layouts belong to that thread's font map).
std::shared_ptr<WebPage> releasedOnPageThread(std::shared_ptr<WebPage> page) {
  if (!page) return page;
  WebPage* raw = page.get();
  return std::shared_ptr<WebPage>(raw, [keep = std::move(page)](WebPage*) mutable {
    postPageJob([keep = std::move(keep)]() mutable { keep.reset(); });
  });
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

PageWorkBudget::PageWorkBudget(double seconds) : seconds_(seconds), start_(thread_cpu_seconds()) {}

bool PageWorkBudget::spent() const { return !(thread_cpu_seconds() - start_ <= seconds_); }

std::string PageWorkBudget::overrun() const {
  return format("the page takes longer than %g s of CPU time to lay out", seconds_);
}

void WebView::setPageMaker(WebPageMaker maker) {
  PLATFORM_UI_ASSERT_MAIN();
  installedMaker() = std::move(maker);
}

WebPageMaker WebView::pageMaker() {
  PLATFORM_UI_ASSERT_MAIN();
  return installedMaker();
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
  live_generation_->store(generation_);
  if (transfer_) CurlMulti::shared().cancel(std::exchange(transfer_, nullptr));
  state_ = WebLoadState::Loading;
}

// The delegate hears of a load once it is wholly set up, so a load or a stop it starts there
// replaces or ends this one like any later call.
void WebView::tellStarted() {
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
    tellStarted();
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
  tellStarted();
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseUrl) {
  PLATFORM_UI_ASSERT_MAIN();
  begin(baseUrl);
  const unsigned gen = generation_;
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  main_post([weak, gen, html] { if (auto self = weak.lock()) self->show(gen, html, "text/html", {}); },
            "web view page");
  tellStarted();
}

void WebView::stopLoading() {
  PLATFORM_UI_ASSERT_MAIN();
  ++generation_;
  live_generation_->store(generation_);
  if (transfer_) CurlMulti::shared().cancel(std::exchange(transfer_, nullptr));
  if (state_ == WebLoadState::Loading) state_ = WebLoadState::Idle;
}

void WebView::show(unsigned generation, std::string html, const std::string& contentType, const std::string& error) {
  PLATFORM_UI_ASSERT_MAIN();
  if (generation != generation_ || state_ != WebLoadState::Loading) return;  // stopped or replaced
  transfer_.reset();
  std::string why = error.empty() ? notAPage(html, contentType) : error;
  if (!why.empty() || !installedMaker()) {
    finish(nullptr, 0, 0, why);
    return;
  }
  // Parsing and laying out take time growing with the page (up to seconds for a large one within
  // the engine's limits): they run on the page thread, and the load fails as soon as the CPU budget
  // is spent.
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  postPageJob([weak, generation, live = live_generation_, maker = installedMaker(), html = std::move(html),
               url = url_, width = bounds().width(), seconds = limits_.pageCpuSeconds]() mutable {
    if (live->load() != generation) return;  // replaced or stopped while it waited
    const PageWorkBudget budget(seconds);
    std::string why;
    std::shared_ptr<WebPage> page = maker(html, url, budget, &why);
    std::string().swap(html);
    double height = 0;
    if (page) {
      if (auto h = page->layout(width, budget, &why)) {
        height = *h;
      } else {
        page = nullptr;
      }
    }
    if (!page && why.empty()) why = "the page cannot be read";
    page = releasedOnPageThread(std::move(page));
    main_post(
        [weak, generation, page = std::move(page), width, height, why = std::move(why)]() mutable {
          auto self = weak.lock();
          if (!self || generation != self->generation_ || self->state_ != WebLoadState::Loading) return;
          self->finish(std::move(page), width, height, why);
        },
        "web view page laid out");
  });
}

void WebView::finish(std::shared_ptr<WebPage> page, double width, double height, const std::string& why) {
  const bool ok = why.empty();
  state_ = ok ? WebLoadState::Finished : WebLoadState::Failed;
  shown_ = ok ? std::move(page) : nullptr;  // a failed load leaves the view empty
  page_view_->page_ = shown_;
  laid_out_width_ = shown_ ? width : -1;
  page_height_ = shown_ ? height : 0;
  noteDisplayChange();
  placePage();
  scroll_->setContentOffset(scroll_->minOffset());  // a new page shows its top
  if (ok) {
    if (auto d = delegate_.lock()) d->webViewDidFinishLoad(*this);
  } else {
    tellFailed(why);
  }
}

void WebView::tellFailed(const std::string& why) {
  log_plain("WebView: %s failed: %s", url_.substr(0, 200).c_str(), log_escape(why).c_str());
  if (auto d = delegate_.lock()) d->webViewDidFailLoad(*this, why);
}

void WebView::layoutSubviews() {
  View::layoutSubviews();
  placePage();
}

void WebView::placePage() {
  const Rect b = bounds();
  scroll_->setFrame(Rect(0, 0, b.width(), b.height()));
  if (!shown_) {
    page_view_->setFrame(Rect(0, 0, b.width(), 0));
    scroll_->setContentSize(Size{b.width(), 0});
    return;
  }
  if (b.width() != laid_out_width_ && !relaying_out_) relayout(b.width());
  page_view_->setFrame(Rect(0, 0, b.width(), page_height_));
  scroll_->setContentSize(Size{b.width(), page_height_});
}

// At a new width the page is laid out again on the page thread; it is not drawn meanwhile (the
// page thread owns it), and shows again, at its new height, when that is done. One that cannot be
// laid out within the budget is dropped (its layout was left half done).
void WebView::relayout(double width) {
  relaying_out_ = true;
  page_view_->page_ = nullptr;
  noteDisplayChange();
  std::weak_ptr<WebView> weak = weakSelf<WebView>();
  postPageJob([weak, page = shown_, width, seconds = limits_.pageCpuSeconds] {
    const PageWorkBudget budget(seconds);
    std::string why;
    const std::optional<double> height = page->layout(width, budget, &why);
    main_post(
        [weak, page, width, height, why] {
          auto self = weak.lock();
          if (!self) return;
          self->relaying_out_ = false;
          if (page == self->shown_ && !height) {
            self->shown_ = nullptr;
            self->laid_out_width_ = -1;
            self->page_height_ = 0;
            self->state_ = WebLoadState::Failed;
            noteDisplayChange();
            self->placePage();
            self->tellFailed(why);
            return;
          }
          if (page == self->shown_) {
            self->laid_out_width_ = width;
            self->page_height_ = *height;
            self->page_view_->page_ = page;
            noteDisplayChange();
          }
          self->placePage();
        },
        "web view page laid out");
  });
}

}  // namespace platform::ui
