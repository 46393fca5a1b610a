// A web view: fetches an http or https page on the shared curl I/O thread (bounded body, a time-out,
// a few redirects), then hands the HTML to the page engine on the web view's page thread (a serial
// operation queue of its own), which parses it and lays it out at the view's width within a CPU
// budget, stopping as soon as the budget is spent; the page is drawn by the snapshot renderer (so in
// snapshots and in the desktop window alike) inside the view's scroll view, which scrolls a page
// taller than the view. The delegate hears didStart at once (when the load is set up: a load or stop
// it starts there replaces or ends this one) and didFinish or didFail on a later turn of the main
// queue. A page that fails (an error status, a refused connection, a time-out, too many redirects, a
// body over the cap, a body that is not HTML, a page over the engine's limits or the CPU budget)
// leaves the view empty. At a new width the page is laid out again on the page thread within the
// budget, and is not drawn until that is done; a page that cannot be laid out again within it is
// dropped: the view empties and the delegate hears didFail. Pictures are not fetched; links are
// drawn but not followed: a tap on one does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/scroll_view.h"
#include "platform/ui/view.h"

namespace platform {
class CurlTransfer;
}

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

// The CPU time one piece of a page's work (its parse, or one layout) may take on the thread that
// does it, counted from the budget's making. The page engine asks `spent()` as it works and stops
// with `overrun()` as its error once it answers true.
class PageWorkBudget {
 public:
  explicit PageWorkBudget(double seconds);
  bool spent() const;
  double seconds() const { return seconds_; }
  std::string overrun() const;

 private:
  double seconds_;
  double start_;
};

// A parsed page. Made, laid out and released on the web view's page thread; drawn on main, never
// while the page thread holds it.
class WebPage {
 public:
  virtual ~WebPage() = default;
  // Lays the page out `width` points wide; answers its height in points, or nothing with `*error`
  // set when the budget ran out first (the page is then left unusable).
  virtual std::optional<double> layout(double width, const PageWorkBudget& budget, std::string* error) = 0;
};

// Parses `html` (UTF-8) into a page within `budget`, or answers nullptr with `*error` set. Called
// on the page thread. The drawing library installs one (`SnapshotRenderer::installTextMeasure`);
// without one a fetched page is kept unparsed and nothing is drawn.
using WebPageMaker = std::function<std::shared_ptr<WebPage>(const std::string& html, const std::string& baseUrl,
                                                            const PageWorkBudget& budget, std::string* error)>;

struct WebLoadLimits {
  size_t maxBodyBytes = 4u << 20;  // a longer page fails
  int timeoutMs = 20000;           // the whole transfer, redirects included
  int stallSeconds = 10;           // no byte for this long ends the transfer
  long maxRedirects = 3;
  // The parse and first layout of a page together, and each later layout of it at a new width, on
  // the page thread. Read when that work starts: a change also counts for the shown page's next
  // layout.
  double pageCpuSeconds = 10;
};

// The page inside the web view's scroll view, as tall as the laid-out page.
class WebPageView : public View {
 public:
  using View::View;
  const std::shared_ptr<WebPage>& page() const { return page_; }
  const char* kindName() const override { return "WebPageView"; }

 private:
  friend class WebView;
  std::shared_ptr<WebPage> page_;
};

class WebView : public View {
 public:
  using View::View;
  ~WebView() override;

  void loadRequest(const std::string& url);
  // Shows `html` as if it had been fetched from `baseUrl` (nothing is fetched).
  void loadHTMLString(const std::string& html, const std::string& baseUrl);
  const std::string& url() const { return url_; }
  WebLoadState loadState() const { return state_; }
  void stopLoading();
  void setDelegate(std::weak_ptr<WebViewDelegate> d) { delegate_ = std::move(d); }
  const char* kindName() const override { return "WebView"; }

  // For loads started after the call (and the CPU budget for the next layout of the shown page).
  void setLoadLimits(WebLoadLimits limits) { limits_ = limits; }
  const WebLoadLimits& loadLimits() const { return limits_; }

  const std::shared_ptr<ScrollView>& scrollView() const { return scroll_; }
  const std::shared_ptr<WebPageView>& pageView() const { return page_view_; }
  // The shown page (nullptr while empty).
  std::shared_ptr<WebPage> page() const { return shown_; }

  static void setPageMaker(WebPageMaker maker);
  static WebPageMaker pageMaker();

  void layoutSubviews() override;

 protected:
  void objectDidMake() override;

 private:
  void begin(const std::string& url);
  void tellStarted();
  void show(unsigned generation, std::string html, const std::string& contentType, const std::string& error);
  void finish(std::shared_ptr<WebPage> page, double width, double height, const std::string& why);
  void tellFailed(const std::string& why);
  void placePage();
  void relayout(double width);

  std::string url_;
  WebLoadState state_ = WebLoadState::Idle;
  std::weak_ptr<WebViewDelegate> delegate_;
  unsigned generation_ = 0;
  // The generation as the page thread reads it, to skip a page no longer wanted.
  std::shared_ptr<std::atomic<unsigned>> live_generation_ = std::make_shared<std::atomic<unsigned>>(0);
  WebLoadLimits limits_;
  std::shared_ptr<CurlTransfer> transfer_;
  std::shared_ptr<ScrollView> scroll_;
  std::shared_ptr<WebPageView> page_view_;
  std::shared_ptr<WebPage> shown_;
  double laid_out_width_ = -1;
  double page_height_ = 0;
  bool relaying_out_ = false;
};

}  // namespace platform::ui
