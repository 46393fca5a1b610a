/*
 * Checks that a program answers its help flags with status 0 and leaves no files behind. For each
 * flag it builds a fresh scratch tree, points the home, XDG, temporary and test data variables
 * into it, and runs the program there under a time limit. The caller's check_usage then judges the
 * captured output, and a walk over the directories reports whatever was created.
 */
#include "support/program_help.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/media.h"
#include "support/test_paths.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::string help_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single quotes keep spaces and other special characters literal; the path itself must not contain
// a single quote.
std::string shell_word(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

void expect_help_writes_nothing(const std::string& program, int bound_seconds,
                                const std::function<void(const HelpAnswer&)>& check_usage) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(program + " " + flag);
    const fs::path root = make_scratch_dir("help");
    const fs::path work = root / "work", home = root / "home", temp = root / "tmp", out = root / "out";
    const fs::path data = root / "testdata";  // left absent: the test data directory is made on first use
    for (const fs::path& d : {work, home, temp, out}) fs::create_directories(d);
    // A program that does not answer runs instead: the bound ends it and fails the case.
    const std::string command =
        "cd " + shell_word(work) + " && exec env -u ZIZEZER_SERVICES_CONFIG -u UI_SNAPSHOT_DIR HOME=" + shell_word(home) +
        " XDG_DATA_HOME=" + shell_word(home / "data") + " XDG_CONFIG_HOME=" + shell_word(home / "config") +
        " XDG_CACHE_HOME=" + shell_word(home / "cache") + " XDG_STATE_HOME=" + shell_word(home / "state") +
        " ZIZEZER_HOME=" + shell_word(home / "zizezer") + " TMPDIR=" + shell_word(temp) + " ZZ_TEST_DATA=" + shell_word(data) +
        " timeout -s KILL " + std::to_string(bound_seconds) + " " + shell_word(program) + " " + flag +
        " </dev/null >" + shell_word(out / "stdout") + " 2>" + shell_word(out / "stderr");
    HelpAnswer answer;
    run_command(command, &answer.status);
    if (answer.status == 137) answer.status = -1;  // timeout's status for a program it killed
    // The output lands in its own directory, which is not among the places searched below, so the
    // captured files are not reported as the program's.
    answer.out = help_file_text(out / "stdout");
    answer.err = help_file_text(out / "stderr");
    EXPECT_EQ(answer.status, 0) << "standard output:\n" << answer.out << "standard error:\n" << answer.err;
    check_usage(answer);
    const std::pair<fs::path, const char*> places[] = {
        {work, "working directory"}, {home, "home directory"}, {temp, "temporary directory"}, {data, "test data directory"}};
    for (const auto& [dir, name] : places) {
      std::error_code ec;
      // A directory that cannot be opened, such as the absent test data one, sets ec and the loop
      // does not run.
      for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ADD_FAILURE() << "made " << it->path().lexically_relative(dir).string() << " in the " << name;
    }
    // The walk lists only contents, so a test data directory made but left empty is caught here.
    EXPECT_FALSE(fs::exists(data)) << "made the test data directory " << data.string();
    fs::remove_all(root);
  }
}

}  // namespace testsupport
