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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

namespace {

namespace fs = std::filesystem;

// What a step's directory holds, relative to it, directories with a trailing '/'; the list of the
// demo's own files is not among them.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel == kOwnFilesList) continue;
    out.push_back(rel + (it->is_directory(ec) && !it->is_symlink(ec) ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A listed name is taken only when it names a place inside `dir` through no link: a list edited by
// hand, or a folder replaced by a link since, removes nothing outside the step's directory.
bool inside(const fs::path& dir, const std::string& rel) {
  const fs::path p(rel);
  if (rel.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(dir / p.parent_path(), ec);
  const fs::path base = fs::canonical(dir, ec);
  if (ec) return false;
  const std::string ps = parent.string(), bs = base.string();
  return ps == bs || ps.rfind(bs + "/", 0) == 0;
}

// Removes what the demo wrote in `dir` by its list of the demo's own files: every file and link
// named there, then the directories named there once empty, then the list. A list that holds "*"
// was begun by a step that did not end (the demo stopped): the whole directory was its own.
// Answers what else is there (relative names), which is not the demo's; with `all_or_nothing` it
// removes nothing when there is any. `removed` counts the files removed.
std::vector<std::string> remove_own(const fs::path& dir, bool all_or_nothing, size_t* removed, std::string* error) {
  std::error_code ec;
  *removed = 0;
  const auto st = fs::symlink_status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() != fs::file_type::directory) {
    *error = dir.string() + " is not a folder";
    return {dir.filename().string()};
  }
  std::vector<std::string> listed;
  bool whole = false;
  const bool has_list = fs::exists(fs::symlink_status(dir / kOwnFilesList, ec));
  {
    std::ifstream in(dir / kOwnFilesList);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line == "*") whole = true;
      else listed.push_back(line);
    }
  }
  if (whole) listed = entries_of(dir);
  if (all_or_nothing) {
    std::vector<std::string> others;
    const std::set<std::string> own(listed.begin(), listed.end());
    for (const auto& e : entries_of(dir))
      if (!own.count(e)) others.push_back(e);
    if (!others.empty()) return others;
  }
  std::vector<std::string> dirs;
  for (const auto& rel : listed) {
    if (!rel.empty() && rel.back() == '/') {
      dirs.push_back(rel.substr(0, rel.size() - 1));
      continue;
    }
    if (!inside(dir, rel)) continue;
    const auto t = fs::symlink_status(dir / rel, ec).type();
    if (t == fs::file_type::not_found || t == fs::file_type::directory) continue;
    if (fs::remove(dir / rel, ec)) ++*removed;
  }
  // The deepest first; a directory that still holds something is not empty and stays.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& rel : dirs)
    if (inside(dir, rel) && fs::symlink_status(dir / rel, ec).type() == fs::file_type::directory &&
        fs::is_empty(dir / rel, ec))
      fs::remove(dir / rel, ec);
  if (has_list) fs::remove(dir / kOwnFilesList, ec);
  auto left = entries_of(dir);
  if (left.empty() && has_list) fs::remove(dir, ec);
  return left;
}

std::string first_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) out += (out.empty() ? "" : ", ") + names[i];
  if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
  return out;
}

bool write_list(const fs::path& dir, const std::vector<std::string>& names) {
  std::ofstream out(dir / kOwnFilesList, std::ios::trunc);
  out << "# written by zizezer-demo: its files in this folder, removed before the step runs again\n";
  for (const auto& n : names) out << n << "\n";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

bool Context::begin_step(const std::string& name) {
  step_ = name;
  began_ = false;
  // Frame numbers follow the clock, so a new run's pictures would otherwise lie beside an earlier
  // run's under other names; and whatever else is in the folder is someone's own.
  size_t removed = 0;
  std::string error;
  const auto left = remove_own(step_dir_path(), true, &removed, &error);
  if (!left.empty()) {
    note("%s holds files zizezer-demo did not write (%s); the step does not run and leaves the folder as it is: "
         "move them away, or give --out a new directory",
         step_dir_path().c_str(), error.empty() ? first_names(left).c_str() : error.c_str());
    return false;
  }
  // Until the step ends, everything in its folder is its own (a demo stopped half way leaves a
  // folder that the next run still empties).
  std::error_code ec;
  fs::create_directories(step_dir_path(), ec);
  if (ec || !write_list(step_dir_path(), {"*"})) {
    note("cannot write in %s: %s", step_dir_path().c_str(), ec ? ec.message().c_str() : "the list of its files");
    return false;
  }
  began_ = true;
  return true;
}

void Context::end_step() {
  const fs::path dir = step_dir_path();
  std::error_code ec;
  if (!began_) return;  // the folder was not taken: what is there is as it was
  began_ = false;
  const auto names = entries_of(dir);
  if (names.empty()) {
    fs::remove(dir / kOwnFilesList, ec);
    fs::remove(dir, ec);
    return;
  }
  if (!write_list(dir, names)) note("cannot write the list of its files in %s", dir.c_str());
}

void Context::clear_skipped_step(const std::string& name) {
  step_ = name;
  began_ = false;
  size_t removed = 0;
  std::string error;
  const auto left = remove_own(step_dir_path(), false, &removed, &error);
  if (removed > 0) note("removed the %zu files of its earlier run from %s", removed, step_dir_path().c_str());
  if (!left.empty())
    note("%s holds files zizezer-demo did not write, left as they are: %s", step_dir_path().c_str(),
         error.empty() ? first_names(left).c_str() : error.c_str());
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
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
  std::fprintf(g_console, "%s\n", line.c_str());
  std::fflush(g_console);
  last_line_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

int Context::timed(const std::string& what, const std::function<int()>& action,
                   const std::function<std::string(int)>& name) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  // A long action (media made with ffmpeg, a backend that makes its media first) is no silence:
  // every 5 s without a line of its own, a line says what it is still at.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread progress([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      const auto last = std::max(t0, clock::time_point(clock::duration(last_line_.load())));
      if (cv.wait_until(lock, last + std::chrono::milliseconds(kProgressMs), [&] { return finished; })) return;
      const auto now = clock::now();
      if (now - clock::time_point(clock::duration(last_line_.load())) >= std::chrono::milliseconds(kProgressMs))
        note("still at %s (%.0f s so far)", what.c_str(), std::chrono::duration<double>(now - t0).count());
    }
  });
  int result = 0;
  try {
    result = action();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(m);
      finished = true;
    }
    cv.notify_all();
    progress.join();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    finished = true;
  }
  cv.notify_all();
  progress.join();
  double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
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

// The steps remove what their earlier runs wrote in their folders, so the output directory must be
// the demo's own: a new or empty one, or one an earlier run marked as its output. Nothing else
// names a folder as the demo's (a report.txt in it may be anyone's), and a folder with anything of
// its own in it is refused before any step runs: `--out .` in the sources would have emptied app/.
// Earlier versions of the demo marked their output with this text and kept no list of their files
// in the step folders.
constexpr char kOldMarkerText[] = "output of zizezer-demo: each step empties its folder here before it writes";
constexpr char kMarkerText[] = "output of zizezer-demo: each step removes what its earlier run wrote in its folder";

// `unlisted_are_own`: the folder is the default output in the build tree, written by an earlier
// version of the demo that kept no lists of its files; its step folders are the demo's.
bool claim_output_dir(const std::string& dir, bool is_default, bool* unlisted_are_own, std::string* why) {
  namespace fs = std::filesystem;
  const fs::path marker = fs::path(dir) / demo::kOutputMarker;
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory) {
    *why = dir + " is not a directory (give --out a new or empty directory, or the output of an earlier run)";
    return false;
  }
  const bool earlier_run = fs::is_regular_file(fs::symlink_status(marker, ec));
  if (!earlier_run && fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
    *why = dir + " holds files of its own and is no output of zizezer-demo (it has no " + demo::kOutputMarker +
           "); nothing in it was touched (give --out a new or empty directory, or the output of an earlier run)";
    return false;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    *why = "cannot make " + dir + ": " + ec.message();
    return false;
  }
  std::string text;
  std::getline(std::ifstream(marker), text);
  *unlisted_are_own = earlier_run && is_default && text == kOldMarkerText;
  if (!earlier_run) std::ofstream(marker) << kMarkerText << "\n";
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
  const std::string default_out = out_dir;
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
  bool unlisted_are_own = false;
  if (std::string why; !claim_output_dir(out_dir, out_dir == default_out, &unlisted_are_own, &why)) {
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

  if (unlisted_are_own) {
    // The steps' folders of that version are the demo's whole: listed as such, once.
    for (const auto& s : all) {
      const auto step_dir = std::filesystem::path(out_dir) / s.name;
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(step_dir, ec)) &&
          !std::filesystem::exists(step_dir / demo::kOwnFilesList, ec))
        std::ofstream(step_dir / demo::kOwnFilesList) << "*\n";
    }
    std::ofstream(std::filesystem::path(out_dir) / demo::kOutputMarker, std::ios::trunc) << kMarkerText << "\n";
  }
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
      // The folder would otherwise keep an earlier run's pictures beside a report that says the
      // step did not run.
      ctx.clear_skipped_step(s.name);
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
    ctx.end_step();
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
