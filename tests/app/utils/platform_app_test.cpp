/*
 * Checks the platform layer under the app: the main-thread task queue, the JSON settings store,
 * the data directory and the device facts. The queue tests post from a worker while the test
 * thread pumps with run_main_until, which gives the tasks a thread to run on. The settings tests
 * share a fixture with a scratch folder and open a second store on the same path to see what
 * reached the disk. Tests that override the environment or the device facts undo that at their
 * end, since the override outlasts the call that sets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/device.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "support/test_paths.h"
#include "../file_size_limit.h"

using platform::Date;
using platform::NullValue;
using platform::SettingsStore;

TEST(MainRunLoop, PostedTasksRunOnTheMainThreadInOrder) {
  ASSERT_TRUE(platform::is_main_thread());
  std::vector<int> order;
  std::atomic<bool> off_main_seen{false};
  std::thread worker([&] {
    off_main_seen = !platform::is_main_thread();
    for (int i = 0; i < 5; ++i)
      platform::main_post([&order, i] {
        EXPECT_TRUE(platform::is_main_thread());
        order.push_back(i);
      });
  });
  // Pump before joining: the posted tasks need this thread. They fill order on the same thread
  // that evaluates the predicate, so the vector needs no lock. The timeout turns a lost task into
  // a failure instead of a hang.
  EXPECT_TRUE(platform::run_main_until([&] { return order.size() == 5; }, 10000));
  worker.join();
  EXPECT_TRUE(off_main_seen);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainRunLoop, SyncRunsInlineOnMainAndWaitsElsewhere) {
  bool ran = false;
  // Queueing the task and waiting would never end here, because the waiting thread is the one that
  // runs the queue.
  platform::main_sync([&] { ran = true; });
  EXPECT_TRUE(ran) << "sync on the main thread runs inline";

  std::atomic<bool> worker_done{false};
  int value = 0;
  std::thread worker([&] {
    platform::main_sync([&] { value = 42; });
    // The task has run by the time sync returns.
    EXPECT_EQ(value, 42);
    worker_done = true;
  });
  // Joining first would deadlock: the worker is blocked in main_sync until this thread runs its
  // task.
  EXPECT_TRUE(platform::run_main_until([&] { return worker_done.load(); }, 10000));
  worker.join();
}

TEST(MainRunLoop, RunUntilGivesUpAtTheTimeout) {
  // The predicate can't become true, so the timeout is the only way out, and false tells it apart
  // from a met condition.
  EXPECT_FALSE(platform::run_main_until([] { return false; }, 100));
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::make_scratch_dir("settings"); }
  std::string file() const { return dir_ + "/settings.json"; }
  std::string dir_;
};

TEST_F(SettingsStoreTest, ValuesKeepTheirTypesThroughAReload) {
  {
    SettingsStore s(file());
    s.set("b", true);
    s.set("i", int64_t{7});
    s.set("d", 0.5);
    // JSON has one number type, so a whole double could easily return as the integer 1. The reload
    // has to keep it a double.
    s.set("whole_double", 1.0);
    s.set("t", std::string("text"));
    // A quarter second is exact in binary, so plain equality works after the reload as long as no
    // digits are lost.
    s.set("date", Date{1700000000.25});
    s.set("null", NullValue{});
    EXPECT_TRUE(s.synchronize());
  }
  SettingsStore s(file());
  EXPECT_EQ(s.object("b"), platform::SettingValue(true));
  EXPECT_EQ(s.object("i"), platform::SettingValue(int64_t{7}));
  EXPECT_EQ(s.object("d"), platform::SettingValue(0.5));
  EXPECT_EQ(s.object("whole_double"), platform::SettingValue(1.0));
  EXPECT_EQ(s.object("t"), platform::SettingValue(std::string("text")));
  EXPECT_EQ(s.object("date"), platform::SettingValue(Date{1700000000.25}));
  EXPECT_EQ(s.object("null"), platform::SettingValue(NullValue{}));
}

TEST_F(SettingsStoreTest, AbsentAndNullAreKeptApart) {
  SettingsStore s(file());
  s.register_defaults({{"k", std::string("default")}, {"n", int64_t{3}}});
  EXPECT_EQ(s.string_value("k"), "default") << "absent reads as the registered default";
  // A stored null hides the default: string_value gives nothing, not "default", until remove
  // uncovers the default again.
  s.set("k", NullValue{});
  EXPECT_TRUE(s.has_stored("k"));
  EXPECT_EQ(s.object("k"), platform::SettingValue(NullValue{})) << "null is a stored value";
  EXPECT_EQ(s.string_value("k"), std::nullopt);
  s.remove("k");
  EXPECT_EQ(s.string_value("k"), "default");
  EXPECT_FALSE(s.object("never").has_value());
  // This store registers no defaults, so "n" could only show up if saving "k" had also written it.
  SettingsStore reread(file());
  EXPECT_FALSE(reread.object("n").has_value()) << "defaults are never written to the file";
}

TEST_F(SettingsStoreTest, FileIsWrittenWithMode0600AndNoTemporaryIsLeft) {
  SettingsStore s(file());
  s.set("x", std::string("y"));
  struct stat st{};
  // There is no synchronize call before this, so set alone must have created the file.
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsStoreTest, BrokenFileReadsAsEmptyAndIsReplacedOnWrite) {
  {
    std::ofstream out(file());
    out << "{not json";
  }
  SettingsStore s(file());
  EXPECT_FALSE(s.object("x").has_value());
  s.set("x", int64_t{1});
  SettingsStore again(file());
  EXPECT_EQ(again.integer_value("x"), 1);
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheOldFile) {
  SettingsStore s(file());
  s.set("x", int64_t{1});
  {
    // A file-size limit makes the write fail whatever rights the test runs with.
    testsupport::FileSizeLimit limit(16);
    // The 200 letters alone exceed the 16-byte limit. The store keeps the new value in memory
    // while the file still holds 1, which is why the later synchronize has something to write.
    s.set("x", std::string(200, 'z'));
    EXPECT_FALSE(s.synchronize());
  }
  SettingsStore again(file());
  EXPECT_EQ(again.integer_value("x"), 1);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
  EXPECT_TRUE(s.synchronize()) << "the change is written once writing works again";
  EXPECT_EQ(SettingsStore(file()).string_value("x"), std::string(200, 'z'));
}

TEST(AppPaths, HomeOverrideChoosesTheDataDirectory) {
  // The test never creates "nested", so the directory check below shows that app_data_dir does.
  const std::string dir = testsupport::make_scratch_dir("home") + "/nested";
  platform::set_env_override("ZIZEZER_HOME", dir);
  EXPECT_EQ(platform::app_data_dir(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(platform::settings_file_path(), dir + "/settings.json");
  EXPECT_EQ(SettingsStore::standard()->path(), dir + "/settings.json");
  // Failed EXPECT checks don't leave the test, so the override is cleared even then.
  platform::clear_env_override("ZIZEZER_HOME");
}

TEST(DeviceFacts, TestsCanPlayAnotherDevice) {
  // Starting from the real facts keeps every field but machine as it was.
  platform::DeviceFacts f = platform::system_device_facts();
  EXPECT_FALSE(f.system_version.empty());
  EXPECT_FALSE(f.open_device_id.empty());
  f.machine = "iPod2,1";
  platform::set_device_facts(f);
  EXPECT_EQ(platform::device_facts().machine, "iPod2,1");
  platform::reset_device_facts();
  EXPECT_EQ(platform::device_facts().machine, platform::system_device_facts().machine);
}

TEST(DeviceFacts, HardwareAddressOfLoopbackOrMissingInterfaceIsNone) {
  EXPECT_FALSE(platform::hardware_address("lo").address.has_value());
  auto missing = platform::hardware_address("zz-no-such0");
  EXPECT_FALSE(missing.address.has_value());
  EXPECT_EQ(missing.error, platform::HardwareAddressError::kNoInterface);
  const std::string any = platform::default_identity_interface();
  // A host may have no suitable interface, in which case the name is empty and there is nothing to
  // check.
  if (!any.empty()) {
    EXPECT_TRUE(platform::hardware_address(any).address.has_value());
  }
}
