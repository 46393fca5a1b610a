// Every benchmark program asked what it does (`--help`, `-h`), as a newcomer asks it: the usage on
// standard output, exit status 0, and nothing run. The program starts in an empty working folder
// with an empty home, temporary folder and test data folder (where the benchmarks make their media
// and scratch folders); each must be as empty as before when the program has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> benchPrograms() {
  std::istringstream in(ZZ_BENCH_PROGRAMS);
  std::vector<std::string> names;
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path under `dir` (none when it does not exist), for the message of a failed check.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out += e.path().string() + "\n";
  return out;
}

class BenchHelp : public testing::TestWithParam<std::string> {};

TEST_P(BenchHelp, PrintsItsUsageOnStandardOutputAndWritesNothing) {
  const std::string name = GetParam();
  const fs::path program = fs::path(ZZ_BENCH_DIR) / name;
  ASSERT_TRUE(fs::exists(program)) << program;
  for (const std::string flag : {"--help", "-h"}) {
    SCOPED_TRACE(name + " " + flag);
    const fs::path root = testsupport::make_scratch_dir("bench-help-" + name);
    const fs::path work = root / "work", home = root / "home", temp = root / "tmp", out = root / "out";
    const fs::path data = root / "testdata";  // left absent: the test data folder is made on first use
    for (const fs::path& d : {work, home, temp, out}) fs::create_directories(d);
    // A program that does not answer runs its benchmark: the bound ends it and fails the case.
    const std::string command =
        "cd '" + work.string() +
        "' && exec env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME"
        " -u ZIZEZER_HOME -u ZIZEZER_SERVICES_CONFIG -u UI_SNAPSHOT_DIR HOME='" +
        home.string() + "' TMPDIR='" + temp.string() + "' ZZ_TEST_DATA='" + data.string() +
        "' timeout -s KILL 120 '" + program.string() + "' " + flag + " </dev/null >'" + (out / "stdout").string() +
        "' 2>'" + (out / "stderr").string() + "'";
    int status = -1;
    testsupport::run_command(command, &status);
    const std::string printed = readAll(out / "stdout"), errors = readAll(out / "stderr");
    EXPECT_EQ(status, 0) << "standard output:\n" << printed << "standard error:\n" << errors;
    EXPECT_EQ(printed.rfind("usage: " + name, 0), 0u) << printed;
    // More than the synopsis: a line at least on what it measures.
    EXPECT_GE(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_EQ(errors.find("usage"), std::string::npos) << errors;
    for (const fs::path& d : {work, home, temp}) EXPECT_TRUE(fs::is_empty(d)) << listing(d);
    EXPECT_FALSE(fs::exists(data)) << listing(data);
    fs::remove_all(root);
  }
}

INSTANTIATE_TEST_SUITE_P(Every, BenchHelp, testing::ValuesIn(benchPrograms()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
