#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "support/program_help.h"

// `zz-loopback-backend --help` printed its usage, but only after it had made
// ~/.local/share/zizezer: it read the app data directory before its arguments. Each program answers
// `--help` (and `-h`) on standard output with exit status 0 and makes nothing, anywhere.
TEST(ProgramHelp, EveryToolPrintsItsUsageOnStandardOutputAndWritesNothing) {
  struct Case {
    std::string program;
    std::vector<std::string> usage;
  };
  const std::vector<Case> cases = {
      {ZZ_DEMO_PROGRAM, {"usage: ", "--only NAME"}},
      {ZZ_LOOPBACK_BACKEND_PROGRAM, {"usage: zz-loopback-backend", "--client-config FILE"}},
      {ZZ_GLSHOTS_PROGRAM, {"usage: glshots [DIR]"}},
#ifdef ZZ_ZIZEZER_PROGRAM
      {ZZ_ZIZEZER_PROGRAM, {"usage: zizezer"}},
#endif
  };
  for (const auto& c : cases) {
    testsupport::expect_help_writes_nothing(c.program, ZZ_PROGRAM_BOUND_SECONDS, [&](const testsupport::HelpAnswer& answer) {
      for (const std::string& text : c.usage)
        EXPECT_NE(answer.out.find(text), std::string::npos)
            << "\"" << text << "\" not on standard output: " << answer.out << answer.err;
    });
  }
}
