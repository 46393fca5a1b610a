#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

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

// Every file under `dir` with its size and a hash of its bytes: what a run must leave as it was.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& rel : toolstest::files_under(dir)) {
    const fs::path p = fs::path(dir) / rel;
    if (fs::is_directory(p)) {
      out[rel] = "(folder)";
    } else {
      const std::string bytes = read_text(p);
      out[rel] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

// The demo's list of its own files in a step's folder.
std::set<std::string> own_list(const fs::path& step_dir) {
  std::set<std::string> names;
  std::ifstream in(step_dir / ".zizezer-demo-files");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

// Frame names follow the clock, so a second run's pictures lay beside the first's (15 in a folder
// of 8). A step removes what its earlier run wrote in its own folder before it writes, and leaves
// the other steps' folders alone.
TEST(DemoProgram, AStepEmptiesItsOwnFolderAndNoOther) {
  const std::string dir = testsupport::make_scratch_dir("demo-own-folder");
  const std::string out = dir + "/out";
  // A short step makes the folder the demo's output. The ui step ran only once here: each run of it
  // takes minutes under the thread checker on a busy machine.
  auto first = toolstest::run_in(dir, kDemo + " --out out --only loopback-tcp");
  ASSERT_EQ(first.status, 0) << first.output;
  // An earlier run's pictures under names this run does not write, as that run's list has them.
  touch(out + "/ui/07-from-an-earlier-run.png");
  touch(out + "/ui/served/pics/99.png");
  std::ofstream(out + "/ui/.zizezer-demo-files") << "07-from-an-earlier-run.png\nserved/\nserved/pics/\nserved/pics/99.png\n";
  touch(out + "/render/frame-999.png");  // another step's folder
  auto second = toolstest::run_in(dir, kDemo + " --out out --only ui");
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_FALSE(fs::exists(out + "/ui/07-from-an-earlier-run.png"));
  EXPECT_FALSE(fs::exists(out + "/ui/served/pics/99.png"));
  EXPECT_TRUE(fs::exists(out + "/ui/01-screen.png"));
  EXPECT_TRUE(fs::exists(out + "/render/frame-999.png")) << "another step's folder was touched";
  // The list names what the run left, and nothing else is there.
  std::set<std::string> there;
  for (const auto& rel : toolstest::files_under(out + "/ui"))
    if (rel != ".zizezer-demo-files") there.insert(fs::is_directory(out + "/ui/" + rel) ? rel + "/" : rel);
  EXPECT_TRUE(there.count("01-screen.png"));
  EXPECT_EQ(own_list(out + "/ui"), there);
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

// A folder holding a report.txt was taken for an earlier run's output: `--only ui` removed the
// user's ui/notes.txt and wrote over their report.txt, and ended with "all steps ok". Only the
// demo's own marker names its output; anything else in the folder makes it someone's, whichever
// step's folder the files are in.
TEST(DemoProgram, AFolderWithAReportOfSomeoneElsesKeepsEveryFile) {
  for (const char* step : {"ui", "app", "render", "loopback-tcp"}) {
    SCOPED_TRACE(step);
    const std::string dir = testsupport::make_scratch_dir("demo-users-folder");
    const std::string users = dir + "/U";
    fs::create_directories(users + "/" + step);
    std::ofstream(users + "/report.txt") << "mine\n";
    std::ofstream(users + "/" + step + "/notes.txt") << "precious\n";
    const auto before = contents(users);
    const auto ran = toolstest::run_in(dir, kDemo + " --out U --only " + step);
    EXPECT_EQ(ran.status, 2) << ran.output;
    EXPECT_NE(ran.output.find("U holds files of its own and is no output of zizezer-demo"), std::string::npos)
        << ran.output;
    EXPECT_EQ(ran.output.find("all steps ok"), std::string::npos) << ran.output;
    EXPECT_EQ(contents(users), before) << "a file of the user's was removed, changed or added to";
  }
}

// In the demo's own output, a file put into a step's folder by someone else is not the demo's to
// remove: the step does not run, says which file stopped it, and the folder stays as it was.
TEST(DemoProgram, AStepLeavesAFolderHoldingFilesItDidNotWrite) {
  const std::string dir = testsupport::make_scratch_dir("demo-foreign-file");
  const std::string out = dir + "/out";
  auto first = toolstest::run_in(dir, kDemo + " --out out --only loopback-tcp");
  ASSERT_EQ(first.status, 0) << first.output;
  // An earlier run's pictures, as its list has them, and two files that are someone else's.
  for (const char* f : {"01-screen.png", "served/pics/0.png", "notes.txt", "served/pics/mine.png"})
    touch(out + "/ui/" + f);
  std::ofstream(out + "/ui/.zizezer-demo-files") << "01-screen.png\nserved/\nserved/pics/\nserved/pics/0.png\n";
  const auto before = contents(out + "/ui");
  const auto ran = toolstest::run_in(dir, kDemo + " --out out --only ui");
  EXPECT_EQ(ran.status, 1) << ran.output;
  EXPECT_NE(ran.output.find("holds files zizezer-demo did not write (notes.txt, served/pics/mine.png)"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("ui                       FAILED"), std::string::npos) << ran.output;
  EXPECT_EQ(contents(out + "/ui"), before);
}

// The default output in the build tree, written by the version of the demo before the lists of its
// files: its step folders are the demo's, and the next run takes them over (a folder given with
// --out is not: it may have been marked for a report.txt that was someone's).
TEST(DemoProgram, TheDefaultOutputOfTheVersionWithoutListsIsTakenOver) {
  const std::string dir = testsupport::make_scratch_dir("demo-old-output");
  // The program where the build puts it, and its default output beside it.
  fs::create_hard_link(kDemo, dir + "/zizezer-demo");
  const std::string out = dir + "/demo-output";
  const char* const oldMarker = "output of zizezer-demo: each step empties its folder here before it writes\n";
  fs::create_directories(out);
  std::ofstream(out + "/.zizezer-demo-output") << oldMarker;
  touch(out + "/loopback-tcp/07-from-an-earlier-run.png");
  touch(out + "/render/frame-999.png");
  const auto ran = toolstest::run_in(dir, "./zizezer-demo --only loopback-tcp");
  ASSERT_EQ(ran.status, 0) << ran.output;
  EXPECT_FALSE(fs::exists(out + "/loopback-tcp/07-from-an-earlier-run.png"));
  EXPECT_TRUE(fs::exists(out + "/render/frame-999.png")) << "a step that did not run lost its pictures";
  EXPECT_EQ(own_list(out + "/render"), std::set<std::string>{"*"});
  // Named with --out, the same kind of folder is someone's until shown otherwise.
  const std::string named = testsupport::make_scratch_dir("demo-old-output-named");
  std::ofstream(named + "/.zizezer-demo-output") << oldMarker;
  touch(named + "/loopback-tcp/notes.txt");
  const auto refused = toolstest::run_in(dir, "./zizezer-demo --out " + named + " --only loopback-tcp");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(fs::exists(named + "/loopback-tcp/notes.txt"));
}

// A step skipped for want of the steps it needs kept the pictures of its earlier run beside a
// report saying it did not run. It removes them (and only them) too.
TEST(DemoProgram, ASkippedStepRemovesTheFilesOfItsEarlierRun) {
  const std::string dir = testsupport::make_scratch_dir("demo-skipped");
  const std::string out = dir + "/out";
  auto first = toolstest::run_in(dir, kDemo + " --out out --only loopback-tcp");
  ASSERT_EQ(first.status, 0) << first.output;
  // An earlier run's pictures, as its list names them, and a file that is someone else's.
  for (const char* f : {"01-first-frame.png", "frames/02-frame.png", "notes.txt"}) touch(out + "/sdk-player/" + f);
  std::ofstream(out + "/sdk-player/.zizezer-demo-files") << "01-first-frame.png\nframes/\nframes/02-frame.png\n";
  const auto ran = toolstest::run_in(dir, kDemo + " --out out --only sdk-player");
  EXPECT_EQ(ran.status, 1) << ran.output;
  EXPECT_NE(ran.output.find("sdk-player: skipped, it needs loopback-backend"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("removed the 2 files of its earlier run"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("did not write, left as they are: notes.txt"), std::string::npos) << ran.output;
  EXPECT_EQ(toolstest::files_under(out + "/sdk-player"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_text(out + "/sdk-player/notes.txt"), "left by an earlier run\n");
  const std::string report = read_text(out + "/report.txt");
  EXPECT_NE(report.find("removed the 2 files of its earlier run"), std::string::npos) << report;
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
