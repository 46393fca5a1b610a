// A tool run as its user runs it, to its end: its exit status and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/test_paths.h"

namespace toolstest {

struct Ran {
  int status = -1;  // the exit status; -1 when it was killed (it ran past the bound)
  std::string output;  // standard output and error together
  std::string out;     // standard output alone
};

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How long a program may run before it is taken for hung: far above what a run needs on a busy
// machine (a demo step of the ui took 135 s under the thread checker at load 48), and below the
// bound of the whole case, so that a hang fails the case with the program's output.
#ifndef ZZ_PROGRAM_BOUND_SECONDS
#define ZZ_PROGRAM_BOUND_SECONDS 280
#endif

// Runs `command` (a shell command line) in `dir`; a program that has not ended after
// ZZ_PROGRAM_BOUND_SECONDS is killed. Standard error goes to a file beside the test data, not in
// `dir`, so that what the program writes in `dir` is all there is.
inline Ran run_in(const std::string& dir, const std::string& command) {
  Ran r;
  const std::string err = testsupport::make_scratch_dir("stderr") + "/stderr";
  r.out = testsupport::run_command("cd '" + dir + "' && exec timeout -s KILL " +
                                       std::to_string(ZZ_PROGRAM_BOUND_SECONDS) + " " + command + " 2>'" + err + "'",
                                   &r.status);
  r.output = r.out + read_whole(err);
  if (r.status == 137) r.status = -1;
  return r;
}

// Everything under `dir`, relative names; empty when there is nothing.
inline std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).string());
  return out;
}

// A command line a program is started with, and how it must answer.
struct Answer {
  std::string args;
  int status;                        // the exit status it ends with
  std::vector<std::string> printed;  // what its output holds, each somewhere
};

// Starts `program` in `dir` once for each of `answers`, as its user would type them (its help, a
// misspelt option), and checks how it answers each.
inline void expect_answers(const std::string& dir, const std::string& program,
                           std::initializer_list<Answer> answers) {
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.args);
    const Ran ran = run_in(dir, program + " " + a.args);
    EXPECT_EQ(ran.status, a.status) << ran.output;
    for (const std::string& text : a.printed)
      EXPECT_NE(ran.output.find(text), std::string::npos) << "\"" << text << "\" not printed: " << ran.output;
  }
}

}  // namespace toolstest
