// zizezer-demo: runs every registered step in order and prints (and writes) what happened and how
// long each part took. A step whose needed steps did not succeed is skipped; the others still run.
// The exit status is 0 only when every selected step ran and succeeded.
//
//   zizezer-demo [--out DIR] [--only NAME[,NAME...]] [--list] [--verbose]
//
// The console shows the steps, their progress and results; the engine's, the SDK's and the
// libraries' log lines go to DIR/engine.log (and, with --verbose, to the console as well).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "demo_step.h"
#include "local_services/log_redirect.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace demo {

namespace {
FILE* g_console = stdout;
constexpr int kProgressMs = 5000;
}  // namespace

std::vector<Step>& steps() {
  static std::vector<Step> all;
  return all;
}

FILE* console() { return g_console; }
void set_console(FILE* f) { g_console = f; }

void Context::note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = platform::vformat(fmt, ap);
  va_end(ap);
  std::string line = "  [" + step_ + "] " + text;
  lines_.push_back(line);
  std::fprintf(g_console, "%s\n", line.c_str());
  std::fflush(g_console);
}

int Context::timed(const std::string& what, const std::function<int()>& action) {
  auto t0 = std::chrono::steady_clock::now();
  int result = action();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  note("%s: %.3f ms (result %d)", what.c_str(), ms, result);
  return result;
}

bool Context::wait(const std::string& what, int timeoutMs, const std::function<bool()>& done,
                   const std::function<std::string()>& seen, const Spin& spin) {
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  for (;;) {
    const int left = timeoutMs - elapsed();
    if (left <= 0) break;
    const int slice = std::min(left, kProgressMs);
    if (spin ? spin(done, slice) : platform::run_main_until(done, slice)) return true;
    if (elapsed() < timeoutMs)
      note("still waiting for %s (%.0f s of %.0f s)%s%s", what.c_str(), elapsed() / 1000.0, timeoutMs / 1000.0,
           seen ? "; so far: " : "", seen ? seen().c_str() : "");
  }
  if (done()) return true;
  note("timed out after %.0f s waiting for %s; came instead: %s", timeoutMs / 1000.0, what.c_str(),
       seen ? seen().c_str() : "(nothing watched)");
  return false;
}

}  // namespace demo

int main(int argc, char** argv) {
  // The demo's timings and its report do not depend on a sound server on the machine: the sound
  // goes to the null sink (or where ZIZEZER_AUDIO_SINK says).
  setenv("ZIZEZER_AUDIO_SINK", "null", 0);
  // By default next to the executable, inside the build tree.
  std::error_code exe_ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  std::string out_dir = exe_ec ? "demo-output" : (exe.parent_path() / "demo-output").string();
  std::string only;
  bool list = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!std::strcmp(argv[i], "--list")) {
      list = true;
    } else if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--out DIR] [--only NAME[,NAME...]] [--list] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  auto& all = demo::steps();
  std::stable_sort(all.begin(), all.end(),
                   [](const demo::Step& a, const demo::Step& b) { return a.order < b.order; });
  if (list) {
    for (const auto& s : all) {
      std::string needs;
      for (const auto& n : s.needs) needs += (needs.empty() ? "  (needs " : ", ") + n;
      std::printf("%4d %s%s%s\n", s.order, s.name.c_str(), needs.c_str(), needs.empty() ? "" : ")");
    }
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", out_dir.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string log_path = (std::filesystem::path(out_dir) / "engine.log").string();
  // Every log path of the platform layer, FFmpeg's and Mesa's lines and the tools the steps run go
  // to engine.log; the console shows the steps.
  localservices::LogRedirect redirect;
  std::string why;
  if (!redirect.begin(log_path, verbose, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  demo::set_console(redirect.console());
  FILE* out = demo::console();
  std::fprintf(out, "output: %s\nengine, SDK and library log: %s%s\n", out_dir.c_str(), log_path.c_str(),
               verbose ? " (and here)" : "");

  demo::Context ctx(out_dir);
  bool failed = false;
  std::map<std::string, std::string> outcome;  // step -> "ok", "FAILED" or "skipped"
  std::vector<std::string> summary;
  auto demo_t0 = std::chrono::steady_clock::now();
  for (const auto& s : all) {
    // --only takes one step or several joined by commas (a step and the steps it needs).
    if (!only.empty() && ("," + only + ",").find("," + s.name + ",") == std::string::npos) continue;
    std::string why;
    for (const auto& need : s.needs) {
      auto it = outcome.find(need);
      if (it == outcome.end()) {
        why = "it needs " + need + ", which was not run";
      } else if (it->second != "ok") {
        why = "it needs " + need + ", which " + (it->second == "FAILED" ? "failed" : "was skipped");
      }
      if (!why.empty()) break;
    }
    char line[512];
    if (!why.empty()) {
      std::fprintf(out, "== %s: skipped, %s\n", s.name.c_str(), why.c_str());
      std::snprintf(line, sizeof line, "%-24s skipped (%s)", s.name.c_str(), why.c_str());
      summary.push_back(line);
      outcome[s.name] = "skipped";
      failed = true;
      continue;
    }
    std::fprintf(out, "== %s\n", s.name.c_str());
    ctx.begin_step(s.name);
    auto t0 = std::chrono::steady_clock::now();
    int rc = 1;
    try {
      rc = s.run(ctx);
    } catch (const std::exception& e) {
      ctx.note("stopped by an exception: %s", e.what());
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::snprintf(line, sizeof line, "%-24s %s %9.1f ms", s.name.c_str(), rc == 0 ? "ok    " : "FAILED", ms);
    summary.push_back(line);
    outcome[s.name] = rc == 0 ? "ok" : "FAILED";
    if (rc != 0) failed = true;
  }
  double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - demo_t0).count();
  std::fprintf(out, "== summary\n");
  for (const auto& l : summary) std::fprintf(out, "  %s\n", l.c_str());
  std::fprintf(out, "  total %.1f ms: %s\n", total, failed ? "FAILED" : "all steps ok");

  std::ofstream report(std::filesystem::path(out_dir) / "report.txt");
  for (const auto& l : ctx.lines()) report << l << "\n";
  for (const auto& l : summary) report << l << "\n";
  report << "total " << total << " ms: " << (failed ? "FAILED" : "all steps ok") << "\n";
  std::fprintf(out, "report: %s\nlog: %s\n", (std::filesystem::path(out_dir) / "report.txt").c_str(),
               log_path.c_str());
  std::fflush(out);
  ctx.keep.clear();
  redirect.end();
  return failed ? 1 : 0;
}
