// The demo is a sequence of steps. Each step lives in its own step_<name>.cpp and registers itself
// with ZZ_DEMO_STEP(order, "name", function); the driver runs them by order and writes a report.
#pragma once

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace demo {

class Context {
 public:
  explicit Context(std::string out_dir) : out_dir_(std::move(out_dir)) {}

  // Where steps write files (snapshots, logs); exists when a step runs.
  const std::string& out_dir() const { return out_dir_; }

  // A line for the console and the report, indented under the current step.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Runs `action`, then notes "<what>: <ms> ms" to the microsecond; returns the action's result.
  int timed(const std::string& what, const std::function<int()>& action);

  // Values steps leave for later steps ("server.url", ...).
  std::map<std::string, std::string> values;
  // Objects steps keep alive for later steps (servers); destroyed after the last step.
  std::vector<std::shared_ptr<void>> keep;

  const std::vector<std::string>& lines() const { return lines_; }
  void begin_step(const std::string& name) { step_ = name; }

 private:
  std::string out_dir_;
  std::string step_;
  std::vector<std::string> lines_;
};

// 0 when the step did what it should; anything else stops the demo with a failure.
using StepFn = std::function<int(Context&)>;

struct Step {
  int order;
  std::string name;
  StepFn run;
};

std::vector<Step>& steps();

struct StepRegistrar {
  StepRegistrar(int order, const char* name, StepFn fn) {
    steps().push_back(Step{order, name, std::move(fn)});
  }
};

#define ZZ_DEMO_CONCAT2(a, b) a##b
#define ZZ_DEMO_CONCAT(a, b) ZZ_DEMO_CONCAT2(a, b)
#define ZZ_DEMO_STEP(order, name, fn) \
  static ::demo::StepRegistrar ZZ_DEMO_CONCAT(zz_demo_step_, __LINE__)(order, name, fn)

}  // namespace demo
