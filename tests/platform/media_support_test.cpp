#include <gtest/gtest.h>

#include <filesystem>

#include "support/media.h"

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
