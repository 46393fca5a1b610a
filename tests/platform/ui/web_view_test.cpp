// The web view against pages served by loopback servers of the test: the page is fetched, made on
// the page thread at the view's width and drawn by the snapshot renderer in its face; failed loads
// of every kind leave the view empty and tell the delegate once; hostile pages cost the main thread
// little; a delegate may start or stop a load inside didStart.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/curl_multi.h"
#include "platform/run_loop.h"
#include "platform/ui/label.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/web_view.h"
#include "pango_probe.h"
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
  // Laid out again on the page thread: not drawn meanwhile, then taller.
  p.web->setFrame(Rect(0, 0, 200, 600));
  p.web->layoutIfNeeded();
  ASSERT_TRUE(d.runUntil([&] { return p.web->pageView()->page() != nullptr; }, 30));
  EXPECT_GT(p.web->scrollView()->contentSize().height, wide * 1.3) << "narrower, the text wraps more";
  EXPECT_EQ(p.web->pageView()->frame().width(), 200);
  EXPECT_NE(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0}));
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
    } else if (t == "/endtags") {
      c.send(htmlAnswer(repeat("<br>", 10000) + repeat("</br>", 10001)));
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
    double pageCpuSeconds = 10;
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
      {server.url("/endtags"), false, "more than 20000 elements"},
      {server.url("/tables8"), true, ""},
      {server.url("/broken"), true, ""},
      {server.url("/large"), true, ""},
      {server.url("/broken"), false, "the page takes longer than 0 s of CPU time to lay out", 20000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Page p = showPage(d);
    WebLoadLimits limits;
    limits.timeoutMs = c.timeoutMs;
    limits.pageCpuSeconds = c.pageCpuSeconds;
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


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// "VmRSS" or "VmHWM" of the process, in MB.
double residentMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

// The peak resident size starts again from the current one (false where the kernel refuses).
bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// Pages of a few bytes to 4 MiB that once held the main thread for seconds to minutes: each loads
// (spans clamped as browsers clamp them) or fails with its reason, heard once, within a second of
// main-thread CPU and 200 MB of resident growth, drawing included.
TEST(WebPages, HostilePagesEndWithinTheMainThreadsBudget) {
  ui_test::Driver d(ui_test::options());
  const size_t cap = 4u << 20;
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: the page loads and shows its text
  };
  const std::string cjk = "\xe4\xb8\xad";  // 中
  const std::vector<Case> cases = {
      {"colspan 10000000", "<table><tr><td colspan=10000000>x</td></tr></table>", ""},
      {"colspan 99999999", "<table><tr><td colspan=99999999>x</td></tr></table>", ""},
      {"colspan past 2^32", "<table><tr><td colspan=\"4294967297\">x</td><td colspan=-5>y</td></tr></table>", ""},
      {"rowspan 99999999", "<table><tr><td rowspan=99999999>x</td><td>y</td></tr><tr><td>z</td></tr></table>", ""},
      {"rowspan 0 and colspan 0", "<table><tr><td rowspan=0 colspan=0>x</td></tr><tr><td>z</td></tr></table>", ""},
      {"spans on a CSS cell", "<div style=\"display:table-cell\" colspan=99999999 rowspan=99999999>x</div>", ""},
      {"stray end tags", repeat("</p>", int((cap - 100) / 4)), "more than 40000 tags"},
      {"a a a", repeat("a ", int((cap - 100) / 2)), "more than 100000 words"},
      {"one text node", "<p>" + std::string(cap - 100, 'x') + "</p>", ""},
      {"one long word of bytes that are not UTF-8", "<p>" + std::string(5000, '\xff') + "</p>", ""},
      {"19990 nested elements", repeat("<div>", 19990) + "x" + repeat("</div>", 19990), "nests elements more than 1000 deep"},
      {"20000 elements left open", repeat("<div>", 20000) + "x", "nests elements more than 1000 deep"},
      {"20001 elements", repeat("<br>", 20001), "the page has more than 20000 elements"},
      {"19990 elements nested 10 deep", repeat(repeat("<div>", 10) + "x" + repeat("</div>", 10), 1999), ""},
      {"Chinese without spaces", "<p>" + repeat(cjk, int((cap - 100) / 3)) + "</p>", "more than 100000 words"},
      {"wide cells", "<table><tr>" + repeat("<td colspan=1000>x", 201) + "</table>", "more than 200000 cells"},
      {"rows times columns", "<table>" + repeat("<tr><td>x", 1000) + "<tr>" + repeat("<td>x", 1000) + "</table>",
       "more than 200000 cells"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  FaultServer server([&](FaultConnection& conn, const HttpRequest& r) {
    const size_t i = std::stoul(r.target.substr(1));
    conn.send(htmlAnswer(bodies.at(i)));
  });
  ASSERT_TRUE(server.start());
  const bool peaks = resetPeakResident();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), cap);
    Page p = showPage(d);
    if (kSanitized) {
      // The page thread's own budget is the product's for an uninstrumented build: the thread
      // sanitizer alone makes the legal deep page's layout cost most of it. What is judged here is
      // the main thread's share.
      WebLoadLimits limits;
      limits.pageCpuSeconds *= 6;
      p.web->setLoadLimits(limits);
    }
    const double rss0 = residentMb("VmRSS:");
    if (peaks) resetPeakResident();
    const double cpu0 = platform::thread_cpu_seconds();
    p.web->loadRequest(server.url("/" + std::to_string(i)));
    ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 120));
    d.settle();
    const auto shot = SnapshotRenderer::render(*p.host, 2);
    p.web->scrollView()->setContentOffset(p.web->scrollView()->maxOffset());
    SnapshotRenderer::render(*p.host, 2);
    const double cpu = platform::thread_cpu_seconds() - cpu0;
    const double grown = (peaks ? residentMb("VmHWM:") : residentMb("VmRSS:")) - rss0;
    std::printf("%-26s main thread %.3f s CPU, resident +%.0f MB\n", c.name.c_str(), cpu, grown);
    EXPECT_LT(cpu, kSanitized ? 3.0 : 1.0) << "main-thread CPU seconds";
    if (!kSanitized) {
      EXPECT_LT(grown, 200) << "MB of resident growth";
    }
    ASSERT_EQ(p.recorder->calls.size(), 2u) << "one start, one end";
    if (c.error.empty()) {
      EXPECT_EQ(p.recorder->calls[1], "finish");
      EXPECT_NE(inkRows(*shot), (std::pair{0, 0})) << "the text shows";
    } else {
      EXPECT_EQ(p.web->loadState(), WebLoadState::Failed);
      EXPECT_NE(p.recorder->calls[1].find(c.error), std::string::npos) << p.recorder->calls[1];
      EXPECT_EQ(inkRows(*shot), (std::pair{0, 0}));
    }
    p.host->removeFromSuperview();
  }
}

// The CPU budget stops the page engine while it works, not after: a page of many words under a
// budget smaller than its work fails having measured few of them (every word is measured as the
// page is read, each through Pango), and a page shown at one width whose layout at a new width
// overruns the budget is dropped with the budget's error.
TEST(WebPages, TheCpuBudgetStopsTheWorkWhileItRuns) {
  ui_test::Driver d(ui_test::options());
  std::string distinct = "<html><body><p>";  // 20000 different words: each is measured once
  for (int i = 0; i < 20000; ++i) distinct += "w" + std::to_string(i) + " ";
  distinct += "</p></body></html>";
  std::string longWords = "<html><body><p>";  // 1500 words of 2 KB, each different
  for (int i = 0; i < 1500; ++i) longWords += std::to_string(i) + std::string(2040, 'x') + " ";
  longWords += "</p></body></html>";
  std::string tall = "<html><body>";
  for (int i = 0; i < 60; ++i) tall += "<p>Paragraph " + std::to_string(i) + " of the user agreement.</p>";
  tall += "</body></html>";
  FaultServer server([&](FaultConnection& c, const HttpRequest& r) {
    c.send(htmlAnswer(r.target == "/distinct" ? distinct : r.target == "/long" ? longWords : tall));
  });
  ASSERT_TRUE(server.start());

  struct Case {
    const char* path;
    double budget;
    size_t words;
  };
  for (const Case& c : {Case{"/distinct", 0, 20000}, Case{"/long", 0.05, 1500}}) {
    SCOPED_TRACE(c.path);
    Page p = showPage(d);
    WebLoadLimits limits;
    limits.pageCpuSeconds = c.budget;
    p.web->setLoadLimits(limits);
    const size_t measured0 = ui_test::layoutTextsSet();
    p.web->loadRequest(server.url(c.path));
    ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 120));
    d.settle();
    const size_t measured = ui_test::layoutTextsSet() - measured0;
    EXPECT_LT(measured, c.words / 2) << "texts laid out before the page was stopped";
    ASSERT_EQ(p.recorder->calls.size(), 2u);
    char want[96];
    std::snprintf(want, sizeof want, "fail: the page takes longer than %g s of CPU time to lay out", c.budget);
    EXPECT_EQ(p.recorder->calls[1], want);
    EXPECT_FALSE(p.web->page());
    p.host->removeFromSuperview();
  }

  // Shown within the budget, then laid out again at a new width under a budget it overruns.
  Page p = showPage(d);
  p.web->loadRequest(server.url("/tall"));
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 60));
  ASSERT_EQ(p.web->loadState(), WebLoadState::Finished);
  ASSERT_NE(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0}));
  WebLoadLimits none;
  none.pageCpuSeconds = 0;
  p.web->setLoadLimits(none);
  p.web->setFrame(Rect(0, 0, 200, 600));
  p.web->layoutIfNeeded();
  ASSERT_TRUE(d.runUntil([&] { return p.web->loadState() != WebLoadState::Finished; }, 60)) << "the layout was stopped";
  d.settle();
  EXPECT_EQ(p.web->loadState(), WebLoadState::Failed);
  EXPECT_EQ(p.recorder->calls, (std::vector<std::string>{"start", "finish",
                                                          "fail: the page takes longer than 0 s of CPU time to lay out"}));
  EXPECT_FALSE(p.web->page());
  EXPECT_EQ(p.web->scrollView()->contentSize().height, 0);
  EXPECT_EQ(inkRows(*SnapshotRenderer::render(*p.host, 1)), (std::pair{0, 0})) << "an empty, white page";
  p.host->removeFromSuperview();
}

// While the page engine works on a page, the main loop keeps turning: another screen scrolls under
// the finger and timers fire. The engine is held inside its work until the test has done that.
TEST(WebPages, OtherScreensScrollWhileAPageIsLaidOut) {
  ui_test::Driver d(ui_test::options());
  FaultServer server([&](FaultConnection& c, const HttpRequest&) {
    c.send(htmlAnswer("<html><body><h1>用户使用协议</h1></body></html>"));
  });
  ASSERT_TRUE(server.start());
  const WebPageMaker real = WebView::pageMaker();
  ASSERT_TRUE(real);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::thread::id engineThread;
  WebView::setPageMaker([&](const std::string& html, const std::string& url, const PageWorkBudget& budget,
                            std::string* error) {
    std::unique_lock<std::mutex> lock(m);
    engineThread = std::this_thread::get_id();
    entered = true;
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });  // bounded: a held main thread fails
    lock.unlock();
    return real(html, url, budget, error);
  });
  struct Restore {
    WebPageMaker maker;
    ~Restore() { WebView::setPageMaker(maker); }
  } restore{real};

  Page p = showPage(d);
  p.web->loadRequest(server.url("/agreement"));
  ASSERT_TRUE(d.runUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return entered;
  }, 30));
  auto other = make<ScrollView>(Rect(0, 0, 375, 600));
  other->setContentSize(Size{375, 3000});
  d.window()->addSubview(other);
  bool fired = false;
  auto timer = platform::Timer::scheduled(0.5, false, [&](platform::Timer&) { fired = true; });
  d.drag({200, 500}, {200, 100});
  d.advance(1);
  EXPECT_GT(other->contentOffset().y, 100) << "the other screen scrolled";
  EXPECT_TRUE(fired) << "the timer fired";
  EXPECT_EQ(p.web->loadState(), WebLoadState::Loading) << "while the page was being made";
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(d.runUntil([&] { return settled(*p.web); }, 30));
  EXPECT_EQ(p.web->loadState(), WebLoadState::Finished);
  EXPECT_NE(engineThread, std::this_thread::get_id()) << "the page was made off the main thread";
  other->removeFromSuperview();
  p.host->removeFromSuperview();
}

// A delegate that starts another load or stops inside webViewDidStartLoad: the view ends up showing
// exactly what the last call asked for, and a stopped transfer does not run on.
TEST(WebPages, ALoadOrStopInsideDidStartTakesEffect) {
  ui_test::Driver d(ui_test::options());
  const std::string red = "<html><body style=\"margin:0\"><div style=\"background:#ff0000;height:200px\"></div></body></html>";
  const std::string blue = "<html><body style=\"margin:0\"><div style=\"background:#0000ff;height:200px\"></div></body></html>";
  FaultServer server([&](FaultConnection& c, const HttpRequest& r) {
    if (r.target == "/silent") {
      c.stall_until_closed();
      return;
    }
    c.send(htmlAnswer(r.target == "/red" ? red : blue));
  });
  ASSERT_TRUE(server.start());
  class Acting : public Recorder {
   public:
    std::function<void(WebView&)> act;
    void webViewDidStartLoad(WebView& w) override {
      Recorder::webViewDidStartLoad(w);
      if (auto a = std::exchange(act, nullptr)) a(w);
    }
  };
  auto count = [](const Image& img, uint32_t color) {
    int n = 0;
    for (uint32_t px : img.pixels()) n += px == color;
    return n;
  };
  struct Case {
    std::string name;
    std::function<void(WebView&)> first;  // starts the first load
    std::function<void(WebView&)> act;    // inside its didStart
    std::vector<std::string> calls;
    WebLoadState state;
    std::string url;
    bool blueShows;
  };
  const std::string blueUrl = server.url("/blue");
  const std::vector<Case> cases = {
      {"a fetch started inside a string's didStart",
       [&](WebView& w) { w.loadHTMLString(red, "http://127.0.0.1/red"); }, [&](WebView& w) { w.loadRequest(blueUrl); },
       {"start", "start", "finish"}, WebLoadState::Finished, blueUrl, true},
      {"a string loaded inside a fetch's didStart",
       [&](WebView& w) { w.loadRequest(server.url("/red")); },
       [&](WebView& w) { w.loadHTMLString(blue, "http://127.0.0.1/blue"); },
       {"start", "start", "finish"}, WebLoadState::Finished, "http://127.0.0.1/blue", true},
      {"a fetch started inside a fetch's didStart",
       [&](WebView& w) { w.loadRequest(server.url("/red")); }, [&](WebView& w) { w.loadRequest(blueUrl); },
       {"start", "start", "finish"}, WebLoadState::Finished, blueUrl, true},
      {"a stop inside a fetch's didStart",
       [&](WebView& w) { w.loadRequest(server.url("/silent")); }, [](WebView& w) { w.stopLoading(); },
       {"start"}, WebLoadState::Idle, server.url("/silent"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = showPage(d);
    auto acting = std::make_shared<Acting>();
    acting->act = c.act;
    p.web->setDelegate(acting);
    c.first(*p.web);
    ASSERT_TRUE(d.runUntil([&] { return platform::CurlMulti::shared().activeCount() == 0 && p.web->loadState() != WebLoadState::Loading; }, 10))
        << "no transfer runs on";
    d.settle();
    EXPECT_EQ(acting->calls, c.calls);
    EXPECT_EQ(p.web->loadState(), c.state);
    EXPECT_EQ(p.web->url(), c.url);
    const auto shot = SnapshotRenderer::render(*p.host, 1);
    EXPECT_EQ(count(*shot, 0xffff0000u), 0) << "the first page never shows";
    EXPECT_EQ(count(*shot, 0xff0000ffu) > 1000, c.blueShows);
    p.host->removeFromSuperview();
  }
}

}  // namespace
