// The offline cache's paths and writes, and the video store's id lists.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "lists_fixture.h"
#include "../main_thread_meter.h"
#include "platform/log.h"

using apputils::Json;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::make_scratch_dir("store");
    platform::set_env_override("ZIZEZER_HOME", home_);
    applists::setCurrentUserIdProvider([this] { return user_; });
  }
  void TearDown() override {
    applists::setCurrentUserIdProvider(nullptr);
    platform::clear_env_override("ZIZEZER_HOME");
  }
  std::string home_;
  std::optional<std::string> user_;
};

}  // namespace

TEST_F(StoreTest, UserAndKeyNeverLeaveTheirFolder) {
  struct Case {
    std::optional<std::string> user;
    std::string key;
    std::string folder;  // expected folder name under Documents
  };
  const Case cases[] = {
      {std::nullopt, "recommand", "visitor"},
      {std::string(""), "recommand", "visitor"},
      {std::string("1"), "favorite", "1"},
      {std::string("."), "category_.", "%2E"},
      {std::string(".."), "category_..", "%2E%2E"},
      {std::string("/"), "category_/", "%2F"},
      {std::string("../../etc"), "category_../../x", "%2E%2E%2F%2E%2E%2Fetc"},
      {std::string("a\0b", 3), std::string("category_\0", 10), "a%00b"},
      {std::string("wx_微信"), "category_体育", "wx_%E5%BE%AE%E4%BF%A1"},
  };
  for (const auto& c : cases) {
    user_ = c.user;
    const Json answer{{"msg", "success"}, {"result", {{"folder", c.folder}}}};
    ASSERT_TRUE(DataCache::shareManager().writeDictionary(answer, c.key)) << c.folder;
    const std::string folder = home_ + "/Documents/" + c.folder + "/";
    EXPECT_EQ(DataCache::path(), folder);
    const std::string file = DataCache::fileForKey(c.key);
    EXPECT_EQ(file.rfind(folder, 0), 0u);
    EXPECT_EQ(file.find('/', folder.size()), std::string::npos) << file;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto back = DataCache::shareManager().readDictionaryForKey(c.key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, answer);
  }
}

TEST_F(StoreTest, FailedWriteKeepsTheEarlierFileAndSaysSo) {
  user_ = "writer";
  const Json first{{"msg", "success"}, {"result", {{"n", 1}}}};
  ASSERT_TRUE(DataCache::shareManager().writeDictionary(first, "record"));
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  // A number a property list cannot carry, and a folder that cannot be written.
  EXPECT_FALSE(DataCache::shareManager().writeDictionary(Json{{"msg", std::nan("")}}, "record"));
  // A folder where the file should go: the rename over it fails, even for root.
  ASSERT_EQ(mkdir(DataCache::fileForKey("favorite").c_str(), 0700), 0);
  EXPECT_FALSE(DataCache::shareManager().writeDictionary(Json{{"msg", "x"}}, "favorite"));
  platform::set_log_sink(nullptr);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(*DataCache::shareManager().readDictionaryForKey("record"), first);
}

// Control characters and U+FFFE in a title, or an id above INT64_MAX, are still an answer to keep
// offline: the whole page is stored and reads back equal (python's plistlib reads the file too).
TEST_F(StoreTest, TextsAndNumbersXmlCannotHoldAsTheyAreStillReadBackEqual) {
  user_ = "odd";
  const Json page{
      {"msg", "success"},
      {"result",
       Json::array({
           {{"videoID", 18446744073709551615ULL}, {"videoTitle", std::string("bell\x07 and tab\t", 15)}},
           {{"videoID", 9223372036854775808ULL}, {"videoTitle", "\x01\x1F"}},
           {{"videoID", INT64_MIN}, {"videoTitle", "non-character \xEF\xBF\xBE end"}},
           {{"videoID", "plain"}, {"videoTitle", "\r\n"}, {"count", INT64_MAX}},
       })}};
  ASSERT_TRUE(DataCache::shareManager().writeDictionary(page, "recommand"));
  auto back = DataCache::shareManager().readDictionaryForKey("recommand");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
  EXPECT_EQ((*back)["result"][0]["videoID"].get<uint64_t>(), 18446744073709551615ULL);
  const std::string file = DataCache::fileForKey("recommand");
  if (std::system("python3 -c 'import plistlib' 2>/dev/null") == 0) {
    const std::string check = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                              "assert d['result'][0]['videoID'] == 18446744073709551615\" " + file;
    EXPECT_EQ(std::system(check.c_str()), 0) << file;
  }

  // A key cannot be stored as data: only its unstorable characters go, with a log line.
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(DataCache::shareManager().writeDictionary(Json{{"ke\x02y", 1}, {"msg", "success"}}, "odd_key"));
  platform::set_log_sink(nullptr);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(*DataCache::shareManager().readDictionaryForKey("odd_key"), (Json{{"key", 1}, {"msg", "success"}}));
}

TEST_F(StoreTest, IdListsSkipVideosWithoutIdAndGoOn) {
  const Json list = Json::array({{{"videoID", "a"}},
                                 {{"videoID", "b"}},
                                 {{"title", "no id"}},
                                 {{"videoID", ""}},
                                 {{"videoID", nullptr}},
                                 {{"videoID", 5}},
                                 "not a video",
                                 {{"videoID", "c"}}});
  EXPECT_EQ(VideosManager::vidsFromVideoList(list), (std::vector<std::string>{"a", "b", "5", "c"}));
  user_ = "gaps";
  auto& store = VideosManager::shareManager();
  store.writeVideos(list);
  EXPECT_EQ(store.videoCount(), 4u);
  // A stored page fills gaps only; the network replaces.
  store.writeVideo(Json{{"videoID", "a"}, {"videoTitle", "old"}}, false);
  EXPECT_FALSE(store.videoModelForVid("a")->videoTitle);
  store.writeVideo(Json{{"videoID", "a"}, {"videoTitle", "new"}});
  EXPECT_EQ(store.videoModelForVid("a")->videoTitle, "new");
}

// An answer whose property list would pass the file bound is refused before the list is built:
// building it took seconds of the cache's worker and several times the answer's memory, only to be
// thrown away. One just under the bound is still written.
TEST_F(StoreTest, AnAnswerPastTheFileBoundIsRefusedBeforeItsPropertyListIsBuilt) {
  user_ = "bound";
  struct Case {
    size_t numbers;  // each at least "<integer>0</integer>" and a line end in the file
    bool written;
  };
  for (const Case c : {Case{1'500'000, false}, Case{500'000, true}}) {
    SCOPED_TRACE(c.numbers);
    Json rows = Json::array();
    rows.get_ref<Json::array_t&>().assign(c.numbers, Json(7));
    const Json answer{{"msg", "success"}, {"result", {{"rows", std::move(rows)}}}};
    const std::string key = "bound" + std::to_string(c.numbers);
    apptest::PeakGrowth growth;
    EXPECT_EQ(DataCache::shareManager().writeDictionary(answer, key), c.written);
    struct stat st {};
    EXPECT_EQ(stat(DataCache::fileForKey(key).c_str(), &st) == 0, c.written);
    // Building the property list of 1.5 million numbers took over 150 MB on its own.
    if (!c.written) {
      EXPECT_LT(growth.mb(), 40) << "MB grown while refusing";
    }
  }
}
