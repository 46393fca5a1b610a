// zizezer-demo: runs every registered step in order and prints (and writes) what happened and how
// long each part took.
//
//   zizezer-demo [--out DIR] [--only NAME[,NAME...]] [--list]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "demo_step.h"
#include "platform/log.h"

namespace demo {

std::vector<Step>& steps() {
  static std::vector<Step> all;
  return all;
}

void Context::note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = platform::vformat(fmt, ap);
  va_end(ap);
  std::string line = "  [" + step_ + "] " + text;
  lines_.push_back(line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Context::timed(const std::string& what, const std::function<int()>& action) {
  auto t0 = std::chrono::steady_clock::now();
  int result = action();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  note("%s: %.3f ms (result %d)", what.c_str(), ms, result);
  return result;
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
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (!std::strcmp(argv[i], "--list")) {
      list = true;
    } else {
      std::fprintf(stderr, "usage: %s [--out DIR] [--only NAME] [--list]\n", argv[0]);
      return 2;
    }
  }
  auto& all = demo::steps();
  std::stable_sort(all.begin(), all.end(),
                   [](const demo::Step& a, const demo::Step& b) { return a.order < b.order; });
  if (list) {
    for (const auto& s : all) std::printf("%4d %s\n", s.order, s.name.c_str());
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", out_dir.c_str(), ec.message().c_str());
    return 1;
  }
  demo::Context ctx(out_dir);
  int failed = 0;
  std::vector<std::string> summary;
  auto demo_t0 = std::chrono::steady_clock::now();
  for (const auto& s : all) {
    // --only takes one step or several joined by commas (a step and the steps it needs).
    if (!only.empty() && ("," + only + ",").find("," + s.name + ",") == std::string::npos) continue;
    std::printf("== %s\n", s.name.c_str());
    ctx.begin_step(s.name);
    auto t0 = std::chrono::steady_clock::now();
    int rc = s.run(ctx);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %s %9.1f ms", s.name.c_str(), rc == 0 ? "ok    " : "FAILED", ms);
    summary.push_back(line);
    if (rc != 0) {
      failed = 1;
      break;
    }
  }
  double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - demo_t0).count();
  std::printf("== summary\n");
  for (const auto& l : summary) std::printf("  %s\n", l.c_str());
  std::printf("  total %.1f ms: %s\n", total, failed ? "FAILED" : "all steps ok");

  std::ofstream report(std::filesystem::path(out_dir) / "report.txt");
  for (const auto& l : ctx.lines()) report << l << "\n";
  for (const auto& l : summary) report << l << "\n";
  report << "total " << total << " ms: " << (failed ? "FAILED" : "all steps ok") << "\n";
  std::printf("report: %s\n", (std::filesystem::path(out_dir) / "report.txt").c_str());
  ctx.keep.clear();
  return failed;
}
