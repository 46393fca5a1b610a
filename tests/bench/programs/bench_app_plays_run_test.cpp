// The app's plays benchmark run briefly, as its user runs it: two plays of the whole app on the view
// layer's driver, each from the hot list until frames are drawn and then closed with the screen's
// close button. The figures are the benchmark's to report; here it must go through its steps and
// print them. Its own waits are bounded, and the run is killed well past them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/media.h"

namespace {

TEST(BenchAppPlays, TwoPlaysOpenAndCloseAndPrintTheResidentSizes) {
  const std::filesystem::path program = std::filesystem::path(ZZ_BENCH_DIR) / "bench_app_plays";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  int status = -1;
  const std::string out =
      testsupport::run_command("timeout -k 10 900 '" + program.string() + "' --plays 2 2>&1 </dev/null", &status);
  const auto tail = [&] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
  EXPECT_EQ(status, 0) << tail();
  EXPECT_NE(out.find("after play  1: "), std::string::npos) << tail();
  EXPECT_NE(out.find("after play  2: "), std::string::npos) << tail();
  EXPECT_NE(out.find("arenas 2: after the first play "), std::string::npos) << tail();
  EXPECT_EQ(out.find("did not close"), std::string::npos) << tail();
}

}  // namespace
