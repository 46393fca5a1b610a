// zizezer-demo: runs every registered step in order and prints (and writes) what happened and how
// long each part took. A step whose needed steps did not succeed is skipped; the others still run.
// The exit status is 0 only when every selected step ran and succeeded; a name given to --only that
// is no step's is refused before anything runs (exit status 2), with the steps listed.
//
//   zizezer-demo [--out DIR] [--only NAME[,NAME...]] [--list] [--verbose] [--help]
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
#include <optional>
#include <set>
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

bool Context::begin_step(const std::string& name) {
  step_ = name;
  // Frame numbers follow the clock, so a new run's pictures would otherwise lie beside an earlier
  // run's under other names.
  std::error_code ec;
  std::filesystem::remove_all(step_dir_path(), ec);
  if (ec) note("cannot clear %s: %s", step_dir_path().c_str(), ec.message().c_str());
  return !ec;
}

std::string Context::step_dir_path() const { return (std::filesystem::path(out_dir_) / step_).string(); }

std::string Context::step_dir() {
  const std::string dir = step_dir_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) note("cannot make %s: %s", dir.c_str(), ec.message().c_str());
  return dir;
}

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

int Context::timed(const std::string& what, const std::function<int()>& action,
                   const std::function<std::string(int)>& name) {
  auto t0 = std::chrono::steady_clock::now();
  int result = action();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  note("%s: %.3f ms (result %s)", what.c_str(), ms, name ? name(result).c_str() : std::to_string(result).c_str());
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

namespace {

// Each step empties its directory under the output directory before it writes, so the output
// directory must be the demo's own: a new or empty one (marked as the demo's), or the output of an
// earlier run. Among other files a step's name could be someone's directory: `--out .` in the
// sources would have emptied app/.
bool claim_output_dir(const std::string& dir, std::string* why) {
  namespace fs = std::filesystem;
  const fs::path marker = fs::path(dir) / ".zizezer-demo-output";
  std::error_code ec;
  const bool earlier_run = fs::exists(marker, ec) || fs::exists(fs::path(dir) / "report.txt", ec);
  if (!earlier_run && fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
    *why = dir + " holds files of its own; the steps empty their folders in it (" +
           "give --out a new or empty directory, or the output of an earlier run)";
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    *why = "cannot make " + dir + ": " + ec.message();
    return false;
  }
  std::ofstream(marker) << "output of zizezer-demo: each step empties its folder here before it writes\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The demo's timings and its report do not depend on a sound server on the machine: the sound
  // goes to the null sink (or where ZIZEZER_AUDIO_SINK says).
  setenv("ZIZEZER_AUDIO_SINK", "null", 0);
  // By default next to the executable, inside the build tree.
  std::error_code exe_ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  std::string out_dir = exe_ec ? "demo-output" : (exe.parent_path() / "demo-output").string();
  std::optional<std::set<std::string>> only;
  bool list = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      // One step or several joined by commas (a step and the steps it needs).
      if (!only) only.emplace();
      const std::string names = argv[++i];
      for (size_t from = 0;;) {
        const size_t comma = names.find(',', from);
        only->insert(names.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (!std::strcmp(argv[i], "--list")) {
      list = true;
    } else if (!std::strcmp(argv[i], "--verbose")) {
      verbose = true;
    } else {
      const bool help = !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h");
      if (!help) std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::fprintf(help ? stdout : stderr,
                   "usage: %s [--out DIR] [--only NAME[,NAME...]] [--list] [--verbose]\n"
                   "  --only runs the steps named (the steps they need must be named too); --list lists them\n",
                   argv[0]);
      return help ? 0 : 2;
    }
  }
  auto& all = demo::steps();
  std::stable_sort(all.begin(), all.end(),
                   [](const demo::Step& a, const demo::Step& b) { return a.order < b.order; });
  if (only) {
    // A misspelt name would otherwise select nothing, and nothing run is nothing failed.
    std::string unknown;
    for (const auto& name : *only)
      if (std::none_of(all.begin(), all.end(), [&](const demo::Step& s) { return s.name == name; }))
        unknown += (unknown.empty() ? "\"" : ", \"") + name + "\"";
    if (!unknown.empty()) {
      std::string names;
      for (const auto& s : all) names += (names.empty() ? "" : ", ") + s.name;
      std::fprintf(stderr, "%s: no step named %s; the steps are %s\n", argv[0], unknown.c_str(), names.c_str());
      return 2;
    }
  }
  if (list) {
    for (const auto& s : all) {
      std::string needs;
      for (const auto& n : s.needs) needs += (needs.empty() ? "  (needs " : ", ") + n;
      std::printf("%4d %s%s%s\n", s.order, s.name.c_str(), needs.c_str(), needs.empty() ? "" : ")");
    }
    return 0;
  }
  if (std::string why; !claim_output_dir(out_dir, &why)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
    return 2;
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
    if (only && !only->count(s.name)) continue;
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
    auto t0 = std::chrono::steady_clock::now();
    int rc = 1;
    try {
      if (ctx.begin_step(s.name)) rc = s.run(ctx);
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
