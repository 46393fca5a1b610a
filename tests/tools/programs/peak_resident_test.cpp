#include <gtest/gtest.h>

#include <vector>

#include "support/process.h"

// The benchmarks compare their memory with a peer program's. Sampled from the fork on, the peer's
// figure was the benchmark's own (the child shares the caller's pages until its exec): 818 MiB
// for mpv, which holds 232. Here the caller holds 256 MiB; the figures must be the programs'.
TEST(ProgramPeakResident, IsTheProgramsOwnNotTheCallersCopy) {
  std::vector<char> held(256u << 20, 1);  // written, so resident
  struct Case {
    std::vector<std::string> args;
    long atLeastKb, belowKb;
  };
  const Case cases[] = {
      {{"true"}, 1, 32 << 10},
      // dd reads 96 MiB into one buffer and exits at once: only a figure taken at its exit has it.
      {{"dd", "if=/dev/zero", "of=/dev/null", "bs=96M", "count=1"}, 96 << 10, 160 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const long kb = testsupport::program_peak_resident_kb(c.args);
    EXPECT_GE(kb, c.atLeastKb);
    EXPECT_LT(kb, c.belowKb);
  }
  EXPECT_EQ(held[held.size() / 2], 1);
}

TEST(ProgramPeakResident, AProgramThatFailsHasNoFigure) {
  EXPECT_EQ(testsupport::program_peak_resident_kb({"false"}), -1);
  EXPECT_EQ(testsupport::program_peak_resident_kb({"no-such-program-anywhere"}), -1);
  EXPECT_EQ(testsupport::program_peak_resident_kb({}), -1);
}
