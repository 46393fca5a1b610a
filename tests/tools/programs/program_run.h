// A tool run as its user runs it, to its end: its exit status and what it printed.
#pragma once

#include <string>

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

}  // namespace toolstest
