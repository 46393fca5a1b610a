#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "program_run.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kDemo = ZZ_DEMO_PROGRAM;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "left by an earlier run\n";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A misspelt name selected nothing, and a run of nothing passed: "all steps ok", exit status 0.
TEST(DemoProgram, ANameThatIsNoStepIsRefusedWithTheStepsListed) {
  struct Case {
    const char* only;
    const char* unknown;
  };
  const Case cases[] = {
      {"renderr", "\"renderr\""},
      {"loopback-backend,sdk-playr", "\"sdk-playr\""},
      {"render,", "\"\""},  // an empty name is no step either
      {"''", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only);
    const std::string dir = testsupport::make_scratch_dir("demo-unknown-step");
    const auto ran = toolstest::run_in(dir, kDemo + " --out out --only " + c.only);
    EXPECT_EQ(ran.status, 2) << ran.output;
    EXPECT_NE(ran.output.find(std::string("no step named ") + c.unknown), std::string::npos) << ran.output;
    for (const char* step : {"loopback-tcp", "loopback-backend", "render", "sdk-player", "app"})
      EXPECT_NE(ran.output.find(step), std::string::npos) << step << " not listed: " << ran.output;
    EXPECT_EQ(ran.output.find("all steps ok"), std::string::npos) << ran.output;
    EXPECT_FALSE(fs::exists(dir + "/out")) << "it began a run";
  }
}

TEST(DemoProgram, HelpPrintsTheUsage) {
  const std::string dir = testsupport::make_scratch_dir("demo-help");
  toolstest::expect_answers(dir, kDemo, {
      {"--help", 0, {"usage: "}},
      {"--onyl render", 2, {"unknown argument --onyl"}},
  });
  EXPECT_TRUE(fs::is_empty(dir));
}

// Frame names follow the clock, so a second run's pictures lay beside the first's (15 in a folder
// of 8). A step empties its own folder before it writes, and leaves the other steps' alone.
TEST(DemoProgram, AStepEmptiesItsOwnFolderAndNoOther) {
  const std::string dir = testsupport::make_scratch_dir("demo-own-folder");
  const std::string out = dir + "/out";
  // A short step makes the folder the demo's output; the planted files stand for earlier runs.
  auto first = toolstest::run_in(dir, kDemo + " --out out --only loopback-tcp");
  ASSERT_EQ(first.status, 0) << first.output;
  touch(out + "/ui/07-from-an-earlier-run.png");
  touch(out + "/ui/served/pics/99.png");
  touch(out + "/render/frame-999.png");
  auto second = toolstest::run_in(dir, kDemo + " --out out --only ui");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_FALSE(fs::exists(out + "/ui/07-from-an-earlier-run.png"));
  EXPECT_FALSE(fs::exists(out + "/ui/served/pics/99.png"));
  EXPECT_TRUE(fs::exists(out + "/ui/01-screen.png"));
  EXPECT_TRUE(fs::exists(out + "/render/frame-999.png")) << "another step's folder was touched";
}

// Emptying folders is safe only in the demo's own output: `--out .` in the sources would have
// emptied app/. A folder with other files in it is refused before any step runs.
TEST(DemoProgram, RefusesAnOutputFolderHoldingOtherFiles) {
  const std::string dir = testsupport::make_scratch_dir("demo-foreign-folder");
  touch(dir + "/app/main.cpp");
  touch(dir + "/ui/notes.txt");
  const auto ran = toolstest::run_in(dir, kDemo + " --out . --only ui");
  EXPECT_EQ(ran.status, 2) << ran.output;
  EXPECT_NE(ran.output.find("new or empty directory"), std::string::npos) << ran.output;
  EXPECT_TRUE(fs::exists(dir + "/app/main.cpp"));
  EXPECT_TRUE(fs::exists(dir + "/ui/notes.txt"));
  EXPECT_FALSE(fs::exists(dir + "/ui/01-screen.png"));
}

// A read to the end ends with the stream library's end-of-stream tag; printed as its number
// (-1179600199) it read as a failure of the step that had just succeeded.
TEST(DemoProgram, TheReportNamesTheCodeAReadEndedWith) {
  const std::string dir = testsupport::make_scratch_dir("demo-codes");
  const auto ran = toolstest::run_in(dir, kDemo + " --out out --only rwstream-fetch");
  ASSERT_EQ(ran.status, 0) << ran.output;
  const std::string report = read_text(dir + "/out/report.txt");
  EXPECT_NE(report.find("rwstream_read to the end in 32 KiB reads: "), std::string::npos) << report;
  EXPECT_NE(report.find("(result GEOF, the end of the stream)"), std::string::npos) << report;
  EXPECT_EQ(report.find("-1179600199"), std::string::npos) << report;
}
