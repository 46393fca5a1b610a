// The settings table, error tags, counted objects, unique names and the storage that stores nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "streamcache/dummy_storage.h"
#include "streamcache/error_tags.h"
#include "streamcache/settings.h"
#include "streamcache/shared_obj.h"
#include "streamcache/thread_pool.h"
#include "streamcache/unique_name.h"

namespace streamcache {
namespace {

TEST(SettingsTable, BuiltInRowsHaveTheirDefaultsAndTypes) {
  setting_tbl_t table;
  struct Row { const char* key; const char* value; bool is_int; };
  const Row rows[] = {
      {"RW_STREAM_HOME_DIRECTORY", "/sdcard/pelto", false}, {"Download-Threads", "8", true},
      {"Cache-Memory-Reserved", "16", true},                {"User-Agent", "pelto-marsk", false},
      {"HTTP-Header", "", false},                           {"DNS-Timeout", "3000", true},
      {"DNS-Retry-Times", "10", true},                      {"Connect-Retry-Times", "4", true},
      {"TCP-Connection-Timeout", "2000", true},             {"TCP-Read-Timeout", "2000", true},
      {"TCP-Write-Timeout", "2000", true},                  {"DNS-Expire-Time", "600000", true},
      {"RWS-Read-Timeout", "200", true},                    {"Thread-Abort-Timeout", "4000", true},
      {"Mem-Alloc-Free-Ratio", "15", true},                 {"RW-stream-read-timeout", "1000000", true},
      {"Stream-Open_Timeout", "10000", true},
  };
  EXPECT_EQ(std::size(rows), 17u);
  for (const auto& r : rows) {
    int i = -7;
    std::string s = "fallback";
    if (r.is_int) {
      EXPECT_TRUE(table.get_int(r.key, i)) << r.key;
      EXPECT_EQ(std::to_string(i), r.value) << r.key;
      EXPECT_FALSE(table.get_string(r.key, s)) << r.key;
      EXPECT_EQ(s, "fallback") << r.key;
    } else {
      EXPECT_TRUE(table.get_string(r.key, s)) << r.key;
      EXPECT_EQ(s, r.value) << r.key;
      EXPECT_FALSE(table.get_int(r.key, i)) << r.key;
      EXPECT_EQ(i, -7) << r.key;
    }
  }
}

TEST(SettingsTable, WrongTypeOrUnknownKeyLeavesTheCallersFallback) {
  setting_tbl_t table;
  table.set("Not-A-Number", "12abc", kSettingInt, true);
  table.set("Too-Big", "99999999999", kSettingInt, true);
  struct Case { const char* key; };
  const Case ints[] = {{"User-Agent"}, {"No-Such-Key"}, {"Not-A-Number"}, {"Too-Big"}};
  for (const auto& c : ints) {
    int v = 42;
    EXPECT_FALSE(table.get_int(c.key, v)) << c.key;
    EXPECT_EQ(v, 42) << c.key;
  }
  const Case strings[] = {{"Download-Threads"}, {"No-Such-Key"}};
  for (const auto& c : strings) {
    std::string v = "mine";
    EXPECT_FALSE(table.get_string(c.key, v)) << c.key;
    EXPECT_EQ(v, "mine") << c.key;
  }
}

TEST(SettingsTable, SetOverwritesOnlyWhenAsked) {
  setting_tbl_t table;
  table.set("Download-Threads", "3", kSettingInt, false);
  int v = 0;
  ASSERT_TRUE(table.get_int("Download-Threads", v));
  EXPECT_EQ(v, 8);
  table.set("Download-Threads", "fast", kSettingString, true);
  std::string s;
  EXPECT_TRUE(table.get_string("Download-Threads", s));
  EXPECT_EQ(s, "fast");
  EXPECT_FALSE(table.get_int("Download-Threads", v));
  table.reset_defaults();
  ASSERT_TRUE(table.get_int("Download-Threads", v));
  EXPECT_EQ(v, 8);
}

TEST(SettingsTable, ScopedSettingRestoresTheProcessWideValue) {
  int v = 0;
  {
    scoped_setting_t shorter(kTcpReadTimeout, 150);
    ASSERT_TRUE(get_int(kTcpReadTimeout, v));
    EXPECT_EQ(v, 150);
  }
  ASSERT_TRUE(get_int(kTcpReadTimeout, v));
  EXPECT_EQ(v, 2000);
}

// Reads of the settings table by download threads, counted; both leaked on purpose: the threads
// never stop, the process ends under them.
std::atomic<int>* g_settingReads = nullptr;

// A download body that reads settings until the process is gone.
intptr_t read_settings_until_exit(void* /*argument*/, std::atomic<int>* /*abort_flag*/) {
  for (;;) {
    int value = 0;
    get_int(kTcpReadTimeout, value);
    std::string agent;
    get_string(kUserAgent, agent);
    g_settingReads->fetch_add(1);
  }
  return 0;
}

// Runs at exit after everything made later than its registration is destroyed (the settings table
// among them): holds the exit until the download threads have read the table many more times.
void hold_exit_for_more_reads() {
  const int target = g_settingReads->load() + 20000;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_settingReads->load() < target && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

// The process ends (static destruction at exit) while download threads read the settings table:
// the table outlives them. A destroyed table is read after its memory was freed: with freed memory
// overwritten (MALLOC_PERTURB_) the exit crashes; under the sanitizers it is a use after free or a
// race.
TEST(SettingsTableDeathTest, AProcessEndsCleanlyWhileDownloadThreadsReadSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("MALLOC_PERTURB_", "165", 1);  // read by the child's allocator when it starts
  EXPECT_EXIT(
      {
        g_settingReads = new std::atomic<int>(0);
        // Registered before the first read makes the table: it runs after the table's end.
        std::atexit(hold_exit_for_more_reads);
        auto* pool = new thread_pool_t(4, 0);
        if (!pool->start()) std::_Exit(3);
        for (int i = 0; i < 4; ++i)
          if (pool->run(read_settings_until_exit, nullptr) < 1) std::_Exit(4);
        while (g_settingReads->load() < 4000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("MALLOC_PERTURB_");
}

TEST(ErrorTags, TagsAreNegatedFourCharacterWords) {
  EXPECT_EQ(kGEOF, -1179600199);
  EXPECT_EQ(err_tag('T', 'A', 'B', 'T'), -static_cast<int>('T' + 'A' * 256 + 'B' * 65536 + 'T' * 16777216));
  struct Case { int code; const char* text; };
  const Case cases[] = {{kTTOT, "TTOT"}, {kH404, "H404"}, {-ECONNREFUSED, "-ECONNREFUSED"}, {0, "0"}, {12, "12"}};
  for (const auto& c : cases) EXPECT_EQ(tag_text(c.code), c.text);
}

class Counted : public shared_base_t {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  int value = 5;

 protected:
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(SharedObj, LastHandleDestroysTheObject) {
  int destroyed = 0;
  {
    auto a = make_shared_obj<Counted>(&destroyed);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ref_count(), 1);
    {
      shared_obj_t<Counted> b = a;
      shared_obj_t<Counted> c(a.get());  // from the raw pointer: a reference of its own
      EXPECT_EQ(a->ref_count(), 3);
      shared_obj_t<Counted> d = std::move(c);
      EXPECT_TRUE(c.empty());
      EXPECT_EQ(a->ref_count(), 3);
    }
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(SharedObj, UsingAnEmptyHandleThrowsAllocationFailure) {
  shared_obj_t<Counted> empty;
  EXPECT_FALSE(empty);
  EXPECT_THROW((void)empty->value, std::bad_alloc);
}

TEST(UniqueName, ThreeNamesInARowCountUp) {
  // "<number>-<number>-<counter>"
  auto is_number = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  long last = -1;
  for (int i = 0; i < 3; ++i) {
    std::string name = make_unique_name();
    size_t d1 = name.find('-');
    size_t d2 = name.find('-', d1 == std::string::npos ? 0 : d1 + 1);
    ASSERT_NE(d2, std::string::npos) << name;
    ASSERT_TRUE(is_number(name.substr(0, d1)) && is_number(name.substr(d1 + 1, d2 - d1 - 1)) &&
                is_number(name.substr(d2 + 1)))
        << name;
    long counter = std::stol(name.substr(d2 + 1));
    if (last >= 0) {
      EXPECT_EQ(counter, last + 1) << name;
    }
    last = counter;
  }
}

TEST(DummyStorage, StoresNothingAndSaysSo) {
  dummy_storage storage;
  storage_base_t& s = storage;
  int64_t size = 77;
  EXPECT_TRUE(s.init());
  EXPECT_FALSE(s.open_stream(0, 1));
  EXPECT_FALSE(s.get_size(0, size));
  EXPECT_EQ(size, 77);
  EXPECT_FALSE(s.set_size(0, 100));
  EXPECT_FALSE(s.has_block(0, 0));
  EXPECT_FALSE(s.load_block(0, 0, nullptr));  // nothing loaded: the block's pieces get downloaded
  EXPECT_TRUE(s.save_block(0, 0, nullptr));
  EXPECT_EQ(s.trash("x"), 0);
  EXPECT_EQ(s.copy_to("id", "/tmp/nowhere"), -1);  // nothing copied is a failure
  EXPECT_TRUE(s.release());
}

}  // namespace
}  // namespace streamcache
