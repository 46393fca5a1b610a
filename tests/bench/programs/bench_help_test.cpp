// Every benchmark program asked what it does (`--help`, `-h`), as a newcomer asks it: the usage on
// standard output, exit status 0, and nothing run. The program starts in an empty working folder
// with an empty home, temporary folder and test data folder (where the benchmarks make their media
// and scratch folders); each must be as empty as before when the program has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_help.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> benchPrograms() {
  std::istringstream in(ZZ_BENCH_PROGRAMS);
  std::vector<std::string> names;
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

class BenchHelp : public testing::TestWithParam<std::string> {};

TEST_P(BenchHelp, PrintsItsUsageOnStandardOutputAndWritesNothing) {
  const std::string name = GetParam();
  const fs::path program = fs::path(ZZ_BENCH_DIR) / name;
  ASSERT_TRUE(fs::exists(program)) << program;
  testsupport::expect_help_writes_nothing(program.string(), 120, [&](const testsupport::HelpAnswer& answer) {
    const std::string& printed = answer.out;
    EXPECT_EQ(printed.rfind("usage: " + name, 0), 0u) << printed;
    // More than the synopsis: a line at least on what it measures.
    EXPECT_GE(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_EQ(answer.err.find("usage"), std::string::npos) << answer.err;
  });
}

INSTANTIATE_TEST_SUITE_P(Every, BenchHelp, testing::ValuesIn(benchPrograms()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
