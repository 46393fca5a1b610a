#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/media.h"
#include "support/test_paths.h"

TEST(TestMedia, MadeOnceAndReused) {
  std::string path = testsupport::ensure_media(
      "support-tone.wav", "-f lavfi -i sine=frequency=1000:duration=0.2 -ac 2 -ar 48000");
  ASSERT_FALSE(path.empty());
  auto first = std::filesystem::last_write_time(path);
  EXPECT_EQ(testsupport::ensure_media("support-tone.wav", "-invalid-args-not-run"), path);
  EXPECT_EQ(std::filesystem::last_write_time(path), first);
  EXPECT_EQ(testsupport::sha256_hex("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A command that fails after making part of a folder: the test is told why, nothing is left under
// the name, and the next ask makes it afresh.
TEST(TestMedia, AFailedMakeLeavesNothingAndIsToldWhy) {
  const std::string name = "support-failing-" + std::to_string(getpid());
  ::testing::TestPartResultArray failures;
  std::string made = "unset";
  {
    ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    made = testsupport::ensure_file(name, "mkdir -p {out} && echo part > {out}/a && false");
  }
  EXPECT_EQ(made, "");
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("making " + name + " failed"),
            std::string::npos);
  const auto dir = std::filesystem::path(testsupport::test_data_dir()) / "media";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string file = e.path().filename().string();
    if (file == name + ".lock") continue;
    EXPECT_EQ(file.find(name), std::string::npos) << e.path();
  }

  made = testsupport::ensure_file(name, "mkdir {out} && echo whole > {out}/b");
  ASSERT_EQ(made, (dir / name).string());
  EXPECT_FALSE(std::filesystem::exists(made + "/a"));
  EXPECT_TRUE(std::filesystem::exists(made + "/b"));
  std::filesystem::remove_all(made);
  std::filesystem::remove(dir / (name + ".lock"));
}

// Test programs run side by side ask for the same file at once: one of them makes it, the others
// wait for it, and no one sees it part written.
TEST(TestMedia, MakersAtOnceMakeItOnceAndNoneSeesItPartWritten) {
  const auto dir = std::filesystem::path(testsupport::test_data_dir()) / "media";
  const std::string name = "support-shared-" + std::to_string(getpid()) + ".txt";
  const std::string runs = (dir / (name + ".runs")).string();
  // Written in two steps by separate programs, with a record of every run.
  const std::string command = "echo run >> '" + runs + "' && printf first > {out} && printf ' second' >> {out}";
  std::vector<std::string> got(8);
  std::vector<std::thread> makers;
  for (auto& g : got) makers.emplace_back([&] { g = testsupport::ensure_file(name, command); });
  for (auto& t : makers) t.join();
  for (const auto& g : got) {
    ASSERT_EQ(g, (dir / name).string());
    std::ifstream in(g);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first second");
  }
  std::ifstream in(runs);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "run\n");
  for (const auto& f : {dir / name, dir / (name + ".runs"), dir / (name + ".lock")}) std::filesystem::remove(f);
}
