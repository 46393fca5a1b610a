// A tool run as its user runs it, to its end: its exit status and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/media.h"

namespace toolstest {

struct Ran {
  int status = -1;  // the exit status; -1 when it was killed (it ran past the bound)
  std::string output;  // standard output and error together
};

// Runs `command` (a shell command line) in `dir`; a program that has not ended after 280 s is
// killed, so a hang fails the case instead of the whole run.
inline Ran run_in(const std::string& dir, const std::string& command) {
  Ran r;
  r.output = testsupport::run_command("cd '" + dir + "' && exec timeout -s KILL 280 " + command + " 2>&1",
                                      &r.status);
  if (r.status == 137) r.status = -1;
  return r;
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
