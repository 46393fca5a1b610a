// The web view against hostile pages and pages at the page engine's limits: for each, the load's
// outcome, the main thread's CPU time (load, delivery, two draws), the page thread's CPU time
// (check, parse, layout), the wall time until the delegate hears the end, and the growth of the
// peak resident size. A small driver that prints figures: the main thread's share is what the
// user feels; the page thread's is bounded by the limits and the CPU budget.

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "bench_usage.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/testing/driver.h"
#include "platform/ui/web_view.h"

using namespace platform::ui;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The page thread's user + system time, from /proc (clock ticks).
double pageThreadCpu() {
  double total = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm;
      std::getline(std::ifstream(base + "/comm"), comm);
      if (comm != "web pages") continue;
      std::string stat;
      std::getline(std::ifstream(base + "/stat"), stat);
      const size_t close = stat.rfind(')');
      std::vector<std::string> f;
      size_t at = close + 2;
      while (at < stat.size()) {
        const size_t sp = stat.find(' ', at);
        f.push_back(stat.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
      }
      if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
    }
    closedir(dir);
  }
  return total;
}

double statusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

class Ending : public WebViewDelegate {
 public:
  std::string outcome;
  void webViewDidFinishLoad(WebView&) override { outcome = "loads"; }
  void webViewDidFailLoad(WebView&, const std::string& error) override { outcome = "fails: " + error; }
};

}  // namespace

constexpr const char* kUsage =
    "usage: bench_web_pages\n"
    "The web view against hostile pages and pages at the page engine's limits: per page the load's\n"
    "outcome, the main thread's and the page thread's CPU time, the wall time until the delegate hears\n"
    "the end, and the growth of the peak resident size.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  platform::set_log_to_stdout(false);
  testing::DriverOptions o;
  o.screen = {375, 667};
  o.scale = 2;
  testing::Driver d(o);
  const size_t cap = (4u << 20) - 100;
  const std::string cjk = "\xe4\xb8\xad";
  std::string distinct;  // 49000 different words: each is measured once
  for (int i = 0; distinct.size() < 400000 && i < 49000; ++i) distinct += "w" + std::to_string(i) + " ";
  std::string longWords;  // words of 2048 bytes, each a little different
  for (int i = 0; longWords.size() + 2100 < cap; ++i) longWords += std::to_string(i) + std::string(2040, 'x') + " ";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"colspan=10000000 (80 B)", "<table><tr><td colspan=10000000>x</td></tr></table>"},
      {"colspan=99999999 (80 B)", "<table><tr><td colspan=99999999>x</td></tr></table>"},
      {"rowspan=99999999", "<table><tr><td rowspan=99999999>x</td><td>y</td></tr><tr><td>z</td></tr></table>"},
      {"4 MiB of </p>", repeat("</p>", cap / 4)},
      {"4 MiB of \"a a a\"", repeat("a ", cap / 2)},
      {"one 4 MiB text node", "<p>" + std::string(cap, 'x') + "</p>"},
      {"4 MiB of CJK", "<p>" + repeat(cjk, cap / 3) + "</p>"},
      {"limit: 49000 distinct words", "<p>" + distinct + "</p>"},
      {"limit: 4 MiB of 2 KB words", "<p>" + longWords + "</p>"},
      {"limit: 199000 grid cells", "<table><tr>" + repeat("<td colspan=1000>x", 199) + "</table>"},
      {"limit: 140 x 140 table", "<table>" + repeat("<tr>" + repeat("<td>x", 140), 140) + "</table>"},
      {"limit: 9990 paragraphs", repeat("<p>para</p>", 9990)},
      {"limit: tables nested 8", repeat("<table><tr><td>", 8) + "cells"},
  };
  std::printf("%-30s %-52s %10s %10s %10s %10s\n", "page", "outcome", "main ms", "pages ms", "wall ms", "peak +MB");
  for (const auto& [name, html] : pages) {
    auto web = make<WebView>(Rect(0, 0, 375, 600));
    auto ending = std::make_shared<Ending>();
    web->setDelegate(ending);
    d.window()->addSubview(web);
    const double rss0 = statusMb("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const double cpu0 = platform::thread_cpu_seconds(), pages0 = pageThreadCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    web->loadHTMLString(html, "http://127.0.0.1/agreement.html");
    d.runUntil([&] { return !ending->outcome.empty(); }, 600);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    SnapshotRenderer::render(*web, 2);
    web->scrollView()->setContentOffset(web->scrollView()->maxOffset());
    SnapshotRenderer::render(*web, 2);
    const double cpu = platform::thread_cpu_seconds() - cpu0;
    std::printf("%-30s %-52s %10.1f %10.0f %10.0f %10.0f\n", name.c_str(), ending->outcome.substr(0, 52).c_str(),
                cpu * 1e3, (pageThreadCpu() - pages0) * 1e3, wall * 1e3, statusMb("VmHWM:") - rss0);
    web->removeFromSuperview();
  }
  return 0;
}
