// A program asked for its help as a newcomer asks it.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// What a program answered when asked for its help.
struct HelpAnswer {
  int status = -1;  // its exit status; -1 when it was killed at the bound (it ran instead of answering)
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Runs `program --help`, then `program -h`, each as a user types it and in a place of its own: an
// empty working directory; HOME, the XDG data, config, cache and state directories and the app's
// own ZIZEZER_HOME inside an empty home; TMPDIR an empty directory; ZZ_TEST_DATA (where test and
// benchmark programs make their media) a directory not yet made; no services file named; standard
// input empty. One that has not ended after `bound_seconds` is killed. Each must end with status 0
// and make nothing anywhere: the three directories stay empty and the test data directory unmade.
// `check_usage` checks what the answer says.
void expect_help_writes_nothing(const std::string& program, int bound_seconds,
                                const std::function<void(const HelpAnswer&)>& check_usage);

}  // namespace testsupport
