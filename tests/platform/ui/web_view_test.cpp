// The web view against pages served by loopback servers of the test: the page is fetched, laid out
// at the view's width and drawn by the snapshot renderer in its face; failed loads of every kind
// leave the view empty and tell the delegate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/curl_multi.h"
#include "platform/ui/label.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/web_view.h"
#include "support/fault_server.h"
#include "ui_test_support.h"

namespace {

using namespace platform::ui;
using testsupport::FaultConnection;
using testsupport::FaultServer;
using testsupport::HttpRequest;

class Recorder : public WebViewDelegate {
 public:
  std::vector<std::string> calls;
  void webViewDidStartLoad(WebView&) override { calls.push_back("start"); }
  void webViewDidFinishLoad(WebView&) override { calls.push_back("finish"); }
  void webViewDidFailLoad(WebView&, const std::string& error) override { calls.push_back("fail: " + error); }
};

std::string htmlAnswer(const std::string& body) {
  return FaultServer::response(200, "OK", body, {{"Content-Type", "text/html; charset=utf-8"}});
}

// A white page holding a web view, in the key window.
struct Page {
  std::shared_ptr<View> host;
  std::shared_ptr<WebView> web;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

Page showPage(ui_test::Driver& d, Rect frame = Rect(0, 0, 375, 600)) {
  Page p;
  p.host = make<View>(Rect(0, 0, frame.maxX(), frame.maxY()));
  p.host->setBackgroundColor(Color::white());
  p.web = make<WebView>(frame);
  p.web->setDelegate(p.recorder);
  p.host->addSubview(p.web);
  d.window()->addSubview(p.host);
  return p;
}

bool settled(const WebView& w) { return w.loadState() == WebLoadState::Finished || w.loadState() == WebLoadState::Failed; }

constexpr uint32_t kWhite = 0xffffffffu;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The columns in which some pixel of the rows [y0, y1) is not white.
std::vector<bool> inkColumns(const Image& img, int y0, int y1) {
  std::vector<bool> ink(size_t(img.width()), false);
  for (int y = std::max(0, y0); y < std::min(y1, img.height()); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (img.pixels()[size_t(y) * size_t(img.width()) + size_t(x)] != kWhite) ink[size_t(x)] = true;
    }
  }
  return ink;
}

// The first and one past the last row with a pixel that is not white; {0, 0} when all is white.
std::pair<int, int> inkRows(const Image& img) {
  int first = -1, last = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (img.pixels()[size_t(y) * size_t(img.width()) + size_t(x)] != kWhite) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return first < 0 ? std::pair{0, 0} : std::pair{first, last + 1};
}

std::shared_ptr<const Image> renderWhite(const std::shared_ptr<View>& v, double scale = 2) {
  auto host = make<View>(Rect(0, 0, v->bounds().width(), v->bounds().height()));
  host->setBackgroundColor(Color::white());
  host->addSubview(v);
  auto img = SnapshotRenderer::render(*host, scale);
  v->removeFromSuperview();
  return img;
}

TEST(WebPages, TheFetchedPageIsDrawnInTheRenderersFaceAtTheViewsWidth) {
  ui_test::Driver d(ui_test::options());
  const std::string line = "ZizezER agreement 1.0";
  std::string tall = "<html><body>";
  for (int i = 0; i < 60; ++i) tall += "<p>Paragraph " + std::to_string(i) + " of the user agreement, long enough to wrap at narrow widths.</p>";
  tall += "<p style=\"color:#ff0000\">END</p></body></html>";
  FaultServer server([&](FaultConnection& c, const HttpRequest& r) {
    if (r.target == "/line") {
      c.send(htmlAnswer("<!DOCTYPE html><html><head><title>t</title></head><body style=\"margin:0\">"
                        "<div style=\"font-size:20px;color:#000000\">" + line + "</div></body></html>"));
    } else if (r.target == "/tall") {
      c.send(htmlAnswer(tall));
    } else {
      c.send(htmlAnswer("<html><body></body></html>"));
    }
  });
  ASSERT_TRUE(server.start());

  // One line of text: its ink has exactly the columns of a label with the same text and size.
  Page p = showPage(d);
  p.web->loadRequest(server.url("/line"));
  EXPECT_EQ(p.web->loadState(), WebLoadState::Loading);
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 30));
  EXPECT_EQ(p.recorder->calls, (std::vector<std::string>{"start", "finish"}));
  ASSERT_TRUE(p.web->page());
  d.snapshot("line");
  auto shot = SnapshotRenderer::render(*p.host, 2);
  const auto [top, bottom] = inkRows(*shot);
  ASSERT_LT(top, bottom) << "the page's text is drawn";
  EXPECT_LT(bottom, 2 * 40) << "one line of 20 points at the top";
  auto label = make<Label>(Rect(0, 0, 375, 40));
  label->setText(line);
  label->setFontSize(20);
  label->setTextColor(Color::black());
  label->setAlignment(TextAlignment::Left);
  auto want = renderWhite(label);
  const auto [ltop, lbottom] = inkRows(*want);
  ASSERT_LT(ltop, lbottom);
  EXPECT_EQ(bottom - top, lbottom - ltop) << "the same glyphs are as tall";
  EXPECT_EQ(inkColumns(*shot, top, bottom), inkColumns(*want, ltop, lbottom)) << "the same glyphs at the same places";

  // An empty page draws nothing.
  p.web->loadRequest(server.url("/empty"));
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 30));
  EXPECT_EQ(p.web->loadState(), WebLoadState::Finished);
  shot = SnapshotRenderer::render(*p.host, 2);
  EXPECT_EQ(inkRows(*shot), (std::pair{0, 0}));

  // A tall page scrolls; its height follows the view's width.
  p.web->loadRequest(server.url("/tall"));
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 30));
  ASSERT_EQ(p.web->loadState(), WebLoadState::Finished);
  const double wide = p.web->scrollView()->contentSize().height;
  EXPECT_GT(wide, 2 * 600);
  auto red = [](const Image& img) {
    int n = 0;
    for (uint32_t px : img.pixels()) n += px == 0xffff0000u;
    return n;
  };
  d.snapshot("tall");
  shot = SnapshotRenderer::render(*p.host, 2);
  EXPECT_NE(inkRows(*shot), (std::pair{0, 0}));
  EXPECT_EQ(red(*shot), 0) << "the last paragraph is below the view";
  p.web->scrollView()->setContentOffset(p.web->scrollView()->maxOffset());
  d.snapshot("tall-end");
  shot = SnapshotRenderer::render(*p.host, 2);
  EXPECT_GT(red(*shot), 20) << "scrolled to the end, the last paragraph shows";
  p.web->setFrame(Rect(0, 0, 200, 600));
  p.web->layoutIfNeeded();
  EXPECT_GT(p.web->scrollView()->contentSize().height, wide * 1.3) << "narrower, the text wraps more";
  EXPECT_EQ(p.web->pageView()->frame().width(), 200);
}

TEST(WebPages, FailedLoadsStayEmptyAndTellTheDelegate) {
  ui_test::Driver d(ui_test::options());
  const std::string huge(size_t(4u << 20) + 1, 'x');
  // Just under the cap: a short text and a long script (which is not run; elements are what makes
  // a page slow to lay out, bytes are what the cap counts).
  const std::string head = "<html><body><p>A large page</p><script>", tail = "</script></body></html>";
  const std::string large = head + std::string((4u << 20) - head.size() - tail.size(), 'x') + tail;
  FaultServer server([&](FaultConnection& c, const HttpRequest& r) {
    const std::string& t = r.target;
    if (t == "/missing") {
      c.send(FaultServer::response(404, "Not Found", "<html><body>gone</body></html>", {{"Content-Type", "text/html"}}));
    } else if (t == "/huge") {
      c.send(htmlAnswer("<html><body><p>" + huge + "</p></body></html>"));
    } else if (t == "/large") {
      c.send(htmlAnswer(large));
    } else if (t == "/picture") {
      c.send(FaultServer::response(200, "OK", std::string("\x89PNG\r\n\x1a\n\0\0", 10), {{"Content-Type", "image/png"}}));
    } else if (t == "/binary") {
      c.send(FaultServer::response(200, "OK", std::string("<html>\0\0\0</html>", 17), {}));
    } else if (t == "/loop") {
      c.send(FaultServer::response(302, "Found", "", {{"Location", "/loop"}}));
    } else if (t == "/silent") {
      c.stall_until_closed();
    } else if (t == "/deep") {
      c.send(htmlAnswer(repeat("<div>", 300) + "deep"));
    } else if (t == "/tables") {
      c.send(htmlAnswer(repeat("<div style=\"display:table-cell\">", 9) + "cells"));
    } else if (t == "/tables8") {
      c.send(htmlAnswer(repeat("<table><tr><td>", 8) + "cells"));
    } else if (t == "/tags") {
      c.send(htmlAnswer(repeat("<br>", 20001)));
    } else if (t == "/broken") {
      c.send(htmlAnswer("<html><body><table><tr><td><p><b><i>unclosed <ul><li>one<li>two</table></td></x y=\">"
                        "<div style=\"width:-5px;margin:1e9px;font-size:0\">&#0;&bogus;<<<>>></body></body>"
                        "\xff\xfe<p>\xe4\xb8</p>"));
    }
  });
  ASSERT_TRUE(server.start());
  // A port that refuses: a listener made and closed again.
  std::string refused;
  {
    FaultServer gone([](FaultConnection&, const HttpRequest&) {});
    ASSERT_TRUE(gone.start());
    refused = gone.url("/agreement");
    gone.stop();
  }
  struct Case {
    std::string url;
    bool finishes;
    std::string error;  // part of the failure's text
    int timeoutMs = 20000;
  };
  const std::vector<Case> cases = {
      {server.url("/missing"), false, "status 404"},
      {refused, false, "onnect"},
      {server.url("/huge"), false, "longer than 4194304 bytes"},
      {server.url("/picture"), false, "not a web page"},
      {server.url("/binary"), false, "not a web page"},
      {server.url("/loop"), false, "redirect"},
      {server.url("/silent"), false, "imeout", 1500},
      {"ftp://127.0.0.1/agreement.html", false, "unsupported URL"},
      {server.url("/deep"), false, "nests elements more than 200 deep"},
      {server.url("/tables"), false, "nests tables more than 8 deep"},
      {server.url("/tags"), false, "more than 20000 elements"},
      {server.url("/tables8"), true, ""},
      {server.url("/broken"), true, ""},
      {server.url("/large"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Page p = showPage(d);
    WebLoadLimits limits;
    limits.timeoutMs = c.timeoutMs;
    p.web->setLoadLimits(limits);
    p.web->loadRequest(c.url);
    ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 60));
    d.settle();
    ASSERT_EQ(p.recorder->calls.size(), 2u) << "one start, one end";
    if (c.finishes) {
      EXPECT_EQ(p.recorder->calls[1], "finish");
      EXPECT_EQ(p.web->loadState(), WebLoadState::Finished);
      EXPECT_TRUE(p.web->page());
      EXPECT_NE(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0}));
    } else {
      EXPECT_EQ(p.web->loadState(), WebLoadState::Failed);
      EXPECT_NE(p.recorder->calls[1].find(c.error), std::string::npos) << p.recorder->calls[1];
      EXPECT_FALSE(p.web->page());
      EXPECT_EQ(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0})) << "an empty, white page";
    }
    p.host->removeFromSuperview();
  }
  EXPECT_LE(server.requests_seen(), 40) << "the redirect loop stopped after a few turns";
}

TEST(WebPages, AStoppedOrReplacedLoadNeverLands) {
  ui_test::Driver d(ui_test::options());
  FaultServer server([&](FaultConnection& c, const HttpRequest& r) {
    if (r.target == "/slow") {
      c.stall(300000);  // until the server stops
      return;
    }
    c.send(htmlAnswer("<html><body><h1>用户使用协议</h1></body></html>"));
  });
  ASSERT_TRUE(server.start());
  Page p = showPage(d);
  // Stopped: the view goes idle and hears nothing more, even when the answer would come.
  p.web->loadRequest(server.url("/slow"));
  ASSERT_TRUE(server.wait_requests(1, 20000));
  p.web->stopLoading();
  EXPECT_EQ(p.web->loadState(), WebLoadState::Idle);
  // Replaced: only the second load ends, once.
  p.web->loadRequest(server.url("/slow"));
  p.web->loadRequest(server.url("/page"));
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 30));
  d.settle();
  EXPECT_EQ(p.recorder->calls, (std::vector<std::string>{"start", "start", "start", "finish"}));
  EXPECT_EQ(p.web->url(), server.url("/page"));
  d.snapshot("heading");
  EXPECT_NE(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0})) << "the Chinese heading shows";
  // A view released while it loads: its transfer is cancelled (or its answer finds nobody) and
  // nothing breaks.
  {
    Page gone = showPage(d);
    gone.web->loadRequest(server.url("/page"));
    gone.host->removeFromSuperview();
  }
  ASSERT_TRUE(d.runUntil([&] { return platform::CurlMulti::shared().activeCount() == 0; }, 30));
  d.settle();
}

}  // namespace
