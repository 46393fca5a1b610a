// The demo is a sequence of steps. Each step lives in its own step_<name>.cpp and registers itself
// with ZZ_DEMO_STEP(order, "name", function[, "needed step", ...]); the driver runs them by order
// (a step only when the steps it needs succeeded) and writes a report.
//
// The console belongs to the driver and the steps' notes: the engine's, the SDK's and the
// libraries' log lines (standard output and error) go to engine.log in the output directory.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

class Context {
 public:
  explicit Context(std::string out_dir) : out_dir_(std::move(out_dir)) {}

  // Where steps write files (snapshots, logs); exists when a step runs.
  const std::string& out_dir() const { return out_dir_; }
  // The current step's own directory, <out_dir>/<step name>, made on the first call. The driver
  // removes what the step's earlier run wrote there before the step runs, so what a step leaves
  // there is of its latest run only: pictures go here, not beside other steps' files.
  std::string step_dir();

  // A line for the console and the report, indented under the current step. Any thread.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Runs `action`, then notes "<what>: <ms> ms (result R)" to the microsecond, R the result as
  // `name` gives it (the number by default); returns the action's result. While it runs, every
  // 5 s in which no other line was noted a line says what it is still at and for how long.
  int timed(const std::string& what, const std::function<int()>& action,
            const std::function<std::string(int)>& name = {});

  // Runs the loop until `done` answers true, at most `timeoutMs`. `spin(done, ms)` runs the loop
  // for at most `ms` and answers whether `done` came (by default the main queue's run-until).
  // Every 5 s of waiting a progress line names `what` and `seen()` (what came so far); a time-out
  // says what it waited for and what came instead. Returns whether `done` came.
  using Spin = std::function<bool(const std::function<bool()>& done, int ms)>;
  bool wait(const std::string& what, int timeoutMs, const std::function<bool()>& done,
            const std::function<std::string()>& seen = {}, const Spin& spin = {});

  // Values steps leave for later steps ("server.url", ...).
  std::map<std::string, std::string> values;
  // Objects steps keep alive for later steps (servers); destroyed after the last step.
  std::vector<std::shared_ptr<void>> keep;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Makes `name` the current step and removes what its earlier runs wrote in its directory (the
  // files listed in the directory's list of the demo's own files). False, with a note naming
  // them, when the directory holds anything else: the step does not run, and those files stay as
  // they are.
  bool begin_step(const std::string& name);
  // After the step ran (or failed): lists what is in its directory now as the demo's own.
  void end_step();
  // For a step that does not run: removes what its earlier runs wrote, so that its directory holds
  // no pictures older than the report; anything else there stays. Notes what it removed or left.
  void clear_skipped_step(const std::string& name);

 private:
  std::string step_dir_path() const;

  std::string out_dir_;
  std::string step_;
  bool began_ = false;  // the current step's folder is its own until end_step
  mutable std::mutex mutex_;  // lines_ and the console
  std::vector<std::string> lines_;
  std::atomic<std::chrono::steady_clock::rep> last_line_{0};  // when a line was last noted
};

// The name of the list of the demo's own files in each step's directory, and of the file that
// marks a directory as the demo's output.
inline constexpr char kOwnFilesList[] = ".zizezer-demo-files";
inline constexpr char kOutputMarker[] = ".zizezer-demo-output";

// 0 when the step did what it should; anything else is a failure (the steps that need it are
// skipped, the others still run).
using StepFn = std::function<int(Context&)>;

struct Step {
  int order;
  std::string name;
  StepFn run;
  std::vector<std::string> needs;  // steps that must have succeeded first
};

std::vector<Step>& steps();

// The driver's console (the original standard output); standard output and error themselves go to
// engine.log while the steps run.
FILE* console();

struct StepRegistrar {
  StepRegistrar(int order, const char* name, StepFn fn, std::vector<std::string> needs) {
    steps().push_back(Step{order, name, std::move(fn), std::move(needs)});
  }
};

#define ZZ_DEMO_CONCAT2(a, b) a##b
#define ZZ_DEMO_CONCAT(a, b) ZZ_DEMO_CONCAT2(a, b)
#define ZZ_DEMO_STEP(order, name, fn, ...) \
  static ::demo::StepRegistrar ZZ_DEMO_CONCAT(zz_demo_step_, __LINE__)(order, name, fn, {__VA_ARGS__})

}  // namespace demo
